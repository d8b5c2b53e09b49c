/*
 * Feeds OSC 133 sequences to a terminal backed by a recording delegate and checks the prompt
 * marks, cell regions, input state and click handling that result. Much of it turns on the
 * buffer's semanticInput: B arms it, and either a C from the program or an Enter passed to
 * sendUserInput submits it. The helpers wrappedPromptAt102 and twoLineCommand lay out a known
 * screen and clear the delegate's sent bytes last, so a click test sees just the bytes its own
 * click produced. Tests share no terminal, as each builds its own fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/termloom/semantic_prompts.hpp"
#include "corvane/termloom/terminal.hpp"
#include "terminal_fixture.hpp"

namespace corvane::termloom {
namespace {

using testing::TerminalFixture;

// Ends the sequence with BEL, so a payload must not hold a BEL itself.
std::string osc133(std::string_view payload) {
    return "\x1b]133;" + std::string(payload) + "\x07";
}

ByteView bytes(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Keeps the order of the anchors and drops their columns, so two marks of one kind on a row show
// up as two entries.
std::vector<SemanticPromptKind> kindsOn(Terminal& terminal, std::int64_t row) {
    std::vector<SemanticPromptKind> kinds;
    for (const auto& anchor : terminal.semanticPromptMarks(row))
        kinds.push_back(anchor.kind);
    return kinds;
}

// Starts each sequence from column 2 so that a fresh line is visible: A, N and L move the cursor
// to {0, 1}, while P, B, C, D and the right prompt (k=r) leave it at {2, 0}.
TEST(SemanticPromptsTest, SequencesAndWhatTheyMark) {
    using K = SemanticPromptKind;
    using M = SemanticPromptClickMode;
    using I = SemanticInputState;
    const auto prompt = [](K kind) { return SemanticContent::prompt(kind); };
    struct Case {
        std::string payload;
        Position cursor;  // after the sequence, from column 2 of row 0
        I input;
        SemanticContent content;
        M clickMode;
        std::vector<K> marksOnCursorRow;
    };
    const M none = M::none();
    const M absolute{M::Case::clickEventsAbsolute};
    // The rows also fix how options combine. click_events=1 wins over cl=m, click_events=0 falls
    // back to cl=m, and of two cl options the last one counts. A continuation prompt colours the
    // content but leaves no mark, and a right prompt leaves a mark but no content. One bad value,
    // such as k=x or click_events=3, drops the whole sequence, including its fresh line.
    const std::vector<Case> cases = {
        {"A", {0, 1}, I::prompt, prompt(K::initial), none, {K::initial}},
        {"A;click_events=1;cl=m", {0, 1}, I::prompt, prompt(K::initial), absolute, {K::initial}},
        {"A;click_events=2",
         {0, 1},
         I::prompt,
         prompt(K::initial),
         M{M::Case::clickEventsRelative},
         {K::initial}},
        {"A;click_events=0;cl=m",
         {0, 1},
         I::prompt,
         prompt(K::initial),
         M::cursorKeys(SemanticPromptCursorClickMode::multiple),
         {K::initial}},
        {"A;cl=m;cl=v",
         {0, 1},
         I::prompt,
         prompt(K::initial),
         M::cursorKeys(SemanticPromptCursorClickMode::conservativeVertical),
         {K::initial}},
        {"A;aid=7;k=s", {0, 1}, I::prompt, prompt(K::secondary), none, {K::secondary}},
        {"N", {0, 1}, I::prompt, prompt(K::initial), none, {K::initial}},
        {"A;k=c", {0, 1}, I::prompt, prompt(K::continuation), none, {}},
        {"A;k=r", {2, 0}, I::idle, SemanticContent::none(), none, {K::right}},
        {"P;k=c", {2, 0}, I::idle, prompt(K::continuation), none, {}},
        {"P;cl=w",
         {2, 0},
         I::idle,
         prompt(K::initial),
         M::cursorKeys(SemanticPromptCursorClickMode::smartVertical),
         {K::initial}},
        {"B;foo", {2, 0}, I::armed, SemanticContent::input(), none, {}},
        {"I", {2, 0}, I::armed, SemanticContent::input(), none, {}},
        {"C", {2, 0}, I::submitted, SemanticContent::output(), none, {}},
        {"D;0", {2, 0}, I::submitted, SemanticContent::output(), none, {}},
        {"L", {0, 1}, I::idle, SemanticContent::none(), none, {}},
        // Ignored entirely.
        {"AB", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"A;k=x", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"A;cl=q", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"A;click_events=3", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"B;special_key=2", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"D;k=I", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"Z", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {";k=s", {2, 0}, I::idle, SemanticContent::none(), none, {}},
        {"A;k=\xff", {2, 0}, I::idle, SemanticContent::none(), none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TerminalFixture fixture;
        auto terminal = fixture.make(20, 5);
        // The two printed cells put the cursor at column 2; without them A would find the cursor
        // at the left edge and stay on row 0.
        terminal->feed("ab" + osc133(c.payload));
        Buffer& buffer = terminal->buffer();
        EXPECT_EQ((Position{buffer.x(), buffer.y()}), c.cursor);
        EXPECT_EQ(buffer.semanticInput, c.input);
        EXPECT_EQ(buffer.semanticContent, c.content);
        EXPECT_EQ(buffer.semanticClickMode, c.clickMode);
        // Marks are read on the row where the cursor ended, which is row 1 after a fresh line and
        // row 0 otherwise.
        EXPECT_EQ(kindsOn(*terminal, buffer.y()), c.marksOnCursorRow);
        // Marking must be silent: an answer here would reach the program as if it had been typed.
        EXPECT_TRUE(fixture.delegate->sent.empty());
    }
}

TEST(SemanticPromptsTest, PrintedCellsCarryTheirRegion) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 5);
    // Gives "$ ls" on row 0, "out" on row 1 and "$ " on row 2. Each line break leaves the cursor
    // at column 0, so neither the D nor the second A adds an empty row.
    terminal->feed(osc133("A") + "$ " + osc133("B") + "ls" + "\r\n" + osc133("C") + "out\r\n" +
                   osc133("D;0") + osc133("A") + "$ ");
    const auto at = [&](std::int64_t col, std::int64_t row) {
        return terminal->semanticContent({col, row});
    };
    EXPECT_EQ(at(0, 0), SemanticContent::prompt(SemanticPromptKind::initial));
    EXPECT_EQ(at(1, 0), SemanticContent::prompt(SemanticPromptKind::initial));
    EXPECT_EQ(at(2, 0), SemanticContent::input());
    EXPECT_EQ(at(3, 0), SemanticContent::input());
    // Column 4 was never printed, so it has no region even though the input region was open when
    // the cursor stood there.
    EXPECT_EQ(at(4, 0), SemanticContent::none());
    EXPECT_EQ(at(0, 1), SemanticContent::output());
    EXPECT_EQ(at(2, 1), SemanticContent::output());
    EXPECT_EQ(at(0, 2), SemanticContent::prompt(SemanticPromptKind::initial));
    // The grid is 20 by 5, so column 20 and row 5 are the first positions past the edge; they give
    // no value, which differs from the none() of an unprinted cell.
    EXPECT_EQ(at(-1, 0), std::nullopt);
    EXPECT_EQ(at(20, 0), std::nullopt);
    EXPECT_EQ(at(0, 5), std::nullopt);
    EXPECT_EQ(kindsOn(*terminal, 0), std::vector{SemanticPromptKind::initial});
    EXPECT_TRUE(kindsOn(*terminal, 1).empty());
    EXPECT_EQ(kindsOn(*terminal, 2), std::vector{SemanticPromptKind::initial});
    EXPECT_EQ(terminal->activeSemanticPromptOrigin(), (Position{0, 2}));
}

TEST(SemanticPromptsTest, FreshLineHonoursLeftMarginAndAlternateScreenIgnores) {
    TerminalFixture fixture;
    auto terminal = fixture.make(30, 5);
    // Left/right margins 11..30 (columns 10..29), cursor at column 10.
    terminal->feed("\x1b[?69h\x1b[11;30s\x1b[1;11H" + osc133("A"));
    // Column 10 is the left margin, so the cursor already stands at a line start and A must not
    // break the line.
    EXPECT_EQ(terminal->buffer().y(), 0);
    EXPECT_EQ(kindsOn(*terminal, 0), std::vector{SemanticPromptKind::initial});

    auto other = fixture.make(20, 5);
    other->feed("\x1b[?1049h" + osc133("A") + osc133("B"));
    for (Buffer* each : {&other->normalBuffer(), &other->altBuffer()}) {
        // The switch itself marks both buffers submitted; the sequences change nothing.
        EXPECT_EQ(each->semanticInput, SemanticInputState::submitted);
        EXPECT_EQ(each->semanticContent, SemanticContent::none());
    }
    EXPECT_TRUE(kindsOn(*other, 0).empty());
}

TEST(SemanticPromptsTest, RedrawnPromptReusesItsGroup) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 5);
    terminal->feed(osc133("A") + "$ ");
    // The group ID ties the marks and rows of one prompt together, so a shell that redraws its
    // prompt must not get a second one.
    const auto first = terminal->buffer().activeSemanticGroupID;
    // The CR returns to the prompt's first cell, and an A there is taken as a redraw. The N that
    // follows from the same cell opens a new group regardless.
    terminal->feed("\r" + osc133("A") + "$ ");
    EXPECT_EQ(terminal->buffer().activeSemanticGroupID, first);
    terminal->feed("\r" + osc133("N") + "$ ");
    EXPECT_NE(terminal->buffer().activeSemanticGroupID, first);
    EXPECT_EQ(terminal->buffer().y(), 0);
}

// Checks which typed bytes count as Enter. They are sent to an armed prompt, in one write or split
// over several, and the state afterwards tells whether the scan saw a submission.
TEST(SemanticPromptsTest, SubmissionScan) {
    struct Case {
        std::vector<std::string> chunks;  // sent one after another
        SemanticInputState after;
    };
    const auto armed = SemanticInputState::armed;
    const auto submitted = SemanticInputState::submitted;
    // CR, LF, the keypad's ESC O M and the CSI u form of key 13 submit. In the CSI u form the
    // modifiers do not matter, but the event type does: 1:2, a repeat, counts, while 1:3, a
    // release, does not. Keys 27 and 131 show that the number is compared whole, and the 40-digit
    // one that an overlong number is no match. Between the paste brackets 200~ and 201~ a CR is
    // just text.
    const std::vector<Case> cases = {
        {{"ls\r"}, submitted},
        {{"ls\n"}, submitted},
        {{"ls"}, armed},
        {{"\x1b[200~ls\r\x1b[201~"}, armed},
        {{"\x1b[200~ls\r\x1b[201~", "\r"}, submitted},
        {{"\x1b[20", "0~l\r"}, armed},  // a paste start split across two writes
        {{"\x1bOM"}, submitted},
        {{"\x1b", "O", "M"}, submitted},
        {{"\x1b[13u"}, submitted},
        {{"\x1b[13;5u"}, submitted},
        {{"\x1b[13;1:2u"}, submitted},
        {{"\x1b[13:13u"}, submitted},
        {{"\x1b[13;1:3u"}, armed},
        {{"\x1b[27u"}, armed},
        {{"\x1b[131u"}, armed},
        {{"\x1b[A\x1bOA"}, armed},
        {{"\x1b[1\r"}, submitted},
        {{"\x1b[1\r", "u"}, submitted},
        {{"\x1b[" + std::string(40, '1') + "u"}, armed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        TerminalFixture fixture;
        auto terminal = fixture.make(20, 5);
        // The B is what arms the input; without it no case could reach submitted through the scan.
        terminal->feed(osc133("A") + "$ " + osc133("B"));
        std::string all;
        // Each chunk is a write of its own, so a sequence split between chunks is recognised only
        // if the scanner keeps its state from one call to the next.
        for (const auto& chunk : c.chunks) {
            terminal->sendUserInput(bytes(chunk));
            all += chunk;
        }
        EXPECT_EQ(terminal->buffer().semanticInput, c.after);
        EXPECT_EQ(fixture.delegate->sent, all);  // forwarded unchanged
    }
}

// Calls the scanner directly to see its return value and the state it leaves, which sendUserInput
// shows only through the buffer.
TEST(SemanticPromptsTest, ScannerStateAcrossWrites) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 5);
    // A CR inside an unfinished CSI counts and leaves the scanner on ground.
    EXPECT_TRUE(terminal->scanUserInputForSubmission(bytes("\x1b[1\r")));
    EXPECT_EQ(terminal->semanticScanState, SemanticScanState::ground);
    // A submission while not armed changes nothing.
    terminal->sendUserInput(bytes("\r"));
    EXPECT_EQ(terminal->buffer().semanticInput, SemanticInputState::idle);
    // The paste flag survives a scanner reset; the end of the paste clears it.
    EXPECT_FALSE(terminal->scanUserInputForSubmission(bytes("\x1b[200~")));
    terminal->feed("\x1b[!p");
    EXPECT_TRUE(terminal->semanticScanInPaste);
    // This write starts in the middle of a paste, so its CR is ignored. The closing 201~ comes
    // after it, and only then does the CR of the next write count.
    EXPECT_FALSE(terminal->scanUserInputForSubmission(bytes("x\r\x1b[201~")));
    EXPECT_TRUE(terminal->scanUserInputForSubmission(bytes("\r")));
}

// A prompt on buffer row 102 whose input wraps onto row 103, with yBase 100.
std::unique_ptr<Terminal> wrappedPromptAt102(TerminalFixture& fixture, std::string_view options) {
    auto terminal = fixture.make(20, 5);
    // 104 line feeds from row 0 put the cursor on buffer row 104; with 5 rows on the screen the
    // top one is then 104 - 4 = 100.
    for (int i = 0; i < 104; ++i)
        terminal->feed("\r\n");
    // Screen row 3 is buffer row 100 + 2 = 102. The prompt takes 2 of the 20 columns, so 18 of the
    // x's fit there and the other 12 go to row 103.
    terminal->feed("\x1b[3;1H" + osc133(options) + "$ " + osc133("B") + std::string(30, 'x'));
    fixture.delegate->sent.clear();
    return terminal;
}

TEST(SemanticPromptsTest, ClickEventsReportTheClickedCell) {
    // These are the same four values that the routing test below calls plain; changing any one of
    // them there gets the click refused.
    const SemanticPromptPointerSnapshot click{false, false, 1, true};
    {
        TerminalFixture fixture;
        auto terminal = wrappedPromptAt102(fixture, "A;click_events=1");
        ASSERT_EQ(terminal->buffer().yBase(), 100);
        // The report is one-based and counts from the top of the screen: column 4 + 1 = 5 and row
        // 103 - 100 + 1 = 4.
        EXPECT_TRUE(terminal->handleSemanticPromptClick({4, 103}, {}, click));
        EXPECT_EQ(fixture.delegate->sent, "\x1b[<0;5;4M");
    }
    {
        TerminalFixture fixture;
        auto terminal = wrappedPromptAt102(fixture, "A;click_events=2");
        // The column is 5 as before, but the row no longer depends on scrolling: the prompt starts
        // on row 102, and the click on row 103 is reported as row 1.
        EXPECT_TRUE(terminal->handleSemanticPromptClick({4, 103}, {}, click));
        EXPECT_EQ(fixture.delegate->sent, "\x1b[<0;5;1M");
        fixture.delegate->sent.clear();
        // Row 104 is outside the input region; so is everything after the command runs.
        EXPECT_FALSE(terminal->handleSemanticPromptClick({4, 104}, {}, click));
        // C ends the input region, so the very click that was accepted above is now refused and
        // sends nothing.
        terminal->feed(osc133("C"));
        EXPECT_FALSE(terminal->handleSemanticPromptClick({4, 103}, {}, click));
        EXPECT_TRUE(fixture.delegate->sent.empty());
    }
}

TEST(SemanticPromptsTest, ClickRoutingNeedsAPlainClickAndTheRightModifiers) {
    using Mods = SemanticPromptClickModifiers;
    TerminalFixture fixture;
    auto terminal = wrappedPromptAt102(fixture, "A;click_events=1");
    const SemanticPromptPointerSnapshot plain{false, false, 1, true};
    // mightRouteSemanticPromptClick takes no cell and sends nothing, so a caller can ask before it
    // knows where the click goes. The empty sent buffer at the end of the test covers these calls
    // too.
    EXPECT_TRUE(terminal->mightRouteSemanticPromptClick({}, plain));
    // Each snapshot differs from plain in exactly one field, so each field is shown to refuse the
    // click by itself.
    for (const auto& refused : {SemanticPromptPointerSnapshot{false, false, 2, true},
                                SemanticPromptPointerSnapshot{false, true, 1, true},
                                SemanticPromptPointerSnapshot{true, false, 1, true},
                                SemanticPromptPointerSnapshot{false, false, 1, false}}) {
        EXPECT_FALSE(terminal->mightRouteSemanticPromptClick({}, refused));
        // The handler must refuse what the query refuses, even on a cell that would otherwise be
        // accepted.
        EXPECT_FALSE(terminal->handleSemanticPromptClick({4, 103}, {}, refused));
    }
    EXPECT_FALSE(terminal->mightRouteSemanticPromptClick({Mods::shift}, plain));
    // The required modifiers must match exactly: none is too few, command with shift is too many,
    // and command alone routes.
    terminal->semanticPromptClickBehavior = {SemanticPromptClickBehavior::Case::requireModifier,
                                             Mods{Mods::command}};
    EXPECT_FALSE(terminal->mightRouteSemanticPromptClick({}, plain));
    EXPECT_FALSE(terminal->mightRouteSemanticPromptClick({Mods::command, Mods::shift}, plain));
    EXPECT_TRUE(terminal->mightRouteSemanticPromptClick({Mods::command}, plain));
    terminal->semanticPromptClickBehavior = {SemanticPromptClickBehavior::Case::disabled, {}};
    EXPECT_FALSE(terminal->mightRouteSemanticPromptClick({}, plain));
    // No snapshot is passed here, so the refusal comes from the disabled behaviour alone.
    EXPECT_FALSE(terminal->handleSemanticPromptClick({4, 103}, {}));
    EXPECT_TRUE(fixture.delegate->sent.empty());
}

// "$ abc" on row 0 and "de" on row 1 after an echoed Enter, cursor on "b".
std::unique_ptr<Terminal> twoLineCommand(TerminalFixture& fixture, std::string_view options) {
    auto terminal = fixture.make(20, 5);
    // The cells of row 0 are "$", a space, "a", "b" and "c" in columns 0 to 4, so moving to 1;4
    // puts the cursor on "b" in column 3.
    terminal->feed(osc133(options) + "$ " + osc133("B") + "abc\r\nde\x1b[1;4H");
    fixture.delegate->sent.clear();
    return terminal;
}

std::string repeat(std::string_view key, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += key;
    return out;
}

// Clicks become the key presses that walk the shell's own cursor to the clicked cell, so the cases
// compare the exact bytes sent as well as the return value.
TEST(SemanticPromptsTest, ClickToMoveWithCursorKeys) {
    struct Case {
        std::string options;
        Position click;
        bool sent;
        std::string keys;
    };
    // The cursor starts at offset 1 of "abc". A click at {3, 1} lies past "de" and is taken as the
    // end of that line, offset 2. The vertical modes go Left once to the line start, Down once,
    // then Right twice; for {0, 1} the last step falls away. With special_key=1 the same walk as
    // cl=m is sent as five CSI 1 u keys in place of arrows.
    const std::vector<Case> cases = {
        // Remaining 2 cells of the line, 1 for the break, 2 into the next line.
        {"A;cl=m", {3, 1}, true, repeat("\x1b[C", 5)},
        {"A;cl=v", {3, 1}, true, "\x1b[D" + std::string("\x1b[B") + repeat("\x1b[C", 2)},
        {"A;cl=w", {0, 1}, true, "\x1b[D" + std::string("\x1b[B")},
        {"A;cl=v;special_key=1", {3, 1}, true, repeat("\x1b[1u", 5)},
        {"A;cl=line", {3, 1}, false, ""},  // another logical line
        {"A;cl=line", {2, 0}, true, "\x1b[D"},
        {"A;cl=line;special_key=1", {0, 0}, true, "\x1b[1;1u"},  // the prompt: line start
        {"A;cl=m", {3, 0}, false, ""},                           // under the cursor
        {"A", {3, 1}, false, ""},                                // no click mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options + " " + std::to_string(c.click.col) + "," +
                     std::to_string(c.click.row));
        TerminalFixture fixture;
        auto terminal = twoLineCommand(fixture, c.options);
        EXPECT_EQ(terminal->handleSemanticPromptClick(c.click, {}), c.sent);
        EXPECT_EQ(fixture.delegate->sent, c.keys);
        // Clicks are not typed input: the state stays armed.
        EXPECT_EQ(terminal->buffer().semanticInput, SemanticInputState::armed);
    }
    TerminalFixture fixture;
    auto terminal = twoLineCommand(fixture, "A;cl=m");
    terminal->feed("\x1b[?1h");  // application cursor keys
    EXPECT_TRUE(terminal->handleSemanticPromptClick({2, 0}, {}));
    // Column 3 to column 2 is one step left, and in application mode the arrow is ESC O D and not
    // ESC [ D.
    EXPECT_EQ(fixture.delegate->sent, "\x1bOD");
}

TEST(SemanticPromptsTest, ClickOnTheRightHalfOfAWideCharacter) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 5);
    // The wide character fills columns 3 and 4 and "b" column 5, which leaves the cursor at column
    // 6.
    terminal->feed(osc133("A;cl=line") + "$ " + osc133("B") + "a\xe4\xb8\xad" + "b");
    ASSERT_EQ(terminal->buffer().x(), 6);
    // Steps count characters and not columns: one Left passes "b" and one passes the wide
    // character. Either half of it therefore gives two presses; counting columns would give two or
    // three.
    for (std::int64_t col : {3, 4}) {
        fixture.delegate->sent.clear();
        EXPECT_TRUE(terminal->handleSemanticPromptClick({col, 0}, {}));
        EXPECT_EQ(fixture.delegate->sent, repeat("\x1b[D", 2));
    }
}

TEST(SemanticPromptsTest, SoftResetClearsScreenMarksAndKeepsScrollback) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 3);
    // Row 0 holds "$ ls", rows 1 to 3 the output, row 4 "$ a" and row 5 "b". With 3 rows on the
    // screen yBase is 3, so the first prompt is in the scrollback and the second is still visible.
    terminal->feed(osc133("A") + "$ " + osc133("B") + "ls\r\n" + osc133("C") + "1\r\n2\r\n3\r\n" +
                   osc133("A") + "$ " + osc133("B") + "a\r\nb");
    const std::int64_t yBase = terminal->buffer().yBase();
    ASSERT_GT(yBase, 0);
    const std::int64_t promptRow = terminal->activeSemanticPromptOrigin().value().row;
    ASSERT_EQ(kindsOn(*terminal, promptRow).size(), 1u);
    // The echoed Enter joined the next row to the open command line.
    const auto group = terminal->buffer().activeSemanticGroupID;
    ASSERT_EQ(terminal->bufferLine(promptRow + 1)->semanticHardContinuationGroup, group);
    // The soft reset clears semantic data from yBase down. Row 0 lies above that and keeps its
    // mark, as the check below shows.
    terminal->feed("\x1b[!p");
    EXPECT_TRUE(kindsOn(*terminal, promptRow).empty());
    EXPECT_EQ(terminal->bufferLine(promptRow + 1)->semanticHardContinuationGroup, std::nullopt);
    EXPECT_EQ(kindsOn(*terminal, 0), std::vector{SemanticPromptKind::initial});
    EXPECT_EQ(terminal->buffer().semanticInput, SemanticInputState::idle);
    EXPECT_EQ(terminal->buffer().semanticContent, SemanticContent::none());
}

TEST(SemanticPromptsTest, OutputOrANewPromptEndsTheEchoedContinuation) {
    // Each of these sequences ends the command line, so the row that the echoed Enter joined to it
    // must be released again.
    for (const std::string next : {"C", "D;0", "A", "N"}) {
        SCOPED_TRACE(next);
        TerminalFixture fixture;
        auto terminal = fixture.make(20, 5);
        terminal->feed(osc133("A") + "$ " + osc133("B") + "abc\r\n");
        const auto group = terminal->buffer().activeSemanticGroupID;
        ASSERT_EQ(terminal->bufferLine(1)->semanticHardContinuationGroup, group);
        terminal->feed(osc133(next));
        EXPECT_EQ(terminal->bufferLine(1)->semanticHardContinuationGroup, std::nullopt);
        // A prompt at the left edge of that row opens a group of its own there.
        if (next == "A" || next == "N") {
            // The cursor is on row 1 and not on the old prompt's first cell, so even A is no
            // redraw here and may not reuse the group.
            EXPECT_NE(terminal->buffer().activeSemanticGroupID, group);
            EXPECT_EQ(terminal->activeSemanticPromptOrigin(), (Position{0, 1}));
        }
    }
}

TEST(SemanticPromptsTest, LineObjectsAreFoundAgainAfterScrolling) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 3);
    terminal->feed(osc133("A") + "$ ");
    BufferLine* line = terminal->bufferLine(0);
    ASSERT_NE(line, nullptr);
    // Taken before scrolling, because a line object may be reused for another row; the generation
    // tells the two uses apart.
    const auto generation = line->recycleGeneration();
    // Adds rows 1 to 3, so row 0 scrolls off the 3-row screen but stays in the buffer under the
    // same number.
    terminal->feed("\r\n1\r\n2\r\n3");
    EXPECT_EQ(terminal->semanticRow(*line, generation), 0);
    // A generation that does not match means the object no longer stands for the remembered row,
    // so no row is given even though the object is in the buffer.
    EXPECT_EQ(terminal->semanticRow(*line, generation + 1), std::nullopt);
    EXPECT_EQ(terminal->bufferLine(-1), nullptr);
    EXPECT_EQ(terminal->bufferLine(terminal->buffer().lines().count()), nullptr);
}

}  // namespace
}  // namespace corvane::termloom
