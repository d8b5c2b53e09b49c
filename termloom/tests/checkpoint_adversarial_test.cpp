// Hostile output (huge and surplus parameters, giant strings, endless clusters, more distinct
// characters than the grapheme table holds, random bytes) must leave a terminal whose parser
// and screens can always be checkpointed and restored. After every 128 KiB the parser and both
// buffers are saved through their stored forms, restored into a fresh terminal, and saved
// again: the two saves must be identical.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {
namespace {

constexpr std::size_t kCheckpointEvery = 128 * 1024;

struct Discarding : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

struct Saved {
    TerminalCheckpointArchive parser;
    Buffer::Checkpoint normal;
    Buffer::Checkpoint alt;
};

// Saves the parser and both buffers.
Saved save(Terminal& terminal) {
    return {terminal.parser().checkpointState(), terminal.normalBuffer().checkpointState(0),
            terminal.altBuffer().checkpointState(0)};
}

// The same save passed through the stored forms: the parser as a property list, the buffers
// as JSON.
Saved stored(const Saved& saved) {
    return {TerminalCheckpointArchive::fromPropertyList(saved.parser.toPropertyList()),
            json::decode<Buffer::Checkpoint>(json::encode(saved.normal)),
            json::decode<Buffer::Checkpoint>(json::encode(saved.alt))};
}

// The first row where two saved row lists differ, or none.
std::optional<std::size_t> firstDifference(const std::vector<BufferLineCheckpoint>& a,
                                           const std::vector<BufferLineCheckpoint>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (!(a[i] == b[i])) return i;
    if (a.size() != b.size()) return std::min(a.size(), b.size());
    return std::nullopt;
}

void expectSame(const Saved& a, const Saved& b, const std::string& where) {
    EXPECT_TRUE(a.parser == b.parser) << where << ": parser";
    EXPECT_TRUE(a.normal.state == b.normal.state) << where << ": normal buffer fields";
    EXPECT_EQ(firstDifference(a.normal.lines, b.normal.lines), std::nullopt)
        << where << ": normal buffer rows (" << a.normal.lines.size() << " and "
        << b.normal.lines.size() << ")";
    if (a.alt.lines.empty()) return;  // never shown: a fresh alternate buffer stands for it
    EXPECT_TRUE(a.alt.state == b.alt.state) << where << ": alternate buffer fields";
    EXPECT_EQ(firstDifference(a.alt.lines, b.alt.lines), std::nullopt)
        << where << ": alternate buffer rows";
}

TerminalOptions options() {
    TerminalOptions o;
    o.rows = 24;
    o.cols = 80;
    o.scrollback = 200;
    return o;
}

// Feeds `bytes` in 128 KiB pieces; after each piece restores a fresh terminal from the saved
// state and checks that it saves the same again. Returns the terminal for further checks.
std::unique_ptr<Terminal> feedWithCheckpoints(const std::string& name, const std::string& bytes,
                                              const std::shared_ptr<Discarding>& delegate) {
    auto terminal = std::make_unique<Terminal>(delegate, options());
    for (std::size_t at = 0; at < bytes.size(); at += kCheckpointEvery) {
        terminal->feed(std::string_view(bytes).substr(at, kCheckpointEvery));
        const std::string where = name + " after " + std::to_string(at + kCheckpointEvery);
        const Saved saved = stored(save(*terminal));
        Terminal restored(delegate, options());
        try {
            restored.parser().restoreCheckpoint(saved.parser);
            restored.normalBuffer().restoreCheckpoint(saved.normal);
            if (!saved.alt.lines.empty()) restored.altBuffer().restoreCheckpoint(saved.alt);
        } catch (const std::exception& error) {
            ADD_FAILURE() << where << ": restore refused: " << error.what();
            continue;
        }
        expectSame(saved, save(restored), where);
    }
    return terminal;
}

std::string repeated(const std::string& unit, std::size_t atLeast) {
    std::string out;
    while (out.size() < atLeast)
        out += unit;
    return out;
}

std::string utf8Of(char32_t scalar) {
    std::string out;
    utf8::append(out, scalar);
    return out;
}

TEST(AdversarialCheckpoints, HugeAndSurplusParameters) {
    std::string unit =
        "\x1b[99999999999;4294967296;65536H\x1b[123456789X\x1b[99999999L\x1b[999999@x"
        "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28m"
        "\x1b[38;5;99999;48;2;999;999;999mc\x1b[4294967295b\x1b[65535;65535r\x1b[r"
        "\x1b[?99999999h\x1b[" +
        std::string(40, '1') + "m\x1b[" + std::string(100, ';') + "Hz\r\n";
    auto delegate = std::make_shared<Discarding>();
    auto terminal =
        feedWithCheckpoints("parameters", repeated(unit, 3 * kCheckpointEvery), delegate);
    // The parser still works: a plain sequence after the storm takes effect.
    terminal->feed("\x1b[2J\x1b[3;4Hok");
    EXPECT_EQ(terminal->screenText()[2], "   ok");
}

// One byte over the string limit; the checkpoints taken while it is being collected carry up
// to the limit.
const std::string& giant() {
    static const std::string text(1'048'577, 'A');
    return text;
}

TEST(AdversarialCheckpoints, GiantOscIsDroppedWithoutDispatch) {
    auto delegate = std::make_shared<Discarding>();
    auto terminal = feedWithCheckpoints("giant OSC",
                                        "\x1b]2;" + giant() +
                                            "\x07"
                                            "after",
                                        delegate);
    EXPECT_EQ(terminal->terminalTitle, "");
    EXPECT_EQ(terminal->screenText()[0], "after");
    terminal->feed("\x1b]2;short\x07");
    EXPECT_EQ(terminal->terminalTitle, "short");
}

TEST(AdversarialCheckpoints, GiantApcAndDcsDataStayBounded) {
    // APC over the limit, DECRQSS and Sixel data far beyond what their handlers keep, and a
    // DCS with surplus parameters.
    const std::string bytes = "\x1b_G" + giant() + "\x1b\\" + "\x1bP$q" + giant() + "\x1b\\" +
                              "\x1bPq" + giant() + "\x1b\\" + "\x1bP" + repeated("1;", 300) + "q" +
                              giant() + "\x1b\\after";
    auto delegate = std::make_shared<Discarding>();
    auto terminal = feedWithCheckpoints("giant APC and DCS", bytes, delegate);
    EXPECT_EQ(terminal->screenText()[0], "after");
}

TEST(AdversarialCheckpoints, LongClustersStopAtTheCellBound) {
    // One base followed by endless combining marks, then a zero-width-joiner chain.
    std::string bytes = "e" + repeated("\xcc\x81", 100'000) + " " +
                        repeated("\xf0\x9f\x91\xa8\xe2\x80\x8d", 100'000) + "\r\nend";
    auto delegate = std::make_shared<Discarding>();
    auto terminal = feedWithCheckpoints("long clusters", bytes, delegate);
    const BufferLine* line = terminal->getLine(0);
    ASSERT_NE(line, nullptr);
    bool sawCluster = false;
    for (std::int64_t col = 0; col < line->count(); ++col) {
        const CharData& cell = (*line)[col];
        if (cell.isSimpleRune()) continue;
        sawCluster = true;
        std::string text;
        for (char32_t c : terminal->character(cell.code))
            utf8::append(text, c);
        EXPECT_LE(text.size(), GraphemeTable::maxClusterBytes) << "column " << col;
    }
    EXPECT_TRUE(sawCluster);
}

TEST(AdversarialCheckpoints, MoreDistinctCharactersThanTheTableHolds) {
    // 80,000 distinct clusters: CJK bases each with one of four combining marks, then
    // scalars above U+FFFF that also need table entries.
    std::string bytes;
    const char32_t marks[] = {0x301, 0x302, 0x303, 0x308};
    for (char32_t base = 0x4E00; base < 0x4E00 + 20'000; ++base)
        for (char32_t mark : marks)
            bytes += utf8Of(base) + utf8Of(mark);
    for (char32_t scalar = 0x20000; scalar < 0x20000 + 10'000; ++scalar)
        bytes += utf8Of(scalar);
    auto delegate = std::make_shared<Discarding>();
    auto terminal = feedWithCheckpoints("distinct characters", bytes, delegate);
    EXPECT_EQ(terminal->graphemes().size(), GraphemeTable::maxEntries);
    // A full table still shows new wide scalars as themselves.
    terminal->feed("\x1b[H\xf0\xaf\xa0\x80");
    EXPECT_EQ(terminal->getCharacter(0, 0), std::u32string(1, U'\U0002F800'));
}

TEST(AdversarialCheckpoints, RandomBytes) {
    // Biased towards the bytes that open and shape sequences, so that every parser state and
    // many handlers are reached.
    std::mt19937 random(20261216);
    const std::string alphabet =
        "\x1b\x1b\x1b[[[]]P_^X;;;:::0123456789?>?=<$!\"' \x07\x9c\x90\x9b"
        "\x9d\x18\x1a\r\n\t\bHJKLMPX@hlmrsu\\abcdfgq~#()*+\xc3\xa9\xe2";
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<std::size_t> fromAlphabet(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::string bytes;
    bytes.reserve(4 * kCheckpointEvery);
    while (bytes.size() < 4 * kCheckpointEvery) {
        bytes +=
            pick(random) == 0 ? static_cast<char>(anyByte(random)) : alphabet[fromAlphabet(random)];
    }
    auto delegate = std::make_shared<Discarding>();
    feedWithCheckpoints("random bytes", bytes, delegate);
}

}  // namespace
}  // namespace corvane::termloom
