/*
 * Turns a stream of bytes into calls on the terminal with a state machine: a table indexed by
 * state and byte gives an action and a next state, and parse() carries out the action. Shortcuts
 * ahead of the table take plain text, controls and simple control sequences, and must leave the
 * parser as the table would. Text and DCS data are handed over as slices of the caller's input,
 * while OSC and APC strings are copied until their terminator. State, parameters and buffers live
 * in members, so a sequence may be split between calls, and a checkpoint can save and restore
 * them.
 */
#include "corvane/termloom/escape_sequence_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/core.h>

#include "diagnostics.hpp"

namespace corvane::termloom {

namespace {

using S = ParserState;
using A = TransitionAction;

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t ST8 = 0x9C;

// Packs an entry into one byte, the action in the high four bits and the next state in the low
// four, so both must stay below 16: action 3 with next state 5 is stored as 0x35. A later add()
// for the same state and byte replaces the earlier one, so the table can be built from broad
// defaults followed by exceptions.
class TableBuilder {
  public:
    TransitionTable table;

    void add(std::uint8_t byte, S state, A action, S next) {
        table.table[TransitionTable::index(state, byte)] = static_cast<std::uint8_t>(
            (static_cast<unsigned>(action) << 4) | static_cast<unsigned>(next));
    }
    // Bytes low up to but not including high.
    void range(unsigned low, unsigned high, S state, A action, S next) {
        for (unsigned b = low; b < high; ++b)
            add(static_cast<std::uint8_t>(b), state, action, next);
    }
    void bytes(std::initializer_list<unsigned> list, S state, A action, S next) {
        for (unsigned b : list)
            add(static_cast<std::uint8_t>(b), state, action, next);
    }
    // Covers the controls below 0x20 except 0x18, 0x1A and 0x1B, which interrupt a sequence and
    // get rules of their own.
    void executables(S state, A action, S next) {
        range(0x00, 0x18, state, action, next);
        add(0x19, state, action, next);
        range(0x1C, 0x20, state, action, next);
    }
};

// Relies on the enum values running from 0 without gaps up to parserStateCount - 1.
std::vector<S> allStates() {
    std::vector<S> states;
    for (int s = 0; s < parserStateCount; ++s)
        states.push_back(static_cast<S>(s));
    return states;
}

std::vector<int> asNumbers(const Bytes& bytes) {
    return std::vector<int>(bytes.begin(), bytes.end());
}

// Undoes asNumbers(). A number outside 0 to 255 rejects the checkpoint, as a bare cast would
// quietly turn 256 into 0.
Bytes asByteArray(const std::vector<int>& numbers) {
    Bytes out;
    out.reserve(numbers.size());
    for (int n : numbers) {
        if (n < 0 || n > 255) throw TerminalCheckpointError();
        out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// The range is checked before the cast because parse() uses the state to look up the transition
// table.
ParserState stateFromRaw(int raw) {
    if (raw < 0 || raw >= parserStateCount) throw TerminalCheckpointError();
    return static_cast<ParserState>(raw);
}

// The first index from `from` on whose byte is below 0x20 (a control or ESC), else `length`;
// sixteen bytes a step (eight without SSE2) while none of them is one. `beyondAscii` is set
// when a byte before that index is 0x7F or above, so that the print side need not scan the
// run again.
std::size_t endOfPrintable(const std::uint8_t* bytes, std::size_t from, std::size_t length,
                           bool& beyondAscii) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::size_t i = from;
    std::uint64_t above = 0;
#if defined(__SSE2__)
    // The unsigned minimum of a byte and 0x1F equals the byte just when the byte is 0x1F or less.
    // A signed comparison would take bytes from 0x80 up as negative, and so as controls.
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    unsigned beyond = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // A bit per byte below 0x20, and one per byte from 0x7F up (the sign bit covers 0x80).
        const auto controls = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(chunk, lastControl), chunk)));
        const auto high = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(chunk, _mm_cmpeq_epi8(chunk, del))));
        if (controls != 0) {
            const int first = std::countr_zero(controls);
            // Keeps the bits of the bytes before the control: with first = 3 the mask is 0b111,
            // for bytes 0 to 2. What follows the control belongs to another run and must not set
            // the flag.
            beyond |= high & ((1u << first) - 1);
            if (beyond != 0) beyondAscii = true;
            return i + static_cast<std::size_t>(first);
        }
        beyond |= high;
    }
    if (beyond != 0) beyondAscii = true;
