#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/terminal.hpp"

using namespace corvane;
using namespace corvane::termloom;

namespace {

struct TerminalRecordingDelegate : TerminalDelegate {
    std::string sent;
    std::vector<bool> synchronizedChanges;
    int linefeeds = 0;
    void send(Terminal&, ByteView data) override {
        sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void synchronizedOutputChanged(Terminal&, bool active) override {
        synchronizedChanges.push_back(active);
    }
    void linefeed(Terminal&) override { ++linefeeds; }
};

TerminalOptions sized(std::int64_t cols, std::int64_t rows) {
    TerminalOptions options;
    options.cols = cols;
    options.rows = rows;
    return options;
}

struct TerminalTest : ::testing::Test {
    std::shared_ptr<TerminalRecordingDelegate> delegate =
        std::make_shared<TerminalRecordingDelegate>();
    std::unique_ptr<Terminal> make(std::int64_t cols, std::int64_t rows,
                                   TerminalOptions options = {}) {
        options.cols = cols;
        options.rows = rows;
        return std::make_unique<Terminal>(delegate, options);
    }
    static std::string cursor(Terminal& t) {
        return std::to_string(t.buffer().x()) + "," + std::to_string(t.buffer().y());
    }
};

TEST_F(TerminalTest, PrintsAsciiAndWrapsWithPendingWrap) {
    auto t = make(5, 3);
    t->feed("abcde");
    // The fifth character fills the row and leaves a wrap pending at the edge.
    EXPECT_EQ(cursor(*t), "5,0");
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"abcde", "", ""}));
    t->feed("f");
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"abcde", "f", ""}));
    EXPECT_TRUE(t->getLine(1)->isWrapped());
    EXPECT_EQ(cursor(*t), "1,1");

    // A carriage return clears the pending wrap; without auto-wrap the last column is overwritten.
    auto u = make(5, 2);
    u->feed("abcde\rX");
    EXPECT_EQ(u->screenText()[0], "Xbcde");
    u->feed("\x1b[?7lXYZWVU");
    EXPECT_EQ(u->screenText(), (std::vector<std::string>{"XXYZU", ""}));
}

TEST_F(TerminalTest, LineFeedScrollsIntoHistoryAndDropsDel) {
    auto t = make(4, 2);
    t->feed("a\x7f\r\nb\r\nc");
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(t->buffer().yBase(), 1);
    EXPECT_EQ(t->buffer().lines()[0].translateToString(true), "a");
    EXPECT_EQ(delegate->linefeeds, 2);
}

TEST_F(TerminalTest, WideCharactersTakeTwoColumnsAndWrapWhole) {
    auto t = make(5, 2);
    t->feed("ab\xe4\xb8\xad");  // U+4E2D
    EXPECT_EQ(cursor(*t), "4,0");
    EXPECT_EQ(t->getLine(0)->getWidth(2), 2);
    EXPECT_EQ(t->getLine(0)->getWidth(3), 0);
    // A wide character that does not fit in the last column moves to the next row.
    t->feed("c\xe4\xb8\xad");
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"ab\xe4\xb8\xad"
                                                         "c",
                                                         "\xe4\xb8\xad"}));
    EXPECT_EQ(cursor(*t), "2,1");
}

// A row cell by cell: "." an empty narrow cell, "_" a spacer (code 0, width 0), "?" any other
// width-0 cell, an ASCII character as itself, any other narrow character as <hex>, a wide
// character as [hex]. The second string marks the cells with a red background "r", others "-".
std::pair<std::string, std::string> describeRow(Terminal& t, std::int64_t row) {
    std::string cells;
    std::string backgrounds;
    const BufferLine& line = *t.getLine(row);
    for (std::int64_t col = 0; col < line.count(); ++col) {
        const CharData& cell = line[col];
        if (cell.width == 0) {
            cells += cell.code == 0 ? "_" : "?";
        } else if (cell.code == 0) {
            cells += cell.width == 1 ? "." : "[0]";
        } else if (cell.width == 1 && cell.code > 0x20 && cell.code < 0x7F) {
            cells += static_cast<char>(cell.code);
        } else {
            const std::string hex = fmt::format("{:X}", cell.code);
            cells += cell.width == 2 ? "[" + hex + "]" : "<" + hex + ">";
        }
        backgrounds += t.buffer().attributeOf(cell).bg == AttributeColor::ansi256(1) ? 'r' : '-';
    }
    return {cells, backgrounds};
}

