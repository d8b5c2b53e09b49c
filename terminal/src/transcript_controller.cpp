// The transcript controller's state, the reading position and geometry the view gives it, the
// sources and saved history it is fed, and the frame helpers the view uses.
#include "corvane/terminal/transcript_controller.hpp"

#include <algorithm>

#include "corvane/terminal/model.hpp"
#include "transcript_controller_shared.hpp"

namespace corvane::terminal {

using Controller = TerminalTranscriptController;

namespace {

// Only text and placeholder rows can hold a reading position. Frame::anchor() and Frame::row()
// share this test, so a position taken from such a row is looked up by the same rule.
bool anchorableRow(const TerminalTranscriptLayout::Row& row) {
    using Kind = TerminalTranscriptLayout::Kind;
    return row.kind == Kind::text || row.kind == Kind::placeholder;
}

}  // namespace

// ---- Frame -----------------------------------------------------------------------------------

std::vector<termloom::TerminalHistoryRow> Controller::Frame::cells() const {
    // Cells are copied in row order, so an index into the result is also an index into rows.
    std::vector<termloom::TerminalHistoryRow> all;
    all.reserve(rows.size());
    for (const Row& row : rows)
        all.push_back(row.cells);
    return all;
}

// The result holds indices into this frame's rows, in ascending order, and they mean nothing for
// another frame.
std::vector<std::int64_t> Controller::Frame::promptRows() const {
    std::vector<std::int64_t> starts;
    for (std::size_t index = 0; index < rows.size(); ++index)
        if (rows[index].promptStart) starts.push_back(static_cast<std::int64_t>(index));
    return starts;
}

// Turns a row index and pixel offset into an item position. The row is clamped into the frame,
// then the nearest anchorable row at or below it is used, and only failing that the nearest above.
// Moving the anchor shifts the pixels by the same distance, so it still marks the same spot: with
// 20-pixel cells, row 5 and 3 pixels, an anchor found at row 7 gets 3 - 2 * 20 = -37, and one at
// row 3 gets 43.
std::optional<Controller::Anchor> Controller::Frame::anchor(std::int64_t row, double pixels,
                                                            double cellHeight) const {
    if (rows.empty()) return std::nullopt;
    const std::int64_t count = static_cast<std::int64_t>(rows.size());
    const std::int64_t clamped = std::clamp<std::int64_t>(row, 0, count - 1);
    for (std::int64_t below = clamped; below < count; ++below) {
        const Row& found = rows[static_cast<std::size_t>(below)];
        if (anchorableRow(found))
            return Anchor{found.id, found.offset,
                          pixels - static_cast<double>(below - clamped) * cellHeight};
    }
    for (std::int64_t above = clamped - 1; above >= 0; --above) {
        const Row& found = rows[static_cast<std::size_t>(above)];
        if (anchorableRow(found))
            return Anchor{found.id, found.offset,
                          pixels + static_cast<double>(clamped - above) * cellHeight};
    }
    // With no anchorable row in the whole frame, the clamped row stands in for itself.
    // Frame::row() skips such rows, so it will not find this anchor in the same frame.
    const Row& itself = rows[static_cast<std::size_t>(clamped)];
    return Anchor{itself.id, itself.offset, pixels};
}

// Finds the last anchorable row of the item whose offset does not pass the anchor's. With rows at
// offsets 0, 40 and 80, an anchor at 50 gives the row at 40. If the item's rows all start after
// the anchor, its first row is used; if the item has none here, the result is empty.
std::optional<std::int64_t> Controller::Frame::row(const Anchor& anchor) const {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> atOrBefore;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& candidate = rows[index];
        if (candidate.id != anchor.id || !anchorableRow(candidate)) continue;
        if (!first) first = static_cast<std::int64_t>(index);
        if (candidate.offset <= anchor.offset) atOrBefore = static_cast<std::int64_t>(index);
    }
    return atOrBefore ? atOrBefore : first;
}

// ---- State -----------------------------------------------------------------------------------

