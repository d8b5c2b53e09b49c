#include "corvane/terminal/emulator.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/text_export.hpp"

namespace corvane::terminal {

// Drops everything the engine would send to the program; every other call keeps the engine's
// default behaviour.
class TerminalEmulator::DiscardingDelegate final : public termloom::TerminalDelegate {
  public:
    void send(termloom::Terminal&, ByteView) override {}
};

namespace {

constexpr std::uint64_t greatestEmulatorPosition = std::numeric_limits<std::uint64_t>::max();
// Bytes of checkpoint budgeted per cell when sizing the scrollback.
constexpr std::int64_t checkpointBytesPerCell = 16;
constexpr TerminalSize fallbackEmulatorSize{80, 24};

}  // namespace

TerminalEmulator::TerminalEmulator(TerminalSize size)
    : delegate_(std::make_shared<DiscardingDelegate>()), terminal_(makeEngine(options(size))) {}

TerminalEmulator::~TerminalEmulator() = default;

termloom::TerminalOptions TerminalEmulator::options(TerminalSize size) {
    termloom::TerminalOptions result = termloom::TerminalOptions::defaults();
    const TerminalSize chosen = size.isValid() ? size : fallbackEmulatorSize;
    result.cols = chosen.columns;
    result.rows = chosen.rows;
    result.termName = "tmux-256color";
    result.scrollback =
        std::min(TerminalPolicy::historyRows,
                 TerminalPolicy::historyBytes / (chosen.columns * checkpointBytesPerCell));
    result.enableSixelReported = false;
    result.kittyImageCacheLimitBytes = 0;
    return result;
}

void TerminalEmulator::configure(termloom::Terminal& terminal) {
    terminal.setTextOnly(true);
    terminal.synchronizedOutputTimeoutEnabled = false;
    terminal.semanticPromptClickBehavior = termloom::SemanticPromptClickBehavior{
        termloom::SemanticPromptClickBehavior::Case::disabled, {}};
    for (int code : {8, 52, 133, 1337, 777})
        terminal.registerOscHandler(code, [](ByteView) {});
    terminal.silentLog = true;
}

std::unique_ptr<termloom::Terminal> TerminalEmulator::makeEngine(
    const termloom::TerminalOptions& engineOptions) {
    auto engine = std::make_unique<termloom::Terminal>(delegate_, engineOptions);
    configure(*engine);
    return engine;
}

void TerminalEmulator::check(const TerminalEvent& event) const {
    if (position_ == greatestEmulatorPosition || event.position != position_ + 1)
        throw TerminalFailure::stale();
    switch (event.kind) {
        case TerminalEvent::Kind::exit:
        case TerminalEvent::Kind::gap:
            return;
        case TerminalEvent::Kind::resize:
            if (!event.size || !event.size->isValid()) throw TerminalFailure::invalid();
            return;
        case TerminalEvent::Kind::output:
            if (!event.data ||
                event.data->size() > std::size_t{TerminalPolicy::maximumOutputEventBytes})
                throw TerminalFailure::invalid();
            return;
    }
    throw TerminalFailure::invalid();
}

void TerminalEmulator::apply(const TerminalEvent& event) {
    check(event);
    switch (event.kind) {
        case TerminalEvent::Kind::exit:
        case TerminalEvent::Kind::gap:
            break;
        case TerminalEvent::Kind::resize:
            terminal_->resize(event.size->columns, event.size->rows);
            break;
        case TerminalEvent::Kind::output:
            terminal_->feed(ByteView(*event.data));
            break;
    }
    position_ = event.position;
}

namespace {

// What one line of the normal buffer adds to a checkpoint: its JSON in the buffer's list of
// lines, and the comma before it. The cells, most of the line, are a padded base64 string whose
// length follows from theirs: only the rest of the line is encoded.
std::size_t lineCheckpointBytes(termloom::Buffer& buffer, std::int64_t row) {
    termloom::BufferLineCheckpoint state =
        buffer.lines()[row].checkpointState(*buffer.attributeTable());
    const std::size_t cellBytes = state.cells.size();
    state.cells.clear();
    return json::encode(state).size() + (cellBytes + 2) / 3 * 4 + 1;
}

// More than the few bytes by which a checkpoint's numbers (scrollback, base and display rows,
// saved cursor row, trimmed lines) and its property-list framing can differ between two
// scrollbacks of one terminal.
constexpr std::size_t checkpointFramingSlack = 4096;
// History rows sampled to guess whether a checkpoint fits before the exact count is made.
constexpr std::int64_t checkpointSampleRows = 256;

}  // namespace

// Halving the scrollback until the checkpoint fits encodes the whole terminal once per step. A
// scrollback that keeps more history than can fit is skipped without encoding: the checkpoint
// with scrollback s is at least the working state (the screen rows alone) plus the kept history
// lines, less a small slack for its numbers. The lines are measured newest first, and only as
// many as the limit can hold. Dropping the oldest lines in one step leaves the terminal exactly
// as the halvings one by one would, so the result is the same.
void TerminalEmulator::skipScrollbackThatCannotFit(std::uint64_t limit) {
    termloom::Terminal& engine = *terminal_;
    termloom::Buffer& normal = engine.normalBuffer();
    const std::int64_t scrollback = engine.options().scrollback;
    const std::int64_t count = normal.lines().count();
    const std::int64_t base = normal.yBase();
    const std::int64_t rows = normal.rows();
    if (scrollback < 1 || base < 1 || base > count || count - base > rows) return;

    // A guess from the newest rows only decides whether measuring is worth it.
    const std::int64_t sampled = std::min(base, checkpointSampleRows);
    std::size_t sampleBytes = 0;
    for (std::int64_t row = base - sampled; row < base; ++row)
        sampleBytes += lineCheckpointBytes(normal, row);
    const std::size_t working = engine.workingStateCheckpoint().size();
    const double guessed = static_cast<double>(working) + static_cast<double>(sampleBytes) /
                                                              static_cast<double>(sampled) *
                                                              static_cast<double>(base);
    if (guessed <= static_cast<double>(limit)) return;

    // The most history lines, newest first, that a checkpoint within the limit can hold; -1
    // when even the working state cannot fit.
    std::int64_t fitting = -1;
    if (working <= limit + checkpointFramingSlack) {
        const std::size_t budget = limit + checkpointFramingSlack - working;
        std::size_t total = 0;
        fitting = 0;
        for (std::int64_t row = base - 1; row >= 0; --row) {
            total += lineCheckpointBytes(normal, row);
            if (total > budget) break;
            ++fitting;
        }
    }
    const auto keptHistory = [&](std::int64_t candidate) {
        const std::int64_t kept = std::min(count, rows + candidate);
        return base - (count - kept);
    };
    std::int64_t candidate = scrollback;
    while (candidate > 0 && keptHistory(candidate) > fitting)
        candidate /= 2;
    if (candidate != scrollback) engine.changeScrollback(candidate);
}

Bytes TerminalEmulator::checkpoint(std::int64_t maximumBytes) {
    return fittingCheckpoint(maximumBytes).encode();
}

termloom::TerminalCheckpointCapture TerminalEmulator::fittingCheckpoint(std::int64_t maximumBytes) {
    termloom::TerminalCheckpointCapture capture = captureCheckpoint(maximumBytes);
    while (capture.encodedBytes() > static_cast<std::uint64_t>(maximumBytes)) {
        halveScrollback();
        // The refused capture is released before the next one is made.
        capture = {};
        capture = terminal_->captureCheckpoint();
    }
    return capture;
}

termloom::TerminalCheckpointCapture TerminalEmulator::captureCheckpoint(std::int64_t maximumBytes) {
    if (maximumBytes < 1) throw TerminalFailure::invalid();
    skipScrollbackThatCannotFit(static_cast<std::uint64_t>(maximumBytes));
    return terminal_->captureCheckpoint();
}

void TerminalEmulator::halveScrollback() {
    const std::int64_t scrollback = terminal_->options().scrollback;
    if (scrollback < 1) throw TerminalFailure::storage();
    terminal_->changeScrollback(scrollback / 2);
}

void TerminalEmulator::restore(ByteView data, std::uint64_t position) {
    if (position == greatestEmulatorPosition) throw TerminalFailure::invalid();
    std::unique_ptr<termloom::Terminal> engine = makeEngine(options(fallbackEmulatorSize));
    engine->restoreCheckpoint(data);
    configure(*engine);
    terminal_ = std::move(engine);
    position_ = position;
}

void TerminalEmulator::restore(ByteView workingState,
                               const std::vector<termloom::TerminalHistoryRow>& history,
                               std::uint64_t position) {
    if (position == greatestEmulatorPosition) throw TerminalFailure::invalid();
    Bytes full = termloom::Terminal::composeCheckpoint(workingState, history);
    restore(ByteView(full), position);
}

Bytes TerminalEmulator::workingState() {
    return terminal_->workingStateCheckpoint();
}

std::string TerminalEmulator::text() {
    Bytes data =
        termloom::getBufferAsData(*terminal_, termloom::TerminalBufferKind::active, "UTF-8");
    std::string result(asText(data));
    if (!utf8::isValid(result)) return {};
    return result;
}

std::int64_t TerminalEmulator::historyRowCount() const {
    return terminal_->historyRowCount();
}

std::vector<termloom::TerminalHistoryRow> TerminalEmulator::historyRows(RowRange range) {
    return terminal_->historyRows(range);
}

std::vector<std::string> TerminalEmulator::historyTexts(RowRange range) {
    return terminal_->historyTexts(range);
}

std::vector<Bytes> TerminalEmulator::historyIdentities(RowRange range) {
    return terminal_->historyIdentities(range);
}

bool TerminalEmulator::historyWasTrimmed() const {
    const TerminalSize current{terminal_->cols(), terminal_->rows()};
    return terminal_->options().scrollback < options(current).scrollback;
}

}  // namespace corvane::terminal
