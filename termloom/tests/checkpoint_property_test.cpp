// Every checkpoint the engine writes is one it reads back: random sequences drive a terminal
// through both screens, scroll regions, margins, modes, wide characters and clusters, links and
// images; its checkpoint is restored into a fresh terminal, which must then hold everything a
// checkpoint keeps as the original does (cells' text, widths and attributes, wrap flags and line
// sizes of both screens, cursors, regions, margins, modes, colours), must write the same
// checkpoint again, and must go on the same way when both are fed the same further bytes.
//
// The run is seeded: CORVANE_CHECKPOINT_SEQUENCES sets how many sequences (a few thousand by
// default) and CORVANE_CHECKPOINT_SEED the first seed; a failure names the seed that shows it.
// The sequences come in shares, each a test (and a CTest test) of its own, so that the shares run
// beside each other and beside other tests on the cores a run is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {
namespace {

// Compares two terminals through strings. SequenceMaker turns a seed into terminal output;
// checkSequence feeds it to one terminal, restores that terminal's checkpoint into a second, and
// compares the two by their descriptions, then by their checkpoint bytes, then by their
// descriptions again after more output. An empty string means agreement, and a filled one says
// where the difference lies. The parameterised test splits the range of seeds into shares, lets
// worker threads check them, and reports once the workers are joined.
struct PropertyDelegate : TerminalDelegate {
    // What a terminal sends back is dropped, so replies take no part in the comparison and one
    // delegate, having no state, can serve both terminals of a sequence.
    void send(Terminal&, ByteView) override {}
};

// Small on purpose for the pieces below: two "longer text " words (24 columns) already overrun a
// row, and one run of line feeds can pass the bottom.
constexpr std::int64_t propertyCols = 20;
constexpr std::int64_t propertyRows = 8;
constexpr std::uint32_t defaultSequences = 2000;
constexpr std::uint32_t defaultSeed = 1170;
constexpr std::uint32_t sequenceShares = 4;

TerminalOptions propertyOptions() {
    TerminalOptions options;
    options.cols = propertyCols;
    options.rows = propertyRows;
    options.scrollback = 30;
    return options;
}

// Unset and empty both give the fallback. Text that does not start with a number reads as 0, as
// strtoul returns 0 when it finds no digits.
std::uint32_t fromEnvironment(const char* name, std::uint32_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
}

// ---- the sequences --------------------------------------------------------------------------

class SequenceMaker {
  public:
    // All draws come from this one generator, so a seed's sequence depends on the number and order
    // of draws: a new piece, word or draw changes what existing seeds produce. The standard leaves
    // the algorithm of uniform_int_distribution to the library, so a failing seed is best rerun
    // with the same toolchain.
    explicit SequenceMaker(std::uint32_t seed) : random_(seed) {}

    // `pieces` pieces of output, weighted towards what changes the screens' state.
    std::string make(int pieces) {
        std::string out;
        for (int i = 0; i < pieces; ++i)
            out += piece();
        return out;
    }

  private:
    // Both ends are included: upTo(1) is a coin toss, and upTo(26) has 27 results.
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(random_); }
    std::string number(int n) { return std::to_string(upTo(n)); }
    // The list must not be empty, or the distribution would get the range 0 to -1. An entry listed
    // twice is drawn twice as often, as "?1049" is in mode().
    std::string oneOf(const std::vector<std::string>& choices) {
        return choices[static_cast<std::size_t>(upTo(static_cast<int>(choices.size()) - 1))];
    }

    std::string text() {
        // Built once and then only read, so the makers of several worker threads can share it; the
        // initialisation of a local static is itself thread-safe.
        static const std::vector<std::string> words = {
            "a",
            "word",
            "longer text ",
            "0123456789",
            "中文",
            "👍🏽",
            "👨‍👩‍👧",
            "❤️",
            "🇩🇪",
            "é",
            "1️⃣",
            "🏽",
            "x\u0301\u0302",
            "ｶﾅ",
            "한글",
        };
        std::string out;
        // One to four words follow each other without a separator, so wide characters, clusters
        // and plain letters meet in varying orders, and a lone skin tone or combining marks can
        // land right after other text.
        for (int count = 1 + upTo(3); count > 0; --count)
            out += oneOf(words);
        return out;
    }

