// The transcript controller's frames: the region of loaded history shown (one run per
// conversation, joined across conversation boundaries), the window of items around the reading
// position within the row budget, and the rows between and around them.
#include <algorithm>
#include <exception>
#include <functional>
#include <tuple>

#include "corvane/terminal/transcript_controller.hpp"

namespace corvane::terminal {

using Controller = TerminalTranscriptController;

namespace {

// The distance between two sequences, without overflow.
std::uint64_t sequenceDistance(std::int64_t a, std::int64_t b) {
    // Both values are converted before subtracting, so the difference is taken in unsigned
    // arithmetic. The largest and the smallest signed values give 2^64 − 1, where a signed
    // subtraction would overflow.
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// A row of the layout, or none when the terminal engine failed to make it.
std::optional<TerminalTranscriptLayout::Row> madeRow(
    const std::function<TerminalTranscriptLayout::Row()>& make) {
    try {
        // A failure costs just this one row: callers test the result and build the frame without
        // that gap, separator or label.
        return make();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Looks among the items held first and then among the retired ones, so an anchor whose item has
// left the transcript can still be placed by its sequence.
const TerminalTranscript::Item* Controller::anchoredItem(const TerminalSegmentID& id) const {
    if (const Item* held = transcript_.item(id)) return held;
    return transcript_.retiredItem(id);
}

// Picks one run to start from and then joins neighbouring conversations on either side, giving
// parts ordered from oldest to newest. The result is empty when there is no current conversation
// or the chosen one has no runs. Both rebuild and edgeCursor use it, so paging continues from the
// same edges that are shown.
std::optional<std::vector<Controller::RegionPart>> Controller::currentRegion() const {
    std::optional<std::uint64_t> start;
    std::optional<std::int64_t> anchoredAt;
    if (!latest_ && viewAnchor_) {
        const std::optional<std::uint64_t> binding =
            transcript_.binding(viewAnchor_->id.conversation);
        const Item* item = anchoredItem(viewAnchor_->id);
        if (binding && item) {
            start = binding;
            anchoredAt = item->descriptor.sequence;
        }
    }
    // Reached when following the latest, or when the anchor's conversation or item can't be found.
    if (!start) {
        const std::optional<std::uint64_t> current = transcript_.currentBinding();
        if (!current) return std::nullopt;
        start = current;
        const TerminalTranscript::Conversation* held = transcript_.conversation(*current);
        // When the current conversation has no runs yet, the last one in map order that has some
        // stands in for it. If none has any, start stays as it was and the check below returns
        // nothing.
        if (!held || held->runs.empty()) {
            for (auto entry = transcript_.conversations.rbegin();
                 entry != transcript_.conversations.rend(); ++entry)
                if (!entry->second.runs.empty()) {
                    start = entry->first;
                    break;
                }
        }
    }

    const TerminalTranscript::Conversation* first = transcript_.conversation(*start);
    if (!first || first->runs.empty()) return std::nullopt;
    // Without an anchor the newest run is used; with one, the run that holds its sequence.
    const Run* run = &first->runs.back();
    if (anchoredAt) {
        run = first->run(*anchoredAt);
        if (!run) {
            run = &first->runs.front();
            // No run holds the anchor, so the run with the nearest lower end is taken. For
            // sequence 50 and runs 10–20 and 70–90 the distances are 40 and 20, so the second
            // wins; on a tie the earlier run stays.
            for (const Run& candidate : first->runs)
                if (sequenceDistance(candidate.lower, *anchoredAt) <
                    sequenceDistance(run->lower, *anchoredAt))
                    run = &candidate;
        }
    }
    std::vector<RegionPart> region{RegionPart{*start, *run}};
    // A conversation may enter the region once. Without this test, crossings that lead back to a
    // joined conversation would keep the loops below running.
    auto holds = [&](std::uint64_t binding) {
        return std::any_of(region.begin(), region.end(),
                           [&](const RegionPart& part) { return part.binding == binding; });
    };

    // Extends the region toward older history. A join needs a crossing into another conversation
    // whose newest run isn't followed by more unloaded segments, since otherwise the region would
    // have a hole in its middle.
    while (true) {
        const RegionPart& oldest = region.front();
        const Edge& before = oldest.run.before;
        if (before.kind != Edge::Case::crossing || before.cursor.binding == oldest.binding) break;
        // Copied out because the insert below invalidates the references into region.
        const std::uint64_t binding = before.cursor.binding;
        const TerminalTranscript::Conversation* older = transcript_.conversation(binding);
        if (!older || older->runs.empty() || older->runs.back().after.kind == Edge::Case::more ||
            holds(binding))
            break;
        region.insert(region.begin(), RegionPart{binding, older->runs.back()});
    }
    // The same walk toward newer history, joining the oldest run of the next conversation if
    // nothing unloaded lies before it.
    while (true) {
        const RegionPart& newest = region.back();
        const Edge& after = newest.run.after;
        if (after.kind != Edge::Case::crossing || after.cursor.binding == newest.binding) break;
        const std::uint64_t binding = after.cursor.binding;
        const TerminalTranscript::Conversation* newer = transcript_.conversation(binding);
        if (!newer || newer->runs.empty() || newer->runs.front().before.kind == Edge::Case::more ||
            holds(binding))
            break;
        region.push_back(RegionPart{binding, newer->runs.front()});
    }
    return region;
}

// Lists the shown entries, finds the focus, fills a window around it, builds the rows and
// publishes a frame if something differs. Returns true just when a new frame was published.
// Callers set latest_ and viewAnchor_ first and pass navigating when the view itself was moved.
bool Controller::rebuild(bool navigating) {
    if (navigating) {
        // Counted before the early return below, so a move made while there are no columns still
        // gets its number in the next frame.
        ++navigation_;
        viewport_.reset();
    }
    if (columns_ < 1) return false;
    const std::optional<std::uint64_t> current = transcript_.currentBinding();
    // While a conversation is fetched anew the old frame stays shown.
    if (renewing_ && renewing_ == current && !navigating && frame_) return false;

    // The shown items of the region.
    const std::vector<RegionPart> region = currentRegion().value_or(std::vector<RegionPart>{});
    // The entries are listed again even when the frame turns out unchanged, because jumpOnStrand
    // and planPaging read them together with the window bounds.
    regionEntries_.clear();
    for (const RegionPart& part : region) {
        const TerminalTranscript::Conversation* conversation =
            transcript_.conversation(part.binding);
        if (!conversation) continue;
        const std::set<std::string> actions = detail_ == TerminalDetail::activity
                                                  ? conversation->currentActions()
                                                  : std::set<std::string>{};
        for (const std::string& id : conversation->ids(part.run)) {
            const auto found = conversation->items.find(id);
            if (found == conversation->items.end()) continue;
            const TerminalSegmentDescriptor& d = found->second.descriptor;
            if (!includes(detail_, d.kind, d.previousVersion, d.activityRole)) continue;
            // At activity detail an item that belongs to another item's action is left out while
            // that action is among the current ones. An item whose actionID is its own id stays.
            if (detail_ == TerminalDetail::activity && d.actionID && *d.actionID != d.id &&
                actions.contains(*d.actionID))
                continue;
            regionEntries_.push_back(Entry{part.binding, found->second.id, d.sequence});
        }
    }
    const std::int64_t count = static_cast<std::int64_t>(regionEntries_.size());
    const bool anchored = !latest_ && viewAnchor_;

    // The focus entry; an anchor whose item is no longer shown moves to the next item shown.
    std::int64_t focus = count - 1;
    if (anchored && count > 0) {
        // An anchor still on show keeps its offset and is simply the focus.
        const auto on = std::find_if(regionEntries_.begin(), regionEntries_.end(),
                                     [&](const Entry& e) { return e.id == viewAnchor_->id; });
        if (on != regionEntries_.end()) {
            focus = on - regionEntries_.begin();
        } else {
            const Item* item = anchoredItem(viewAnchor_->id);
            const std::optional<std::uint64_t> binding =
                transcript_.binding(viewAnchor_->id.conversation);
            if (item && binding) {
                // Comparing binding before sequence orders entries across conversations. An anchor
                // at (3, 40) among (3, 30), (3, 55) and (4, 2) moves to (3, 55). If nothing
                // follows it, the focus stays on the last entry.
                const auto place = std::tuple(*binding, item->descriptor.sequence);
                const auto next = std::find_if(
                    regionEntries_.begin(), regionEntries_.end(),
                    [&](const Entry& e) { return std::tuple(e.binding, e.sequence) > place; });
                if (next != regionEntries_.end()) focus = next - regionEntries_.begin();
                // The offsets are zeroed because they were measured within the item that is no
                // longer shown.
                viewAnchor_ = Anchor{regionEntries_[static_cast<std::size_t>(focus)].id, 0, 0};
                // A moved anchor counts as navigation, but a rebuild that is already navigating
                // has counted it above.
                if (!navigating) {
                    ++navigation_;
                    viewport_.reset();
                }
            }
        }
    }

    // Each entry's rows, laid out at most once in this rebuild; the layout's cache keeps them
    // across rebuilds.
    std::vector<std::optional<std::vector<Row>>> laidOut(regionEntries_.size());
    // Stands in for an entry without an item or whose layout failed. It isn't cached, so a later
    // call tries that entry again, and moving rows out of it does nothing as it is empty.
    std::vector<Row> none;
    auto rows = [&](std::int64_t index) -> std::vector<Row>& {
        // laidOut has its full size from the start and never grows, so references returned by this
        // function stay valid throughout the rebuild.
        std::optional<std::vector<Row>>& cached = laidOut[static_cast<std::size_t>(index)];
        if (cached) return *cached;
        const Entry& entry = regionEntries_[static_cast<std::size_t>(index)];
        const Item* item = transcript_.item(entry.id);
        if (!item) return none;
        std::vector<Row> own;
        try {
            own = layout_.rows(*item, detail_, columns_);
        } catch (const std::exception&) {
            return none;
        }
        std::vector<Row> front;
        // Rows in front depend on the previous entry of the region, not of the window, and count
        // as this entry's own, so the budget includes them. Within a conversation that is at most
        // a gap; between two it is a separator, and a further gap before a tinted prompt.
        if (index > 0) {
            const Entry& previous = regionEntries_[static_cast<std::size_t>(index - 1)];
            if (previous.binding == entry.binding) {
                const Item* previousItem = transcript_.item(previous.id);
                if (previousItem && Layout::separates(*previousItem, *item))
                    if (auto gap = madeRow([&] { return layout_.gap(item->id, columns_); }))
                        front.push_back(std::move(*gap));
            } else {
                if (auto separator = madeRow([&] { return layout_.separator(item->id, columns_); }))
                    front.push_back(std::move(*separator));
                if (Layout::tintedPrompt(*item))
                    if (auto gap = madeRow([&] { return layout_.gap(item->id, columns_); }))
                        front.push_back(std::move(*gap));
            }
        }
        own.insert(own.begin(), std::make_move_iterator(front.begin()),
                   std::make_move_iterator(front.end()));
        cached = std::move(own);
        return *cached;
    };

    // The window: up to the upward budget above the focus, then below it, then above again,
    // each entry whole, while the row budget lasts.
    windowLower_ = windowUpper_ = 0;
    if (count > 0) {
        const std::int64_t budget = maximumRows_;
        // Without an anchor the focus is the last entry, with nothing below it, so the whole
        // budget may go upward.
        const std::int64_t upward = anchored ? budget / 2 : budget;
        // The focus entry is taken even if it alone exceeds the budget, so a non-empty region
        // gives a non-empty window.
        const std::int64_t focusRows = static_cast<std::int64_t>(rows(focus).size());
        std::int64_t above = 0;
        std::int64_t below = 0;
        std::int64_t top = focus;
        std::int64_t bottom = focus + 1;
        // Entries aren't cut, so the sum may pass the limit by part of one entry. With a budget of
        // 100, an anchor and entries of 30 rows, this takes two (60, past 50); the focus makes 90,
        // and the next loop adds one below, ending at 120.
        while (top > 0 && above < upward)
            above += static_cast<std::int64_t>(rows(--top).size());
        while (bottom < count && above + focusRows + below < budget)
            below += static_cast<std::int64_t>(rows(bottom++).size());
        // Uses what is left when the entries below ran out. In the same example with the focus
        // last, the total stands at 90, so one more entry above is taken.
        while (top > 0 && above + focusRows + below < budget)
            above += static_cast<std::int64_t>(rows(--top).size());
        windowLower_ = top;
        windowUpper_ = bottom;
    }

    std::vector<Row> frameRows;
    std::vector<RowRange> promptRanges;
    for (std::int64_t index = windowLower_; index < windowUpper_; ++index) {
        std::vector<Row>& own = rows(index);
        const Item* item = transcript_.item(regionEntries_[static_cast<std::size_t>(index)].id);
        if (item && Layout::tintedPrompt(*item)) {
            const auto text = std::find_if(
                own.begin(), own.end(), [](const Row& r) { return r.kind == Layout::Kind::text; });
            if (text != own.end()) {
                // The range has to be worked out before the rows are moved away below. It skips
                // any rows before the first text row and is half-open: with 12 rows already in the
                // frame and an entry of one gap and three further rows beginning with text, it is
                // 13 to 16.
                const std::int64_t base = static_cast<std::int64_t>(frameRows.size());
                promptRanges.push_back(
                    {base + (text - own.begin()), base + static_cast<std::int64_t>(own.size())});
            }
        }
        // Each entry's rows are taken once, so they move into the frame.
        frameRows.insert(frameRows.end(), std::make_move_iterator(own.begin()),
                         std::make_move_iterator(own.end()));
    }

    // The newest end of the history closes with a gap row.
    const bool endReached =
        !region.empty() && region.back().binding == current && region.back().run.after.isClosed();
    // Added just when the last entry is in the window, and not when the frame already ends in a
    // padding row.
    if (endReached && windowUpper_ == count && !frameRows.empty() &&
        frameRows.back().kind != Layout::Kind::padding) {
        const TerminalSegmentID last = frameRows.back().id;
        if (auto gap = madeRow([&] { return layout_.gap(last, columns_); }))
            frameRows.push_back(std::move(*gap));
    }

    // This speaks of the region. The window may begin further down, so the label and the published
    // flag also require windowLower_ to be 0.
    const bool startReached = !region.empty() && region.front().run.before.isClosed();
    // The status comes from the oldest conversation of the region, because the label stands at its
    // top; with no region the current conversation supplies it.
    const std::optional<std::uint64_t> statusBinding =
        region.empty() ? current : std::optional(region.front().binding);
    Frame::Status status = Frame::Status::ready;
    if (statusBinding)
        if (const auto* conversation = transcript_.conversation(*statusBinding))
            status = conversation->indexing           ? Frame::Status::indexing
                     : !conversation->sourceAvailable ? Frame::Status::unavailable
                                                      : Frame::Status::ready;

    // The oldest end shown carries a status label.
    if (windowLower_ == 0 && !frameRows.empty() &&
        (status != Frame::Status::ready || startReached)) {
        // The last choice is reached only with a ready status, and then the enclosing condition
        // guarantees that the start was reached.
        const Layout::Status label = status == Frame::Status::indexing ? Layout::Status::indexing
                                     : status == Frame::Status::unavailable
                                         ? Layout::Status::unavailable
                                         : Layout::Status::start;
        const TerminalSegmentID first = frameRows.front().id;
        if (auto statusRow = madeRow([&] { return layout_.status(label, first, columns_); })) {
            std::vector<Row> front{std::move(*statusRow)};
            // A prompt whose text begins on the first row would touch the label, so a gap goes
            // between them.
            if (!promptRanges.empty() && promptRanges.front().lower == 0)
                if (auto gap = madeRow([&] { return layout_.gap(first, columns_); }))
                    front.push_back(std::move(*gap));
            frameRows.insert(frameRows.begin(), front.begin(), front.end());
            // The ranges were counted before these rows went in front. With a label and a gap, a
            // range of 0 to 3 becomes 2 to 5.
            for (RowRange& range : promptRanges) {
                range.lower += static_cast<std::int64_t>(front.size());
                range.upper += static_cast<std::int64_t>(front.size());
            }
        }
    }

    // Read at this point because the anchor may have been moved above; the target must name the
    // entry now in focus.
    const Frame::Target target =
        anchored ? Frame::Target::at(*viewAnchor_) : Frame::Target::latest();
    const bool reachesEnd = endReached && windowUpper_ == count;
    // An unchanged frame keeps its version, so the viewport reported for it stays usable. A
    // navigating rebuild skips the comparison, since its frame has to carry the new navigation
    // number even with equal rows.
    if (!navigating && frame_ && frame_->rows == frameRows && frame_->target == target &&
        frame_->status == status && frame_->reachesEnd == reachesEnd)
        return false;

    // planPayload and planPaging compare this number with the viewport's and disregard row
    // positions that belong to an earlier frame.
    ++version_;
    ++framesProduced_;
    frame_ = Frame{owner_,
                   identity_,
                   version_,
                   navigation_,
                   detail_,
                   columns_,
                   std::move(frameRows),
                   std::move(promptRanges),
                   target,
                   reachesEnd,
                   startReached && windowLower_ == 0,
                   count,
                   status};

    // Too much text: keep only that of the window and the entries around it.
    if (evicts_ && transcript_.retainedTextBytes() > evictionBytes) {
        std::unordered_set<TerminalSegmentID> keeping;
        // Clamped to the entries there are. If keptEntries were 10, a window of 5 to 20 among 25
        // entries would keep 0 to 25.
        const std::int64_t from = std::max<std::int64_t>(windowLower_ - keptEntries, 0);
        const std::int64_t to = std::min<std::int64_t>(windowUpper_ + keptEntries, count);
        for (std::int64_t index = from; index < to; ++index)
            keeping.insert(regionEntries_[static_cast<std::size_t>(index)].id);
        transcript_.evictText(keeping);
    }
    return true;
}

}  // namespace corvane::terminal
