// Prompt groups on the buffer. Rows move (scrolling, trimming, reflow), so the buffer keeps the
// row object on which the open group starts plus a cached row number, checks the cache and
// searches outward from it when it is stale.
#include <algorithm>

#include "corvane/termloom/buffer.hpp"

namespace corvane::termloom {

namespace {
// Marks of the kinds right and continuation do not count as opening, so a row holding only those
// can never serve as a group's start.
bool isOpening(const SemanticMark& mark) {
    return mark.kind == SemanticPromptKind::initial || mark.kind == SemanticPromptKind::secondary;
}
// Looks at marks of any group. rowHasGroupOpeningMark is the stricter test that also compares the
// group.
bool hasOpeningMark(const BufferLine& line) {
    return std::any_of(line.semanticMarks().begin(), line.semanticMarks().end(), isOpening);
}
}  // namespace

// Opens a group but places no mark. An opening mark has to be on the origin row by the time
// semanticPromptStartRow runs, or the lookup searches and may drop the start. An origin outside
// the ring leaves the previous group open.
void Buffer::beginSemanticPromptGroup(std::int64_t originRow) {
    if (!inRing(originRow)) return;
    // Ids start at 1 and wrap from UINT64_MAX back to 1, because 0 means "no group" to
    // joiningMarkGroup and rowContinuesActiveGroupHard.
    semanticGroupCounter = (semanticGroupCounter == 0 || semanticGroupCounter == UINT64_MAX)
                               ? 1
                               : semanticGroupCounter + 1;
    activeSemanticGroupID = semanticGroupCounter;
    semanticPromptStartLine = lines_->row(originRow);
    semanticPromptStartRowCache = originRow;
}

bool Buffer::rowHasGroupOpeningMark(std::int64_t row) {
    if (!inRing(row)) return false;
    const auto& marks = (*lines_)[row].semanticMarks();
    return std::any_of(marks.begin(), marks.end(), [&](const SemanticMark& m) {
        return isOpening(m) && m.group == activeSemanticGroupID;
    });
}

// True when the row is itself the start of the open group and still carries that group's opening
// mark. The start is resolved first because that call can move it to another row.
bool Buffer::canReuseSemanticGroup(std::int64_t row) {
    if (semanticInput != SemanticInputState::prompt && semanticInput != SemanticInputState::armed)
        return false;
    if (!inRing(row)) return false;
    auto start = semanticPromptStartRow();
    if (!start) return false;
    return lines_->row(*start) == lines_->row(row) && rowHasGroupOpeningMark(row);
}

void Buffer::setSemanticMark(SemanticPromptKind kind, std::int64_t row, std::int64_t column) {
    if (!inRing(row)) return;
    BufferLine& line = (*lines_)[row];
    // With no cells the upper clamp bound would be -1, below the lower bound 0, which std::clamp
    // does not allow. Otherwise column 90 on an 80-cell row is stored as 79.
    if (line.count() == 0) return;
    line.setSemanticMark(kind, std::clamp<std::int64_t>(column, 0, line.count() - 1),
                         activeSemanticGroupID);
}

// Returns the matching row closest to near; at equal distance the higher row number wins. With 8
// rows and near 5 the order is 5, 6, 4, 7, 3, 2, 1, 0.
std::optional<std::int64_t> Buffer::findRow(std::int64_t near,
                                            const std::function<bool(const BufferLine&)>& test) {
    const std::int64_t count = lines_->count();
    if (count == 0) return std::nullopt;
    const std::int64_t start = std::clamp<std::int64_t>(near, 0, count - 1);
    if (test((*lines_)[start])) return start;
    // Runs on while either side still has rows, so a start close to one end still covers the whole
    // ring.
    for (std::int64_t d = 1; start + d < count || start - d >= 0; ++d) {
        if (start + d < count && test((*lines_)[start + d])) return start + d;
        if (start - d >= 0 && test((*lines_)[start - d])) return start - d;
    }
    return std::nullopt;
}

// Finds a row by the active group's mark instead of by row object, for when the remembered object
// is gone or has lost its mark. Rows at or above yBase_ + y_ are tried first, nearest first, and
// only then the rows below.
std::optional<std::int64_t> Buffer::findSemanticPromptRebindRow() {
    const std::int64_t count = lines_->count();
    if (count == 0) return std::nullopt;
    const std::int64_t guess = std::clamp<std::int64_t>(yBase_ + y_, 0, count - 1);
    for (std::int64_t row = guess; row >= 0; --row) {
        if (rowHasGroupOpeningMark(row)) return row;
    }
    for (std::int64_t row = guess + 1; row < count; ++row) {
        if (rowHasGroupOpeningMark(row)) return row;
    }
    return std::nullopt;
}

// Resolves the start in three stages: the cached number, a search for the same row object, then a
// rebind by group mark. It updates the cache and the start line, so even a plain query can change
// state.
std::optional<std::int64_t> Buffer::semanticPromptStartRow() {
    if (!semanticPromptStartLine) return std::nullopt;
    const BufferLine* start = semanticPromptStartLine.get();
    const std::int64_t cached = semanticPromptStartRowCache;
    // Identity alone is not enough: the same row object may still sit at the cached number after
    // its opening mark has been removed.
    if (inRing(cached) && lines_->row(cached).get() == start && hasOpeningMark(*start))
        return cached;

    ++semanticPromptRowScanCount;
    // Compares addresses, since rows with equal content are still different rows. A row found
    // without an opening mark falls through to the rebind.
    if (auto found = findRow(cached, [&](const BufferLine& line) { return &line == start; });
        found && hasOpeningMark(*start)) {
        semanticPromptStartRowCache = *found;
        return found;
    }
    if (auto rebound = findSemanticPromptRebindRow()) {
        semanticPromptStartLine = lines_->row(*rebound);
        semanticPromptStartRowCache = *rebound;
        return rebound;
    }
    // Forgetting the start makes later calls return at the first check, without scanning again,
    // until a new group begins. The active group id stays as it was.
    semanticPromptStartLine.reset();
    return std::nullopt;
}

std::optional<Buffer::RawOrigin> Buffer::rawSemanticOrigin() const {
    if (!semanticPromptStartLine) return std::nullopt;
    const auto& marks = semanticPromptStartLine->semanticMarks();
    // The outer loop runs over kinds, so an initial mark wins even if a secondary one is stored
    // before it. The column is returned as stored, and clamping is left to
    // activeSemanticPromptOrigin.
    for (SemanticPromptKind kind : {SemanticPromptKind::initial, SemanticPromptKind::secondary}) {
        auto found = std::find_if(marks.begin(), marks.end(),
                                  [&](const SemanticMark& m) { return m.kind == kind; });
        if (found != marks.end())
            return RawOrigin{semanticPromptStartLine.get(), found->kind, found->column};
    }
    return std::nullopt;
}

std::optional<Position> Buffer::activeSemanticPromptOrigin() {
    // Must come before rawSemanticOrigin, which reads the start line without checking that it is
    // still in the ring.
    auto start = semanticPromptStartRow();
    if (!start) return std::nullopt;
    const BufferLine& line = (*lines_)[*start];
    if (line.count() == 0) return std::nullopt;
    auto origin = rawSemanticOrigin();
    if (!origin) return std::nullopt;
    return Position{std::clamp<std::int64_t>(origin->column, 0, line.count() - 1), *start};
}

// Gives the last secondary mark of the active group that does not lie after the position, or the
// group's origin if there is none. With the origin on row 10 and secondary marks at column 0 of
// rows 11 and 12, position row 11, column 5 yields row 11, column 0.
std::optional<Position> Buffer::semanticPromptRelativeOrigin(const Position& position) {
    auto origin = activeSemanticPromptOrigin();
    if (!origin) return std::nullopt;
    if (position.row < origin->row) return origin;
    Position answer = *origin;
    const std::int64_t last = std::min(position.row, lines_->count() - 1);
    for (std::int64_t row = origin->row; row <= last; ++row) {
        for (const auto& mark : (*lines_)[row].semanticMarks()) {
            if (mark.kind != SemanticPromptKind::secondary || mark.group != activeSemanticGroupID)
                continue;
            // Columns matter only on the position's own row; on earlier rows every matching mark
            // lies before it.
            if (row == position.row && mark.column > position.col) continue;
            answer = {mark.column, row};
        }
    }
    return answer;
}

std::vector<SemanticPromptAnchor> Buffer::semanticPromptMarks(std::int64_t row) {
    std::vector<SemanticPromptAnchor> anchors;
    if (!inRing(row)) return anchors;
    const BufferLine& line = (*lines_)[row];
    if (line.count() == 0) return anchors;
    for (const auto& mark : line.semanticMarks())
        anchors.push_back(
            {{std::clamp<std::int64_t>(mark.column, 0, line.count() - 1), row}, mark.kind});
    return anchors;
}

// Needs a row inside the ring, as it indexes without a check. A secondary mark counts as an origin
// only on the active start row; elsewhere joiningMarkGroup handles it. A returned group of 0 still
// means that a mark was found.
std::optional<std::uint64_t> Buffer::originMarkGroup(std::int64_t row,
                                                     std::optional<std::int64_t> activeOrigin) {
    const auto& marks = (*lines_)[row].semanticMarks();
    auto initial = std::find_if(marks.begin(), marks.end(), [](const SemanticMark& m) {
        return m.kind == SemanticPromptKind::initial;
    });
    if (initial != marks.end()) return initial->group;
    if (activeOrigin && *activeOrigin == row) {
        auto secondary = std::find_if(marks.begin(), marks.end(), [](const SemanticMark& m) {
            return m.kind == SemanticPromptKind::secondary;
        });
        if (secondary != marks.end()) return secondary->group;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Buffer::joiningMarkGroup(std::int64_t row) {
    for (const auto& mark : (*lines_)[row].semanticMarks()) {
        bool joining = mark.kind == SemanticPromptKind::right ||
                       mark.kind == SemanticPromptKind::continuation ||
                       mark.kind == SemanticPromptKind::secondary;
        if (joining && mark.group != 0) return mark.group;
    }
    return std::nullopt;
}

// A row's own marks decide first; without them it inherits from the rows above. If rows 6 and 7
// are wrapped and row 5 has an initial mark, row 7 steps up through row 6 and is a continuation.
std::optional<SemanticPromptKind> Buffer::semanticRowKind(std::int64_t row) {
    if (!inRing(row)) return std::nullopt;
    const auto start = semanticPromptStartRow();
    if (originMarkGroup(row, start)) return SemanticPromptKind::initial;
    if (joiningMarkGroup(row)) return SemanticPromptKind::continuation;
    if (row == 0) return std::nullopt;
    std::optional<std::uint64_t> hardGroup;
    for (std::int64_t q = row; q > 0; --q) {
        const BufferLine& line = (*lines_)[q];
        if (!line.isWrapped()) {
            // A row that is neither wrapped nor tagged as a hard continuation starts content of
            // its own, so nothing above can reach it.
            if (!line.semanticHardContinuationGroup) return std::nullopt;
            if (!hardGroup) {
                hardGroup = line.semanticHardContinuationGroup;
            } else if (*hardGroup != *line.semanticHardContinuationGroup) {
                return std::nullopt;
            }
        }
        auto above = originMarkGroup(q - 1, start);
        if (!above) above = joiningMarkGroup(q - 1);
        if (above) {
            // A chain made only of wraps accepts whatever group is above, while one with a hard
            // continuation needs the same group.
            if (!hardGroup || *hardGroup == *above) return SemanticPromptKind::continuation;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool Buffer::rowContinuesActiveGroupHard(std::int64_t row) {
    // Without the check for 0, a stored group of 0 would match when no group is active.
    if (!inRing(row) || activeSemanticGroupID == 0) return false;
    const BufferLine& line = (*lines_)[row];
    if (line.semanticHardContinuationGroup == activeSemanticGroupID) return true;
    return joiningMarkGroup(row) == activeSemanticGroupID;
}

}  // namespace corvane::termloom