    // One parameter set is sent at a time, so attributes pile up over several pieces until a reset
    // among the parts clears some or all of them.
    std::string sgr() {
        static const std::vector<std::string> parts = {
            "0",   "1",        "2",       "3",     "4",      "4:3",        "5",          "7",
            "8",   "9",        "22",      "24",    "27",     "31",         "42",         "95",
            "104", "38;5;200", "48;5;17", "39;49", "58;5;3", "38;2;1;2;3", "48:2::9:8:7"};
        return "\x1b[" + oneOf(parts) + "m";
    }

    std::string mode() {
        static const std::vector<std::string> modes = {
            "?1",    "?5",    "?6",    "?7",    "?25",   "?45",   "?66",   "?69",
            "?47",   "?1047", "?1048", "?1049", "?1049", "?1000", "?1002", "?1006",
            "?1004", "?2004", "?12",   "4",     "20",    "?1007", "?40",   "?2026"};
        // Set or reset is drawn without regard to the present state, so setting a mode twice or
        // resetting one that is off occurs too.
        return "\x1b[" + oneOf(modes) + (upTo(1) ? "h" : "l");
    }

    std::string piece() {
        // Both numbers are drawn for each piece, used or not. They reach past the screen on either
        // side: rows run from 0 to 10 on a screen of 8, columns from 0 to 22 on one of 20.
        const std::string rows = number(propertyRows + 2);
        const std::string cols = number(propertyCols + 2);
        // The number of case labels sets the weight: text has 4 chances in 27, modes 2, and the
        // others 1 each. The value 26 falls to the default; a new case needs the upper bound
        // raised with it.
        switch (upTo(26)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return text();
            case 4:
                return "\x1b[" + rows + ";" + cols + "H";
            case 5:
                // From 1 to 17 line feeds, up to more than two screens, so rows scroll within a
                // region or off the top.
                return std::string(static_cast<std::size_t>(1 + upTo(propertyRows * 2)), '\n');
            case 6:
                // The escape is written in octal here because a hex escape takes every hex digit
                // that follows: "\x1bD" would be read as one number. An octal escape stops after
                // three digits, so "\0337" is ESC and then 7.
                return oneOf(
                    {"\r\n", "\r", "\b", "\t", "\033D", "\033E", "\033M", "\0337", "\0338"});
            case 7:
            case 8:
                return mode();
            case 9:
                // Top and bottom are drawn independently, so the top can lie below the bottom, as
                // in "9;3", and such requests are tested as well.
                return "\x1b[" + rows + ";" + number(propertyRows) + "r";
            case 10:
                // Mode 69 has to be on first: without it, CSI s is the request to save the cursor,
                // not to set left and right margins.
                return "\x1b[?69h\x1b[" + cols + ";" + number(propertyCols) + "s";
            case 11:
                return sgr();
            case 12:
                return "\x1b[" + number(3) + oneOf({"J", "K"});
            case 13:
                // The final b repeats the preceding character, so its effect depends on the pieces
                // before it; the others erase, insert, delete or scroll by 0 to 4.
                return "\x1b[" + number(4) + oneOf({"X", "@", "P", "L", "M", "S", "T", "b"});
            case 14:
                return "\x1b[" + cols + oneOf({"G", "`", "d", "e", "a", "C", "D"});
            case 15:
                // The last two switch to line drawing and back: one through G0, the other by
                // designating G1 and shifting out and in, which leaves G1 designated after the
                // piece.
                return oneOf(
                    {"\x1b#8", "\x1b#3", "\x1b#6", "\x1b#5", "\x1b(0lqk\x1b(B", "\x1b)0\x0eq\x0f"});
            case 16:
                // An opened link is not closed by its own piece, so the text of later pieces falls
                // under it until another link piece or a reset comes.
                return upTo(1) ? "\x1b]8;;https://example.com/" + number(9) + "\x1b\\"
                               : "\x1b]8;;\x1b\\";
            case 17:
                // A small Kitty image shown at the cursor, or a placeholder cell for one.
                return upTo(1) ? "\x1b_Ga=T,f=24,s=1,v=1,i=" + std::to_string(1 + upTo(3)) +
                                     ";AAAA\x1b\\"
                               : "\U0010EEEE\u0305";
            case 18:
                return oneOf({"\x1b]2;title\x07", "\x1b[22;0t", "\x1b[23;0t", "\x1b]1;icon\x1b\\"});
            case 19:
                return oneOf({"\x1b]10;rgb:11/22/33\x07", "\x1b]11;#445566\x1b\\",
                              "\x1b]12;rgb:7/8/9\x07", "\x1b]4;" + number(255) + ";rgb:a/b/c\x07",
                              "\x1b]104\x07", "\x1b]110\x07", "\x1b]111\x07"});
            case 20:
                return "\x1b[" + number(6) + " q";
            case 21:
                // A full reset discards what the sequence has built up, so it is kept rare: 1 in 7
                // of this case, or 1 in 189 pieces. The rest are soft resets.
                return upTo(6) == 0 ? "\033c" : "\x1b[!p";
            case 22:
                return oneOf({"\x1b[>1u", "\x1b[<u", "\x1b[=5;1u", "\x1b[?1l\x1b>", "\x1b="});
            case 23:
                // Clears tab stops and then sets one at the cursor, so even after "3g", which
                // clears them all, one stop is left to compare.
                return "\x1b[" + number(3) + "g\x1bH";
            case 24:
                // Bytes cut in the middle of a sequence or a character, finished by what follows.
                return oneOf({"\x1b[", "\x1b]0;ab", "\xe4\xb8", "\xf0\x9f", "\x1bP", "\x1b"});
            case 25:
                return oneOf({"\x1b[?6h\x1b[s", "\x1b[u", "\x1b[?6l", "\x1b[" + number(2) + "$}"});
            default:
                return "\x1b[1;" + cols + "r";
        }
    }