#endif
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        // Copying allows any alignment. The steps below take the lowest byte of the word as the
        // first in memory, which holds on little-endian machines.
        std::memcpy(&word, bytes + i, sizeof word);
        // A high bit for a byte from 0x7F up (0x7F plus one reaches 0x80).
        const std::uint64_t high = word | (word + ones);
        // Nonzero when some byte is below 0x20 (the classic test for a byte less than n); its
        // lowest bit marks the first such byte, as borrows only run towards higher bytes.
        if (const std::uint64_t low = (word - ones * 0x20) & ~word & highs; low != 0) {
            // The lowest set bit is bit 7 of the control byte, and clearing its low three bits
            // gives the bit offset where that byte starts. For a control at byte 2, bit 23 becomes
            // 16, the mask below keeps bytes 0 and 1, and the result is i + 2.
            const int before = std::countr_zero(low) & ~7;
            above |= high & ((std::uint64_t{1} << before) - 1);
            // Just the top bit of each byte counts, as the lower bits are left over from the sum.
            // A carry out of 0xFF may mark the byte after it wrongly, but 0xFF has set the flag by
            // then anyway.
            if (above & highs) beyondAscii = true;
            return i + static_cast<std::size_t>(before / 8);
        }
        above |= high;
    }
    // Takes the last bytes, fewer than eight, one at a time, so no read goes past the end.
    while (i < length && bytes[i] > 0x1F) {
        above |= bytes[i] >= 0x7F ? highs : 0;
        ++i;
    }
    if (above & highs) beyondAscii = true;
    return i;
}

}  // namespace

