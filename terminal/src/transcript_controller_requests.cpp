// The transcript controller's request planning: at most one stored-history request outstanding,
// chosen from the reading position (discover the newest segments, renew a rewritten
// conversation, follow a jump, fetch changes, the texts of visible items, pages beyond the loaded
// edges), with blocked queries and one retry per failed query; and the load-all mode, which asks
// for every gap, the oldest end and every text in turn.
#include <algorithm>
#include <limits>

#include "corvane/terminal/transcript_controller.hpp"
#include "transcript_controller_shared.hpp"

namespace corvane::terminal {

using Controller = TerminalTranscriptController;

namespace {

Controller::Query plannedQuery(Controller::Content content,
                               std::optional<TerminalStoredHistoryCursor> cursor, bool newer) {
    Controller::Query query{TerminalStoredHistoryQuery(content, std::move(cursor))};
    query.newer = newer;
    return query;
}

// Drops items from the end while the query is too large; false when even one item is.
bool fitPayloadQuery(Controller::Query& query, bool oversizedSingle) {
    // Needs a non-empty item list. Callers sort it by sequence first, so the latest items are
    // dropped and the first, to which fromPart refers, remains.
    while (query.items->size() > 1 && query.estimatedBytes() > Controller::payloadBytes)
        query.items->pop_back();
    // With oversizedSingle set, a lone item that is too large is still accepted.
    return oversizedSingle || query.estimatedBytes() <= Controller::payloadBytes;
}

}  // namespace

// ---- Query -----------------------------------------------------------------------------------

std::int64_t Controller::Query::estimatedBytes() const {
    // An estimate to compare with payloadBytes, not an exact size. Two items of 36 characters
    // without a cursor give 160 + 40 + 40 = 240.
    std::int64_t bytes = 160;
    if (items)
        for (const std::string& item : *items)
            bytes += static_cast<std::int64_t>(item.size()) + 4;
    if (cursor)
        bytes +=
            120 + static_cast<std::int64_t>(cursor->session.size() + cursor->conversation.size() +
                                            cursor->generation.size());
    return bytes;
}

// Absent optional fields add nothing, so different queries may share a hash and equality has to
// tell them apart. A field that equality ignores must not be mixed in, or equal queries could be
// missed among the blocked ones.
std::size_t Controller::QueryHash::operator()(const Query& query) const noexcept {
    std::size_t seed = static_cast<std::size_t>(query.content);
    const auto mix = [&seed](std::size_t next) {
        // The step depends on the seed so far, which makes the order of the items count.
        seed ^= next + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    if (query.cursor) mix(std::hash<Cursor>{}(*query.cursor));
    mix(query.newer);
    if (query.since) mix(std::hash<std::uint64_t>{}(*query.since));
    if (query.items)
        for (const std::string& item : *query.items)
            mix(std::hash<std::string>{}(item));
    if (query.fromPart) mix(std::hash<std::int64_t>{}(*query.fromPart));
    return seed;
}

// ---- Planning --------------------------------------------------------------------------------

Controller::Request Controller::issue(Purpose purpose, Query query) {
    // Takes a new ticket even if the request is then found to be blocked, so numbers may be
    // skipped but aren't reused. Replies and failures are matched by ticket, not by query.
    return Request{++ticket_, std::move(query), purpose};
}

std::optional<TerminalStoredHistoryCursor> Controller::cursor(std::uint64_t binding,
                                                              std::int64_t sequence,
                                                              std::int64_t part) const {
    // Uses the conversation's generation as it stands now and gives nothing for an unknown
    // binding.
    const TerminalTranscript::Conversation* conversation = transcript_.conversation(binding);
    if (!conversation) return std::nullopt;
    return Cursor{
        owner_.session, binding, conversation->source.conversation, conversation->source.generation,
        sequence,       part};
}

// Gives the position from which to load beyond the shown region, or nothing when that side is
// closed or no region exists. Paging and jumps both start from it.
std::optional<TerminalStoredHistoryCursor> Controller::edgeCursor(bool forward) const {
    const std::optional<std::vector<RegionPart>> region = currentRegion();
    if (!region || region->empty()) return std::nullopt;
    const RegionPart& part = forward ? region->back() : region->front();
    const Edge& edge = forward ? part.run.after : part.run.before;
    switch (edge.kind) {
        case Edge::Case::more:
            // The largest part number puts a forward cursor behind the whole last item, and part 0
            // puts a backward one before the first. For a run of 10 to 40 these are (40, largest)
            // and (10, 0).
            return forward
                       ? cursor(part.binding, part.run.upper, TerminalTranscript::largestSequence)
                       : cursor(part.binding, part.run.lower, 0);
        case Edge::Case::crossing:
            // The edge already holds a cursor into the neighbouring conversation.
            return edge.cursor;
        case Edge::Case::closed:
            return std::nullopt;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<Controller::Request>> Controller::nextRequest(Gates gates) {
    return onStrand(nextRequestOnStrand(gates));
}
asio::awaitable<std::optional<Controller::Request>> Controller::nextRequestOnStrand(Gates gates) {
    // One request at a time: the slot is freed by applyOnStrand, servedOnStrand, failedOnStrand or
    // resetOnStrand.
    if (inFlight_) co_return std::nullopt;
    std::optional<Request> request = plan(gates);
    // plan offers its first choice only. If that is blocked, nothing of lower rank is tried in
    // this call.
    if (!request || blocked_.contains(request->query)) co_return std::nullopt;
    inFlight_ = request;
    ++requests_;
    co_return request;
}

// Ranks the needs and returns the first one found: renewal, newest segments, jump, changes, texts
// near the view, then paging. It may also end a pending jump that can't be continued.
std::optional<Controller::Request> Controller::plan(const Gates& gates) {
    const std::optional<std::uint64_t> current = transcript_.currentBinding();
    const Query discover = plannedQuery(Content::segments, std::nullopt, false);

    // A rewritten conversation is fetched anew, ending with the anchored item when there is one.
    if (renewing_ && renewing_ == current) {
        if (!latest_ && viewAnchor_) {
            const Item* item = anchoredItem(viewAnchor_->id);
            // The cursor is one past the anchored item, so 41 gives 42; the strict comparison
            // keeps that sum from overflowing. An anchor in another conversation doesn't help
            // here, and the newest segments are asked for instead.
            if (item && transcript_.binding(viewAnchor_->id.conversation) == current &&
                item->descriptor.sequence < TerminalTranscript::largestSequence)
                if (auto at = cursor(*current, item->descriptor.sequence + 1, 0))
                    return issue(Purpose::discover, plannedQuery(Content::segments, at, false));
        }
        return issue(Purpose::discover, discover);
    }

    const TerminalTranscript::Conversation* conversation =
        current ? transcript_.conversation(*current) : nullptr;
    // Needed when nothing is loaded, or when following the latest with an open end. The blocked
    // test comes first so that a refused discovery lets the later steps have their turn.
    if (!blocked_.contains(discover) && (!conversation || conversation->runs.empty() ||
                                         (latest_ && !conversation->runs.back().after.isClosed())))
        return issue(Purpose::discover, discover);

    if (pendingJump_) return planJump(*pendingJump_);

    if (gates.visible && frame_ && frame_->reachesEnd && transcript_.unacknowledgedRevision() &&
        conversation)
        if (const std::optional<std::size_t> closed = conversation->closedIndex()) {
            // Asks what changed since the revision of the closed run, so just the differences have
            // to be sent.
            Query changes = plannedQuery(Content::changes, conversation->source, false);
            changes.since = conversation->runs[*closed].revision;
            return issue(Purpose::changes, std::move(changes));
        }

    // Texts come before paging, so what is on screen is completed before more history is loaded.
    if (std::optional<Request> payload = planPayload()) return payload;
    return planPaging();
}

// Collects items near the view that lack text, from one conversation and at most payloadItems of
// them, and asks for them in a single query.
std::optional<Controller::Request> Controller::planPayload() {
    if (!frame_ || frame_->rows.empty()) return std::nullopt;
    const std::int64_t n = static_cast<std::int64_t>(frame_->rows.size());
    const std::int64_t h = viewRows_;

    // From two screens above to two below the visible rows, or the last three screens, or
    // around the anchor's row.
    std::int64_t first = std::max<std::int64_t>(0, saturatedSubtract(n, saturatedProduct(3, h)));
    std::int64_t last = n - 1;
    // Row positions mean something only in the frame they were reported for, so a viewport of
    // another version is passed over.
    if (viewport_ && viewport_->version == frame_->version) {
        // A screen of 20 rows showing 50 to 69 gives 10 to 109, cut to 99 in a frame of 100 rows.
        first =
            std::max<std::int64_t>(0, saturatedSubtract(viewport_->top, saturatedProduct(2, h)));
        last = std::min(saturatedAdd(viewport_->bottom, saturatedProduct(2, h)), n - 1);
    } else if (!latest_ && viewAnchor_) {
        // An anchor that has no row in the frame leaves the default range in force.
        if (const std::optional<std::int64_t> c = frame_->row(*viewAnchor_)) {
            first = std::max<std::int64_t>(0, saturatedSubtract(*c, saturatedProduct(2, h)));
            last = std::min(saturatedAdd(*c, saturatedProduct(3, h)), n - 1);
        }
    }

    std::vector<const Item*> collected;
    std::unordered_set<TerminalSegmentID> seen;
    for (std::int64_t index = first; index <= last && collected.size() < payloadItems; ++index) {
        const TerminalSegmentID& id = frame_->rows[static_cast<std::size_t>(index)].id;
        // An item usually spans several rows but may be asked for once.
        if (!seen.insert(id).second) continue;
        const std::optional<std::uint64_t> binding = transcript_.binding(id.conversation);
        if (!binding) continue;
        const TerminalTranscript::Conversation& conversation = *transcript_.conversation(*binding);
        const auto found = conversation.items.find(id.item);
        if (found == conversation.items.end()) continue;
        const Item& item = found->second;
        if (!item.needsPayload()) continue;
        // At activity detail these items aren't asked for even if their text is lacking;
        // loadProgressOnStrand counts them as loaded for the same reason.
        if (detail_ == TerminalDetail::activity &&
            item.descriptor.kind == TerminalSemanticItem::Kind::activity)
            continue;
        // A query carries the cursor of one conversation. The first item found decides which, and
        // those of others wait for a later request.
        if (!collected.empty() && item.binding != collected.front()->binding) continue;
        collected.push_back(&item);
    }
    if (collected.empty()) return std::nullopt;
    const TerminalTranscript::Conversation* conversation =
        transcript_.conversation(collected.front()->binding);
    if (!conversation) return std::nullopt;

    // Must come before the query is filled, because fitting drops items from the end and fromPart
    // speaks of the first.
    std::stable_sort(collected.begin(), collected.end(), [](const Item* a, const Item* b) {
        return a->descriptor.sequence < b->descriptor.sequence;
    });
    Query query = plannedQuery(Content::payload, conversation->source, false);
    query.items.emplace();
    for (const Item* item : collected)
        query.items->push_back(item->id.item);
    // The first part the first item lacks, when it holds some.
    const Item& head = *collected.front();
    // With parts 0, 1 and 3 of 5 held, the first one lacking is 2 and the query starts there. With
    // none held it stays 0, and with all held it equals the count; fromPart is left unset in both
    // cases.
    std::int64_t lacking = 0;
    while (lacking < head.descriptor.parts && head.parts.contains(lacking))
        ++lacking;
    if (lacking > 0 && lacking < head.descriptor.parts) query.fromPart = lacking;
    // A single item too large for the limit isn't asked for here, whereas the load-all mode does
    // ask for it.
    if (!fitPayloadQuery(query, false)) return std::nullopt;
    return issue(Purpose::payload, std::move(query));
}

// Asks for a page when the view comes near an end of what is loaded, the older side first.
std::optional<Controller::Request> Controller::planPaging() {
    if (!frame_) return std::nullopt;
    const std::int64_t h = viewRows_;
    const std::int64_t rows = static_cast<std::int64_t>(frame_->rows.size());
    const std::int64_t margin = std::max(saturatedProduct(2, h), pagingMargin);
    // Without a matching viewport an anchored view is taken to cover the whole frame, so both ends
    // count as near. Following the latest, the last screen is assumed.
    std::int64_t top = 0;
    std::int64_t bottom = rows - 1;
    if (viewport_ && viewport_->version == frame_->version) {
        top = viewport_->top;
        bottom = viewport_->bottom;
    } else if (latest_) {
        top = std::max<std::int64_t>(0, rows - h);
    }
    // With windowLower_ above 0 there are loaded entries the window hasn't reached, so no fetch is
    // needed. A frame shorter than the screen asks for more wherever the view stands.
    if (windowLower_ == 0 && (top < margin || rows < h))
        if (auto older = edgeCursor(false))
            return issue(Purpose::older, plannedQuery(Content::segments, older, false));
    // With 200 rows and a margin of 40, the view must reach below row 160. When following the
    // latest this is skipped, since plan fetches the newest segments itself.
    if (windowUpper_ >= static_cast<std::int64_t>(regionEntries_.size()) &&
        saturatedSubtract(rows, margin) < bottom && !latest_)
        if (auto newer = edgeCursor(true))
            return issue(Purpose::newer, plannedQuery(Content::segments, newer, true));
    return std::nullopt;
}

asio::awaitable<void> Controller::served(Request request) {
    return onStrand(servedOnStrand(std::move(request)));
}
asio::awaitable<void> Controller::servedOnStrand(Request request) {
    // Frees the slot without blocking the query, so the same one may be planned again. A request
    // that is no longer outstanding changes nothing.
    if (inFlight_ && inFlight_->ticket == request.ticket) inFlight_.reset();
    co_return;
}

asio::awaitable<bool> Controller::failed(Request request, std::string reason, bool retry) {
    return onStrand(failedOnStrand(std::move(request), std::move(reason), retry));
}
asio::awaitable<bool> Controller::failedOnStrand(Request request, std::string reason, bool retry) {
    // A late failure must not free the slot of a newer request or block its query.
    if (!inFlight_ || inFlight_->ticket != request.ticket) co_return false;
    inFlight_.reset();
    blocked_.insert(request.query);
    bool putUp = false;
    // A query is offered for retry once. If it fails again after retryFailed it stays blocked
    // until the blocks are cleared.
    if (retry && !retried_.contains(request.query)) {
        retryable_.insert(request.query);
        putUp = true;
    }
    diagnosticFailure_ = std::move(reason);
    // The jump can't go on without this reply, and keeping it would leave the plan stuck on the
    // blocked query.
    if (request.purpose == Purpose::prompt || request.purpose == Purpose::around)
        pendingJump_.reset();
    co_return putUp;
}

asio::awaitable<void> Controller::unblock() {
    return onStrand(unblockOnStrand());
}
asio::awaitable<void> Controller::unblockOnStrand() {
    // The three sets are cleared together; a query left in retried_ would be denied its retry
    // after the next failure.
    blocked_.clear();
    retryable_.clear();
    retried_.clear();
    co_return;
}

asio::awaitable<bool> Controller::retryFailed() {
    return onStrand(retryFailedOnStrand());
}
asio::awaitable<bool> Controller::retryFailedOnStrand() {
    if (retryable_.empty()) co_return false;
    for (const Query& query : retryable_) {
        // Noted as retried at the same moment as it is unblocked, so that a second failure doesn't
        // offer it again.
        blocked_.erase(query);
        retried_.insert(query);
    }
    retryable_.clear();
    co_return true;
}

// ---- Load-all mode ---------------------------------------------------------------------------

bool Controller::loadCounts(const Item& item, const std::set<std::string>& skippedActions) const {
    // The same two filters as rebuild uses for its entries, so loading and progress count the
    // items that this detail level would show.
    const TerminalSegmentDescriptor& d = item.descriptor;
    if (!includes(detail_, d.kind, d.previousVersion, d.activityRole)) return false;
    if (detail_ == TerminalDetail::activity && d.actionID && *d.actionID != d.id &&
        skippedActions.contains(*d.actionID))
        return false;
    return true;
}

asio::awaitable<std::optional<Controller::Request>> Controller::loadAllRequest() {
    return onStrand(loadAllRequestOnStrand());
}
asio::awaitable<std::optional<Controller::Request>> Controller::loadAllRequestOnStrand() {
    if (inFlight_) co_return std::nullopt;
    const std::vector<std::uint64_t> bindings = transcript_.bindings();
    if (bindings.empty()) co_return std::nullopt;
    // Marks the request as outstanding, as nextRequestOnStrand does; without that, applyOnStrand
    // would reject its reply.
    auto handOut = [&](Request request) {
        inFlight_ = request;
        ++requests_;
        return request;
    };

    // Every gap between loaded runs, oldest conversation first.
    for (std::uint64_t binding : bindings) {
        const TerminalTranscript::Conversation& conversation = *transcript_.conversation(binding);
        // Written as index + 1 because size() − 1 would wrap around for a conversation without
        // runs.
        for (std::size_t index = 0; index + 1 < conversation.runs.size(); ++index) {
            const TerminalTranscript::Run& run = conversation.runs[index];
            if (run.after.kind != Edge::Case::more) continue;
            const Cursor at{owner_.session,
                            binding,
                            conversation.source.conversation,
                            conversation.source.generation,
                            run.upper,
                            TerminalTranscript::largestSequence};
            Query query = plannedQuery(Content::segments, at, true);
            // Here a blocked query is passed over and the search goes on, so one refused gap
            // doesn't hold up the others.
            if (!blocked_.contains(query)) co_return handOut(issue(Purpose::newer, query));
        }
    }

    // The older end of the oldest conversation.
    const TerminalTranscript::Conversation& oldest = *transcript_.conversation(bindings.front());
    if (!oldest.runs.empty()) {
        const TerminalTranscript::Run& first = oldest.runs.front();
        // Stays empty when the oldest run is closed at its start: nothing older is left, and the
        // texts come next.
        std::optional<Cursor> at;
        if (first.before.kind == Edge::Case::more)
            at = cursor(bindings.front(), first.lower, 0);
        else if (first.before.kind == Edge::Case::crossing)
            at = first.before.cursor;
        if (at) {
            Request request = issue(Purpose::older, plannedQuery(Content::segments, at, false));
            if (!blocked_.contains(request.query)) co_return handOut(std::move(request));
        }
    }

    // Texts, newest conversation, newest run and newest item first.
    for (auto binding = bindings.rbegin(); binding != bindings.rend(); ++binding) {
        const TerminalTranscript::Conversation& conversation = *transcript_.conversation(*binding);
        // Worked out once per conversation, since loadCounts needs the set for each of its items.
        const std::set<std::string> skipped = detail_ == TerminalDetail::activity
                                                  ? conversation.currentActions()
                                                  : std::set<std::string>{};
        std::vector<const Item*> collected;
        // Both loops stop at payloadItems. The items left over still need their text and are found
        // again by a later call.
        for (auto run = conversation.runs.rbegin();
             run != conversation.runs.rend() && collected.size() < payloadItems; ++run) {
            const std::vector<std::string> ids = conversation.ids(*run);
            for (auto id = ids.rbegin(); id != ids.rend() && collected.size() < payloadItems;
                 ++id) {
                const auto found = conversation.items.find(*id);
                if (found == conversation.items.end()) continue;
                const Item& item = found->second;
                if (!item.needsPayload() || !loadCounts(item, skipped)) continue;
                if (detail_ == TerminalDetail::activity &&
                    item.descriptor.kind == TerminalSemanticItem::Kind::activity)
                    continue;
                collected.push_back(&item);
            }
        }
        if (collected.empty()) continue;
        // Chosen newest first, but listed in the query by rising sequence.
        std::stable_sort(collected.begin(), collected.end(), [](const Item* a, const Item* b) {
            return a->descriptor.sequence < b->descriptor.sequence;
        });
        Query query = plannedQuery(Content::payload, conversation.source, false);
        query.items.emplace();
        for (const Item* item : collected)
            query.items->push_back(item->id.item);
        // With true the result is always true and can be ignored: an oversized single item is
        // asked for all the same, as loading would otherwise never get its text.
        fitPayloadQuery(query, true);
        Request request = issue(Purpose::payload, std::move(query));
        // If this conversation's query is blocked, the next older one gets its turn.
        if (!blocked_.contains(request.query)) co_return handOut(std::move(request));
    }
    co_return std::nullopt;
}

asio::awaitable<Controller::LoadProgress> Controller::loadProgress() {
    return onStrand(loadProgressOnStrand());
}
asio::awaitable<Controller::LoadProgress> Controller::loadProgressOnStrand() const {
    const std::vector<std::uint64_t> bindings = transcript_.bindings();
    // With no conversations yet, progress starts at the same quarter that is used below before the
    // oldest end is reached.
    if (bindings.empty()) co_return LoadProgress{requests_, 0.25};
    const TerminalTranscript::Conversation& oldest = *transcript_.conversation(bindings.front());
    const bool startReached = !oldest.runs.empty() && oldest.runs.front().before.isClosed();
    std::int64_t total = 0;
    std::int64_t loaded = 0;
    for (const auto& [binding, conversation] : transcript_.conversations) {
        const std::set<std::string> skipped = detail_ == TerminalDetail::activity
                                                  ? conversation.currentActions()
                                                  : std::set<std::string>{};
        for (const auto& [id, item] : conversation.items) {
            if (!loadCounts(item, skipped)) continue;
            ++total;
            // Activity items count as loaded at activity detail because their texts aren't
            // requested there; otherwise the fraction could never be completed.
            if (item.hasCurrentText() ||
                (detail_ == TerminalDetail::activity &&
                 item.descriptor.kind == TerminalSemanticItem::Kind::activity))
                ++loaded;
        }
    }
    // Reaching the oldest end is worth a quarter and the texts a half. With 30 of 40 loaded that
    // makes 0.875 with the start reached and 0.625 without; all texts without the start stop at
    // 0.75.
    const double base = startReached ? 0.5 : 0.25;
    // With no items to count the base is returned alone, which avoids dividing by zero.
    const double fraction =
        total == 0
            ? base
            : std::min(1.0, base + 0.5 * static_cast<double>(loaded) / static_cast<double>(total));
    co_return LoadProgress{requests_, fraction};
}

}  // namespace corvane::terminal