    std::mt19937 random_;
};

// ---- what a checkpoint keeps, read from the live terminal -----------------------------------

template <class T>
std::string jsonOf(const T& value) {
    return json::encode(value);
}

// An attribute's fields as numbers: written for every cell, so kept cheap.
std::string textOf(const Attribute& attribute) {
    std::string out = std::to_string(attribute.fg.packed()) + "/" +
                      std::to_string(attribute.bg.packed()) + "/" +
                      std::to_string(attribute.style.rawValue) + "/" +
                      std::to_string(static_cast<int>(attribute.underlineStyle));
    // Added only when present, so an attribute without an underline colour differs from one that
    // has any.
    if (attribute.underlineColor) out += "/" + std::to_string(attribute.underlineColor->packed());
    return out;
}

std::string textOf(const std::vector<Color>& colors) {
    std::string out;
    for (const Color& color : colors)
        out += std::to_string(color.red) + "," + std::to_string(color.green) + "," +
               std::to_string(color.blue) + " ";
    return out;
}

std::string describeBuffer(Terminal& terminal, Buffer& buffer) {
    std::ostringstream out;
    // Flags are printed as single digits side by side in a fixed order, so a difference in a run
    // such as 0010 is found by its position.
    out << "cursor " << buffer.x() << "," << buffer.y() << " base " << buffer.yBase() << " display "
        << buffer.yDisp() << " region " << buffer.scrollTop() << "-" << buffer.scrollBottom()
        << " margins " << buffer.marginLeft() << "-" << buffer.marginRight() << " saved "
        << buffer.savedX << "," << buffer.savedY << " " << buffer.savedOriginMode
        << buffer.savedMarginMode << buffer.savedWraparound << buffer.savedReverseWraparound << " "
        << jsonOf(buffer.savedAttr) << " " << jsonOf(buffer.savedCharset) << " modes "
        << buffer.insertMode << buffer.marginMode << buffer.wraparound << " pen "
        << jsonOf(buffer.curAttr()) << " tabs ";
    for (bool stop : buffer.tabStops)
        out << stop;
    out << "\n";
    CircularBufferLineList& lines = buffer.lines();
    out << lines.count() << " rows\n";
    std::string rows = out.str();
    for (std::int64_t row = 0; row < lines.count(); ++row) {
        const BufferLine& line = lines[row];
        const BidiPresentationState& bidi = line.bidiState();
        rows += std::to_string(row) + (line.isWrapped() ? " wrapped " : " ") +
                std::to_string(static_cast<int>(line.renderMode)) + " bidi " +
                std::to_string(static_cast<int>(bidi.supportMode)) +
                std::to_string(bidi.autodetectDirection) +
                std::to_string(static_cast<int>(bidi.fallbackDirection)) +
                std::to_string(bidi.boxMirroring) + ":";
        // An attribute is written where it changes along the row.
        std::string lastAttribute;
        for (std::int64_t col = 0; col < line.count(); ++col) {
            const CharData& cell = line[col];
            rows += " [";
            // The text behind the code is written rather than the code, so two terminals that
            // number their codes differently still compare equal when they show the same.
            for (char32_t scalar : terminal.character(cell.code))
                utf8::append(rows, scalar);
            rows += "|" + std::to_string(static_cast<int>(cell.width));
            // Equal ids side by side mean the same attribute, which spares building its text.
            // Where the ids differ, the texts decide: if a cell's new id stands for the same
            // fields as its left neighbour's, nothing is written, so the numbering of attributes
            // does not show in the description.
            if (col == 0 || cell.attributeId != line[col - 1].attributeId) {
                std::string attribute = textOf(buffer.attributeOf(cell));
                if (col == 0 || attribute != lastAttribute) rows += "|" + attribute;
                lastAttribute = std::move(attribute);
            }
            rows += "]";
        }
        rows += "\n";
    }
    return rows;
}

