// The escape sequence parser: a table-driven VT500-family state machine that turns the bytes a
// program writes (UTF-8 text mixed with C0/C1 controls and ESC, CSI, OSC, APC, DCS, SOS and PM
// sequences) into calls on its terminal.
//
// In the ground state every byte from 0x20 up (DEL and 0x80-0xFF included) is text and reaches
// the print handler in runs that are views of the caller's data, so 8-bit C1 controls are
// recognised only inside a sequence. Chunks may be cut anywhere; state carries over.
//
// Limits that keep a checkpoint of the parser restorable: parameter values saturate at 65535,
// a sequence with a 25th parameter is dropped, OSC and APC strings longer than 1,048,576 bytes
// are dropped without dispatch, and a sequence whose intermediates pass 64 bytes is dropped.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {

enum class ParserState : std::uint8_t {
    ground = 0,
    escape = 1,
    escapeIntermediate = 2,
    csiEntry = 3,
    csiParam = 4,
    csiIntermediate = 5,
    csiIgnore = 6,
    sosPmApcString = 7,
    oscString = 8,
    apcString = 9,
    dcsEntry = 10,
    dcsParam = 11,
    dcsIgnore = 12,
    dcsIntermediate = 13,
    dcsPassthrough = 14,
};
inline constexpr int parserStateCount = 15;

enum class TransitionAction : std::uint8_t {
    ignore = 0,
    error = 1,
    print = 2,
    execute = 3,
    stringStart = 4,
    stringPut = 5,
    stringEnd = 6,
    csiDispatch = 7,
    param = 8,
    collect = 9,
    escDispatch = 10,
    clear = 11,
    dcsHook = 12,
    dcsPut = 13,
    dcsUnhook = 14,
};

// One byte per (state, byte) entry: the action in the high four bits, the next state in the low
// four. Bytes from 0xA0 up share column 160.
class TransitionTable {
  public:
    static constexpr std::size_t size = 4095;
    static constexpr std::size_t index(ParserState state, std::uint8_t byte) {
        return static_cast<std::size_t>(state) * 256 + (byte < 160 ? byte : 160);
    }
    TransitionAction action(ParserState state, std::uint8_t byte) const {
        return static_cast<TransitionAction>(table[index(state, byte)] >> 4);
    }
    ParserState next(ParserState state, std::uint8_t byte) const {
        return static_cast<ParserState>(table[index(state, byte)] & 0x0F);
    }

    std::array<std::uint8_t, size> table{};
};

// The snapshot handed to the error handler for a byte with no meaning in its state.
struct ParsingState {
    std::int64_t position = 0;
    std::uint8_t code = 0;
    ParserState currentState = ParserState::ground;
    std::int64_t print = -1;
    std::int64_t dcs = -1;
    Bytes osc;
    Bytes apc;
    Bytes collect;
    std::vector<int> parameters;
    bool abort = false;  // set by the handler to stop the current parse call
};

// Receives one DCS string: hook at its final byte, its data in pieces, unhook at ST.
class DcsHandler {
  public:
    virtual ~DcsHandler() = default;
    virtual void hook(ByteView collect, std::span<const int> parameters, std::uint8_t flag) = 0;
    virtual void put(ByteView data) = 0;
    virtual void unhook() = 0;
};

