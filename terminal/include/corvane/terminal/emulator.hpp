// The host's headless copy of one terminal's screen: a Termloom engine fed with the session's
// journal events in position order. It never draws and never answers the program (the program
// runs inside tmux): replies are dropped, and hyperlinks, clipboard writes, prompt marks,
// notifications and images leave no trace.
//
// One owner serialises every call; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/terminal_options.hpp"

namespace corvane::terminal {

class TerminalEmulator {
  public:
    // A half-open range of row indexes, lower ..< upper.
    using RowRange = std::optional<termloom::RowRange>;

    // An engine of `size` (80 by 24 when the size is invalid), at position 0.
    explicit TerminalEmulator(TerminalSize size);
    ~TerminalEmulator();
    TerminalEmulator(const TerminalEmulator&) = delete;
    TerminalEmulator& operator=(const TerminalEmulator&) = delete;

    // The host's engine options for a size: 16 bytes per cell of scrollback budget, at most
    // 50,000 rows, no image cache, no Sixel reported, "tmux-256color".
    static termloom::TerminalOptions options(TerminalSize size);
    // Switches off everything of an engine that would reach outside it.
    static void configure(termloom::Terminal& terminal);

    std::uint64_t position() const { return position_; }

    // Throws what apply() would throw for `event`, changing nothing.
    void check(const TerminalEvent& event) const;
    // Feeds an output event, resizes on a resize event; exit and gap only advance the position.
    // Fails with `stale` for an event that does not continue the position, `invalid` for a
    // malformed one; a failure changes nothing.
    void apply(const TerminalEvent& event);

    // A full checkpoint of at most `maximumBytes` bytes, halving the scrollback until it fits.
    // The reduced scrollback stays. `invalid` for a limit below 1; `storage` when even no
    // scrollback is too large.
    Bytes checkpoint(std::int64_t maximumBytes);
    // The same checkpoint captured, to be encoded in pieces: its encodedBytes() are within the
    // limit.
    termloom::TerminalCheckpointCapture fittingCheckpoint(std::int64_t maximumBytes);
    // The state that checkpoint(maximumBytes) would encode, captured for encoding elsewhere: the
    // scrollback is first lowered as far as it cannot fit. An encoding still over the limit is
    // refused by the caller, who halves the scrollback and captures again.
    termloom::TerminalCheckpointCapture captureCheckpoint(std::int64_t maximumBytes);
    // Halves the scrollback, as checkpoint() does for an encoding over its limit; `storage` when
    // there is no scrollback left to give up.
    void halveScrollback();
    // Replaces the engine with one restored from a full checkpoint. A failure changes nothing.
    void restore(ByteView data, std::uint64_t position);
    // Replaces the engine with a working state completed by saved history rows.
    void restore(ByteView workingState, const std::vector<termloom::TerminalHistoryRow>& history,
                 std::uint64_t position);
    // Screen and modes without scrollback.
    Bytes workingState();

    // The active buffer as UTF-8 text; empty when its bytes are not valid UTF-8.
    std::string text();

    std::int64_t historyRowCount() const;
    std::vector<termloom::TerminalHistoryRow> historyRows(RowRange range = std::nullopt);
    std::vector<std::string> historyTexts(RowRange range = std::nullopt);
    std::vector<Bytes> historyIdentities(RowRange range = std::nullopt);

    // Whether a checkpoint had to shrink the scrollback below what the current size gets.
    bool historyWasTrimmed() const;

    termloom::Terminal& terminal() { return *terminal_; }
    const termloom::Terminal& terminal() const { return *terminal_; }

  private:
    class DiscardingDelegate;
    std::unique_ptr<termloom::Terminal> makeEngine(const termloom::TerminalOptions& options);
    // Lowers the scrollback straight to the first halving whose checkpoint may fit `limit`.
    void skipScrollbackThatCannotFit(std::uint64_t limit);

    std::shared_ptr<DiscardingDelegate> delegate_;
    std::unique_ptr<termloom::Terminal> terminal_;
    std::uint64_t position_ = 0;
};

}  // namespace corvane::terminal