// Builds the table from general rules to particular ones, so the order of the statements matters:
// moving a broad rule below an exception would undo the exception. The columns end at 0xA0, whose
// entry stands for the bytes above it too.
TransitionTable EscapeSequenceParser::buildVt500TransitionTable() {
    TableBuilder t;
    const auto states = allStates();
    // Gives each entry a value first, so a pair that no later rule names reports an error and
    // falls back to ground.
    for (S s : states)
        t.range(0, 161, s, A::error, S::ground);

    t.range(0x20, 0x7F, S::ground, A::print, S::ground);

    // Lets these bytes break off whatever is in progress. The string and DCS rules further down
    // replace some of them, where a terminator has to deliver the collected data first.
    for (S s : states) {
        t.bytes({0x18, 0x1A, 0x99, 0x9A}, s, A::execute, S::ground);
        t.range(0x80, 0x90, s, A::execute, S::ground);
        t.range(0x91, 0x98, s, A::execute, S::ground);
        t.add(0x9C, s, A::ignore, S::ground);
        t.add(ESC, s, A::clear, S::escape);
        t.add(0x9D, s, A::stringStart, S::oscString);
        t.bytes({0x98, 0x9E}, s, A::ignore, S::sosPmApcString);
        t.add(0x9F, s, A::stringStart, S::apcString);
        t.add(0x9B, s, A::clear, S::csiEntry);
        t.add(0x90, s, A::clear, S::dcsEntry);
    }

    for (S s : {S::ground, S::escape, S::escapeIntermediate, S::csiEntry, S::csiParam,
                S::csiIntermediate, S::csiIgnore})
        t.executables(s, A::execute, s);
    for (S s : {S::oscString, S::apcString})
        t.executables(s, A::ignore, s);
    for (S s : {S::escape, S::escapeIntermediate, S::csiEntry, S::csiParam, S::csiIntermediate})
        t.add(0x7F, s, A::ignore, s);

    // OSC and APC strings.
    t.add(0x5D, S::escape, A::stringStart, S::oscString);
    t.add(0x5F, S::escape, A::stringStart, S::apcString);
    for (S s : {S::oscString, S::apcString}) {
        t.range(0x20, 0x80, s, A::stringPut, s);
        // Has to come after the rule that ignores controls in these states, as BEL is one of them
        // and would otherwise never end a string. CAN and SUB share the action, but parse()
        // delivers nothing for them.
        t.bytes({ST8, ESC, CAN, SUB, BEL}, s, A::stringEnd, S::ground);
        t.range(0x1C, 0x20, s, A::ignore, s);
    }

    // SOS and PM strings.
    t.bytes({0x58, 0x5E}, S::escape, A::ignore, S::sosPmApcString);
    t.range(0x20, 0x80, S::sosPmApcString, A::ignore, S::sosPmApcString);
    t.executables(S::sosPmApcString, A::ignore, S::sosPmApcString);
    t.add(ST8, S::sosPmApcString, A::ignore, S::ground);

    // CSI.
    t.add(0x5B, S::escape, A::clear, S::csiEntry);
    t.range(0x40, 0x7F, S::csiEntry, A::csiDispatch, S::ground);
    t.range(0x30, 0x3A, S::csiEntry, A::param, S::csiParam);
    t.add(0x3B, S::csiEntry, A::param, S::csiParam);
    // A marker such as '?' is accepted just as the first byte: ESC [ ? 2 5 h collects '?', reads
    // 25 and dispatches h. The same byte after a digit sends the sequence to csiIgnore.
    t.range(0x3C, 0x40, S::csiEntry, A::collect, S::csiParam);
    t.range(0x20, 0x30, S::csiEntry, A::collect, S::csiIntermediate);
    t.range(0x30, 0x3C, S::csiParam, A::param, S::csiParam);
    t.range(0x40, 0x7F, S::csiParam, A::csiDispatch, S::ground);
    t.range(0x3C, 0x40, S::csiParam, A::ignore, S::csiIgnore);
    t.range(0x20, 0x30, S::csiParam, A::collect, S::csiIntermediate);
    // A malformed sequence is swallowed up to its final byte, which returns to ground without a
    // dispatch. Going to ground at once would print the rest of the sequence as text.
    t.range(0x20, 0x40, S::csiIgnore, A::ignore, S::csiIgnore);
    t.add(0x7F, S::csiIgnore, A::ignore, S::csiIgnore);
    t.range(0x40, 0x7F, S::csiIgnore, A::ignore, S::ground);
    t.range(0x20, 0x30, S::csiIntermediate, A::collect, S::csiIntermediate);
    t.range(0x30, 0x40, S::csiIntermediate, A::ignore, S::csiIgnore);
    t.range(0x40, 0x7F, S::csiIntermediate, A::csiDispatch, S::ground);

    // ESC.
    t.range(0x20, 0x30, S::escape, A::collect, S::escapeIntermediate);
    t.range(0x20, 0x30, S::escapeIntermediate, A::collect, S::escapeIntermediate);
    t.range(0x30, 0x7F, S::escapeIntermediate, A::escDispatch, S::ground);
    // The gaps in this and the next rules, 0x50, 0x58, 0x5B, 0x5D, 0x5E and 0x5F, are the bytes
    // that open a DCS, SOS, CSI, OSC, PM or APC sequence after ESC.
    t.range(0x30, 0x50, S::escape, A::escDispatch, S::ground);
    t.range(0x51, 0x58, S::escape, A::escDispatch, S::ground);
    t.bytes({0x59, 0x5A, 0x5C}, S::escape, A::escDispatch, S::ground);
    t.range(0x60, 0x7F, S::escape, A::escDispatch, S::ground);

    // DCS.
    t.add(0x50, S::escape, A::clear, S::dcsEntry);
    for (S s : {S::dcsEntry, S::dcsParam, S::dcsIntermediate, S::dcsIgnore}) {
        t.executables(s, A::ignore, s);
        t.add(0x7F, s, A::ignore, s);
    }
    t.range(0x20, 0x30, S::dcsEntry, A::collect, S::dcsIntermediate);
    // Unlike in CSI, a colon is no separator here and makes the whole string ignored.
    t.add(0x3A, S::dcsEntry, A::ignore, S::dcsIgnore);
    t.range(0x30, 0x3A, S::dcsEntry, A::param, S::dcsParam);
    t.add(0x3B, S::dcsEntry, A::param, S::dcsParam);
    t.range(0x3C, 0x40, S::dcsEntry, A::collect, S::dcsParam);
    t.range(0x20, 0x80, S::dcsIgnore, A::ignore, S::dcsIgnore);
    t.range(0x30, 0x3A, S::dcsParam, A::param, S::dcsParam);
    t.add(0x3B, S::dcsParam, A::param, S::dcsParam);
    t.add(0x3A, S::dcsParam, A::ignore, S::dcsIgnore);
    t.range(0x3C, 0x40, S::dcsParam, A::ignore, S::dcsIgnore);
    t.range(0x20, 0x30, S::dcsParam, A::collect, S::dcsIntermediate);
    t.range(0x20, 0x30, S::dcsIntermediate, A::collect, S::dcsIntermediate);
    t.range(0x30, 0x40, S::dcsIntermediate, A::ignore, S::dcsIgnore);
    for (S s : {S::dcsIntermediate, S::dcsParam, S::dcsEntry})
        t.range(0x40, 0x7F, s, A::dcsHook, S::dcsPassthrough);
    // Controls are part of the data in a DCS string, so they go to the handler instead of being
    // executed.
    t.executables(S::dcsPassthrough, A::dcsPut, S::dcsPassthrough);
    t.range(0x20, 0x7F, S::dcsPassthrough, A::dcsPut, S::dcsPassthrough);
    t.add(0x7F, S::dcsPassthrough, A::ignore, S::dcsPassthrough);
    // Replaces the general rules for ESC and ST, so that the handler gets its unhook(). CAN and
    // SUB keep the general rule and leave the string without one.
    t.bytes({ESC, ST8}, S::dcsPassthrough, A::dcsUnhook, S::ground);

    // Bytes from 0xA0 up inside strings.
    t.add(0xA0, S::sosPmApcString, A::ignore, S::sosPmApcString);
    t.add(0xA0, S::oscString, A::stringPut, S::oscString);
    t.add(0xA0, S::apcString, A::stringPut, S::apcString);
    return t.table;
}