// What the parser drives. The handle* operations answer whether they recognised the sequence;
// an unrecognised one goes to the parser's fallback.
class ParserTerminal {
  public:
    virtual ~ParserTerminal() = default;
    // A run of text: bytes from 0x20 up met in the ground state, a view of the caller's data.
    // `printableAscii` when the parser found every byte of it in 0x20 to 0x7E.
    virtual void handlePrint(ByteView run, bool printableAscii) = 0;
    // A sequence or string began, or the parser was reset: the terminal drops the partial
    // character that text beyond printable ASCII may have left it. The parser leaves it out
    // while only printable ASCII has come since the last one.
    virtual void handlePrintStateReset() = 0;
    // A control character. NUL between text does nothing in a terminal and is not passed on;
    // within a sequence it is, as every other control there.
    virtual void handleExecute(std::uint8_t code) = 0;
    // A carriage return directly followed by a line feed, the end of nearly every line of
    // output; a terminal may do both in one step.
    virtual void handleCarriageReturnLineFeed() {
        handleExecute(0x0D);
        handleExecute(0x0A);
    }
    virtual bool handleCsi(std::uint8_t final, std::span<const int> parameters,
                           ByteView collect) = 0;
    virtual bool handleEsc(ByteView collect, std::uint8_t final) = 0;
    virtual bool handleOsc(int code, ByteView data) = 0;
    virtual void handleKittyGraphics(ByteView data) = 0;
    // A new DECRQSS handler (DCS $ q), or none.
    virtual std::unique_ptr<DcsHandler> makeStatusStringHandler() = 0;
    // A new Sixel handler (DCS q), or none.
    virtual std::unique_ptr<DcsHandler> makeSixelHandler() = 0;
    virtual bool textOnly() const = 0;
    // True when the terminal calls itself tmux: ESC k then opens a title string to ignore.
    virtual bool namesItselfTmux() const = 0;
};

// The parameters of the sequence being read, held in place: a vector's bookkeeping costs more
// than reading the digits of most sequences. Holds up to `capacity` values; more are dropped.
template <std::size_t capacity>
class ParameterList {
  public:
    std::size_t size() const { return size_; }
    int& back() { return values_[size_ - 1]; }
    int& operator[](std::size_t index) { return values_[index]; }
    void push_back(int value) {
        if (size_ < capacity) values_[size_++] = value;
    }
    void clear() { size_ = 0; }
    // One parameter of 0, the state before any digit.
    void reset() {
        values_[0] = 0;
        size_ = 1;
    }
    // At most `capacity` values are taken.
    void assign(const std::vector<int>& values) {
        size_ = std::min(values.size(), capacity);
        std::copy_n(values.begin(), size_, values_.begin());
    }
    std::vector<int> toVector() const { return {values_.begin(), values_.begin() + size_}; }
    operator std::span<const int>() const { return {values_.data(), size_}; }

  private:
    std::array<int, capacity> values_{};
    std::size_t size_ = 1;
};

class EscapeSequenceParser {
  public:
    static constexpr int maxParameterValue = 65535;
    static constexpr std::size_t maxParameters = 24;
    static constexpr std::size_t maxStringBytes = 1'048'576;  // OSC and APC data
    static constexpr std::size_t maxCollectBytes = 64;

    using OscHandler = std::function<void(ByteView data)>;

    // Binds the parser to a terminal it does not own (none: every dispatch goes to a fallback).
    explicit EscapeSequenceParser(ParserTerminal* terminal = nullptr);
    virtual ~EscapeSequenceParser() = default;
    EscapeSequenceParser(const EscapeSequenceParser&) = delete;
    EscapeSequenceParser& operator=(const EscapeSequenceParser&) = delete;

    void setTerminal(ParserTerminal* terminal) {
        terminal_ = terminal;
        printStatePending_ = true;
    }

    // Runs the machine over one chunk; all effects are calls on the terminal and the handlers.
    void parse(ByteView data);
    // While an OSC or APC string is dispatched: whether BEL ended it (else ST did), so that a
    // reply ends as its query ended.
    bool stringEndedByBell() const { return stringEndedByBell_; }
    // Back to the initial state with empty buffers; drops the active DCS handler.
    void reset();

    void dispatchExecute(std::uint8_t code);
    void dispatchCsi(std::uint8_t code, std::span<const int> parameters, ByteView collect) {
        if (terminal_ == nullptr || !terminal_->handleCsi(code, parameters, collect))
            csiHandlerFallback(parameters, collect, code);
    }
    void dispatchEsc(ByteView collect, std::uint8_t code);
    void dispatchOsc(int code, ByteView data);

