/*
 * Feeds operating system commands to a terminal and checks the three places where their effect can
 * show: the reply sent back, the terminal's stored state, and the calls made on the delegate. A
 * recording delegate turns colour, directory and notification calls into one ordered list of event
 * strings and keeps the other payloads in lists of their own. Most terminal tests go through a
 * helper that empties the reply and the event list before feeding, so each check sees one input's
 * effect while terminal state carries over. The parsers for paths, progress reports and image
 * sizes are also tested directly on tables.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::RecordingDelegate;
using corvane::termloom::testing::TerminalFixture;

namespace {

// Records what the colour, clipboard, notification and content commands hand over.
struct OscDelegate : RecordingDelegate {
    // Answers the terminal's trust question; a test sets it to false to see directory
    // announcements dropped.
    bool trusted = true;
    // Without a value the read counts as refused, which differs from a clipboard that is present
    // but empty.
    std::optional<Bytes> clipboard;
    std::vector<Bytes> copied;
    std::vector<ProgressReport> reports;
    std::vector<std::string> content;
    struct Image {
        // An owned copy, because the callback receives only a view of the bytes.
        Bytes data;
        ImageSizeRequest width, height;
        bool preserveAspectRatio;
    };
    std::vector<Image> images;

    bool isProcessTrusted(Terminal&) override { return trusted; }
    // A change without an index concerns the whole palette and is recorded as "all".
    void colorChanged(Terminal&, std::optional<int> index) override {
        events.push_back("colorChanged:" + (index ? std::to_string(*index) : "all"));
    }
    // Records before it assigns back, so the event list shows the calls in the order they began
    // and a nested notification appears after the one that caused it.
    void setForegroundColor(Terminal& source, Color color) override {
        events.push_back("setForeground:" + color.formatAsXcolor());
        // Assigning back through the terminal must not recurse.
        source.setForegroundColor(color);
    }
    void setBackgroundColor(Terminal& source, Color color) override {
        events.push_back("setBackground:" + color.formatAsXcolor());
        source.setBackgroundColor(color);
    }
    void hostCurrentDirectoryUpdated(Terminal&) override { events.emplace_back("directory"); }
    void hostCurrentDocumentUpdated(Terminal&) override { events.emplace_back("document"); }
    std::optional<Bytes> clipboardRead(Terminal&) override { return clipboard; }
    void clipboardCopy(Terminal&, ByteView bytes) override {
        copied.emplace_back(bytes.begin(), bytes.end());
    }
    void notify(Terminal&, std::string_view title, std::string_view body) override {
        events.push_back("notify:" + std::string(title) + "|" + std::string(body));
    }
    void progressReport(Terminal&, const ProgressReport& report) override {
        reports.push_back(report);
    }
    void iTermContent(Terminal&, ByteView bytes) override { content.emplace_back(asText(bytes)); }
    void createImage(Terminal&, ByteView data, ImageSizeRequest width, ImageSizeRequest height,
                     bool preserve) override {
        images.push_back({Bytes(data.begin(), data.end()), width, height, preserve});
    }
};

struct OscCommandsTest : ::testing::Test {
    // Must stay declared before the terminal: members are initialised in declaration order, and
    // the terminal's initializer passes this pointer on.
    std::shared_ptr<OscDelegate> delegate = std::make_shared<OscDelegate>();
    std::unique_ptr<Terminal> t = [this] {
        TerminalOptions options;
        options.cols = 20;
        options.rows = 4;
        return std::make_unique<Terminal>(delegate, options);
    }();
    // Clears only the sent bytes and the events. The copied, reports, content and images lists
    // keep growing through a test, so checks on those count from its start.
    std::string reply(std::string_view input) {
        delegate->sent.clear();
        delegate->events.clear();
        t->feed(input);
        return delegate->sent;
    }
    std::string entry(int index) const { return t->ansiColors()[index].formatAsXcolor(); }
};

// Dereferences the parse result unchecked, so the text must be a colour that parses.
Color color(std::string_view text) {
    return *Color::parseColor(asBytes(text));
}

TEST_F(OscCommandsTest, PaletteEntriesAreSetAndQueried) {
    const std::string one = entry(1);
    const std::string two = entry(2);
    // One command may mix queries and assignments. The pair 1;? produces the reply, and the pair
    // 2;#ff0000 produces the single change event.
    EXPECT_EQ(reply("\x1b]4;1;?;2;#ff0000\x1b\\"), "\x1b]4;1;" + one + "\x1b\\");
    EXPECT_EQ(t->ansiColors()[2], color("#ff0000"));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"colorChanged:2"});

    // Index 300 lies outside the 256-entry palette, so the pair is dropped without a reply or an
    // event.
    EXPECT_EQ(reply("\x1b]4;300;#00ff00\x07"), "");
    EXPECT_TRUE(delegate->events.empty());

    t->feed("\x1b]104\x07");
    // A colour that does not parse skips its own pair only; the pair for entry 2 after it still
    // takes effect.
    reply("\x1b]4;1;#zz;2;#00ff00\x07");
    EXPECT_EQ(entry(1), one);
    EXPECT_EQ(t->ansiColors()[2], color("#00ff00"));

    t->feed("\x1b]104\x07");
    // An index with no value after it is neither a query nor an assignment.
    EXPECT_EQ(reply("\x1b]4;1\x07"), "");
    EXPECT_EQ(entry(1), one);
    EXPECT_EQ(entry(2), two);

    // A BEL-terminated query is answered with ST; 8-bit controls frame with 9D ... 9C.
    t->feed("\x1b G");
    // The expected string is split after the introducer because a hex escape takes in every hex
    // digit that follows, so "\x9d4" would be read as one escape.
    EXPECT_EQ(reply("\x1b]4;1;?\x1b\\"),
              "\x9d"
              "4;1;" +
                  one + "\x9c");
}

// Each further query in a list moves on one number, so 10;?;? answers for 10 and then 11. An empty
// field is skipped without using up a number: 11;?;;? answers for 11 and 12.
TEST_F(OscCommandsTest, DynamicColoursAreQueriedInOrder) {
    const std::string fg = "rgb:8a3d/8a3d/8a3d";
    const std::string bg = "rgb:0000/0000/0000";
    EXPECT_EQ(reply("\x1b]10;?;?\x1b\\"), "\x1b]10;" + fg + "\x1b\\\x1b]11;" + bg + "\x1b\\");
    // No cursor colour set: the cursor query answers with the foreground.
    EXPECT_EQ(reply("\x1b]11;?;;?\x1b\\"), "\x1b]11;" + bg + "\x1b\\\x1b]12;" + fg + "\x1b\\");
    // The second query falls past the cursor colour at 12 and gets no answer.
    EXPECT_EQ(reply("\x1b]12;?;?\x1b\\"), "\x1b]12;" + fg + "\x1b\\");
    reply("\x1b]12;#102030\x07");
    EXPECT_EQ(t->cursorColor, color("#102030"));
    EXPECT_EQ(reply("\x1b]12;?\x1b\\"), "\x1b]12;" + color("#102030").formatAsXcolor() + "\x1b\\");
}

TEST_F(OscCommandsTest, SettingTheForegroundTellsTheDelegateAndRebuildsAGeneratedPalette) {
    reply("\x1b]10;#ff0000\x07");
    const std::string red = color("#ff0000").formatAsXcolor();
    EXPECT_EQ(t->foregroundColor, color("#ff0000"));
    // The assignment tells the delegate, whose assignment back stops at once; then the delegate
    // is told once more, and its assignment back goes round the change handling one time.
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"setForeground:" + red, "colorChanged:all",
                                        "setForeground:" + red, "setForeground:" + red,
                                        "colorChanged:all"}));
    EXPECT_EQ(reply("\x1b]10;?\x1b\\"), "\x1b]10;" + red + "\x1b\\");
    // A colour that does not parse must not reach the change handling at all, so the delegate
    // hears nothing.
    reply("\x1b]10;nonsense\x07");
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(OscCommandsTest, PaletteResetRestoresEntries) {
    // A copy taken before any edit, so that later changes in the terminal cannot alter what the
    // test compares with.
    const auto defaults = t->defaultAnsiColors();
    const std::string setAll = "\x1b]4;0;#010101;3;#030303;5;#050505\x07";
    t->feed(setAll);
    // A list restores just the entries it names, with one event for each; entry 0 keeps its edited
    // colour.
    reply("\x1b]104;3;5\x07");
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"colorChanged:3", "colorChanged:5"}));
    EXPECT_EQ(t->ansiColors()[3], defaults[3]);
    EXPECT_EQ(t->ansiColors()[5], defaults[5]);
    EXPECT_EQ(t->ansiColors()[0], color("#010101"));

    // A list with no number in it acts like an empty one, so entry 0 comes back although it was
    // not named.
    reply("\x1b]104;x\x07");
    EXPECT_EQ(t->ansiColors()[0], defaults[0]);

    t->feed(setAll);
    // These do parse as numbers but lie outside the palette. The command then resets nothing,
    // rather than falling back to a full reset as the list "x" does.
    reply("\x1b]104;999;-1\x07");
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_EQ(t->ansiColors()[0], color("#010101"));

    reply("\x1b]104\x07");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"colorChanged:all"});
    EXPECT_EQ(t->ansiColors(), defaults);
}

// Resetting the palette and resetting the foreground, background and cursor are separate commands,
// so 104 must leave those three alone.
TEST_F(OscCommandsTest, PaletteResetLeavesTheDynamicColours) {
    t->feed("\x1b]10;#102030\x07\x1b]11;#405060\x07\x1b]12;#708090\x07\x1b]4;1;#010101\x07");
    reply("\x1b]104\x07");
    EXPECT_EQ(t->ansiColors(), t->defaultAnsiColors());
    EXPECT_EQ(t->foregroundColor, color("#102030"));
    EXPECT_EQ(t->backgroundColor, color("#405060"));
    EXPECT_EQ(t->cursorColor, color("#708090"));
    EXPECT_EQ(reply("\x1b]11;?\x1b\\"), "\x1b]11;" + color("#405060").formatAsXcolor() + "\x1b\\");
}

// The colour cube starts at entry 16, and its last corner is 16 + 36 * 5 + 6 * 5 + 5 = 231. With a
// white background and a black foreground those two entries therefore swap their usual colours.
TEST_F(OscCommandsTest, GeneratedPaletteFollowsTheDynamicColours) {
    TerminalOptions options;
    options.ansi256PaletteStrategy = Ansi256PaletteStrategy::base16LabHarmonious;
    Terminal lab(delegate, options);
    lab.feed("\x1b]4;16;#123456\x07");
    // The palette edit above has already recorded an event on the shared delegate, which must not
    // count towards the check below.
    delegate->events.clear();
    // The background sits at the black corner of the cube and the foreground at the white one;
    // the regenerated palette drops the earlier edit.
    lab.feed("\x1b]11;#ffffff\x07\x1b]10;#000000\x07");
    EXPECT_EQ(lab.ansiColors()[16], color("#ffffff"));
    EXPECT_EQ(lab.ansiColors()[231], color("#000000"));
    EXPECT_EQ(lab.defaultAnsiColors(), lab.ansiColors());
    EXPECT_NE(std::find(delegate->events.begin(), delegate->events.end(), "colorChanged:all"),
              delegate->events.end());
}

// Commands 110 and 111 put back the foreground and the background as they were before the first
// change by a command. A reset ends that memory: a second one does nothing, and a change made
// after it can be undone in turn. Red, then blue, then 110 thus returns to the host's colour, not
// to red.
TEST_F(OscCommandsTest, DynamicColourResetsPutBackTheHostsColours) {
    const std::string fg = "rgb:8a3d/8a3d/8a3d";
    const std::string bg = "rgb:0000/0000/0000";
    const std::string red = color("#ff0000").formatAsXcolor();
    const std::string blue = color("#0000ff").formatAsXcolor();
    const auto osc = [](const std::string& body) { return "\x1b]" + body + "\x1b\\"; };
    struct Case {
        const char* name;
        std::string setup;
        std::string request;  // answered, then the cursor report
        std::string reply;
        std::vector<std::string> told;  // what the delegate hears of the request's changes
    };
    const std::vector<Case> cases = {
        {"110 after 10",
         "\x1b]10;#ff0000\x07",
         "\x1b]110\x1b\\\x1b]10;?\x1b\\",
         osc("10;" + fg),
         {"setForeground:" + fg}},
        {"111 after 11",
         "\x1b]11;#0000ff\x07",
         "\x1b]111\x07\x1b]11;?\x1b\\",
         osc("11;" + bg),
         {"setBackground:" + bg}},
        {"110 keeps a changed background",
         "\x1b]10;#ff0000\x07\x1b]11;#0000ff\x07",
         "\x1b]110\x07\x1b]10;?;?\x1b\\",
         osc("10;" + fg) + osc("11;" + blue),
         {"setForeground:" + fg}},
        {"111 keeps a changed foreground",
         "\x1b]10;#ff0000\x07\x1b]11;#0000ff\x07",
         "\x1b]111\x07\x1b]10;?;?\x1b\\",
         osc("10;" + red) + osc("11;" + bg),
         {"setBackground:" + bg}},
        {"the value before the first change comes back",
         "\x1b]10;#ff0000\x07\x1b]10;#0000ff\x07",
         "\x1b]110\x07\x1b]10;?\x1b\\",
         osc("10;" + fg),
         {"setForeground:" + fg}},
        {"a change after a reset is put back too",
         "\x1b]10;#ff0000\x07\x1b]110\x07\x1b]10;#0000ff\x07",
         "\x1b]110\x07\x1b]10;?\x1b\\",
         osc("10;" + fg),
         {"setForeground:" + fg}},
        {"a payload is ignored",
         "\x1b]10;#ff0000\x07",
         "\x1b]110;#00ff00\x07\x1b]10;?\x1b\\",
         osc("10;" + fg),
         {"setForeground:" + fg}},
        {"nothing changed, nothing put back",
         "",
         "\x1b]110\x07\x1b]111\x07\x1b]10;?;?\x1b\\",
         osc("10;" + fg) + osc("11;" + bg),
         {}},
        {"a second reset does nothing",
         "\x1b]10;#ff0000\x07\x1b]110\x07",
         "\x1b]110\x07\x1b]10;?\x1b\\",
         osc("10;" + fg),
         {}},
        {"the cursor colour stays",
         "\x1b]12;#ff0000\x07",
         "\x1b]110\x07\x1b]111\x07\x1b]12;?\x1b\\",
         osc("12;" + red),
         {}},
    };
    for (const Case& c : cases) {
        // A new terminal for each case, because what a reset does depends on the colour changes
        // made before it.
        t = std::make_unique<Terminal>(delegate, TerminalOptions{.cols = 20, .rows = 4});
        t->feed(c.setup);
        EXPECT_EQ(reply(c.request + "\x1b[6n"), c.reply + "\x1b[1;1R") << c.name;
        EXPECT_EQ(t->screenText(), std::vector<std::string>(4)) << c.name;
        // One change can notify the delegate more than once because the delegate assigns back.
        // Repeats are dropped and palette events left out, so the list says which colours were put
        // back, not how often.
        std::vector<std::string> told;
        for (const std::string& event : delegate->events)
            if (event.starts_with("setForeground:") || event.starts_with("setBackground:"))
                if (std::find(told.begin(), told.end(), event) == told.end()) told.push_back(event);
        EXPECT_EQ(told, c.told) << c.name;
    }
}

TEST_F(OscCommandsTest, DynamicColourResetsRegenerateADerivedPalette) {
    TerminalOptions options;
    options.ansi256PaletteStrategy = Ansi256PaletteStrategy::base16LabHarmonious;
    Terminal lab(delegate, options);
    // A colour the host set itself is the one that comes back, with the palette derived from it.
    lab.setForegroundColor(color("#336699"));
    // Taken after the host's own colour is set and before any command, so it is the palette that
    // the resets must reproduce.
    const std::vector<Color> hosts = lab.ansiColors();
    lab.feed("\x1b]10;#ff0000\x07\x1b]11;#ffffff\x07");
    // Without a real change here the final comparison with the host's palette would prove nothing.
    ASSERT_NE(lab.ansiColors(), hosts);
    delegate->events.clear();
    lab.feed("\x1b]110\x07\x1b]111\x07");
    EXPECT_EQ(lab.foregroundColor, color("#336699"));
    EXPECT_EQ(lab.backgroundColor, Color::defaultBackground);
    EXPECT_EQ(lab.ansiColors(), hosts);
    EXPECT_NE(std::find(delegate->events.begin(), delegate->events.end(), "colorChanged:all"),
              delegate->events.end());
}

// The announced URL is stored undecoded, and the path accessors decode and check it when asked:
// %20 stays in the stored text but becomes a space in the path.
TEST_F(OscCommandsTest, DirectoryAndDocumentAreStoredOnlyForATrustedProcess) {
    reply("\x1b]7;file://localhost/home/a%20b\x07\x1b]6;file:///tmp/notes.txt\x07");
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"directory", "document"}));
    EXPECT_EQ(t->hostCurrentDirectory, "file://localhost/home/a%20b");
    EXPECT_EQ(t->hostCurrentDirectoryPath(), "/home/a b");
    EXPECT_EQ(t->hostCurrentDocumentPath(), "/tmp/notes.txt");

    // Stored as announced, but refused as a path.
    reply("\x1b]7;file://localhost/home/../../etc\x07");
    EXPECT_EQ(t->hostCurrentDirectory, "file://localhost/home/../../etc");
    EXPECT_EQ(t->hostCurrentDirectoryPath(), std::nullopt);

    // An announcement from an untrusted process is ignored as a whole: the earlier value stays and
    // the delegate is not called.
    delegate->trusted = false;
    reply("\x1b]7;file:///elsewhere\x07");
    EXPECT_EQ(t->hostCurrentDirectory, "file://localhost/home/../../etc");
    EXPECT_TRUE(delegate->events.empty());

    TerminalOptions options;
    // With an empty weak pointer there is no delegate to vouch for the process, so nothing is
    // stored.
    Terminal detached(std::weak_ptr<TerminalDelegate>{}, options);
    detached.feed("\x1b]7;file:///tmp\x07");
    EXPECT_EQ(detached.hostCurrentDirectory, std::nullopt);
}

// The host part must be empty, localhost or the given host name. Checks apply to the decoded path,
// so %2e%2e is refused like a plain "..", and so are control bytes, broken escapes and invalid
// UTF-8. A question mark is refused in a URL but kept in a plain path. The last row is one byte
// longer than the maximum because of its slash.
TEST(HostPathTest, OnlyLocalAbsoluteCleanPathsPass) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"file:///home/user", "/home/user"},
        {"file://localhost/srv/x", "/srv/x"},
        {"file://thishost/srv/x", "/srv/x"},
        {"/plain/absolute", "/plain/absolute"},
        {"file:///caf%C3%A9", "/caf\xc3\xa9"},
        {"file://otherhost/srv/x", std::nullopt},
        {"file://thishost", std::nullopt},
        {"relative/path", std::nullopt},
        {"", std::nullopt},
        {"http://thishost/x", std::nullopt},
        {"file:///a/../b", std::nullopt},
        {"file:///a/./b", std::nullopt},
        {"file:///a/%2e%2e/b", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"file:///a%0ab", std::nullopt},
        {"file:///bad%zz", std::nullopt},
        {"file:///cut%4", std::nullopt},
        {"file:///%ff", std::nullopt},
        {"file:///x?query", std::nullopt},
        {"/what?", "/what?"},
        {"/" + std::string(maximumHostPathBytes, 'a'), std::nullopt},
    };
    for (const auto& [announced, path] : cases)
        EXPECT_EQ(validatedHostPath(announced, "thishost"), path) << announced;
}

TEST_F(OscCommandsTest, ClipboardQueriesAreAnsweredEvenWithoutContent) {
    struct Case {
        const char* name;
        std::optional<Bytes> clipboard;  // none: the read is refused
        std::string query;
        std::string reply;  // followed by the cursor report that the test asks for next
        // A field of its own because 8-bit controls also change the introducer of the cursor
        // report.
        std::string cursorReport = "\x1b[1;1R";
    };
    // A query without targets is answered for "c"; otherwise the targets are echoed as asked. A
    // refused read and an empty clipboard give the same reply with no data, so the asking program
    // is not left waiting.
    const std::vector<Case> cases = {
        {"content", toBytes("hi"), "\x1b]52;c;?\x1b\\", "\x1b]52;c;aGk=\x1b\\"},
        {"content, no targets", toBytes("hi"), "\x1b]52;;?\x1b\\", "\x1b]52;c;aGk=\x1b\\"},
        {"content, targets as asked", toBytes("hi"), "\x1b]52;p;?\x1b\\", "\x1b]52;p;aGk=\x1b\\"},
        {"refused", std::nullopt, "\x1b]52;c;?\x1b\\", "\x1b]52;c;\x1b\\"},
        {"refused, targets as asked", std::nullopt, "\x1b]52;ps;?\x1b\\", "\x1b]52;ps;\x1b\\"},
        {"refused, no targets", std::nullopt, "\x1b]52;;?\x1b\\", "\x1b]52;c;\x1b\\"},
        {"empty clipboard", Bytes{}, "\x1b]52;c;?\x1b\\", "\x1b]52;c;\x1b\\"},
        {"refused, 8-bit controls", std::nullopt, "\x1b G\x1b]52;c;?\x1b\\",
         "\x9d"
         "52;c;\x9c",
         "\x9b"
         "1;1R"},
        {"no data part is no query", toBytes("hi"), "\x1b]52;c\x07", ""},
    };
    for (const Case& c : cases) {
        // Returns to 7-bit controls, since the terminal is shared by the cases and one of them
        // switches to 8-bit.
        t->feed("\x1b F");
        delegate->clipboard = c.clipboard;
        // The cursor report after the query shows that nothing was printed or moved.
        EXPECT_EQ(reply(c.query + "\x1b[6n"), c.reply + c.cursorReport) << c.name;
        EXPECT_EQ(t->screenText(), std::vector<std::string>(4)) << c.name;
    }

    TerminalFixture plain;  // a delegate that never reads a clipboard
    auto other = plain.make(10, 2);
    EXPECT_EQ(plain.reply(*other, "\x1b]52;c;?\x1b\\"), "\x1b]52;c;\x1b\\");
}

TEST_F(OscCommandsTest, ClipboardCopyDecodesStrictly) {
    // Only the first and the last command copy. "!!!" is not base64 and "aGk" lacks its padding,
    // so both are dropped, while empty data is valid and copies zero bytes.
    t->feed("\x1b]52;c;aGk=\x07\x1b]52;c;!!!\x07\x1b]52;c;aGk\x07\x1b]52;c;\x07");
    EXPECT_EQ(delegate->copied, (std::vector<Bytes>{toBytes("hi"), Bytes{}}));
}

// The title ends at the first semicolon and the body keeps the rest, so "Title;a;b" gives the body
// "a;b". What is required is the separator, not the text: an empty title and body still notify.
TEST_F(OscCommandsTest, NotificationsNeedATitleAndABody) {
    reply("\x1b]777;notify;Title;a;b\x07\x1b]777;notify;Title\x07\x1b]777;other;T;b\x07");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"notify:Title|a;b"});
    reply("\x1b]777;notify;;\x07");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"notify:|"});
}

TEST(ProgressReportTest, PayloadsOnATable) {
    using S = ProgressReportState;
    using R = std::optional<ProgressReport>;
    // Numbers are cut to 0 to 100, even one too large for an integer type. A missing number means
    // 0 for the set state and no value for indeterminate and pause; remove drops any number given.
    // An unknown state or a value that is not a number rejects the whole report.
    const std::vector<std::pair<std::string, R>> cases = {
        {"4;1;50", ProgressReport{S::set, 50}},
        {"4;1", ProgressReport{S::set, 0}},
        {"4;1;", ProgressReport{S::set, 0}},
        {"4;3", ProgressReport{S::indeterminate, std::nullopt}},
        {"4;2;7;ignored", ProgressReport{S::error, 7}},
        {"4;4", ProgressReport{S::pause, std::nullopt}},
        {"4;1;150", ProgressReport{S::set, 100}},
        {"4;1;+20", ProgressReport{S::set, 20}},
        {"4;1;99999999999999999999", ProgressReport{S::set, 100}},
        {"4;1;-5", ProgressReport{S::set, 0}},
        {"4;0;50", ProgressReport{S::remove, std::nullopt}},
        {"4;5", R{}},
        {"4;12", R{}},
        {"4;1;x", R{}},
        {"4", R{}},
        {"5;1", R{}},
        {"hello", R{}},
        {"4;1;5\xc3\xa9", R{}},
    };
    for (const auto& [payload, report] : cases)
        EXPECT_EQ(parseProgressReport(asBytes(payload)), report) << payload;
}

TEST_F(OscCommandsTest, ProgressReportsReachTheDelegate) {
    // The second command shares the number 9 but has no progress payload, so it must not add a
    // report.
    t->feed("\x1b]9;4;1;50\x07\x1b]9;just a message\x07");
    EXPECT_EQ(delegate->reports,
              (std::vector<ProgressReport>{{ProgressReportState::set, std::uint8_t{50}}}));
}

TEST(ImageDimensionTest, ValuesOnATable) {
    using I = ImageSizeRequest;
    // A value out of range falls back to automatic instead of being cut to the limit, as 0%, 101%,
    // 4096px and 200 show. A plain number counts cells, and an unknown unit such as em is also
    // automatic.
    const std::vector<std::pair<std::optional<std::string>, I>> cases = {
        {std::nullopt, I::automatic()}, {"auto", I::automatic()}, {"50%", I::percent(50)},
        {"0%", I::automatic()},         {"101%", I::automatic()}, {"300px", I::pixels(300)},
        {"4096px", I::automatic()},     {"50", I::cells(50)},     {"0", I::automatic()},
        {"200", I::automatic()},        {"+7", I::cells(7)},      {"", I::automatic()},
        {"px", I::automatic()},         {"5em", I::automatic()},
    };
    for (const auto& [value, request] : cases)
        EXPECT_EQ(parseImageDimension(value), request) << value.value_or("(absent)");
}

TEST_F(OscCommandsTest, InlineFilesBecomeImagesAndTheRestIsContent) {
    t->feed("\x1b]1337;File=inline=1;width=50%;height=auto:aGk=\x07");
    // Stops the test here if no image arrived, since the next lines index into the list.
    ASSERT_EQ(delegate->images.size(), 1u);
    EXPECT_EQ(delegate->images[0].data, toBytes("hi"));
    EXPECT_EQ(delegate->images[0].width, ImageSizeRequest::percent(50));
    EXPECT_EQ(delegate->images[0].height, ImageSizeRequest::automatic());
    EXPECT_TRUE(delegate->images[0].preserveAspectRatio);

    t->feed("\x1b]1337;File=inline=1;width=300px;height=3;preserveAspectRatio=0:aGk=\x07");
    ASSERT_EQ(delegate->images.size(), 2u);
    EXPECT_EQ(delegate->images[1].width, ImageSizeRequest::pixels(300));
    EXPECT_EQ(delegate->images[1].height, ImageSizeRequest::cells(3));
    EXPECT_FALSE(delegate->images[1].preserveAspectRatio);

    // Invalid image data, or no ":" or "=": nothing at all.
    t->feed("\x1b]1337;File=inline=1:!!\x07\x1b]1337;File=inline=1\x07\x1b]1337;nothing\x07");
    // A later key replaces an earlier one; reading stops at a segment without "=".
    t->feed("\x1b]1337;File=inline=0;inline=1;bare;width=9:aGk=\x07");
    // Three and not more: none of the malformed commands above made an image. The width=9 that
    // follows "bare" was never read, which is why the next check expects automatic.
    ASSERT_EQ(delegate->images.size(), 3u);
    EXPECT_EQ(delegate->images[2].width, ImageSizeRequest::automatic());

    t->feed("\x1b]1337;File=name=eA==;size=1:eA==\x07\x1b]1337;SetMark=1\x07");
    // Without inline=1 the whole payload is handed over as it came, its data still in base64. The
    // list was never cleared, so it also shows that the malformed commands did not end up here as
    // content.
    EXPECT_EQ(delegate->content,
              (std::vector<std::string>{"File=name=eA==;size=1:eA==", "SetMark=1"}));
    EXPECT_EQ(delegate->images.size(), 3u);
}

}  // namespace
