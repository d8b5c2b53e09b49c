/*
 * Checks how tmux's text replies about a pane become values, and how those values and captured
 * rows become the bytes that redraw the pane in a terminal. The restore tests build a variables
 * line, read it, and pass the result with a capture to paneRestoreBytes, so they depend on the
 * reader as well. The last test covers the small parsers for process ids and command lines.
 */
#include "corvane/terminal/tmux_pane_replies.hpp"

#include <gtest/gtest.h>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

using V = TmuxPaneVariables;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A reply line with every variable 0 except the ones given.
std::string variablesLine(std::map<V::Variable, std::string> values) {
    // Fields are told apart by position alone, so they follow the numeric order of the enum. An
    // empty value still keeps its separating spaces, which leaves the field count at V::count.
    std::string line;
    for (std::size_t index = 0; index < V::count; ++index) {
        if (index > 0) line += ' ';
        auto found = values.find(static_cast<V::Variable>(index));
        line += found == values.end() ? "0" : found->second;
    }
    return line;
}

TEST(TmuxPaneStatusTest, ReadsDeadPanesTheirStatusAndTheController) {
    struct Case {
        std::string line;
        bool dead;
        std::optional<std::int32_t> status;
        std::string controller;
    };
    // The fields are dead flag, exit status, signal and controller. An exit status wins over a
    // signal, so "1:3:9:" gives 3; with a signal alone the result is 128 plus its number, so 15
    // gives 143. Signals 0 and 128 and numbers beyond 32 bits give no status, and neither does a
    // pane that is still alive.
    const std::vector<Case> cases{
        {"1:3::", true, 3, ""},
        {"1:0::", true, 0, ""},
        {"1:::", true, std::nullopt, ""},  // dead before tmux knows how it ended
        {"1::15:", true, 143, ""},         // ended by SIGTERM
        {"1::9:mac", true, 137, "mac"},
        {"1:3:9:", true, 3, ""},
        {"1::0:", true, std::nullopt, ""},
        {"1::128:", true, std::nullopt, ""},
        {"1::x:", true, std::nullopt, ""},
        {"1:3:", true, std::nullopt, ""},  // a line of some other format
        {"1", true, std::nullopt, "1"},
        {"1:x::", true, std::nullopt, ""},
        {"1:2147483648::", true, std::nullopt, ""},
        {"1:-2147483648::mac", true, -2147483648, "mac"},
        {"0:::mac", false, std::nullopt, "mac"},
        {"0:5:9:phone", false, std::nullopt, "phone"},
        {"", false, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The second line must have no influence: only the first line of a reply is read.
        const auto status = TmuxPaneStatus::read({c.line, "ignored:line"});
        ASSERT_TRUE(status);
        EXPECT_EQ(status->dead, c.dead);
        EXPECT_EQ(status->exitStatus, c.status);
        EXPECT_EQ(status->controller, c.controller);
    }
    EXPECT_FALSE(TmuxPaneStatus::read({}));
    EXPECT_EQ(TmuxPaneStatus::query("cv-a"),
              "display-message -p -t cv-a "
              "'#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}:#{@corvane-controller}'");
}

TEST(TmuxPaneVariablesTest, ExactlyTwentyOneFieldsAreRead) {
    // An empty field is read as "no value", which differs from 0 until valueOrZero merges the two.
    const std::string line = variablesLine({{V::historySize, "12"}, {V::cursorX, ""}});
    const V variables = V::read({line});
    EXPECT_EQ(variables[V::historySize], 12);
    EXPECT_FALSE(variables[V::cursorX]);
    EXPECT_EQ(variables.valueOrZero(V::cursorX), 0);

    // Cutting at the last space drops the final field. Both a short and a long line must throw,
    // since a shifted field would be read as another variable.
    EXPECT_THROW(V::read({line.substr(0, line.rfind(' '))}), TerminalFailure);  // 20
    EXPECT_THROW(V::read({line + " 0"}), TerminalFailure);                      // 22
    EXPECT_THROW(V::read({}), TerminalFailure);
    EXPECT_NE(V::query("cv-a").find("#{mouse_button_flag} #{mouse_all_flag} #{mouse_utf8_flag}"),
              std::string::npos);
}

TEST(PaneRestoreBytesTest, RowsRegionOriginCursorAndModes) {
    // The three lists are written in order: history, then the rows of the screen under an
    // alternate one, then the visible rows.
    TmuxPaneCapture capture{{"h1", "h2"}, {}, {"v1", "v2"}};
    // The whole pane as region: no region sequence; the cursor as tmux gives it.
    V plain = V::read({variablesLine({{V::paneHeight, "24"},
                                      {V::scrollRegionLower, "23"},
                                      {V::cursorX, "4"},
                                      {V::cursorY, "1"},
                                      {V::cursorFlag, "1"},
                                      {V::wrapFlag, "1"}})});
    // tmux counts from 0 and the escape sequence from 1, row first: x 4 and y 1 become "2;5".
    // Lower edge 23 of height 24 is the last row.
    EXPECT_EQ(text(paneRestoreBytes(plain, capture, false)),
              "h1\r\nh2\r\nv1\r\nv2\x1b[0m\x1b[2;5H");

    V region = V::read({variablesLine({{V::paneHeight, "24"},
                                       {V::scrollRegionUpper, "2"},
                                       {V::scrollRegionLower, "20"},
                                       {V::originFlag, "1"},
                                       {V::cursorY, "5"},
                                       {V::cursorFlag, "0"},
                                       {V::wrapFlag, "0"},
                                       {V::mouseStandardFlag, "1"},
                                       {V::mouseSGRFlag, "1"}})});
    // Rows 2 to 20 become "3;21". With origin mode on, the row counts from the top of the region:
    // 5 - 2 + 1 = 4. Setting the region or origin mode homes the cursor in a VT terminal, so the
    // position must follow both.
    EXPECT_EQ(text(paneRestoreBytes(region, {{}, {}, {"v"}}, false)),
              "v\x1b[0m\x1b[3;21r\x1b[?6h\x1b[4;1H\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[?7l");

    V alternate = V::read({variablesLine({{V::paneHeight, "24"},
                                          {V::scrollRegionLower, "23"},
                                          {V::wrapFlag, "1"},
                                          {V::alternateOn, "1"},
                                          {V::alternateSavedX, "6"},
                                          {V::alternateSavedY, "2"},
                                          {V::bracketPasteFlag, ""},
                                          {V::cursorFlag, ""},
                                          {V::mouseAllFlag, "1"}})});
    // The saved cursor (6, 2) is set as "3;7" before ?1049h, because that sequence saves the
    // cursor along with switching screens. The empty cursor flag does not hide the cursor, and the
    // empty paste flag takes the fallback, true here.
    EXPECT_EQ(text(paneRestoreBytes(alternate, {{"h"}, {"s1", "s2"}, {"a1"}}, true)),
              "h\r\ns1\r\ns2\x1b[0m\x1b[3;7H\x1b[?1049h\x1b[Ha1\x1b[0m\x1b[1;1H\x1b[?2004h"
              "\x1b[?1003h");
}

TEST(PaneRestoreBytesTest, BracketedPasteFollowsTmuxWhenItGivesAValue) {
    // Each entry holds tmux's value, the fallback and whether paste mode is switched on; the
    // fallback counts only when the value is empty.
    for (const auto& [value, fallback, wrapped] : std::vector<std::tuple<std::string, bool, bool>>{
             {"1", false, true}, {"0", true, false}, {"", true, true}, {"", false, false}}) {
        V variables = V::read({variablesLine({{V::bracketPasteFlag, value}})});
        const std::string bytes = text(paneRestoreBytes(variables, {}, fallback));
        EXPECT_EQ(bytes.find("\x1b[?2004h") != std::string::npos, wrapped) << value << fallback;
    }
}

TEST(ProcessTextTest, ProcessIDsAndCommandLineWords) {
    EXPECT_EQ(processIDFromText(" \t42\t ", false), 42);
    EXPECT_EQ(processIDFromText("+42", false), 42);
    EXPECT_EQ(processIDFromText("42\n", true), 42);
    // 2147483648 is one more than a signed 32-bit id can hold, and "42\n" passes only with the
    // flag set, as above.
    for (std::string_view refused : {"42\n", "4a2", "", " ", "2147483648", "--1", "+"})
        EXPECT_FALSE(processIDFromText(refused, false)) << refused;

    // Quotes are removed but do not group: the quoted 'fix the\ttests' still falls apart into
    // three words.
    EXPECT_EQ(commandLineWords("codex  --prompt 'fix the\ttests' \"now\"\n"),
              (std::vector<std::string>{"codex", "--prompt", "fix", "the", "tests", "now"}));
    // The literals are split so that the b is not taken as a further digit of \xff. The bytes E2
    // 80 83 are a Unicode em space, which separates words like a plain one.
    EXPECT_EQ(commandLineWords("a\xff"
                               "b\xe2\x80\x83"
                               "c"),
              (std::vector<std::string>{"a\xef\xbf\xbd"
                                        "b",
                                        "c"}));
    EXPECT_TRUE(commandLineWords(" '' \"\" ").empty());
}

}  // namespace
}  // namespace corvane::terminal
