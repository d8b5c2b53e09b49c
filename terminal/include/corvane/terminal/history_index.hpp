// The scroll-back index of one session's host emulator and what is served from it: rows above an
// anchor, rows of blocks named by hash, and the repair of a following device's scroll-back.
//
// An index describes the emulator at one (epoch, position); `historyIndex` keeps it in the
// session's cache slot and rebuilds it on the first call after any journal event or new epoch.
// The session drops it at its next journal event, so that an index out of date is not held.
// Every reply is one encoded TerminalHistoryReply of at most 716,800 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/terminal/history_block.hpp"
#include "corvane/termloom/history_row.hpp"

namespace corvane::terminal {

class TerminalEmulator;
class TerminalJournal;

struct HistoryIndex {
    std::string epoch;
    std::uint64_t position = 0;
    std::vector<termloom::RowRange> ranges;
    std::vector<TerminalHistoryBlock> blocks;
    std::vector<std::uint64_t> rowHashes;
    std::vector<std::uint64_t> textHashes;

    HistoryIndex() = default;
    // Hashes every scroll-back row of the emulator and cuts it into blocks.
    HistoryIndex(TerminalEmulator& emulator, std::string epoch);

    bool operator==(const HistoryIndex&) const = default;
};

struct HistoryRepair {
    std::string epoch;
    std::uint64_t position = 0;
    // Framed follow records: the repair first, then its row records in offset order.
    std::vector<Bytes> payloads;
};

// Estimated bytes of rows a reply reads before it stops.
inline constexpr std::int64_t historyReplyEstimateBytes = 2 * 1024 * 1024;
inline constexpr std::int64_t historyStepRows = 256;
inline constexpr std::size_t maximumWantedBlocks = 128;
inline constexpr std::int64_t repairRowsPerRecord = 1024;

// The index of the journal's emulator, from `cache` when it still describes it, else rebuilt
// into `cache`.
const HistoryIndex& historyIndex(TerminalJournal& journal, std::optional<HistoryIndex>& cache);
// The index in `cache` when it still describes the journal's emulator, else none.
const HistoryIndex* currentHistoryIndex(const TerminalJournal& journal,
                                        const std::optional<HistoryIndex>& cache);

// Up to `wanted` rows directly above the anchor (or above the screen when `position` is the
// emulator's), newest step first.
Bytes historyAbove(TerminalEmulator& emulator, const std::optional<Bytes>& anchor,
                   const std::optional<Bytes>& anchorText, std::optional<std::int64_t> depth,
                   std::optional<std::uint64_t> position, std::int64_t wanted,
                   const HistoryIndex* index = nullptr);

// The rows of the blocks named by packed hashes, in the order named.
Bytes historyReply(TerminalEmulator& emulator, const std::optional<Bytes>& wanted,
                   const HistoryIndex* index = nullptr);

// The repair record and the rows after the newest block the device listed in its tail.
HistoryRepair repairRecords(TerminalEmulator& emulator, const std::string& epoch,
                            const std::optional<Bytes>& historyTail,
                            const HistoryIndex* index = nullptr);

}  // namespace corvane::terminal
