/*
 * Keeps the draw data of the visible rows between frames, so that unchanged rows need not be built
 * again. build drops what can't be kept, then walks the visible rows in order, reusing or
 * rebuilding each, and puts the result in the draw data either as one merged frame or as buffers
 * for each row. Rows that leave the view leave the cache too.
 */
#include "corvane/termloom/view/row_cache.hpp"

#include <algorithm>

namespace corvane::termloom::view {
namespace {

template <typename Record>
void append(std::vector<Record>& to, const std::vector<Record>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Rows are merged in the order they are passed, list by list; a list added to RowDrawData must be
// appended here too, or merged frames lose it.
void appendRow(FrameDrawData& frame, const RowDrawData& row) {
    append(frame.backgroundCells, row.backgroundCells);
    append(frame.powerlineJoinCells, row.powerlineJoinCells);
    append(frame.glyphCellsGray, row.glyphCellsGray);
    append(frame.glyphCellsColor, row.glyphCellsColor);
    append(frame.decorationCells, row.decorationCells);
    append(frame.underImageDraws, row.underImageDraws);
    append(frame.placeholderImageDraws, row.placeholderImageDraws);
    append(frame.overImageDraws, row.overImageDraws);
    append(frame.otherImageDraws, row.otherImageDraws);
}

}  // namespace

// Counts and counters stand in for the contents, so comparing two stamps costs the same however
// many images are stored.
KittyCacheStamp KittyCacheStamp::of(const KittyGraphicsState& state) {
    return {static_cast<std::int64_t>(state.imagesById.size()),
            static_cast<std::int64_t>(state.placementsByKey.size()), state.nextImageId,
            state.nextPlacementId, state.nextStoreSerial};
}

std::optional<VisibleRows> visibleRowRange(std::int64_t lineCount, std::int64_t yDisp,
                                           std::int64_t rows) {
    if (lineCount <= 0) return std::nullopt;
    // Both ends are inclusive: 100 lines at yDisp 90 with 24 rows give min(113, 99) = 99.
    const std::int64_t last = std::min(yDisp + rows - 1, lineCount - 1);
    if (last < yDisp) return std::nullopt;
    return VisibleRows{yDisp, last, yDisp};
}

void RowCache::build(DrawData& data, VisibleRows visible, MetalBufferingMode mode,
                     const CacheSignature& signature, std::optional<RowRange> dirty,
                     const std::function<RowIdentity(std::int64_t row)>& rowAt,
                     const std::function<RowDrawData(std::int64_t row)>& buildRow) {
    if (mode_ != mode) {
        // Frame-wide drawing copies every frame: the rows' own buffers go, their data stays.
        if (mode == MetalBufferingMode::perFrameAggregated)
            for (auto& [row, entry] : entries_)
                entry.buffers.reset();
        mode_ = mode;
    }
    bool signatureChanged = false;
    if (signature_ != signature) {
        entries_.clear();
        signature_ = signature;
        signatureChanged = true;
    }
    std::erase_if(entries_, [&](const auto& entry) {
        return entry.first < visible.first || entry.first > visible.last;
    });
    // Rows in this range are rebuilt even when their line looks unchanged; a dirty range outside
    // the view is dropped.
    std::optional<RowRange> forced;
    if (signatureChanged) {
        forced = RowRange{visible.first, visible.last};
    } else if (!entries_.empty() && dirty) {
        const RowRange clamped{std::max(dirty->first, visible.first),
                               std::min(dirty->second, visible.last)};
        if (clamped.first <= clamped.second) forced = clamped;
    }

    if (mode == MetalBufferingMode::perFrameAggregated) data.frame = FrameDrawData{};
    for (std::int64_t row = visible.first; row <= visible.last; ++row) {
        const RowIdentity identity = rowAt(row);
        auto found = entries_.find(row);
        const bool isForced = forced && row >= forced->first && row <= forced->second;
        // The null check matters: an expired reference locks to null and would otherwise equal a
        // missing line. The same line object with another generation or bidi revision counts as
        // changed.
        const bool reusable = found != entries_.end() && !isForced && identity.line &&
                              found->second.lineRef.lock() == identity.line &&
                              found->second.generation == identity.generation &&
                              found->second.bidiRevision == identity.bidiRevision;
        Entry entry;
        if (reusable) entry = std::move(found->second);
        entry.lineRef = identity.line;
        entry.generation = identity.generation;
        entry.bidiRevision = identity.bidiRevision;
        if (!entry.data) {
            entry.data = buildRow(row);
            ++rowsBuilt_;
        }
        if (mode == MetalBufferingMode::perFrameAggregated) {
            appendRow(*data.frame, *entry.data);
        } else {
            // After a mode switch the data can be there without buffers; then only the buffers are
            // made.
            if (!entry.buffers) entry.buffers = makeRowDrawBuffers(gl_, *entry.data);
            data.rows.push_back(*entry.buffers);
        }
        entries_[row] = std::move(entry);
    }
}

}  // namespace corvane::termloom::view