// Everything the comparison looks at, a few fields a line, so that a difference names itself.
std::string describe(Terminal& t) {
    // Each line starts with a word and a space because firstDifference quotes that word as the
    // name of the line. State that is not written here is compared only through the second
    // checkpoint and the behaviour afterwards, so a new field that checkpoints keep belongs here
    // too.
    std::ostringstream out;
    out << "size " << t.cols() << "x" << t.rows() << " alternate " << t.isCurrentBufferAlternate()
        << "\n";
    out << "modes keypad " << t.applicationKeypad << " cursorKeys " << t.applicationCursor
        << " reverse " << t.reverseColors << " hidden " << t.cursorHidden << " origin "
        << t.originMode << " margins " << t.marginMode << " insert " << t.insertMode << " wrap "
        << t.wraparound << " reverseWrap " << t.reverseWraparound << " paste "
        << t.bracketedPasteMode << " alternateScroll " << t.alternateScrollMode << " newline "
        << t.lineFeedMode << " blink " << t.cursorBlink << " 132 " << t.allow80To132 << " smooth "
        << t.smoothScroll << " focus " << t.sendFocus << " mouse " << static_cast<int>(t.mouseMode)
        << "/" << static_cast<int>(t.mouseProtocol) << "/" << t.mouseShiftCapture << " conformance "
        << static_cast<int>(t.conformance) << " eightBit " << t.cc.send8bit << "\n";
    out << "keyboard " << jsonOf(t.keyboardModeNormal) << " " << jsonOf(t.keyboardModeAlt) << "\n";
    out << "charsets " << static_cast<int>(t.gLevel) << " " << t.gcharset << " "
        << jsonOf(t.charset) << " " << jsonOf(std::vector(t.gCharsets.begin(), t.gCharsets.end()))
        << "\n";
    out << "pen " << jsonOf(t.currentAttribute()) << "\n";
    out << "options " << jsonOf(t.options()) << "\n";
    out << "titles " << t.terminalTitle << "|" << t.iconTitle << "|" << jsonOf(t.terminalTitleStack)
        << "|" << jsonOf(t.terminalIconStack) << "\n";
    out << "colours " << jsonOf(t.foregroundColor) << " " << jsonOf(t.backgroundColor) << " "
        << jsonOf(t.cursorColor) << "\n";
    out << "palette " << textOf(t.ansiColors()) << "\n";
    out << "default palette " << textOf(t.defaultAnsiColors()) << "\n";
    out << "bidi " << jsonOf(t.currentBidiState) << " " << t.bidiArrowKeySwap << "\n";
    // Both buffers are described whichever one is active, so a loss in the hidden screen is found
    // as well.
    out << "normal " << describeBuffer(t, t.normalBuffer());
    out << "alternate " << describeBuffer(t, t.altBuffer());
    return out.str();
}