TEST_F(TerminalTest, PrintingOverOneHalfOfAWideCharacterBlanksTheOther) {
    const std::string zhong = "\xe4\xb8\xad", wen = "\xe6\x96\x87", zi = "\xe5\xad\x97";
    const std::string jie = "\xe7\x95\x8c", eAcute = "\xc3\xa9";  // U+754C, U+00E9
    // Both rows start as three red wide characters (U+4E2D U+6587 U+5B57) and four empty cells.
    const std::string setup = "\x1b[41m" + zhong + wen + zi + "\r\n" + zhong + wen + zi + "\x1b[m";
    const std::string same = "[4E2D]_[6587]_[5B57]_....";
    const std::string sameRed = "rrrrrr----";
    struct Case {
        const char* name;
        std::string input;
        std::string row0, red0;
        std::string row1 = "", red1 = "";  // empty: as set up
    };
    const std::vector<Case> cases = {
        {"left half by an ASCII run", "\x1b[1;1Ha", "a.[6587]_[5B57]_....", "-rrrrr----"},
        {"right half by an ASCII run", "\x1b[1;2Ha", ".a[6587]_[5B57]_....", "r-rrrr----"},
        {"a run from a right half to a left half", "\x1b[1;2Hxy", ".xy.[5B57]_....", "r--rrr----"},
        {"a run over whole characters", "\x1b[1;3Hxy", "[4E2D]_xy[5B57]_....", "rr--rr----"},
        {"a run wrapping onto a left half", "\x1b[1;10Hab", same.substr(0, 24) + "a", sameRed,
         "b.[6587]_[5B57]_....", "-rrrrr----"},
        {"left half by a narrow character", "\x1b[1;3H" + eAcute, "[4E2D]_<E9>.[5B57]_....",
         "rr-rrr----"},
        {"right half by a narrow character", "\x1b[1;4H" + eAcute, "[4E2D]_.<E9>[5B57]_....",
         "rrr-rr----"},
        {"wide over a right half and the next left half", "\x1b[1;2H" + jie, ".[754C]_.[5B57]_....",
         "r--rrr----"},
        {"wide over a left half only", "\x1b[1;1Hab\x1b[1;2H" + jie, "a[754C]_.[5B57]_....",
         "---rrr----"},
        {"wide over a whole wide character", "\x1b[1;3H" + jie, "[4E2D]_[754C]_[5B57]_....",
         "rr--rr----"},
        {"a character with an emoji selector, which keeps its width, over a right half",
         "\x1b[1;2H\xe2\x9d\xa4\xef\xb8\x8f", ".<400001>[6587]_[5B57]_....", "r-rrrr----"},
        {"without wrap a run ends on the last column, a right half",
         "\x1b[2;9H\x1b[41m" + jie + "\x1b[m\x1b[?7l\x1b[2;10Hab", same, sameRed,
         "[4E2D]_[6587]_[5B57]_...b", "rrrrrr--r-"},
        {"insert mode splitting a wide character", "\x1b[4h\x1b[1;2Hx", ".x.[6587]_[5B57]_...",
         "r-rrrrr---"},
        {"insert mode pushing a wide character off the edge", "\x1b[4h\x1b[1;1Hxyzwv",
         "xyzwv[4E2D]_[6587]_.", "-----rrrr-"},
        {"insert mode with a wide character across the right margin",
         "\x1b[?69h\x1b[1;5s\x1b[4h\x1b[1;1Hx", "x[4E2D]_[6587]_.....", "-rrrrr----"},
        {"insert mode pushing a wide character onto the right margin",
         "\x1b[?69h\x1b[1;4s\x1b[4h\x1b[1;1Hx", "x[4E2D]_.[5B57]_....", "-rr-rr----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(10, 2);
        t->feed(setup);
        t->feed(c.input);
        EXPECT_EQ(describeRow(*t, 0), std::make_pair(c.row0, c.red0));
        EXPECT_EQ(describeRow(*t, 1), std::make_pair(c.row1.empty() ? same : c.row1,
                                                     c.red1.empty() ? sameRed : c.red1));
    }
}

TEST_F(TerminalTest, CombiningCharactersJoinTheCellBeforeThem) {
    auto t = make(10, 2);
    t->feed("e\xcc\x81x");  // e + U+0301
    EXPECT_EQ(t->getCharacter(0, 0), std::u32string(U"e\u0301"));
    EXPECT_GE(t->getLine(0)->operator[](0).code, GraphemeTable::firstCode);
    EXPECT_EQ(t->getCharacter(1, 0), std::u32string(U"x"));
    EXPECT_EQ(cursor(*t), "2,0");

    // A combining mark with nothing before it is dropped; the same cluster gets the same code.
    auto u = make(10, 2);
    u->feed(
        "\xcc\x81"
        "e\xcc\x81");
    EXPECT_EQ(cursor(*u), "1,0");
    EXPECT_EQ(u->getCharacter(0, 0), std::u32string(U"e\u0301"));

    // A combining mark after a pending wrap joins the last cell of the row.
    auto w = make(3, 2);
    w->feed("abc\xcc\x81");
    EXPECT_EQ(w->getCharacter(2, 0), std::u32string(U"c\u0301"));
    EXPECT_EQ(cursor(*w), "3,0");
}

TEST_F(TerminalTest, AJoinedClusterStopsAtItsByteBound) {
    auto t = make(10, 2);
    std::string marks;
    for (int i = 0; i < 600; ++i)
        marks += "\xcc\x81";  // 1,200 bytes of U+0301
    t->feed("e" + marks + "x");
    const std::u32string cell = *t->getCharacter(0, 0);
    // "e" and 511 marks make 1,023 bytes; one more mark would pass 1,024 and is not joined.
    EXPECT_EQ(cell.size(), 512u);
    EXPECT_EQ(t->getCharacter(1, 0), std::u32string(U"x"));
}

// A selector joins the character before it and changes no width; a flag's two regional
// indicators take a column each, as wcwidth counts them.
TEST_F(TerminalTest, VariationSelectorsAndFlagsKeepTheWidthsOfTheirScalars) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::u32string> cells;  // the characters of the cells from column 0
        std::vector<int> widths;
        std::string cursor;
    };
    const std::vector<Case> cases = {
        // U+2764 (text by default) with U+FE0F keeps its one column.
        {"emoji selector", "\xe2\x9d\xa4\xef\xb8\x8f", {U"\u2764\uFE0F"}, {1}, "1,0"},
        // U+231A (wide by default) with U+FE0E keeps its two.
        {"text selector", "\xe2\x8c\x9a\xef\xb8\x8e", {U"\u231A\uFE0E"}, {2}, "2,0"},
        // "A" has no emoji form: the selector is dropped.
        {"selector after A dropped", "A\xef\xb8\x8f", {U"A"}, {1}, "1,0"},
        {"flag", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", {U"\U0001F1E9", U"\U0001F1EA"}, {1, 1}, "2,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(10, 2);
        t->feed(c.input);
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            EXPECT_EQ(t->getCharacter(static_cast<std::int64_t>(i), 0), c.cells[i]);
            EXPECT_EQ(t->getLine(0)->getWidth(static_cast<std::int64_t>(i)), c.widths[i]);
        }
        EXPECT_EQ(cursor(*t), c.cursor);
    }
}