Controller::TerminalTranscriptController(const asio::any_io_executor& executor,
                                         TerminalDocumentIdentity owner, TerminalDetail detail,
                                         std::optional<Anchor> anchor, bool evicts,
                                         std::int64_t maximumRows)
    : Actor(executor),
      owner_(std::move(owner)),
      identity_(Uuid::random()),
      transcript_(owner_),
      detail_(detail == TerminalDetail::all ? TerminalDetail::conversation : detail),
      layout_(cacheRows),
      viewAnchor_(std::move(anchor)),
      latest_(!viewAnchor_),
      evicts_(evicts),
      maximumRows_(maximumRows) {}

// The getters hand a read of one member to onStrand, and the longer calls below hand over their
// OnStrand bodies. New code should reach the members the same way, not directly from the caller.
asio::awaitable<TerminalTranscript> Controller::transcript() const {
    return onStrand(read(transcript_));
}
asio::awaitable<TerminalDetail> Controller::detail() const {
    return onStrand(read(detail_));
}
asio::awaitable<bool> Controller::latest() const {
    return onStrand(read(latest_));
}
asio::awaitable<std::optional<Controller::Frame>> Controller::frame() const {
    return onStrand(read(frame_));
}
asio::awaitable<std::uint64_t> Controller::framesProduced() const {
    return onStrand(read(framesProduced_));
}
asio::awaitable<std::uint64_t> Controller::requests() const {
    return onStrand(read(requests_));
}
asio::awaitable<std::string> Controller::diagnosticFailure() const {
    return onStrand(read(diagnosticFailure_));
}
asio::awaitable<TerminalTranscript::Applied> Controller::lastApplied() const {
    return onStrand(read(lastApplied_));
}
asio::awaitable<std::optional<Controller::Request>> Controller::pending() const {
    return onStrand(read(inFlight_));
}

asio::awaitable<std::optional<Controller::Anchor>> Controller::savedAnchor() const {
    return onStrand(savedAnchorOnStrand());
}
asio::awaitable<std::optional<Controller::Anchor>> Controller::savedAnchorOnStrand() const {
    // viewAnchor_ keeps its old value while latest_ is set, so it must be hidden here. The
    // constructor takes a missing anchor to mean the newest end, so this result can be given to a
    // new controller as it is.
    if (latest_) co_return std::nullopt;
    co_return viewAnchor_;
}

asio::awaitable<std::optional<std::uint64_t>> Controller::coverageRevision() const {
    return onStrand(coverageRevisionOnStrand());
}
// Empty has three causes: no current binding, no conversation for that binding, or a conversation
// that has no coverage revision itself.
asio::awaitable<std::optional<std::uint64_t>> Controller::coverageRevisionOnStrand() const {
    const std::optional<std::uint64_t> binding = transcript_.currentBinding();
    if (!binding) co_return std::nullopt;
    const TerminalTranscript::Conversation* conversation = transcript_.conversation(*binding);
    if (!conversation) co_return std::nullopt;
    co_return conversation->coverageRevision();
}

asio::awaitable<std::optional<TerminalTranscriptSource>> Controller::marker() const {
    return onStrand(markerOnStrand());
}
asio::awaitable<std::optional<TerminalTranscriptSource>> Controller::markerOnStrand() const {
    co_return transcript_.marker;
}

// ---- View and reading position ---------------------------------------------------------------

asio::awaitable<void> Controller::setGeometry(std::int64_t columns, std::int64_t rows) {
    return onStrand(setGeometryOnStrand(columns, rows));
}
asio::awaitable<void> Controller::setGeometryOnStrand(std::int64_t columns, std::int64_t rows) {
    const bool widthChanged = columns != columns_;
    columns_ = columns;
    // Zero and negative heights count as one row, which keeps the margin computed in
    // reportOnStrand positive.
    viewRows_ = rows < 2 ? 1 : rows;
    // A change of height alone is only recorded. Calls that change the width, detail or position
    // pass true to rebuild; scrolling and incoming data pass false.
    if (widthChanged) rebuild(true);
    co_return;
}