// The first line where two descriptions differ.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream a(expected);
    std::istringstream b(actual);
    std::string left;
    std::string right;
    for (int line = 0;; ++line) {
        const bool moreLeft = static_cast<bool>(std::getline(a, left));
        const bool moreRight = static_cast<bool>(std::getline(b, right));
        if (!moreLeft && !moreRight) return {};
        // The strings alone are not enough: when one text has ended and the other has an empty
        // line left, both strings are empty, and only the two flags tell them apart.
        if (left == right && moreLeft == moreRight) continue;
        // From a little before the first character that differs, so that long rows stay short.
        std::size_t from = 0;
        while (from < left.size() && from < right.size() && left[from] == right[from])
            ++from;
        // Positions count bytes. If one line is the beginning of the other, the position is the
        // shorter length, so substr stays in range on both sides. A difference at 75 is shown from
        // 15, one at 60 or less from the start of the line.
        from = from > 60 ? from - 60 : 0;
        return "line " + std::to_string(line) + " (" + left.substr(0, left.find(' ')) +
               "), from its character " + std::to_string(from) +
               "\n  expected: " + left.substr(from, 160) +
               "\n  actual:   " + right.substr(from, 160);
    }
}

// Where two checkpoints differ: the first key whose value differs, and inside a buffer the first
// state key or row.
std::string checkpointDifference(const Bytes& expected, const Bytes& actual) {
    const auto a = TerminalCheckpointArchive::fromPropertyList(expected);
    const auto b = TerminalCheckpointArchive::fromPropertyList(actual);
    // Walks the expected keys only; a key found just in the actual checkpoint leads to the last
    // return.
    for (const auto& [key, value] : a.values) {
        const auto other = b.values.find(key);
        if (other == b.values.end()) return "the key " + key + " is missing";
        if (other->second == value) continue;
        if (key != "normal" && key != "alt")
            return key + ": " + std::string(asText(value)) + " then " +
                   std::string(asText(other->second));
        // A buffer's value holds a whole screen, too long to print, so it is decoded and narrowed
        // down: first the state fields, then the rows.
        const auto left = a.value<BufferCheckpoint>(key);
        const auto right = b.value<BufferCheckpoint>(key);
        for (const auto& [field, text] : left.state.values) {
            const auto found = right.state.values.find(field);
            if (found == right.state.values.end() || found->second != text)
                return key + "." + field + ": " + std::string(asText(text)) + " then " +
                       (found == right.state.values.end() ? "none"
                                                          : std::string(asText(found->second)));
        }
        // Stops at the shorter list to stay in bounds; differing row counts are reported after the
        // rows that both have turn out equal.
        for (std::size_t row = 0; row < std::min(left.lines.size(), right.lines.size()); ++row)
            if (!(left.lines[row] == right.lines[row])) return key + " row " + std::to_string(row);
        return key + ": " + std::to_string(left.lines.size()) + " rows then " +
               std::to_string(right.lines.size());
    }
    return "the key sets differ";
}

// ---- one sequence ---------------------------------------------------------------------------