// Writes the separators that the shortcut in parse() put off: three parameters give two
// semicolons. It needs at least one parameter, or the size less one would wrap around. Though
// const, it changes cached members, so two threads must not call it on one parser at once.
const Bytes& EscapeSequenceParser::parameterSeparators() const {
    if (separatorsAllSemicolons_) {
        parsTxt_.assign(pars_.size() - 1, ';');
        separatorsAllSemicolons_ = false;
    }
    return parsTxt_;
}

// The table is built on the first call and reused afterwards, so later parsers do not pay for
// building it.
const TransitionTable& EscapeSequenceParser::sharedVt500Table() {
    static const TransitionTable shared = buildVt500TransitionTable();
    return shared;
}

// The terminal may be null: text and controls are then dropped, while ESC sequences and OSC
// strings without a registered handler go to the fallbacks.
EscapeSequenceParser::EscapeSequenceParser(ParserTerminal* terminal)
    : terminal_(terminal), table_(sharedVt500Table()) {
    parsTxt_.reserve(maxParameters);
    csiHandlerFallback = [](std::span<const int>, ByteView, std::uint8_t final) {
        diagnostics::warning(fmt::format("Cannot handle ESC-{}", final));
    };
}

// Accepts digits alone, with no sign or space, and returns nothing for an empty, malformed or too
// large number, so a caller can tell these from 0.
std::optional<std::int64_t> EscapeSequenceParser::parseDecimal(ByteView digits) {
    if (digits.empty()) return std::nullopt;
    constexpr std::int64_t largest = INT64_MAX;
    std::int64_t value = 0;
    for (std::uint8_t byte : digits) {
        if (byte < '0' || byte > '9') return std::nullopt;
        int digit = byte - '0';
        // Tests before multiplying, as signed overflow is undefined. At the limit,
        // 922337203685477580 may still take a 7 but not an 8, for which the quotient is one lower.
        if (value > (largest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Drops an unfinished sequence without dispatching it, and a DCS handler without calling its
// unhook(). The parser returns to initialState_, which a restored checkpoint may have set to
// something other than ground.
void EscapeSequenceParser::reset() {
    currentState_ = initialState_;
    osc_.clear();
    apc_.clear();
    parsTxt_.clear();
    separatorsAllSemicolons_ = false;
    collect_.clear();
    pars_.reset();
    parameterLimitExceeded_ = false;
    activeDcsHandler_.reset();
    printStatePending_ = true;
    resetPrintState();
}

void EscapeSequenceParser::dispatchExecute(std::uint8_t code) {
    if (terminal_ != nullptr) terminal_->handleExecute(code);
}

// A false result from the terminal means it did not handle the sequence, which then goes to the
// fallback.
void EscapeSequenceParser::dispatchEsc(ByteView collect, std::uint8_t code) {
    if (terminal_ == nullptr || !terminal_->handleEsc(collect, code))
        escHandlerFallback(collect, code);
}

// A registered handler takes precedence, and the terminal does not see the code at all. When
// called from parse(), data points into osc_, which is cleared right after the dispatch.
void EscapeSequenceParser::dispatchOsc(int code, ByteView data) {
    if (auto found = oscHandlers.find(code); found != oscHandlers.end()) {
        found->second(data);
        return;
    }
    if (terminal_ == nullptr || !terminal_->handleOsc(code, data)) oscHandlerFallback(code, data);
}

// Works through the input once, keeping the state in a local that is written back at the end or on
// an abort, so currentState_ is out of date while a handler runs. Each step of the loop must leave
// i on the last byte it used, as the loop then moves on by one.
void EscapeSequenceParser::parse(ByteView data) {
    const std::size_t length = data.size();
    const std::uint8_t* bytes = data.data();
    ParserState state = currentState_;
    // An index into this call's input, or -1 when no run is open. It means nothing in the next
    // call, so an open run has to be handed over before returning.
    std::int64_t printStart = -1;
    // Whether the run from printStart may hold bytes other than printable ASCII; only the
    // ground-state scan below clears it.
    bool printBeyondAscii = true;
    std::int64_t dcsStart = -1;

    const auto handOverPrint = [&](std::size_t end) {
        const ByteView run = data.subspan(static_cast<std::size_t>(printStart),
                                          end - static_cast<std::size_t>(printStart));
        if (terminal_ != nullptr) {
            if (printBeyondAscii) printStatePending_ = true;
            terminal_->handlePrint(run, !printBeyondAscii);
        }
        printStart = -1;
    };
    // Inline, as most controls and sequences come with no text before them.
    const auto flushPrint = [&](std::size_t end) {
        if (printStart >= 0) handOverPrint(end);
    };
    auto flushDcs = [&](std::size_t end) {
        // Without a handler the data are dropped, but the run is closed all the same.
        if (dcsStart >= 0 && activeDcsHandler_ != nullptr)
            activeDcsHandler_->put(data.subspan(static_cast<std::size_t>(dcsStart),
                                                end - static_cast<std::size_t>(dcsStart)));
        dcsStart = -1;
    };
    // Forgets everything of the sequence or string that just ended.
    auto clearSequence = [&] {
        pars_.reset();
        resetPrintState();
        parsTxt_.clear();
        separatorsAllSemicolons_ = false;
        collect_.clear();
        osc_.clear();
        apc_.clear();
        parameterLimitExceeded_ = false;
    };
    // Appends string data; a string past its bound is marked dropped and collects no more.
    auto appendString = [&](Bytes& target, const std::uint8_t* from, std::size_t count) {
        // One flag serves parameters, collected bytes and strings alike. Once set, it suppresses
        // the dispatch until the next sequence clears it.
        if (parameterLimitExceeded_) return;
        if (target.size() + count > maxStringBytes) {
            target.clear();
            parameterLimitExceeded_ = true;
            return;
        }
        target.insert(target.end(), from, from + count);
    };

    // When the bytes from `at` (an ESC) are a whole control sequence of plain parameters, ESC
    // '[' then digits and at most maxParameters - 1 semicolons then a final byte: reads its
    // parameters into pars_ and returns the index of its final byte, with the separators (all
    // semicolons) left for parameterSeparators() to write when asked. Else 0, and pars_ is left
    // to the ESC's clear, which resets it.
    auto readPlainCsi = [&](std::size_t at) -> std::size_t {
        // ESC [ 3 1 ; 4 m fills pars_ with 31 and 4 and returns the index of m. A sequence cut off
        // by the end of the input gives 0, so the table reads it and its state lasts into the next
        // call.
        if (at + 2 >= length || bytes[at + 1] != '[') return 0;
        pars_.clear();
        int value = 0;
        for (std::size_t i = at + 2; i < length; ++i) {
            const std::uint8_t byte = bytes[i];
            // Bytes below '0' wrap round to large values, so one comparison rules out both sides
            // of the digits.
            const unsigned digit = byte - unsigned{'0'};
            if (digit <= 9) {
                value = value * 10 + static_cast<int>(digit);
                if (value > maxParameterValue) value = maxParameterValue;
                continue;
            }
            // Runs for an empty parameter too: ESC [ ; 5 H gives 0 and 5, and ESC [ m gives a
            // single 0.
            pars_.push_back(value);
            if (byte >= 0x40 && byte <= 0x7E) {
                parsTxt_.clear();
                separatorsAllSemicolons_ = true;
                return i;
            }
            if (byte != ';' || pars_.size() >= maxParameters) return 0;
            value = 0;
        }
        return 0;
    };

    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = bytes[i];

        if (state == S::ground && byte == ESC) {
            // A control sequence of plain parameters (colour changes, cursor moves, erases)
            // goes straight to its dispatch, leaving the parameters and the rest of the state
            // as the table's way through the sequence would.
            if (const std::size_t end = readPlainCsi(i); end != 0) {
                // The text before the sequence must reach the terminal first, or it would be shown
                // with the new colour or at the new position.
                flushPrint(i);
                resetPrintState();
                collect_.clear();
                osc_.clear();
                apc_.clear();
                parameterLimitExceeded_ = false;
                dcsStart = -1;
                dispatchCsi(bytes[end], pars_, collect_);
                i = end;
                continue;
            }
        }
        if (state == S::ground && byte < 0x20 && byte != ESC) {
            // A control character (line feeds and carriage returns above all) leaves the
            // ground state as it is.
            flushPrint(i);
            // Needs both bytes in the same input. A pair split between two calls goes out as two
            // separate controls, so the combined call has to have the same effect as those.
            if (byte == '\r' && i + 1 < length && bytes[i + 1] == '\n' && terminal_ != nullptr) {
                terminal_->handleCarriageReturnLineFeed();
                ++i;
            } else if (byte == 0) {
                // NUL does nothing: a run of them (padding, or a file of zeros printed) is passed
                // over in one step.
                const std::uint8_t* next =
                    std::find_if(bytes + i, bytes + length, [](std::uint8_t b) { return b != 0; });
                // Steps back to the last NUL, as the loop adds one.
                i = static_cast<std::size_t>(next - bytes) - 1;
            } else {
                dispatchExecute(byte);
            }
            continue;
        }
        // Bytes from 0x80 to 0x9F count as text here rather than as controls, because they occur
        // inside UTF-8 characters.
        if (state == S::ground && byte >= 0x20) {
            if (printStart < 0) {
                printStart = static_cast<std::int64_t>(i);
                printBeyondAscii = false;
            }
            // The byte at i is itself 0x20 or above, so the scan returns at least i + 1 and the
            // loop always advances.
            i = endOfPrintable(bytes, i, length, printBeyondAscii) - 1;
            continue;
        }
        if (state == S::csiParam && byte >= '0' && byte <= '9') {
            // The digits of a parameter in one go; a value past the largest stays there.
            int value = pars_.back();
            while (true) {
                value = std::min(value * 10 + (byte - '0'), maxParameterValue);
                if (i + 1 == length || bytes[i + 1] < '0' || bytes[i + 1] > '9') break;
                byte = bytes[++i];
            }
            // After too many parameters the digits are still read past but not stored, as they
            // would otherwise change the last parameter kept.
            if (!parameterLimitExceeded_) pars_.back() = value;
            continue;
        }
        if (state == S::csiParam && (byte == ';' || byte == ':')) {
            if (pars_.size() >= maxParameters || parameterLimitExceeded_) {
                parameterLimitExceeded_ = true;
            } else {
                // Records which separator was used, so a handler can tell colon subparameters from
                // semicolon ones. One push to each list keeps pars_ one longer than parsTxt_.
                parsTxt_.push_back(byte);
                pars_.push_back(0);
            }
            continue;
        }
        // Under tmux, ESC k opens a title string, which is passed over up to its terminator. The
        // table would treat k as a complete ESC sequence and let the title through as text.
        if (state == S::escape && byte == 'k' && terminal_ != nullptr &&
            terminal_->namesItselfTmux()) {
            state = S::sosPmApcString;
            continue;
        }

        TransitionAction action = table_.action(state, byte);
        ParserState next = table_.next(state, byte);
        // Once a string's data have begun, the string loop below keeps every byte from 0x80 up
        // (UTF-8 continuation bytes and 0x9C alike). A byte that opens a later call must read the
        // same way, or the result would depend on where the input was split.
        if ((state == S::oscString || state == S::apcString) && byte >= 0x80 && byte < 0xA0 &&
            (parameterLimitExceeded_ || !(state == S::apcString ? apc_ : osc_).empty())) {
            action = A::stringPut;
            next = state;
        }
        switch (action) {
            // In DCS data this cuts out the ignored byte: what came before a DEL goes to the
            // handler, and the next data byte opens a new run.
            case A::ignore:
                if (printStart >= 0)
                    flushPrint(i);
                else
                    flushDcs(i);
                printStart = -1;
                dcsStart = -1;
                break;
            case A::error:
                // These states have no rule of their own for bytes from 0xA0 up, so the default
                // error entry is corrected here: an ignored sequence stays ignored, and a DCS
                // string takes the byte as data.
                if (byte >= 0xA0 && (state == S::csiIgnore || state == S::dcsIgnore)) {
                    next = state;
                } else if (byte >= 0xA0 && state == S::dcsPassthrough) {
                    if (dcsStart < 0) dcsStart = static_cast<std::int64_t>(i);
                    next = state;
                } else if (state == S::ground) {
                    if (printStart < 0) printStart = static_cast<std::int64_t>(i);
                    printBeyondAscii = true;
                    next = state;
                } else {
                    // Gives the error handler a snapshot from before the byte. If it does not ask
                    // to abort, parsing goes on in the state the table gave; if it does, the rest
                    // of the input is dropped.
                    ParsingState report;
                    report.position = static_cast<std::int64_t>(i);
                    report.code = byte;
                    report.currentState = state;
                    report.print = printStart;
                    report.dcs = dcsStart;
                    report.osc = osc_;
                    report.apc = apc_;
                    report.collect = collect_;
                    if (errorHandler(std::move(report)).abort) {
                        // Stop here, keeping the state reached before this byte.
                        currentState_ = state;
                        return;
                    }
                }
                break;
            case A::print:
                if (printStart < 0) printStart = static_cast<std::int64_t>(i);
                printBeyondAscii = true;
                break;
            case A::execute:
                // Text goes first to keep the order. Inside a CSI sequence the control runs at
                // once and the parameters stay: ESC [ 3, a line feed, then 1 m moves the line and
                // still dispatches 31.
                flushPrint(i);
                dispatchExecute(byte);
                break;
            case A::stringStart:
                flushPrint(i);
                // Looks at next, not state, because the string is only now being opened.
                if (next == S::apcString)
                    apc_.clear();
                else
                    osc_.clear();
                parameterLimitExceeded_ = false;
                break;
            case A::stringPut: {
                Bytes& target = state == S::apcString ? apc_ : osc_;
                std::size_t j = i;
                // Takes as much of the string as the input holds, leaving out other controls, and
                // stops before BEL, CAN, SUB or ESC so that the table handles the end of the
                // string.
                while (j < length) {
                    std::uint8_t c = bytes[j];
                    if (c == BEL || c == CAN || c == SUB || c == ESC) break;
                    if (c < 0x20) {
                        ++j;
                        continue;
                    }
                    std::size_t runStart = j;
                    while (j < length && bytes[j] >= 0x20)
                        ++j;
                    appendString(target, bytes + runStart, j - runStart);
                }
                i = j - 1;
                break;
            }
            case A::stringEnd:
                // Set before the dispatch, so it is already right while a handler runs.
                stringEndedByBell_ = byte == BEL;
                // A cancelled string or one past its bound is dropped whole, never delivered in
                // part.
                if (byte != CAN && byte != SUB && !parameterLimitExceeded_) {
                    if (state == S::apcString && !apc_.empty()) {
                        std::uint8_t first = apc_.front();
                        // The first byte names the kind of APC string. The view points into apc_
                        // and is valid until clearSequence() below.
                        ByteView rest = ByteView(apc_).subspan(1);
                        if (terminal_ == nullptr)
                            apcHandlerFallback(first, rest);
                        else if (first == 'G') {
                            if (!terminal_->textOnly()) terminal_->handleKittyGraphics(rest);
                        } else
                            apcHandlerFallback(first, rest);
                    } else if (state == S::oscString && !osc_.empty()) {
                        ByteView all(osc_);
                        // Splits at the first semicolon alone, so the payload may hold more:
                        // "2;a;b" gives code 2 and "a;b". Without a semicolon the payload is
                        // empty, and a code that is not a plain number drops the string.
                        std::size_t semicolon = 0;
                        while (semicolon < all.size() && all[semicolon] != ';')
                            ++semicolon;
                        ByteView payload =
                            semicolon < all.size() ? all.subspan(semicolon + 1) : ByteView{};
                        auto code = parseDecimal(all.first(semicolon));
                        if (code && *code <= INT32_MAX)
                            dispatchOsc(static_cast<int>(*code), payload);
                    }
                }
                // Comes after the dispatch, since the payload is a view of the buffers cleared
                // here.
                clearSequence();
                dcsStart = -1;
                // The ESC may begin ESC backslash or a new sequence, and the escape state lets the
                // next byte decide. A backslash is then dispatched as an ESC sequence of its own.
                if (byte == ESC) next = S::escape;
                break;
            case A::csiDispatch:
                if (!parameterLimitExceeded_) {
                    dispatchCsi(byte, pars_, collect_);
                    parameterLimitExceeded_ = false;
                }
                break;
            case A::param:
                if (byte >= '0' && byte <= '9') {
                    if (!parameterLimitExceeded_) {
                        int digit = byte - '0';
                        int& last = pars_.back();
                        // Compares before multiplying, so the value stops at the maximum without
                        // overflowing.
                        last = last <= (maxParameterValue - digit) / 10 ? last * 10 + digit
                                                                        : maxParameterValue;
                    }
                } else if (pars_.size() >= maxParameters || parameterLimitExceeded_) {
                    parameterLimitExceeded_ = true;
                } else {
                    // The parameter before the separator is already in pars_, as 0 if it had no
                    // digits, so the push makes room for the one that follows.
                    parsTxt_.push_back(byte);
                    pars_.push_back(0);
                }
                break;
            case A::collect:
                if (collect_.size() >= maxCollectBytes)
                    parameterLimitExceeded_ = true;
                else
                    collect_.push_back(byte);
                break;
            case A::escDispatch:
                if (!parameterLimitExceeded_) dispatchEsc(collect_, byte);
                break;
            case A::clear:
                flushPrint(i);
                clearSequence();
                printStart = -1;
                dcsStart = -1;
                break;
            case A::dcsHook:
                if (!parameterLimitExceeded_ && terminal_ != nullptr) {
                    std::unique_ptr<DcsHandler> made;
                    // A '$' before q asks for a status string, and a bare q starts sixel graphics
                    // unless the terminal is text only. For others made stays null, and flushDcs()
                    // drops their data.
                    if (byte == 'q' && collect_.size() == 1 && collect_[0] == '$')
                        made = terminal_->makeStatusStringHandler();
                    else if (byte == 'q' && collect_.empty() && !terminal_->textOnly())
                        made = terminal_->makeSixelHandler();
                    // A handler left by a cancelled string never receives another string's data.
                    activeDcsHandler_ = std::move(made);
                    if (activeDcsHandler_ != nullptr)
                        activeDcsHandler_->hook(collect_, pars_, byte);
                } else {
                    activeDcsHandler_.reset();
                }
                break;
            case A::dcsPut:
                // Just marks where the run starts. The bytes go to the handler together in
                // flushDcs(), without a copy or a call for each byte.
                if (dcsStart < 0) dcsStart = static_cast<std::int64_t>(i);
                break;
            case A::dcsUnhook:
                if (activeDcsHandler_ != nullptr) {
                    // The last data must arrive before unhook(), which acts on the whole string.
                    flushDcs(i);
                    activeDcsHandler_->unhook();
                    activeDcsHandler_.reset();
                }
                dcsStart = -1;
                clearSequence();
                if (byte == ESC) next = S::escape;
                break;
        }
        // Leaving a DCS string any way but ST drops its pending data.
        if (state == S::dcsPassthrough && next != S::dcsPassthrough) dcsStart = -1;
        state = next;
    }

    // Hands over what this call still holds, as its indexes end with it. Text is thus shown
    // without waiting for more input, and a UTF-8 character split between calls reaches
    // handlePrint() in two parts. OSC and APC data are already in their buffers.
    if (state == S::ground)
        flushPrint(length);
    else if (state == S::dcsPassthrough)
        flushDcs(length);
    currentState_ = state;
}

// The keys must match those in decodeCheckpoint(). Separators are read through
// parameterSeparators(), so that ones not yet written are included. An active DCS handler is not
// stored.
TerminalCheckpointArchive EscapeSequenceParser::checkpointState() const {
    TerminalCheckpointArchive archive;
    archive.store("initialState", static_cast<int>(initialState_));
    archive.store("currentState", static_cast<int>(currentState_));
    archive.store("_osc", asNumbers(osc_));
    archive.store("_apc", asNumbers(apc_));
    archive.store("_parsTxt", asNumbers(parameterSeparators()));
    archive.store("_collect", asNumbers(collect_));
    archive.store("_pars", pars_.toVector());
    archive.store("_parameterLimitExceeded", parameterLimitExceeded_);
    return archive;
}

// Reads and checks everything into a separate value and throws on the first fault, so a bad
// archive cannot leave a parser half restored.
EscapeSequenceParser::SavedState EscapeSequenceParser::decodeCheckpoint(
    const TerminalCheckpointArchive& archive) {
    SavedState state;
    state.initialState = stateFromRaw(archive.value<int>("initialState"));
    state.currentState = stateFromRaw(archive.value<int>("currentState"));
    state.osc = asByteArray(archive.value<std::vector<int>>("_osc"));
    state.apc = asByteArray(archive.value<std::vector<int>>("_apc"));
    state.parsTxt = asByteArray(archive.value<std::vector<int>>("_parsTxt"));
    state.collect = asByteArray(archive.value<std::vector<int>>("_collect"));
    state.pars = archive.value<std::vector<int>>("_pars");
    state.parameterLimitExceeded = archive.value<bool>("_parameterLimitExceeded");
    // While parsing, these bounds are tested only as data are added, so a larger saved buffer has
    // to be refused here.
    if (state.osc.size() > maxStringBytes || state.apc.size() > maxStringBytes ||
        state.pars.size() > maxParameters || state.collect.size() > maxCollectBytes)
        throw TerminalCheckpointError();
    // The parse step relies on these: one parameter at least, each within its range, and one
    // separator fewer than parameters.
    if (state.pars.empty() || state.parsTxt.size() + 1 != state.pars.size())
        throw TerminalCheckpointError();
    for (int value : state.pars)
        if (value < 0 || value > maxParameterValue) throw TerminalCheckpointError();
    return state;
}

// Takes a state that decodeCheckpoint() has already checked. With no DCS handler restored, the
// rest of a DCS string that was under way is read to its end and dropped.
void EscapeSequenceParser::restoreCheckpoint(SavedState state) {
    initialState_ = state.initialState;
    currentState_ = state.currentState;
    osc_ = std::move(state.osc);
    apc_ = std::move(state.apc);
    pars_.assign(state.pars);
    parsTxt_ = std::move(state.parsTxt);
    // The saved separators are complete. Were the flag left set, the next request would overwrite
    // them with semicolons and lose the colons.
    separatorsAllSemicolons_ = false;
    collect_ = std::move(state.collect);
    parameterLimitExceeded_ = state.parameterLimitExceeded;
    activeDcsHandler_.reset();
    printStatePending_ = true;
}

void EscapeSequenceParser::restoreCheckpoint(const TerminalCheckpointArchive& archive) {
    restoreCheckpoint(decodeCheckpoint(archive));
}

}  // namespace corvane::termloom
