#include "corvane/terminal/emulator.hpp"

#include <limits>
#include <utility>

#include "corvane/platform/utf8.hpp"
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
    result.regionalIndicatorWidth = termloom::RegionalIndicatorWidth::narrow;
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

Bytes TerminalEmulator::checkpoint(std::int64_t maximumBytes) {
    if (maximumBytes < 1) throw TerminalFailure::invalid();
    const auto limit = static_cast<std::uint64_t>(maximumBytes);
    Bytes data = terminal_->checkpoint();
    while (data.size() > limit) {
        const std::int64_t scrollback = terminal_->options().scrollback;
        if (scrollback < 1) throw TerminalFailure::storage();
        terminal_->changeScrollback(scrollback / 2);
        // The refused encoding is released before the next one is made.
        Bytes().swap(data);
        data = terminal_->checkpoint();
    }
    return data;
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