// Empty when the checkpoint of the terminal the sequence made reads back as that terminal.
std::string checkSequence(std::uint32_t seed) {
    SequenceMaker maker(seed);
    // From 40 to 119 pieces, fixed by the seed alone: seed 1170 leaves 50 when divided by 80 and
    // so gets 90 pieces.
    const std::string sequence = maker.make(40 + static_cast<int>(seed % 80));
    // Drawn from the same maker after the main sequence, so the one seed reproduces both.
    const std::string further = maker.make(12);
    auto delegate = std::make_shared<PropertyDelegate>();
    Terminal original(delegate, propertyOptions());
    original.feed(sequence);
    const std::string fail = "seed " + std::to_string(seed) + ": ";

    Bytes written;
    // An exception that left a worker thread would end the whole process through std::terminate,
    // so here and at the restore it becomes a failure text that names the seed.
    try {
        written = original.checkpoint();
    } catch (const std::exception& error) {
        return fail + "no checkpoint was written: " + error.what();
    }
    Terminal restored(delegate, propertyOptions());
    try {
        restored.restoreCheckpoint(written);
    } catch (const std::exception& error) {
        return fail + "the checkpoint was refused: " + error.what();
    }
    // The descriptions come first because they name the field that differs; the checkpoint bytes
    // compared next also cover what describe does not read.
    if (const std::string diff = firstDifference(describe(original), describe(restored));
        !diff.empty())
        return fail + "the restored terminal differs at " + diff;
    if (const Bytes again = restored.checkpoint(); again != written)
        return fail + "the restored terminal writes another checkpoint, at " +
               checkpointDifference(written, again);

    // Has to follow both comparisons, as it changes the two terminals. It brings out state that
    // shows only in later behaviour, such as a half-read sequence.
    original.feed(further);
    restored.feed(further);
    if (const std::string diff = firstDifference(describe(original), describe(restored));
        !diff.empty())
        return fail + "after the same further bytes the restored terminal differs at " + diff;
    return {};
}

class CheckpointProperty : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CheckpointProperty, EveryCheckpointReadsBackAsTheTerminalThatWroteIt) {
    const std::uint32_t sequences =
        fromEnvironment("CORVANE_CHECKPOINT_SEQUENCES", defaultSequences);
    const std::uint32_t firstSeed = fromEnvironment("CORVANE_CHECKPOINT_SEED", defaultSeed);
    // This share's sequences: together the shares take every sequence once.
    const auto boundary = [&](std::uint32_t share) {
        // The product is taken in 64 bits, as a large count times the share could overflow 32.
        // Rounding down leaves no gaps: 10 sequences give the boundaries 0, 2, 5, 7 and 10, so
        // each share starts where the one before ends.
        return static_cast<std::uint32_t>(std::uint64_t{sequences} * share / sequenceShares);
    };
    const std::uint32_t first = boundary(GetParam());
    const std::uint32_t end = boundary(GetParam() + 1);
    // The sequences are independent: they run beside each other, each thread taking the next.
    std::atomic<std::uint32_t> next{first};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
    // thread. The cap of 4 holds per share, and shares may run at the same time.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            // The atomic increment hands each index to one worker. Each worker stops at the first
            // index at or past the end, so the counter finishes above it.
            for (std::uint32_t index = next++; index < end; index = next++) {
                // The seed is the first seed plus the index. To repeat one failure, give its seed
                // as the first and a count of 1: the boundaries are then 0, 0, 0, 0 and 1, so the
                // last share runs it.
                std::string failure = checkSequence(firstSeed + index);
                if (failure.empty()) continue;
                // Taken only to store a failure, so the checks themselves run in parallel.
                // Failures are kept in the order they are found, which can vary between runs.
                std::lock_guard lock(failuresLock);
                failures.push_back(std::move(failure));
            }
        });
    }
    // The workers hold references to the locals above, so they must be joined before those go out
    // of scope; after that the failures can be read without the lock.
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << end - first
                                  << " sequences fail; the first found:\n"
                                  << (failures.empty() ? "" : failures.front());
}

// Range leaves out its end, giving the shares 0 to 3. It must use the same constant as the
// boundaries, or some sequences would go unchecked.
INSTANTIATE_TEST_SUITE_P(Shares, CheckpointProperty,
                         ::testing::Range<std::uint32_t>(0, sequenceShares));

}  // namespace
}  // namespace corvane::termloom
