/*
 * Saves terminals as checkpoints, restores them into others and compares the two, mostly by
 * checkpointing again and matching the archives value by value. An archive is a property list with
 * a version and a table of values, each a JSON text, so tests can take one apart, change a single
 * value and put it back. The tests cover writing (full, working state and streamed in pieces),
 * then restoring, including refused input, and last composing a working state with separately kept
 * history rows. A refused restore must leave the target exactly as it was, and no restore may call
 * the delegate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/text_export.hpp"

namespace corvane::termloom {
namespace {

// Counts every call the engine makes on its owner.
struct CallCountingDelegate : TerminalDelegate {
    // Grows with each call and is never reset here; a test that wants silence sets it to 0 after
    // its own feeding.
    int calls = 0;
    void send(Terminal&, ByteView) override { ++calls; }
    void showCursor(Terminal&) override { ++calls; }
    void hideCursor(Terminal&) override { ++calls; }
    void setTerminalTitle(Terminal&, std::string_view) override { ++calls; }
    void setTerminalIconTitle(Terminal&, std::string_view) override { ++calls; }
    void sizeChanged(Terminal&) override { ++calls; }
    void scrolled(Terminal&, std::int64_t) override { ++calls; }
    void linefeed(Terminal&) override { ++calls; }
    void bufferActivated(Terminal&) override { ++calls; }
    void synchronizedOutputChanged(Terminal&, bool) override { ++calls; }
    void screenWillClear(Terminal&) override { ++calls; }
    void mouseModeChanged(Terminal&) override { ++calls; }
    void cursorStyleChanged(Terminal&, CursorStyle) override { ++calls; }
    void hostCurrentDirectoryUpdated(Terminal&) override { ++calls; }
    void colorChanged(Terminal&, std::optional<int>) override { ++calls; }
    // This override and the one for the background also run the base version, so counting does not
    // replace the default handling of a colour change, which the colour tests below depend on.
    void setForegroundColor(Terminal& t, Color c) override {
        ++calls;
        TerminalDelegate::setForegroundColor(t, c);
    }
    void setBackgroundColor(Terminal& t, Color c) override {
        ++calls;
        TerminalDelegate::setBackgroundColor(t, c);
    }
};

// Runs deferred work only when asked; counts what is pending.
struct ManualScheduler : TerminalScheduler {
    // Goes up with each scheduled task and down when the returned function cancels it.
    int pending = 0;
    // The task itself is not kept, so time never passes in these tests. The canceller holds a raw
    // this, so the scheduler must outlive it, and calling it twice would lower the count twice.
    std::function<void()> scheduleAfter(std::chrono::nanoseconds, std::function<void()>) override {
        ++pending;
        return [this] { --pending; };
    }
};

// The delegate is shared, so a test can hold on to it and read its count after the terminal was
// fed or restored.
std::unique_ptr<Terminal> makeTerminal(const std::shared_ptr<TerminalDelegate>& delegate,
                                       std::int64_t cols = 80, std::int64_t rows = 24,
                                       std::int64_t scrollback = 500) {
    TerminalOptions options;
    options.cols = cols;
    options.rows = rows;
    options.scrollback = scrollback;
    return std::make_unique<Terminal>(delegate, options);
}

TerminalCheckpointArchive archiveOf(const Bytes& checkpoint) {
    return TerminalCheckpointArchive::fromPropertyList(checkpoint);
}

// Throws if the key is absent, which fails the test at once.
std::string valueText(const TerminalCheckpointArchive& archive, const std::string& key) {
    return std::string(asText(archive.values.at(key)));
}

// Stores the text as given, without the typed encoder, so a test can write values that no terminal
// would produce.
void putJson(TerminalCheckpointArchive& archive, const std::string& key, std::string_view json) {
    archive.values[key] = toBytes(json);
}

// A terminal with history, colours, a cluster, a title and a scroll region.
std::string sampleOutput() {
    // 60 lines are more than the height of any terminal this is fed to, so part of them always
    // ends up in history.
    std::string text = "\x1b]2;sample title\x07";
    for (int i = 0; i < 60; ++i)
        text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                " \x1b[1;4mbold\x1b[0m \xe4\xb8\xad wide e\xcc\x81\r\n";
    // The scroll region comes after the lines, so the whole screen scrolls while they print. The
    // output ends with two modes on and a true-colour pen in use, state that lives outside the
    // rows and has to be saved too.
    text += "\x1b[5;15r\x1b[?1h\x1b[?2004h\x1b[38;2;255;0;16mred";
    return text;
}

// ---- writing --------------------------------------------------------------------------------

TEST(TerminalCheckpointTest, PythonPlistlibReadsAFreshCheckpointAsSixtyFourJsonValues) {
    // Reads the format with an independent parser, so a mistake shared by the engine's own writer
    // and reader would still show.
    auto delegate = std::make_shared<CallCountingDelegate>();
    auto terminal = makeTerminal(delegate);
    // "e" with a combining accent needs a code in the cluster table. The first code is 4194305,
    // and lastCharIndex holds the next one to hand out, 4194306.
    terminal->feed("e\xcc\x81");
    const Bytes checkpoint = terminal->checkpoint();
    // json.loads runs on every value, so one that is not a JSON document ends the script with an
    // error status.
    const std::string script = R"(
import json, plistlib, sys
root = plistlib.loads(sys.stdin.buffer.read())
values = root["values"]
decoded = {key: json.loads(value) for key, value in values.items()}
print(sorted(root.keys()), root["version"], len(values))
print(json.dumps(decoded["mouseMode"]), json.dumps(decoded["characters"]), decoded["lastCharIndex"])
)";
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    options.input = std::string(asText(checkpoint));
    process::RunResult result;
    // Only a failure to start python3 skips the test; a script that starts and then fails is
    // caught by the status check below.
    try {
        result = process::run({"python3", "-c", script}, options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "python3 is not available: " << error.what();
    }
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    EXPECT_EQ(result.output,
              "['values', 'version'] 1 64\n"
              "{\"off\": {}} [4194305, \"e\\u0301\"] 4194306\n");
}

TEST(TerminalCheckpointTest, WorkingStateDiffersFromTheFullCheckpointOnlyInTheNormalBuffer) {
    auto delegate = std::make_shared<CallCountingDelegate>();
    auto terminal = makeTerminal(delegate, 40, 10);
    terminal->feed("top\r\n");
    // With nothing scrolled off, yBase is 0 and there is no history to leave out, so both forms
    // are equal.
    EXPECT_EQ(archiveOf(terminal->checkpoint()), archiveOf(terminal->workingStateCheckpoint()));

    terminal->feed(sampleOutput());
    terminal->feed("\x1b[?1049h\x1b[?1003h\x1b[62\"p");  // alternate screen, any-event mouse, vt200
    auto full = archiveOf(terminal->checkpoint());
    auto working = archiveOf(terminal->workingStateCheckpoint());
    ASSERT_EQ(full.values.size(), 64u);
    // Every value except "normal" must match byte for byte, since the working state leaves out
    // nothing but scrollback.
    for (const auto& [key, value] : full.values) {
        if (key != "normal") {
            EXPECT_EQ(value, working.values.at(key)) << key;
        }
    }
    EXPECT_EQ(valueText(full, "alternate"), "true");
    EXPECT_EQ(valueText(full, "mouseMode"), R"({"anyEvent":{}})");
    EXPECT_EQ(valueText(full, "conformance"), R"({"vt200":{}})");

    // The buffers are written row by row as their saved form encodes.
    EXPECT_EQ(valueText(full, "normal"), json::encode(terminal->normalBuffer().checkpointState(0)));
    // The argument of checkpointState is the first row to write: 0 saves the scrollback as well,
    // yBase only the screen.
    EXPECT_EQ(
        valueText(working, "normal"),
        json::encode(terminal->normalBuffer().checkpointState(terminal->normalBuffer().yBase())));
    EXPECT_EQ(valueText(full, "alt"), json::encode(terminal->altBuffer().checkpointState(0)));
    const auto fullNormal = full.value<BufferCheckpoint>("normal");
    const auto workingNormal = working.value<BufferCheckpoint>("normal");
    const auto yBase = terminal->normalBuffer().yBase();
    ASSERT_GT(yBase, 0);
    EXPECT_EQ(fullNormal.state.value<std::int64_t>("_yBase"), yBase);
    // The saved rows now start at the screen, so yBase is rebased to 0, and exactly yBase lines
    // are missing compared with the full form.
    EXPECT_EQ(workingNormal.state.value<std::int64_t>("_yBase"), 0);
    EXPECT_EQ(std::ssize(fullNormal.lines), std::ssize(workingNormal.lines) + yBase);
}

// Build-log output of every kind a saved row holds: colours by index, by palette and true
// colour, wide and combined characters, joined emoji, runs longer than a row, double-width
// rows, tabs, blank rows and underline styles, in an order that changes from row to row.
std::string variedOutput(std::size_t bytes) {
    // A fixed seed gives the same output on each run, so a failure can be repeated. It must not be
    // 0, because the shifts and xors below would then yield 0 forever.
    std::uint32_t seed = 2463534242u;
    const auto below = [&](std::uint32_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        // The bound must not be 0. The slight bias of the remainder does not matter for test data.
        return seed % bound;
    };
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The size is checked only between entries, so the result runs past the requested bytes by up
    // to one entry.
    for (std::uint32_t line = 0; out.size() < bytes; ++line) {
        // Draws 0 to 8; 7 and 8 both fall to the default, so plain 78-letter rows come twice as
        // often as any other kind.
        switch (below(9)) {
            case 0:
                out +=
                    "\x1b[32mBuilding CXX object src/" + std::to_string(line) + ".cpp.o\x1b[0m\r\n";
                break;
            case 1:
                out += "\x1b[38;2;" + std::to_string(below(256)) + ";10;200mtrue\x1b[48;5;" +
                       std::to_string(below(256)) +
                       "m colour\x1b[0m \xe4\xb8\xad\xe6\x96\x87 wide "
                       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 zwj e\xcc\x81\r\n";
                break;
            case 2:
                // Each of the 40 cells has its own pair of colours, so no two neighbours can share
                // a run of attributes.
                for (int i = 0; i < 40; ++i)
                    out += "\x1b[3" + std::to_string(i % 8) + ";4" + std::to_string(i / 8 % 8) +
                           "m" + static_cast<char>('a' + i % 26);
                out += "\x1b[0m\r\n";
                break;
            case 3:
                out += "\x1b#6double width\r\n\x1b#3top\r\n\x1b#4bottom\r\n";
                break;
            case 4:
                // 0 to 199 letters on 80 columns give anything from an empty row to one that wraps
                // over three rows.
                out += std::string(below(200), 'x') + "\r\n";
                break;
            case 5:
                out +=
                    "\r\n\r\n   \x1b[4:3m\x1b[58;2;1;2;3mcurly\x1b[0m\x1b[1;2;3;5;7;9m styles"
                    "\x1b[0m\r\n";
                break;
            case 6:
                out +=
                    "tab\there\tand\tthere \xc3\xa9\xc3\xa0\xc3\xbc \xe2\x94\x80\xe2\x94\x82\r\n";
                break;
            default:
                for (int i = 0; i < 78; ++i)
                    out += letters[below(64)];
                out += "\r\n";
        }
    }
    return out;
}

// The checkpoint as the terminal's whole values would encode it: each buffer's saved form as
// JSON, and every value in one property list tree.
Bytes wholeEncoding(Terminal& terminal, const TerminalCheckpointArchive& archive) {
    plist::Dictionary values;
    for (const auto& [key, value] : archive.values) {
        // Only the two buffers are encoded again from the live terminal; the other values are
        // taken from the archive as they are. The terminal must therefore not be fed between its
        // checkpoint and this call.
        Bytes bytes = value;
        if (key == "normal")
            bytes = toBytes(json::encode(terminal.normalBuffer().checkpointState(0)));
        if (key == "alt") bytes = toBytes(json::encode(terminal.altBuffer().checkpointState(0)));
        values.emplace_back(key, plist::Value::data(std::move(bytes)));
    }
    plist::Dictionary root;
    // The order of the entries is part of the result: the caller compares bytes, so version has to
    // come before values, as in the checkpoint.
    root.emplace_back("version", plist::Value::integer(archive.version));
    root.emplace_back("values", plist::Value::dictionary(std::move(values)));
    return plist::encode(plist::Value::dictionary(std::move(root)));
}

// A capture is encoded a piece at a time, so that a long scrollback's text and property list
// are never held whole; the pieces join into exactly the bytes of the whole encoding.
TEST(TerminalCheckpointTest, AFullScrollbackStreamsTheBytesOfItsWholeEncodingInSmallPieces) {
    constexpr std::int64_t historyRows = 26'214;
    auto delegate = std::make_shared<CallCountingDelegate>();
    auto terminal = makeTerminal(delegate, 80, 24, historyRows);
    // Enough output to fill the scrollback completely, which the line count below confirms with
    // the 24 screen rows added.
    terminal->feed(variedOutput(3'000'000));
    // Switching to the alternate screen gives both buffers content and makes the large one the
    // buffer that is not on show.
    terminal->feed("\x1b[?1049h\x1b[31malternate\x1b[0m screen\r\n\xe4\xb8\xad");
    ASSERT_EQ(terminal->normalBuffer().lines().count(), historyRows + 24);

    const Bytes checkpoint = terminal->checkpoint();
    const Bytes whole = wholeEncoding(*terminal, archiveOf(checkpoint));
    EXPECT_TRUE(checkpoint == whole);

    TerminalCheckpointCapture capture = terminal->captureCheckpoint();
    // The size is known before anything is encoded, and it must equal what the pieces add up to.
    EXPECT_EQ(capture.encodedBytes(), whole.size());
    Bytes joined;
    std::size_t largestPiece = 0;
    // Each piece is copied out during the call, and the largest one is remembered for the limit of
    // 1 MiB checked at the end.
    capture.encode([&](ByteView piece) {
        largestPiece = std::max(largestPiece, piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    });
    EXPECT_TRUE(joined == whole);
    EXPECT_LE(largestPiece, 1u << 20) << "of " << whole.size() << " bytes";
}

// ---- restoring ------------------------------------------------------------------------------

// Every value of two checkpoints, key by key.
void expectSameArchiveValues(const Bytes& expected, const Bytes& actual) {
    // The assertion on the sizes returns only from this helper and not from the calling test. With
    // equal sizes, a key missing on one side makes at() throw.
    auto a = archiveOf(expected);
    auto b = archiveOf(actual);
    ASSERT_EQ(a.values.size(), b.values.size());
    for (const auto& [key, value] : a.values)
        EXPECT_EQ(asText(value), asText(b.values.at(key))) << key;
}

TEST(TerminalCheckpointTest, RestoreReproducesTheStateQuietlyAtAnotherSize) {
    auto source = makeTerminal(std::make_shared<CallCountingDelegate>(), 50, 12);
    source->feed(sampleOutput());
    source->feed("\x1b[?1049h\x1b[2Jon the alternate screen\x1b[?25l");
    const Bytes saved = source->checkpoint();

    auto delegate = std::make_shared<CallCountingDelegate>();
    // Differs from the source in columns, rows and scrollback, so any setting that is not restored
    // shows up.
    auto target = makeTerminal(delegate, 100, 30, 20);
    target->feed("older content");
    // Feeding made calls of its own; from here on the count belongs to the restore.
    delegate->calls = 0;
    target->restoreCheckpoint(saved);
    EXPECT_EQ(delegate->calls, 0);
    EXPECT_EQ(target->delegate(), delegate);
    EXPECT_TRUE(target->isCurrentBufferAlternate());
    EXPECT_EQ(target->cols(), 50);
    EXPECT_EQ(target->rows(), 12);
    EXPECT_EQ(target->terminalTitle, "sample title");
    // The whole restored screen, rows 0 to 11, is marked for redrawing. As the delegate is not
    // called, this range is how a view learns that its content changed.
    EXPECT_EQ(target->getUpdateRange(),
              std::make_optional(std::pair<std::int64_t, std::int64_t>(0, 11)));
    expectSameArchiveValues(saved, target->checkpoint());
    EXPECT_EQ(getBufferAsData(*target, TerminalBufferKind::normal, "UTF-8"),
              getBufferAsData(*source, TerminalBufferKind::normal, "UTF-8"));
    EXPECT_EQ(target->historyIdentities(), source->historyIdentities());

    // The restored terminal goes on printing where the saved one stood.
    source->feed("\x1b[?1049l more e\xcc\x81");
    target->feed("\x1b[?1049l more e\xcc\x81");
    // Equal checkpoints after more output show that parser, cursor and cluster table were restored
    // well enough to go on, and not just the visible text.
    expectSameArchiveValues(source->checkpoint(), target->checkpoint());
}

// What the fixture's terminal was fed: a shell's history, colours a program changed, then a
// full-screen editor whose screen scrolled past its height on the alternate screen.
std::string editorAfterShellOutput() {
    // 14 lines and a prompt overflow the 10-row normal screen, and 16 editor rows do the same on
    // the alternate one. The text has to stay what the fixture was made from, because the test
    // compares the fixture with a terminal fed with it.
    std::string text;
    for (int i = 0; i < 14; ++i)
        text += "shell line " + std::to_string(i) + " \xe4\xb8\xad\r\n";
    text += "$ vim notes.txt";
    text +=
        "\x1b]10;rgb:11/22/33\x07\x1b]11;rgb:44/55/66\x07\x1b]12;rgb:77/88/99\x07"
        "\x1b]4;1;rgb:aa/bb/cc\x07";
    text += "\x1b[?1049h\x1b[H\x1b[2J";
    for (int i = 0; i < 16; ++i)
        text += "\x1b[1mvim row " + std::to_string(i) + "\x1b[m e\xcc\x81\r\n";
    text += "\x1b[10;1H-- INSERT --\x1b[3;5H";
    return text;
}

// Checkpoints written before an alternate screen kept its height held more alternate rows than
// the screen has, and no colours of the host: they restore, the alternate screen keeping its
// last rows, as the same output gives now.
TEST(TerminalCheckpointTest, AnOlderCheckpointOfAScrolledAlternateScreenRestores) {
    // The path is relative, so the test has to run from the directory that holds tests/fixtures.
    std::ifstream file("tests/fixtures/alternate-screen-scrolled.checkpoint", std::ios::binary);
    ASSERT_TRUE(file) << "the fixture is missing";
    const Bytes older{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const TerminalCheckpointArchive archive = archiveOf(older);
    // These two checks make sure that the fixture still has the old form; if it were written anew,
    // the test would pass without showing anything.
    EXPECT_FALSE(archive.values.contains("hostForegroundColor"));
    EXPECT_GT(archive.value<BufferCheckpoint>("alt").lines.size(), 10u);

    // Uses the size of the terminal in the fixture. The one being restored starts at 80 by 24 and
    // has to take its size from the checkpoint.
    auto fed = makeTerminal(std::make_shared<CallCountingDelegate>(), 40, 10, 20);
    fed->feed(editorAfterShellOutput());
    auto restored = makeTerminal(std::make_shared<CallCountingDelegate>());
    restored->restoreCheckpoint(older);
    EXPECT_TRUE(restored->isCurrentBufferAlternate());
    EXPECT_EQ(restored->screenText(), fed->screenText());
    EXPECT_EQ(restored->getCursorLocation(), fed->getCursorLocation());
    // The surplus rows are cut at the top, so 10 are left and the text matches the freshly fed
    // screen.
    EXPECT_EQ(restored->altBuffer().lines().count(), 10);
    EXPECT_EQ(getBufferAsData(*restored, TerminalBufferKind::normal, "UTF-8"),
              getBufferAsData(*fed, TerminalBufferKind::normal, "UTF-8"));
    EXPECT_EQ(restored->historyIdentities(), fed->historyIdentities());
    EXPECT_EQ(restored->foregroundColor, fed->foregroundColor);
    EXPECT_EQ(restored->ansiColors(), fed->ansiColors());
    // What it writes now reads back.
    auto again = makeTerminal(std::make_shared<CallCountingDelegate>());
    // A second round trip, now in the current form, shows that the adjusted state is itself a
    // valid checkpoint.
    again->restoreCheckpoint(restored->checkpoint());
    EXPECT_EQ(again->screenText(), fed->screenText());
}

// The colours the host had set before a program changed them come back after a restore.
TEST(TerminalCheckpointTest, TheHostsColoursSurviveARestore) {
    auto delegate = std::make_shared<CallCountingDelegate>();
    auto source = makeTerminal(delegate);
    // Read before the program's OSC 10 and 11 replace the visible colours, because these are the
    // values that must come back.
    const Color hostForeground = source->foregroundColor;
    const Color hostBackground = source->backgroundColor;
    source->feed("\x1b]10;rgb:11/22/33\x07\x1b]11;rgb:44/55/66\x07");
    auto target = makeTerminal(delegate);
    target->restoreCheckpoint(source->checkpoint());
    EXPECT_EQ(target->foregroundColor, *Color::parse("rgb:11/22/33"));
    // OSC 110 and 111 reset to the host's colours, which the target can know only from the
    // checkpoint.
    target->feed("\x1b]110\x07\x1b]111\x07");
    EXPECT_EQ(target->foregroundColor, hostForeground);
    EXPECT_EQ(target->backgroundColor, hostBackground);
}

// A program that asked for synchronized output may never end it, and a running timer cannot be
// saved. The restore therefore has to schedule a new one, but only where timeouts are enabled.
TEST(TerminalCheckpointTest, RestoreRestartsAPendingSynchronizedOutputTimeout) {
    for (bool enabled : {true, false}) {
        auto source = makeTerminal(std::make_shared<CallCountingDelegate>());
        source->feed("\x1b[?2026h");
        const Bytes saved = source->checkpoint();
        auto scheduler = std::make_shared<ManualScheduler>();
        TerminalOptions options;
        auto target = std::make_unique<Terminal>(std::make_shared<CallCountingDelegate>(), options,
                                                 scheduler);
        // Set before the restore, since that is when the timer is scheduled or left out.
        target->synchronizedOutputTimeoutEnabled = enabled;
        target->restoreCheckpoint(saved);
        EXPECT_TRUE(target->synchronizedOutputActive());
        EXPECT_EQ(scheduler->pending, enabled ? 1 : 0);
    }
}

TEST(TerminalCheckpointTest, RestoreKeepsAHeldBackPartialCharacter) {
    auto source = makeTerminal(std::make_shared<CallCountingDelegate>());
    source->feed("ab\xe4\xb8");  // the first two bytes of U+4E2D
    auto target = makeTerminal(std::make_shared<CallCountingDelegate>());
    target->restoreCheckpoint(source->checkpoint());
    // The last byte completes the character only if the two held bytes went through the
    // checkpoint; the "!" shows that parsing goes on normally after it.
    target->feed("\xad!");
    EXPECT_EQ(target->screenText()[0], "ab\xe4\xb8\xad!");
}

using Archive = TerminalCheckpointArchive;

// One named change to a valid archive. The list of accepted edge values further down uses the same
// type.
struct RefusalCase {
    const char* name;
    std::function<void(TerminalCheckpointArchive&)> edit;
};

// Changes only the options value. The separate "cols" value stays, so the archive can be made to
// disagree with itself.
void editOptions(TerminalCheckpointArchive& a, const std::function<void(TerminalOptions&)>& edit) {
    auto options = a.value<TerminalOptions>("options");
    edit(options);
    a.store("options", options);
}

// Unpacks the normal buffer, replaces one field of its state and packs it again, leaving the saved
// lines alone.
template <class T>
void editNormalState(TerminalCheckpointArchive& a, const std::string& key, const T& value) {
    auto normal = a.value<BufferCheckpoint>("normal");
    normal.state.store(key, value);
    a.store("normal", normal);
}

// Used for clusters of an exact byte length, where the number of pieces matters.
std::string repeatedPiece(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Colours as JSON arrays of the given length.
std::string colorArray(std::size_t count) {
    std::vector<Color> colors(count, Color::defaultBackground);
    return json::encode(colors);
}

TEST(TerminalCheckpointTest, RefusedCheckpointsLeaveTheTerminalAsItWas) {
    // One cluster of 1,024 and of 1,025 UTF-8 bytes: a base letter with 511 combining marks.
    const std::string marks = repeatedPiece("\xcc\x81", 511);
    // The base letter has 2 bytes and the marks 511 * 2 = 1022, which makes 1024, the largest
    // cluster accepted. The next one has a 3-byte base and comes to 1025.
    const std::string cluster1024 = "\xc3\xa9" + marks;
    const std::string cluster1025 = "\xe4\xb8\x80" + marks;
    // Most limits are tested one step outside the allowed range, with the last accepted value in
    // the list further down where there is one. An edit that breaks two rules would hide which of
    // them refused it, so some cases adjust a second value to keep the rest valid.
    const std::vector<RefusalCase> cases = {
        {"501 columns", [](Archive& a) { editOptions(a, [](auto& o) { o.cols = 501; }); }},
        {"0 rows", [](Archive& a) { editOptions(a, [](auto& o) { o.rows = 0; }); }},
        {"scrollback 50,001",
         [](Archive& a) { editOptions(a, [](auto& o) { o.scrollback = 50001; }); }},
        {"cols one off", [](Archive& a) { putJson(a, "cols", "81"); }},
        {"gLevel 4", [](Archive& a) { putJson(a, "gLevel", "4"); }},
        {"255 ansiColors", [](Archive& a) { putJson(a, "ansiColors", colorArray(255)); }},
        {"15 installedColors", [](Archive& a) { putJson(a, "installedColors", colorArray(15)); }},
        {"lastCharIndex 4,194,304", [](Archive& a) { putJson(a, "lastCharIndex", "4194304"); }},
        {"lastCharIndex 2,147,483,647",
         [](Archive& a) { putJson(a, "lastCharIndex", "2147483647"); }},
        {"9-byte putback",
         [](Archive& a) { putJson(a, "putback", "[65,66,67,68,69,70,71,72,73]"); }},
        // The code is handed out ("lastCharIndex" past it): only the text is wrong.
        {"two clusters",
         [](Archive& a) {
             putJson(a, "characters", R"([4194305,"ab"])");
             putJson(a, "lastCharIndex", "4194306");
         }},
        {"empty cluster",
         [](Archive& a) {
             putJson(a, "characters", R"([4194305,""])");
             putJson(a, "lastCharIndex", "4194306");
         }},
        {"1,025-byte cluster",
         [&](Archive& a) {
             putJson(a, "characters", "[4194305,\"" + cluster1025 + "\"]");
             putJson(a, "lastCharIndex", "4194306");
         }},
        {"65,537 clusters",
         [](Archive& a) {
             std::map<std::int32_t, std::string> table;
             // The highest code is 4194305 + 65536 = 4259841, below the lastCharIndex stored next,
             // so only the number of clusters is over the limit.
             for (std::int32_t i = 0; i < 65537; ++i)
                 table.emplace(4194305 + i, "x\xcc\x81");
             a.store("characters", table);
             putJson(a, "lastCharIndex", "4300000");
         }},
        {"cluster code not yet handed out",
         [](Archive& a) { putJson(a, "characters", R"([4194400,"e\u0301"])"); }},
        {"buffer _cols unlike cols",
         [](Archive& a) {
             editNormalState(a, "_cols", std::int64_t{81});
             // The tab stops grow along with _cols, so the buffer agrees with itself and only its
             // difference from the terminal's cols remains.
             editNormalState(a, "tabStops", std::vector<bool>(81, false));
         }},
        {"parser _osc over 1,048,576 bytes",
         [](Archive& a) {
             auto parser = a.value<TerminalCheckpointArchive>("parser");
             // One byte more than 1 MiB, which is 1,048,576.
             parser.store("_osc", std::vector<int>(1'048'577, 65));
             a.store("parser", parser);
         }},
        {"missing last key", [](Archive& a) { a.values.erase("synchronizedOutputActive"); }},
        {"missing options", [](Archive& a) { a.values.erase("options"); }},
        {"version 2", [](Archive& a) { a.version = 2; }},
    };

    auto source = makeTerminal(std::make_shared<CallCountingDelegate>());
    source->feed("plain text\r\n\x1b[32mgreen");
    const auto base = archiveOf(source->checkpoint());

    auto delegate = std::make_shared<CallCountingDelegate>();
    // A different size and much more content than the source, so a restore that stops halfway
    // could not go unnoticed.
    auto target = makeTerminal(delegate, 30, 8);
    target->feed(sampleOutput());
    const Bytes before = target->checkpoint();
    delegate->calls = 0;
    for (const auto& refusal : cases) {
        // Each case starts from a fresh copy of the valid archive, so the edits do not add up.
        auto edited = base;
        refusal.edit(edited);
        EXPECT_THROW(target->restoreCheckpoint(edited.toPropertyList()), TerminalCheckpointError)
            << refusal.name;
        // Comparing the whole checkpoint covers all saved state at once. The target is the same
        // throughout, so damage by one case would also show in the later ones.
        EXPECT_EQ(target->checkpoint(), before) << refusal.name;
        EXPECT_EQ(target->delegate(), delegate) << refusal.name;
    }
    EXPECT_EQ(delegate->calls, 0);

    // Oversized input is refused before it is parsed; the largest size allowed is parsed.
    EXPECT_THROW(target->restoreCheckpoint(Bytes(Terminal::maxCheckpointBytes + 1, 0)),
                 TerminalCheckpointError);
    // At exactly the limit the size check has to let the bytes through. They are no property list,
    // so a failure is still expected, but as another exception type than the refusal; success and
    // a refusal by size are both reported.
    try {
        target->restoreCheckpoint(Bytes(Terminal::maxCheckpointBytes, 0));
        ADD_FAILURE() << "zero bytes restored";
    } catch (const TerminalCheckpointError&) {
        ADD_FAILURE() << "refused by size";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(target->checkpoint(), before);

    // The edges that pass.
    const std::vector<RefusalCase> accepted = {
        {"lastCharIndex 4,194,305", [](Archive& a) { putJson(a, "lastCharIndex", "4194305"); }},
        {"lastCharIndex 2,147,483,646",
         [](Archive& a) { putJson(a, "lastCharIndex", "2147483646"); }},
        {"8-byte putback", [](Archive& a) { putJson(a, "putback", "[65,66,67,68,69,70,71,72]"); }},
        {"1,024-byte cluster",
         [&](Archive& a) {
             putJson(a, "characters", "[4194305,\"" + cluster1024 + "\"]");
             putJson(a, "lastCharIndex", "4194306");
         }},
    };
    // These restore over one another in the same target, which after the refusals above is also
    // proof that it can still be restored.
    for (const auto& edge : accepted) {
        auto edited = base;
        edge.edit(edited);
        EXPECT_NO_THROW(target->restoreCheckpoint(edited.toPropertyList())) << edge.name;
        auto again = archiveOf(target->checkpoint());
        // The three values must come back unchanged, so an edge value is really kept and not
        // clamped.
        for (const char* key : {"lastCharIndex", "putback", "characters"})
            EXPECT_EQ(asText(again.values.at(key)), asText(edited.values.at(key))) << edge.name;
    }
}

// The last code a table hands out leaves "lastCharIndex" at the largest value a checkpoint may
// hold, so the terminal's own checkpoint restores; past it the table is full.
TEST(TerminalCheckpointTest, TheLastCodeHandedOutStillRestoresAndThenTheTableIsFull) {
    auto source = makeTerminal(std::make_shared<CallCountingDelegate>());
    auto edited = archiveOf(source->checkpoint());
    // Leaves room for one more code. "e" with its accent takes 2147483645, and lastCharIndex moves
    // to 2147483646, the largest value that the restore accepts.
    putJson(edited, "lastCharIndex", "2147483645");
    auto target = makeTerminal(std::make_shared<CallCountingDelegate>());
    target->restoreCheckpoint(edited.toPropertyList());
    EXPECT_EQ(target->code(U"e\u0301"), std::optional<std::int32_t>(2147483645));
    // A new cluster gets no code from a full table, but one already in it is still found, as the
    // repeated lookup shows.
    EXPECT_EQ(target->code(U"a\u0301"), std::nullopt);
    EXPECT_EQ(target->code(U"e\u0301"), std::optional<std::int32_t>(2147483645));

    const auto full = target->checkpoint();
    EXPECT_EQ(valueText(archiveOf(full), "lastCharIndex"), "2147483646");
    auto again = makeTerminal(std::make_shared<CallCountingDelegate>());
    again->restoreCheckpoint(full);
    EXPECT_EQ(again->code(U"e\u0301"), std::optional<std::int32_t>(2147483645));
    // Fullness itself is restored: the known cluster keeps its code and a new one is still
    // refused.
    EXPECT_EQ(again->code(U"a\u0301"), std::nullopt);
}

// More distinct true colours than a table of 16-bit ids could name, one a cell, survive both
// printing and a checkpoint round trip.
TEST(TerminalCheckpointTest, EveryDistinctTrueColourIsKeptAndRestored) {
    constexpr std::int64_t cols = 80;
    // More than the 65,536 values of a 16-bit id. At 80 to a row they take 875 rows, which the
    // scrollback of 1000 holds without dropping any.
    constexpr std::int64_t colours = 70000;
    // Spreads the number over the three channels, so different numbers give different colours. The
    // last one, 69999, becomes red 111, green 17, blue 1.
    auto colourOf = [](std::int64_t i) {
        return AttributeColor::trueColor(static_cast<std::uint8_t>(i),
                                         static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i >> 16));
    };
    std::string output;
    for (std::int64_t i = 0; i < colours; ++i) {
        const AttributeColor c = colourOf(i);
        // There are no line breaks; wrapping alone puts number i at row i / 80 and column i % 80,
        // which is where countMismatches looks for it.
        output += "\x1b[38;2;" + std::to_string(c.red) + ";" + std::to_string(c.green) + ";" +
                  std::to_string(c.blue) + "mX";
    }
    // Counts instead of asserting per cell, so a broken table gives one number and not thousands
    // of failures.
    auto countMismatches = [&](Terminal& terminal) {
        Buffer& buffer = terminal.buffer();
        std::int64_t mismatches = 0;
        for (std::int64_t i = 0; i < colours; ++i) {
            const CharData& cell = buffer.lines()[i / cols][i % cols];
            // A cell holds only an id, so the colour is looked up in the table of the buffer that
            // owns the cell.
            if (buffer.attributes()[cell.attributeId].fg != colourOf(i)) ++mismatches;
        }
        return mismatches;
    };

    auto delegate = std::make_shared<CallCountingDelegate>();
    auto source = makeTerminal(delegate, cols, 24, 1000);
    source->feed(output);
    // The last character exactly fills row 875, and the wrap waits for another character, so no
    // extra row appears.
    ASSERT_EQ(source->buffer().lines().count(), colours / cols);
    EXPECT_EQ(countMismatches(*source), 0);

    auto target = makeTerminal(delegate, cols, 24, 1000);
    target->restoreCheckpoint(source->checkpoint());
    ASSERT_EQ(target->buffer().lines().count(), colours / cols);
    EXPECT_EQ(countMismatches(*target), 0);
}

// ---- composing ------------------------------------------------------------------------------

TEST(TerminalCheckpointTest, ComposingAWorkingStateWithItsHistoryGivesTheFullCheckpoint) {
    auto terminal = makeTerminal(std::make_shared<CallCountingDelegate>(), 40, 10);
    terminal->feed(sampleOutput());
    // Without history the composed and full forms would be equal for free.
    ASSERT_GT(terminal->historyRowCount(), 0);
    const Bytes composed =
        Terminal::composeCheckpoint(terminal->workingStateCheckpoint(), terminal->historyRows());
    auto full = archiveOf(terminal->checkpoint());
    auto made = archiveOf(composed);
    for (const auto& [key, value] : full.values) {
        if (key != "normal") {
            EXPECT_EQ(asText(value), asText(made.values.at(key))) << key;
        }
    }
    auto fullNormal = full.value<BufferCheckpoint>("normal");
    auto madeNormal = made.value<BufferCheckpoint>("normal");
    EXPECT_EQ(fullNormal.lines, madeNormal.lines);
    for (const auto& [key, value] : fullNormal.state.values) {
        // linesTop is the one field of the buffer state left out of the comparison, so nothing may
        // rely on it being equal.
        if (key != "linesTop") {
            EXPECT_EQ(asText(value), asText(madeNormal.state.values.at(key))) << key;
        }
    }

    // The composed checkpoint restores to the same screen and history.
    auto restored = makeTerminal(std::make_shared<CallCountingDelegate>());
    restored->restoreCheckpoint(composed);
    EXPECT_EQ(restored->historyIdentities(), terminal->historyIdentities());
    EXPECT_EQ(restored->screenText(), terminal->screenText());
}

TEST(TerminalCheckpointTest, ComposeKeepsTheNewestRowsThatFitTheHistoryLimit) {
    // One row of two columns keeps the 70,000 history rows cheap, and a scrollback of 100,000 is
    // more than the limit on trial.
    auto terminal = makeTerminal(std::make_shared<CallCountingDelegate>(), 2, 1, 100'000);
    const Bytes working = terminal->workingStateCheckpoint();
    std::vector<TerminalHistoryRow> history;
    for (int i = 0; i < 70'000; ++i) {
        // The colour makes neighbouring rows differ, so the check on the first kept row would
        // notice a shift by one.
        auto row = TerminalHistoryRow::blank(2, AttributeColor::ansi256(i % 256));
        history.push_back(std::move(row));
    }
    auto keptRows = [&](const Bytes& state) {
        auto normal = archiveOf(Terminal::composeCheckpoint(state, history))
                          .value<BufferCheckpoint>("normal");
        return std::make_pair(normal.state.value<std::int64_t>("_yBase"), normal.lines);
    };
    auto [base, lines] = keptRows(working);
    // 50,000 history rows are kept although the terminal's scrollback allows more, and the one
    // screen row makes 50,001 lines. The oldest 70,000 - 50,000 = 20,000 are dropped, so the first
    // line kept is history[20'000].
    EXPECT_EQ(base, 50'000);
    ASSERT_EQ(lines.size(), 50'001u);
    EXPECT_EQ(lines.front().attributes, history[20'000].line.attributes);

    // A base line already past the limit leaves no room.
    auto deep = archiveOf(working);
    // No history row is added in this case, and the base stays at its 50,001 and is not cut back
    // to the limit.
    editNormalState(deep, "_yBase", std::int64_t{50'001});
    EXPECT_EQ(keptRows(deep.toPropertyList()).first, 50'001);

    // Without "scrollback" in the buffer state, the options' value is the limit.
    auto small = archiveOf(working);
    editOptions(small, [](auto& o) { o.scrollback = 7; });
    auto normal = small.value<BufferCheckpoint>("normal");
    // The buffer's own scrollback has to be erased, or it would be used before the 7 from the
    // options.
    normal.state.values.erase("scrollback");
    small.store("normal", normal);
    EXPECT_EQ(keptRows(small.toPropertyList()).first, 7);

    // An empty history changes nothing but the view, which rests at the bottom.
    auto same = archiveOf(Terminal::composeCheckpoint(working, {}));
    EXPECT_EQ(same.values.size(), 64u);
    EXPECT_EQ(same.value<BufferCheckpoint>("normal").state.value<std::int64_t>("_yDisp"), 0);

    // Composing applies the same size limit to its input as restoring does.
    EXPECT_THROW(Terminal::composeCheckpoint(Bytes(Terminal::maxCheckpointBytes + 1, 0), {}),
                 TerminalCheckpointError);
    auto broken = archiveOf(working);
    // Any history added to this base would overflow 64 bits, so it has to be refused before the
    // addition.
    editNormalState(broken, "_yBase", std::int64_t{INT64_MAX});
    EXPECT_THROW(Terminal::composeCheckpoint(broken.toPropertyList(), history),
                 TerminalCheckpointError);
}

TEST(TerminalCheckpointTest, ComposeReusesTheCodeOfAKnownClusterAndAddsNewOnes) {
    auto terminal = makeTerminal(std::make_shared<CallCountingDelegate>(), 10, 2);
    // The working state gives "e" with its accent the code 4194305.
    terminal->feed("e\xcc\x81");
    const Bytes working = terminal->workingStateCheckpoint();

    auto other = makeTerminal(std::make_shared<CallCountingDelegate>(), 10, 2);
    // Here "a" is printed first and takes 4194305, the code that the working state uses for "e".
    // History codes therefore cannot be copied and have to be matched by text.
    other->feed("a\xcc\x81\r\ne\xcc\x81\r\n\r\n");
    auto history = other->historyRows();
    ASSERT_EQ(history.size(), 2u);

    // This row holds only the cluster that is already known, so the table does not grow and the
    // next code stays 4194306.
    auto made = archiveOf(Terminal::composeCheckpoint(working, {history[1]}));
    EXPECT_EQ(valueText(made, "lastCharIndex"), "4194306");
    made = archiveOf(Terminal::composeCheckpoint(working, history));
    // Now "a" is new: it gets 4194306 and the next code moves to 4194307, while "e" keeps its own.
    EXPECT_EQ(valueText(made, "lastCharIndex"), "4194307");
    EXPECT_EQ(valueText(made, "characters"), "[4194305,\"e\xcc\x81\",4194306,\"a\xcc\x81\"]");

    auto restored = makeTerminal(std::make_shared<CallCountingDelegate>());
    restored->restoreCheckpoint(made.toPropertyList());
    // Equal texts show that the cells were changed to the new codes along with the table;
    // otherwise the two letters would be mixed up.
    EXPECT_EQ(restored->historyTexts(), other->historyTexts());

    auto bad = history;
    // Two letters are not one cluster, so a history row is held to the same rule as the table of a
    // checkpoint.
    bad[0].characters.begin()->second = "ab";
    EXPECT_THROW(Terminal::composeCheckpoint(working, bad), TerminalCheckpointError);
    bad = history;
    // The cell still names a code, but the row no longer has a text for it, so the row cannot be
    // translated and is refused.
    bad[0].characters.clear();
    EXPECT_THROW(Terminal::composeCheckpoint(working, bad), TerminalCheckpointError);
}

}  // namespace
}  // namespace corvane::termloom