asio::awaitable<void> Controller::setDetail(TerminalDetail detail) {
    return onStrand(setDetailOnStrand(detail));
}
asio::awaitable<void> Controller::setDetailOnStrand(TerminalDetail detail) {
    // The constructor turns `all` into `conversation`, while here it is ignored, so neither path
    // stores `all` in detail_. Setting the same detail again keeps blocked_ and skips the rebuild.
    if (detail == TerminalDetail::all || detail == detail_) co_return;
    detail_ = detail;
    blocked_.clear();
    rebuild(true);
}

asio::awaitable<void> Controller::showLatest() {
    return onStrand(showLatestOnStrand());
}
// Drops a pending jump so that the latest call decides the position. viewAnchor_ is left in place,
// because latest_ overrides it.
asio::awaitable<void> Controller::showLatestOnStrand() {
    latest_ = true;
    pendingJump_.reset();
    rebuild(true);
    co_return;
}

asio::awaitable<void> Controller::focus(Anchor anchor) {
    return onStrand(focusOnStrand(std::move(anchor)));
}
asio::awaitable<void> Controller::focusOnStrand(Anchor anchor) {
    // latest_ has to be cleared along with setting the anchor, or savedAnchor() would go on
    // reporting no position.
    latest_ = false;
    viewAnchor_ = std::move(anchor);
    pendingJump_.reset();
    rebuild(true);
    co_return;
}

asio::awaitable<bool> Controller::report(Viewport viewport) {
    return onStrand(reportOnStrand(std::move(viewport)));
}
// Returns false only for a report that is refused, which then changes nothing. True means the
// position was taken over, whether or not a rebuild followed.
asio::awaitable<bool> Controller::reportOnStrand(Viewport viewport) {
    if (viewport.controller != identity_ || viewport.navigation != navigation_) co_return false;
    // Sequences are compared only within the same view. After sequence 7, that view's 6 and 7 are
    // refused and 8 is taken, while a different view may start at 1.
    if (lastReport_ && lastReport_->view == viewport.view &&
        viewport.sequence <= lastReport_->sequence)
        co_return false;
    lastReport_ = Report{viewport.view, viewport.sequence};

    // At the bottom of an anchored frame that stops short of the newest end, the view stays
    // anchored: there is more to load below it.
    bool atLatest = false;
    if (viewport.atLatest)
        atLatest = !frame_ || viewport.version != frame_->version || frame_->reachesEnd ||
                   frame_->target.isLatest();
    // This comparison needs the old anchor and latest_, so it must come before they are
    // overwritten below. During interaction blocked_ is kept.
    if (!viewport.interacting && (viewport.anchor != viewAnchor_ || atLatest != latest_))
        blocked_.clear();
    interacting_ = viewport.interacting;
    viewRows_ = viewport.viewRows < 2 ? 1 : viewport.viewRows;
    // A report without an anchor leaves the last known one in place.
    if (viewport.anchor) viewAnchor_ = viewport.anchor;
    latest_ = atLatest;

    // Row numbers only make sense for the frame they were measured in. A report on another version
    // still updates the position, but not viewport_, and it triggers no loading.
    const bool current = frame_ && frame_->version == viewport.version;
    // The rows are clamped to the frame, so that plans never read outside it.
    const std::int64_t rows = current ? static_cast<std::int64_t>(frame_->rows.size()) : 0;
    // The inner max keeps the upper bound at 0 for an empty frame; std::clamp is undefined when
    // its upper bound is below the lower.
    const std::int64_t top =
        std::clamp<std::int64_t>(viewport.top, 0, std::max<std::int64_t>(rows - 1, 0));
    const std::int64_t bottom =
        std::clamp<std::int64_t>(viewport.bottom, 0, std::max<std::int64_t>(rows - 1, 0));
    if (current) viewport_ = VisibleRows{viewport.version, top, bottom};
    if (viewport.interacting || !current) co_return true;

    // The margin is three view heights but at least reportMargin, and the product saturates so
    // that a huge height cannot overflow.
    const std::int64_t margin = std::max(saturatedProduct(3, viewRows_), reportMargin);
    // With 1000 rows and a margin of 120, a top of 0 to 119 or a bottom of 881 and up is near an
    // edge. An edge counts only while regionEntries_ has entries beyond the window on that side;
    // otherwise a rebuild could not extend it.
    const bool nearTop = top < margin && windowLower_ > 0;
    const bool nearBottom =
        bottom > rows - margin && windowUpper_ < static_cast<std::int64_t>(regionEntries_.size());
    if (nearTop || nearBottom) rebuild(false);
    co_return true;
}