TEST_F(TerminalTest, MalformedUtf8StopsAtTheFirstNonContinuationByte) {
    auto t = make(10, 2);
    // A lead byte of a three-byte sequence followed by ASCII shows as its Latin-1 character and
    // does not swallow the ASCII after it.
    t->feed(
        "\xe9"
        "ab");
    EXPECT_EQ(t->screenText()[0],
              "\xc3\xa9"
              "ab");
    // A sequence split across two runs prints once.
    auto u = make(10, 2);
    u->feed("\xe2\x82");
    EXPECT_EQ(u->screenText()[0], "");
    u->feed("\xac!");
    EXPECT_EQ(u->screenText()[0], "\xe2\x82\xac!");
    // An ESC between the two runs drops the first part.
    auto w = make(10, 2);
    w->feed("\xe2\x82");
    w->feed("\x1b[4l\xac");
    EXPECT_EQ(w->screenText()[0], "\xc2\xac");
}

TEST_F(TerminalTest, InsertModeShiftsTheRowRight) {
    auto t = make(6, 1);
    t->feed("abcd\r\x1b[4hXY\x1b[4lZ");
    EXPECT_EQ(t->screenText()[0], "XYZbcd");
}

TEST_F(TerminalTest, CharsetTranslationAppliesToPrintableBytes) {
    auto t = make(6, 1);
    t->feed("\x1b(0");  // designation arrives with the sequence commands; set the table directly
    t->charset = CharSets::all().at('0');
    t->feed("qx");
    EXPECT_EQ(t->screenText()[0], "\xe2\x94\x80\xe2\x94\x82");
}

