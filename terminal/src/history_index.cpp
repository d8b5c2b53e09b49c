/*
 * Finds scroll-back rows by hash and packs them into replies that stay within a size limit. A
 * HistoryIndex holds the hashes, block ranges and blocks of an emulator's history at one epoch and
 * position, and the journal's cached one is rebuilt once either has changed. The reply and repair
 * functions look rows up in an index, then read the rows themselves from the emulator, so an index
 * passed in must describe the emulator's present history. When none is passed, they build a
 * temporary one for the call.
 */
#include "corvane/terminal/history_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/journal.hpp"

namespace corvane::terminal {
namespace {

using Rows = std::vector<termloom::TerminalHistoryRow>;

std::int64_t estimatedRowBytes(const Rows& rows) {
    std::int64_t total = 0;
    for (const auto& row : rows)
        total += static_cast<std::int64_t>(row.identity().size()) + 64;
    return total;
}

// The start row of the needle's match nearest `target`, newer on a tie.
std::optional<std::int64_t> placeAnchor(const std::vector<std::uint64_t>& needle,
                                        const std::vector<std::uint64_t>& haystack,
                                        std::int64_t target) {
    auto n = static_cast<std::int64_t>(needle.size());
    auto count = static_cast<std::int64_t>(haystack.size());
    // An empty needle would equal the haystack at every start, so it counts as no match.
    if (n == 0 || count < n) return std::nullopt;
    std::optional<std::int64_t> best;
    for (std::int64_t start = count - n; start >= 0; --start) {
        if (!std::equal(needle.begin(), needle.end(), haystack.begin() + start)) continue;
        if (!best || std::llabs(start - target) < std::llabs(*best - target)) best = start;
        // Starts only fall from here, so older matches lie further from the target. With matches
        // at 9, 6 and 2 and target 5, the distances are 4, 1 and 3: the scan stops at 2 and
        // returns 6.
        if (start <= target) break;
    }
    return best;
}

bool fitsReply(const Bytes& encoded) {
    return encoded.size() <= static_cast<std::size_t>(TerminalHistoryReply::maximumEncodedBytes);
}

}  // namespace

HistoryIndex::HistoryIndex(TerminalEmulator& emulator, std::string epochValue)
    : epoch(std::move(epochValue)), position(emulator.position()) {
    // Entry i of both hash lists stands for history row i; historyAbove relies on this when it
    // uses a match in either list as a row number.
    const auto rows = static_cast<std::size_t>(emulator.historyRowCount());
    rowHashes.reserve(rows);
    textHashes.reserve(rows);
    // The rows are hashed as the blocks read them, a step at a time: the index keeps only the
    // hashes.
    TerminalHistoryBlocks::BlockList list = TerminalHistoryBlocks::blocks(
        emulator, std::nullopt, [&](std::string_view text, ByteView identity) {
            rowHashes.push_back(TerminalHistoryBlocks::rowHash(identity));
            textHashes.push_back(TerminalHistoryBlocks::textHash(text));
        });
    ranges = std::move(list.ranges);
    blocks = std::move(list.blocks);
}

// The result points into the cache, so it dangles once the cache is filled again.
const HistoryIndex* currentHistoryIndex(const TerminalJournal& journal,
                                        const std::optional<HistoryIndex>& cache) {
    if (!cache || cache->epoch != journal.epoch() ||
        cache->position != journal.emulator().position())
        return nullptr;
    return &*cache;
}

// A rebuild destroys the cached index in place, which ends the life of references returned
// earlier.
const HistoryIndex& historyIndex(TerminalJournal& journal, std::optional<HistoryIndex>& cache) {
    if (!currentHistoryIndex(journal, cache)) cache.emplace(journal.emulator(), journal.epoch());
    return *cache;
}

// Replies with up to `wanted` rows that end just above the anchor, or at the newest history row
// when there is no anchor. `depth` only guides the choice between several matches of the anchor.
Bytes historyAbove(TerminalEmulator& emulator, const std::optional<Bytes>& anchor,
                   const std::optional<Bytes>& anchorText, std::optional<std::int64_t> depth,
                   std::optional<std::uint64_t> position, std::int64_t wanted,
                   const HistoryIndex* index) {
    std::vector<std::uint64_t> anchorHashes = TerminalHistoryBlocks::hashes(anchor);
    std::vector<std::uint64_t> textAnchor = TerminalHistoryBlocks::hashes(anchorText);
    auto anchorLimit = static_cast<std::size_t>(TerminalHistoryBlocks::maximumAnchorRows);
    if (wanted < 1 || (depth && *depth < 0) || anchorHashes.size() > anchorLimit ||
        textAnchor.size() > anchorLimit)
        throw TerminalFailure::invalid();

    TerminalHistoryReply reply;
    reply.more = false;
    bool anchored = !anchorHashes.empty() || !textAnchor.empty();
    // Without an anchor, only an equal position shows that both sides mean the same last row.
    // Otherwise the reply has no rows but says there are more, unlike an anchor that is not found,
    // which gives no rows and no more.
    if (!anchored && (!position || *position != emulator.position())) {
        reply.more = true;
        return reply.encoded();
    }
    std::optional<HistoryIndex> temporary;
    if (!index) index = &temporary.emplace(emulator, std::string());
    auto rowCount = static_cast<std::int64_t>(index->rowHashes.size());
    // Depth counts rows back from the end of the history: with 1000 rows, depth 200 gives target
    // 800, and depth 5000 is clamped to row 0.
    std::int64_t target = depth ? rowCount - std::min(*depth, rowCount) : rowCount;

    std::int64_t end = rowCount;
    if (anchored) {
        std::optional<std::int64_t> placed = placeAnchor(anchorHashes, index->rowHashes, target);
        // The text hashes are tried only when the row identities match nowhere.
        if (!placed) placed = placeAnchor(textAnchor, index->textHashes, target);
        if (!placed) return reply.encoded();
        end = *placed;
    }
    if (end < 1) return reply.encoded();

    std::int64_t lower = std::max<std::int64_t>(end - wanted, 0);
    std::int64_t total = 0;
    std::int64_t first = 0;
    // Reads steps from newest to oldest and puts each in front, so the rows stay in history order.
    // `end` is the oldest row already held: when a step goes over the estimate it is dropped and
    // `first` becomes `end`. The first step is kept whatever its size, so that the reply makes
    // progress.
    while (true) {
        std::int64_t start = std::max(lower, end - historyStepRows);
        Rows step = emulator.historyRows(termloom::RowRange{start, end});
        total += estimatedRowBytes(step);
        if (!reply.rows.empty() && total > historyReplyEstimateBytes) {
            first = end;
            break;
        }
        reply.rows.insert(reply.rows.begin(), std::make_move_iterator(step.begin()),
                          std::make_move_iterator(step.end()));
        if (lower >= end - historyStepRows) {
            first = lower;
            break;
        }
        end = start;
    }
    reply.more = first > 0;

    Bytes encoded = reply.encoded();
    // Halving drops the oldest rows, so what remains still touches the anchor: of 5 rows the
    // newest 2 stay. A single row that does not fit is a failure.
    while (!fitsReply(encoded) && reply.rows.size() >= 2) {
        std::size_t keep = reply.rows.size() / 2;
        reply.rows.erase(reply.rows.begin(), reply.rows.begin() + static_cast<std::ptrdiff_t>(
                                                                      reply.rows.size() - keep));
        reply.more = true;
        encoded = reply.encoded();
    }
    if (!fitsReply(encoded)) throw TerminalFailure::invalid();
    return encoded;
}

// Sends the blocks whose hashes are asked for, in the order asked. Hashes not in the index are
// skipped, so the reply may hold fewer blocks, or none.
Bytes historyReply(TerminalEmulator& emulator, const std::optional<Bytes>& wantedBytes,
                   const HistoryIndex* index) {
    std::vector<std::uint64_t> wanted = TerminalHistoryBlocks::hashes(wantedBytes);
    if (wanted.empty() || wanted.size() > maximumWantedBlocks) throw TerminalFailure::invalid();
    std::optional<HistoryIndex> temporary;
    if (!index) index = &temporary.emplace(emulator, std::string());
    // Blocks with equal content share a hash; try_emplace keeps the first, which has the lowest
    // index.
    std::unordered_map<std::uint64_t, std::size_t> oldestBlock;
    for (std::size_t k = 0; k < index->blocks.size(); ++k)
        oldestBlock.try_emplace(index->blocks[k].hash, k);

    TerminalHistoryReply reply;
    std::int64_t total = 0;
    for (std::uint64_t hash : wanted) {
        auto found = oldestBlock.find(hash);
        if (found == oldestBlock.end()) continue;
        std::size_t k = found->second;
        Rows rows = emulator.historyRows(index->ranges[k]);
        std::int64_t cost = estimatedRowBytes(rows);
        // Stopping here rather than trying smaller blocks further on keeps the earliest wanted
        // ones.
        if (!reply.blocks.empty() && total + cost > historyReplyEstimateBytes) break;
        reply.blocks.push_back(index->blocks[k]);
        reply.rows.insert(reply.rows.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
        total += cost;
    }

    Bytes encoded = reply.encoded();
    while (!fitsReply(encoded) && reply.blocks.size() >= 2) {
        std::size_t half = reply.blocks.size() / 2;
        reply.blocks.resize(half);
        std::int64_t rowsKept = 0;
        for (const auto& block : reply.blocks)
            rowsKept += block.rows;
        // Rows must match the blocks that stay: blocks of 40, 30 and 50 rows are cut to the first
        // one and its 40 rows.
        reply.rows.resize(std::min(reply.rows.size(), static_cast<std::size_t>(rowsKept)));
        encoded = reply.encoded();
    }
    if (!fitsReply(encoded)) throw TerminalFailure::invalid();
    return encoded;
}

// Builds the payloads that bring a follower up to date: working state, the full block list, and
// the rows after the newest block whose hash is in its tail.
HistoryRepair repairRecords(TerminalEmulator& emulator, const std::string& epoch,
                            const std::optional<Bytes>& historyTail, const HistoryIndex* index) {
    std::optional<HistoryIndex> temporary;
    if (!index) index = &temporary.emplace(emulator, epoch);
    std::vector<std::uint64_t> tailList = TerminalHistoryBlocks::hashes(historyTail);
    std::unordered_set<std::uint64_t> tail(tailList.begin(), tailList.end());

    auto blockCount = static_cast<std::int64_t>(index->blocks.size());
    std::int64_t rowsFrom = blockCount;
    std::vector<Bytes> rowPayloads;
    std::optional<std::int64_t> matched;
    for (std::int64_t k = blockCount - 1; k >= 0 && !tail.empty(); --k) {
        if (tail.count(index->blocks[static_cast<std::size_t>(k)].hash)) {
            matched = k;
            break;
        }
    }
    // With 10 blocks and the newest match at 6, rows are sent from block 7 on. With no match, or a
    // match on the last block, rowsFrom stays at the block count and no rows are sent.
    if (matched && *matched < blockCount - 1) {
        rowsFrom = *matched + 1;
        std::int64_t from = index->ranges[static_cast<std::size_t>(rowsFrom)].lower;
        const std::int64_t count = std::max<std::int64_t>(emulator.historyRowCount() - from, 0);
        std::int64_t offset = 0;
        std::int64_t width = repairRowsPerRecord;
        // Each record's rows are read for it alone: the rows of a whole scroll-back are never
        // held at once.
        while (offset < count) {
            std::int64_t end = std::min(offset + width, count);
            TerminalFollowRecord record;
            // The record's offset counts from the first row sent, not from the start of the
            // history.
            record.repairRows = TerminalFollowRepairRows{
                offset, emulator.historyRows(termloom::RowRange{from + offset, from + end})};
            try {
                rowPayloads.push_back(TerminalFollowCodec::encode(record));
            } catch (const std::exception&) {
                // A record that cannot be encoded is tried again from the same offset with half
                // the rows, and the smaller width stays for the records after it. A single row
                // that fails ends the repair.
                if (width <= 1) throw;
                width /= 2;
                continue;
            }
            offset = end;
        }
    }

    TerminalFollowRepair repair;
    repair.epoch = epoch;
    repair.position = emulator.position();
    repair.workingState = emulator.workingState();
    repair.blocks = index->blocks;
    repair.rowsFrom = rowsFrom;
    repair.rowRecords = static_cast<std::int64_t>(rowPayloads.size());
    TerminalFollowRecord record;
    record.repair = std::move(repair);

    HistoryRepair result;
    result.epoch = epoch;
    result.position = emulator.position();
    // The repair record goes first but is encoded last, since it carries the number of row
    // records, known only after any splitting.
    result.payloads.push_back(TerminalFollowCodec::encode(record));
    result.payloads.insert(result.payloads.end(), std::make_move_iterator(rowPayloads.begin()),
                           std::make_move_iterator(rowPayloads.end()));
    return result;
}

}  // namespace corvane::terminal