asio::awaitable<TerminalTranscript::MarkerChange> Controller::receive(
    TerminalTranscriptSource source) {
    return onStrand(receiveOnStrand(std::move(source)));
}
asio::awaitable<TerminalTranscript::MarkerChange> Controller::receiveOnStrand(
    TerminalTranscriptSource source) {
    using MarkerChange = TerminalTranscript::MarkerChange;
    MarkerChange change = MarkerChange::none;
    try {
        // A source the transcript refuses is reported as no change, and the controller's own state
        // stays as it was.
        change = transcript_.receive(source);
    } catch (const TerminalFailure&) {
        co_return MarkerChange::none;
    }
    if (change == MarkerChange::none) co_return change;
    retryable_.clear();
    retried_.clear();
    blocked_.clear();
    // A new generation marks the binding as renewing and forgets a request in flight that
    // continues from a cursor of that binding. Requests without a cursor, or for another binding,
    // stay. Only a conversation change rebuilds here.
    if (change == MarkerChange::generation) {
        renewing_ = source.binding;
        if (inFlight_ && inFlight_->query.cursor &&
            inFlight_->query.cursor->binding == source.binding)
            inFlight_.reset();
    } else if (change == MarkerChange::conversation) {
        rebuild(false);
    }
    co_return change;
}

asio::awaitable<void> Controller::restore(std::vector<TerminalTranscript::StoredRun> runs) {
    return onStrand(restoreOnStrand(std::move(runs)));
}
// Restores each binding separately and from one generation only. Given revisions 4 and 5 of
// generation A and 6 of B, only the run from B is kept.
asio::awaitable<void> Controller::restoreOnStrand(std::vector<TerminalTranscript::StoredRun> runs) {
    std::map<std::uint64_t, std::vector<TerminalTranscript::StoredRun>> byBinding;
    for (TerminalTranscript::StoredRun& run : runs)
        byBinding[run.source.binding].push_back(std::move(run));
    for (auto& [binding, group] : byBinding) {
        // The first run of the highest revision names the generation that is restored.
        const auto newest =
            std::max_element(group.begin(), group.end(),
                             [](const auto& a, const auto& b) { return a.revision < b.revision; });
        // This must be a copy: erase_if moves elements within the group, so `newest` cannot be
        // relied on while it runs.
        const std::string generation = newest->source.generation;
        std::erase_if(group, [&](const auto& run) { return run.source.generation != generation; });
        try {
            transcript_.restore(group, binding);
        } catch (const TerminalFailure&) {
            // A group the transcript refuses is skipped; the others are still restored.
        }
    }
    // One rebuild after the loop covers all groups, and it also runs when the list was empty.
    rebuild(false);
    co_return;
}

asio::awaitable<bool> Controller::restore(std::vector<TerminalStoredHistoryPiece> parts,
                                          TerminalSegmentID of) {
    return onStrand(restorePartsOnStrand(std::move(parts), std::move(of)));
}
asio::awaitable<bool> Controller::restorePartsOnStrand(
    std::vector<TerminalStoredHistoryPiece> parts, TerminalSegmentID of) {
    const bool changed = transcript_.restore(parts, of);
    // Parts that change nothing cost no rebuild, and the caller learns this from the result.
    if (changed) rebuild(false);
    co_return changed;
}

}  // namespace corvane::terminal