TEST_F(TerminalTest, FeedingWholeOrByteByByteGivesTheSameScreen) {
    const std::string stream =
        "plain text\r\n\x1b[?7l"
        "clipped line that is longer than the screen\x1b[?7h\r\n"
        "\xe4\xb8\xad\xe6\x96\x87 wide e\xcc\x81 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa "
        "\xe2\x9d\xa4\xef\xb8\x8f"
        "\xe9xy\tTab\x1b[4hins\x1b[4l\r\n\x1b[?1049halt screen\x1b[?1049lback\x07\x08!"
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 done\r\nwrap wrap wrap wrap wrap wrap";
    auto whole = make(20, 6);
    whole->feed(stream);
    auto split = make(20, 6);
    for (char byte : stream)
        split->feed(std::string_view(&byte, 1));
    EXPECT_EQ(whole->screenText(), split->screenText());
    EXPECT_EQ(cursor(*whole), cursor(*split));
    for (std::int64_t row = 0; row < 6; ++row)
        for (std::int64_t col = 0; col < 20; ++col)
            EXPECT_EQ(whole->getLine(row)->getWidth(col), split->getLine(row)->getWidth(col))
                << row << "," << col;
}

// Line feeds at the bottom of a full scrollback take a shorter way than the index (ESC D),
// which scrolls the general way. Both must leave the same rows, scrollback, cursor and
// checkpoint wherever the line feed lands, whether CR and LF arrive in one chunk or apart.
TEST_F(TerminalTest, LineFeedEndsOnTheSameStateAsIndex) {
    struct Case {
        const char* name;
        std::string setup;
        std::string text;  // its line feeds become ESC D in the reference
    };
    const std::vector<Case> cases = {
        {"CR LF at the bottom", "", "one\r\ntwo\r\nthree\r\n"},
        {"LF alone, VT and FF", "", "one\ntwo\vthree\ffour\n"},
        {"a pending wrap", "", "abcdefghij\r\nklmnopqrst\nuv\r\n"},
        {"a coloured background", "\x1b[44m", "one\r\ntwo\r\n"},
        {"a wrapped row scrolled out", "", "abcdefghijklmnop\r\nq\r\nr\r\ns\r\n"},
        {"a scroll region in the middle", "\x1b[2;3r\x1b[3;1H", "one\r\ntwo\r\n"},
        // Below the region the cursor moves down to the last row and stops, above it the cursor
        // moves down into the region; neither scrolls anything.
        {"a cursor below the scroll region", "\x1b[1;2r\x1b[3;1H", "one\r\ntwo\r\nthree\n"},
        {"a cursor above the scroll region", "\x1b[3;4r\x1b[1;1H", "one\r\ntwo\r\nthree\n"},
        {"a scroll region from the top", "\x1b[1;3r\x1b[3;1H", "one\r\ntwo\r\n"},
        {"origin mode", "\x1b[2;4r\x1b[?6h\x1b[3;1H", "one\r\ntwo\r\n"},
        {"inside left and right margins", "\x1b[?69h\x1b[3;6s\x1b[4;4H", "ab\r\ncd\n"},
        {"outside left and right margins", "\x1b[?69h\x1b[3;6s\x1b[4;8H", "ab\ncd\n"},
        {"the alternate screen", "\x1b[?1049h", "one\r\ntwo\r\n"},
    };
    const auto asIndex = [](std::string text) {
        std::string out;
        for (char c : text)
            out += c == '\n' || c == '\v' || c == '\f' ? std::string(
                                                             "\x1b"
                                                             "D")
                                                       : std::string(1, c);
        return out;
    };
    // Fills the screen and a two-row scrollback, so that every later line feed at the bottom
    // reuses the oldest row.
    const std::string history = "h1\r\nh2\r\nh3\r\nh4\r\nh5\r\nh6\r\n";
    TerminalOptions options;
    options.scrollback = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing sequence leaves the parser's saved parameters alike in both.
        const std::string input = history + c.setup + c.text + "\x1b[m";
        auto reference = make(10, 4, options);
        reference->feed(asIndex(input));
        auto whole = make(10, 4, options);
        const int linefeedsBefore = delegate->linefeeds;
        whole->feed(input);
        EXPECT_EQ(delegate->linefeeds - linefeedsBefore,
                  std::count_if(input.begin(), input.end(),
                                [](char b) { return b == '\n' || b == '\v' || b == '\f'; }));
        auto split = make(10, 4, options);
        for (char byte : input)
            split->feed(std::string_view(&byte, 1));
        for (Terminal* t : {whole.get(), split.get()}) {
            EXPECT_EQ(t->screenText(), reference->screenText());
            EXPECT_EQ(t->historyTexts(), reference->historyTexts());
            EXPECT_EQ(cursor(*t), cursor(*reference));
            EXPECT_EQ(t->checkpoint(), reference->checkpoint());
        }
    }
}

