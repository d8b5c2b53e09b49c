// Per-row draw data kept between GPU frames: a row is reused while it is the same line object at
// the same generation and bidi revision and nothing that lays out all rows changed; in the
// per-row mode its GPU buffers are kept too.
#pragma once

#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/metal_buffering_mode.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvane::termloom::view {

// What the stored Kitty images and placements look like; any change empties the row cache. The
// store serial changes with every image stored, so new content under an old id counts too.
struct KittyCacheStamp {
    std::int64_t imagesCount = 0;
    std::int64_t placementsCount = 0;
    std::uint32_t nextImageId = 0;
    std::uint32_t nextPlacementId = 0;
    std::uint64_t nextStoreSerial = 0;
    bool operator==(const KittyCacheStamp&) const = default;

    static KittyCacheStamp of(const KittyGraphicsState& state);
};

// Everything whose change makes every cached row useless.
struct CacheSignature {
    double scale = 1;
    double cellWidth = 0;
    double cellHeight = 0;
    double viewWidth = 0;
    double viewHeight = 0;
    std::int64_t yDisp = 0;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::string fontName;
    double fontSize = 0;
    bool isAltBuffer = false;
    KittyCacheStamp kittyStamp;
    BidiHostPolicy bidiHostPolicy = BidiHostPolicy::respectTerminal;
    bool operator==(const CacheSignature&) const = default;
};

struct VisibleRows {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t yDisp = 0;
    bool operator==(const VisibleRows&) const = default;
};

// The displayed buffer rows: from the display offset, at most `rows` of them, none past the
// last line.
std::optional<VisibleRows> visibleRowRange(std::int64_t lineCount, std::int64_t yDisp,
                                           std::int64_t rows);

// The line shown in a row, as the cache compares it.
struct RowIdentity {
    std::shared_ptr<const BufferLine> line;
    std::uint64_t generation = 0;
    std::int64_t bidiRevision = 0;
};

class RowCache {
  public:
    using RowRange = std::pair<std::int64_t, std::int64_t>;  // closed

    explicit RowCache(const GlFunctions& gl) : gl_(gl) {}

    // Fills `data.rows` (per row) or `data.frame` (frame-wide) for the visible rows, building
    // by `buildRow` only the rows that changed, or all when `signature` changed. The rows of
    // `dirty` are built again whatever their cache says.
    void build(DrawData& data, VisibleRows visible, MetalBufferingMode mode,
               const CacheSignature& signature, std::optional<RowRange> dirty,
               const std::function<RowIdentity(std::int64_t row)>& rowAt,
               const std::function<RowDrawData(std::int64_t row)>& buildRow);
    // Forgets every row (an atlas changed under them).
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    // How many rows build() has built so far.
    std::size_t rowsBuilt() const { return rowsBuilt_; }

  private:
    struct Entry {
        // Weak: the line ring reuses a line object in place only while nothing else holds it.
        std::weak_ptr<const BufferLine> lineRef;
        std::uint64_t generation = 0;
        std::int64_t bidiRevision = 0;
        std::optional<RowDrawData> data;
        std::optional<RowDrawBuffers> buffers;
    };

    const GlFunctions& gl_;
    std::map<std::int64_t, Entry> entries_;
    std::optional<MetalBufferingMode> mode_;
    std::optional<CacheSignature> signature_;
    std::size_t rowsBuilt_ = 0;
};

}  // namespace corvane::termloom::view