    // A saved parser state that has passed every check, ready to be installed.
    struct SavedState {
        ParserState initialState = ParserState::ground;
        ParserState currentState = ParserState::ground;
        Bytes osc;
        Bytes apc;
        std::vector<int> pars{0};
        Bytes parsTxt;
        Bytes collect;
        bool parameterLimitExceeded = false;
    };

    TerminalCheckpointArchive checkpointState() const;
    // Decodes and checks a saved state without touching any parser. Throws
    // TerminalCheckpointError for missing, malformed or oversized fields.
    static SavedState decodeCheckpoint(const TerminalCheckpointArchive& archive);
    // Installs a checked state and drops the active DCS handler; cannot fail.
    void restoreCheckpoint(SavedState state);
    // Both steps; the parser is unchanged when decoding fails.
    void restoreCheckpoint(const TerminalCheckpointArchive& archive);

    // A decimal number of digits only; none for an empty slice or past the 64-bit range.
    static std::optional<std::int64_t> parseDecimal(ByteView digits);
    static TransitionTable buildVt500TransitionTable();
    static const TransitionTable& sharedVt500Table();

    ParserState currentState() const { return currentState_; }
    std::vector<int> parameters() const { return pars_.toVector(); }
    // The separator (';' or ':') in front of each parameter after the first, as of the CSI being
    // dispatched.
    const Bytes& parameterSeparators() const;
    // True when every separator of the CSI being dispatched is a semicolon (or it has one
    // parameter), which spares the caller a look at parameterSeparators().
    bool separatorsAreSemicolons() const {
        return separatorsAllSemicolons_ || parsTxt_.empty() ||
               std::find(parsTxt_.begin(), parsTxt_.end(), ':') == parsTxt_.end();
    }
    const Bytes& collected() const { return collect_; }
    const Bytes& oscData() const { return osc_; }
    const Bytes& apcData() const { return apc_; }
    bool parameterLimitExceeded() const { return parameterLimitExceeded_; }
    bool hasActiveDcsHandler() const { return activeDcsHandler_ != nullptr; }

    std::map<int, OscHandler> oscHandlers;
    std::function<ParsingState(ParsingState)> errorHandler = [](ParsingState s) { return s; };
    std::function<void(ByteView collect, std::uint8_t final)> escHandlerFallback =
        [](ByteView, std::uint8_t) {};
    std::function<void(std::span<const int>, ByteView collect, std::uint8_t final)>
        csiHandlerFallback;  // default: a diagnostic naming the final byte
    std::function<void(int code, ByteView data)> oscHandlerFallback = [](int, ByteView) {};
    std::function<void(std::uint8_t first, ByteView rest)> apcHandlerFallback = [](std::uint8_t,
                                                                                   ByteView) {};

  private:
    ParserTerminal* terminal_ = nullptr;
    const TransitionTable& table_;
    ParserState initialState_ = ParserState::ground;
    ParserState currentState_ = ParserState::ground;
    Bytes osc_;
    Bytes apc_;
    ParameterList<maxParameters> pars_;
    // Written when asked while separatorsAllSemicolons_ holds: a sequence read in one pass
    // (plain parameters only) leaves it to be filled with semicolons.
    mutable Bytes parsTxt_;
    mutable bool separatorsAllSemicolons_ = false;
    Bytes collect_;
    // Set by a 25th parameter or by intermediates past their bound; the sequence is then not
    // dispatched. Cleared at the next introducer.
    bool parameterLimitExceeded_ = false;
    bool stringEndedByBell_ = false;
    std::unique_ptr<DcsHandler> activeDcsHandler_;
    // Whether text beyond printable ASCII may have reached the terminal since its last print
    // state reset; a terminal that is new to the parser may hold a partial character too.
    bool printStatePending_ = true;
    void resetPrintState() {
        if (!printStatePending_) return;
        printStatePending_ = false;
        if (terminal_ != nullptr) terminal_->handlePrintStateReset();
    }
};

}  // namespace corvane::termloom