TEST_F(TerminalTest, AlternateScreenKeepsTheNormalScreen) {
    auto t = make(8, 2);
    t->feed("main\x1b[?1049h");
    EXPECT_TRUE(t->isCurrentBufferAlternate());
    EXPECT_EQ(t->screenText()[0], "");
    t->feed("alt");
    t->feed("\x1b[?1049l");
    EXPECT_FALSE(t->isCurrentBufferAlternate());
    EXPECT_EQ(t->screenText()[0], "main");
    EXPECT_EQ(cursor(*t), "4,0");
}

TEST_F(TerminalTest, ResizeClampsAndKeepsTheCursorOnItsText) {
    auto tiny = make(10, 5);
    tiny->resize(1, 0);
    EXPECT_EQ(tiny->cols(), 2);
    EXPECT_EQ(tiny->rows(), 1);

    auto t = make(10, 5);
    t->feed("one\r\ntwo\r\nthree");
    t->resize(14, 2);  // fewer rows: the top row goes into the history
    EXPECT_EQ(t->options().cols, 14);
    EXPECT_EQ(t->options().rows, 2);
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(cursor(*t), "5,1");
    t->feed("!");
    EXPECT_EQ(t->screenText()[1], "three!");
}

TEST_F(TerminalTest, ResetClearsScreenAndModesButKeepsSize) {
    auto t = make(10, 3);
    t->feed("text\x1b[4h\x1b[?7l\x1b[?1049h");
    t->resize(12, 4);
    t->feed(
        "\x1b"
        "c");
    EXPECT_FALSE(t->isCurrentBufferAlternate());
    EXPECT_FALSE(t->insertMode);
    EXPECT_TRUE(t->wraparound);
    EXPECT_EQ(t->cols(), 12);
    EXPECT_EQ(t->rows(), 4);
    EXPECT_EQ(t->screenText(), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(cursor(*t), "0,0");
    t->feed("abcdefghijklm");
    EXPECT_EQ(t->screenText()[1], "m");
}

TEST_F(TerminalTest, SynchronizedOutputNotifiesOnceAndEndsByItself) {
    TestExecutor executor;
    auto scheduler = std::make_shared<ExecutorScheduler>(executor.executor());
    Terminal t(delegate, sized(10, 2), scheduler);
    t.feed("\x1b[?2026h\x1b[?2026h");
    EXPECT_TRUE(t.synchronizedOutputActive());
    EXPECT_EQ(delegate->synchronizedChanges, std::vector<bool>{true});
    executor.runReady();
    executor.advance(std::chrono::milliseconds(900));
    t.feed("\x1b[?2026h");  // a new set restarts the time-out
    executor.runReady();
    executor.advance(std::chrono::milliseconds(900));
    EXPECT_TRUE(t.synchronizedOutputActive());
    executor.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(t.synchronizedOutputActive());
    EXPECT_EQ(delegate->synchronizedChanges, (std::vector<bool>{true, false}));

    // Reset twice notifies once; a resize ends it.
    t.feed("\x1b[?2026h\x1b[?2026l\x1b[?2026l");
    EXPECT_EQ(delegate->synchronizedChanges.size(), 4u);
    t.feed("\x1b[?2026h");
    t.resize(20, 3);
    EXPECT_FALSE(t.synchronizedOutputActive());
    EXPECT_EQ(delegate->synchronizedChanges.back(), false);

    t.synchronizedOutputTimeoutEnabled = false;
    t.feed("\x1b[?2026h");
    executor.runReady();
    executor.advance(std::chrono::seconds(5));
    EXPECT_TRUE(t.synchronizedOutputActive());
}

TEST_F(TerminalTest, StatusRequestsAnswerThroughTheDelegate) {
    auto t = make(80, 24);
    t->feed("\x1bP$qr\x1b\\");
    EXPECT_EQ(delegate->sent, "\x1bP1$r1;24r\x1b\\");
}

TEST_F(TerminalTest, OptionsCodeAllFifteenMembersAndRequireThem) {
    TerminalOptions options;
    options.cursorStyle = CursorStyle::steadyBar;
    const std::string encoded = json::encode(options);
    EXPECT_EQ(json::decode<TerminalOptions>(encoded), options);
    EXPECT_NE(encoded.find("\"cursorStyle\":{\"steadyBar\":{}}"), std::string::npos);
    std::string missing = encoded;
    missing.replace(missing.find("\"initialBidiArrowKeySwap\""), 25, "\"other\"");
    EXPECT_THROW(json::decode<TerminalOptions>(missing), json::DecodeError);
    EXPECT_EQ(cursorStyleFromTagName("BlinkBlock"), std::nullopt);
    EXPECT_EQ(cursorStyleFromTagName("blinkBar"), CursorStyle::blinkBar);

    TerminalOptions tiny;
    tiny.maximumBidiParagraphRows = -5;
    EXPECT_EQ(tiny.withClampedParagraphRows().maximumBidiParagraphRows, 1);
}

TEST_F(TerminalTest, PaletteFollowsTheStrategy) {
    TerminalOptions xterm;
    xterm.ansi256PaletteStrategy = Ansi256PaletteStrategy::xterm;
    auto a = make(10, 2, xterm);
    auto b = make(10, 2);
    std::vector<Color> base(terminalAppColors.begin(), terminalAppColors.end());
    EXPECT_EQ(a->ansiColors(), generateXtermPalette(base));
    EXPECT_EQ(b->ansiColors(), generateBase16LabPalette(base, Color::defaultBackground,
                                                        Color::defaultForeground, false));
}

TEST(TerminalEnvironment, ListsTermColorLangAndChosenVariables) {
    ::setenv("HOME", "/home/tester", 1);
    ::unsetenv("LOGNAME");
    ::unsetenv("USER");
    ::unsetenv("DISPLAY");
    ::unsetenv("LC_TYPE");
    ::setenv("PATH", "/bin", 1);
    EXPECT_EQ(
        Terminal::getEnvironmentVariables(std::nullopt, false),
        (std::vector<std::string>{"TERM=xterm-256color", "LANG=en_US.UTF-8", "HOME=/home/tester"}));
    auto entries = Terminal::getEnvironmentVariables("tmux-256color", true);
    EXPECT_EQ(entries[0], "TERM=tmux-256color");
    EXPECT_EQ(entries[1], "COLORTERM=truecolor");
}

}  // namespace
