// The transcript controller's replies: a history reply merged into the transcript with its
// changed ranges kept for saving, the end of a renewal, the landing of a jump, blocked queries;
// the hand-off of changed ranges as stored runs; the reset; and jumps between prompts.
#include <algorithm>
#include <limits>
#include <set>

#include "corvane/terminal/model.hpp"
#include "corvane/terminal/transcript_controller.hpp"
#include "transcript_controller_shared.hpp"

namespace corvane::terminal {

using Controller = TerminalTranscriptController;

namespace {

// The bucket of a sequence, rounding toward zero.
std::int64_t unsavedBucketOf(std::int64_t sequence, std::int64_t bucket) {
    // With buckets of 10, sequence 25 gives 2 and −5 gives 0, where unsavedBucketHolding gives −1.
    // The bucket size must be at least 1, which takeUnsavedOnStrand checks.
    return sequence / bucket;
}

// The bucket whose sequences j·b ... j·b + b − 1 hold the sequence.
std::int64_t unsavedBucketHolding(std::int64_t sequence, std::int64_t bucket) {
    const std::int64_t index = sequence / bucket;
    // Division truncates and the remainder takes the sign of the sequence, so a negative remainder
    // means one bucket lower. With buckets of 10, −5 gives −1, and so does −10, whose remainder is
    // 0.
    return sequence % bucket < 0 ? index - 1 : index;
}

// The last sequence of bucket `index`, saturated at the largest sequence.
std::int64_t unsavedBucketEnd(std::int64_t index, std::int64_t bucket) {
    // Bucket 2 of size 10 ends at 29. In the topmost bucket the sum could pass the signed range,
    // hence the saturating steps.
    return saturatedAdd(saturatedProduct(index, bucket), bucket - 1);
}

}  // namespace

// ---- Replies ---------------------------------------------------------------------------------

asio::awaitable<bool> Controller::apply(TerminalHistoryReply reply, Request request,
                                        TerminalStoredHistoryQuery query) {
    // The public methods pass their work to onStrand; the OnStrand counterparts touch the
    // controller's state without a lock of their own, so they must be run through it.
    return onStrand(applyOnStrand(std::move(reply), std::move(request), std::move(query)));
}
asio::awaitable<bool> Controller::applyOnStrand(TerminalHistoryReply reply, Request request,
                                                TerminalStoredHistoryQuery query) {
    // A reply whose request is no longer the outstanding one, for instance after a reset, is
    // dropped before it can touch the transcript.
    if (!inFlight_ || inFlight_->ticket != request.ticket) co_return false;
    // Freed before the merge, which may throw; otherwise a bad reply would hold the slot and no
    // further request could be planned.
    inFlight_.reset();

    TerminalTranscript::Applied applied;
    try {
        // Thrown inside the try so that a reply to another query, or one without content, is
        // recorded and blocked just like a failed merge.
        if (!request.query.matches(query) || (!reply.manifest && !reply.stored))
            throw TerminalFailure::invalid();
        // The manifest is used when a reply carries both forms.
        applied = reply.manifest ? transcript_.apply(*reply.manifest, query)
                                 : transcript_.apply(*reply.stored, query);
    } catch (const TerminalFailure& failure) {
        diagnosticFailure_ =
            std::string(purposeName(request.purpose)) + ": " + failure.errorDescription();
        // The same query would be planned again at once if it weren't blocked. A jump waiting for
        // this reply can't go on, so it ends too, and the caller still receives the failure.
        blocked_.insert(request.query);
        if (request.purpose == Purpose::prompt || request.purpose == Purpose::around)
            pendingJump_.reset();
        throw;
    }
    lastApplied_ = applied;
    // Ranges are appended without merging. Overlaps do no harm, as takeUnsavedOnStrand collects
    // bucket numbers in a set.
    for (const auto& [binding, ranges] : applied.touched) {
        std::vector<SequenceRange>& kept = unsaved_[binding];
        kept.insert(kept.end(), ranges.begin(), ranges.end());
    }

    // A reply that changed nothing, or says the Mac is indexing or lacks the source, is not
    // asked again until something changes.
    bool result = true;
    if (applied.indexing || applied.sourceUnavailable || !applied.changed) {
        blocked_.insert(request.query);
        // True just when something changed although the reply reports indexing or a missing
        // source. An unchanged reply gives false, which skips the rebuild at the end, but the
        // renewal and jump steps in between still run.
        result = applied.changed && (applied.indexing || applied.sourceUnavailable);
    } else if (request.purpose == Purpose::older || request.purpose == Purpose::newer ||
               request.purpose == Purpose::changes || request.purpose == Purpose::payload) {
        // These purposes neither end a renewal nor move a jump forward, so the frame is rebuilt
        // straight away.
        co_return rebuild(false);
    }

    const bool manifestIndexing = reply.manifest && reply.manifest->indexing;
    if (request.purpose == Purpose::discover || request.purpose == Purpose::around) {
        // A query without a cursor asks for the newest segments and so concerns the current
        // conversation.
        const std::optional<std::uint64_t> binding =
            request.query.cursor ? std::optional(request.query.cursor->binding)
                                 : transcript_.currentBinding();
        // Has to happen before the rebuilds below, because rebuild keeps the old frame while this
        // conversation is being renewed. A manifest that is still indexing leaves the renewal
        // open.
        if (binding && renewing_ == binding && !manifestIndexing) renewing_.reset();
    }
    if (request.purpose == Purpose::around && pendingJump_ && pendingJump_->target) {
        // Copied first, since resetting pendingJump_ destroys the target it holds.
        const TerminalSegmentID target = *pendingJump_->target;
        pendingJump_.reset();
        latest_ = false;
        viewAnchor_ = Anchor{target, 0, 0};
        rebuild(true);
        co_return true;
    }
    // While indexing the jump stays pending. A stored reply has no manifest, and resolveJump then
    // ends the jump.
    if (request.purpose == Purpose::prompt && !manifestIndexing) resolveJump(reply.manifest);
    co_return result ? rebuild(false) : false;
}

asio::awaitable<Controller::Unsaved> Controller::takeUnsaved(std::int64_t bucket) {
    return onStrand(takeUnsavedOnStrand(bucket));
}
asio::awaitable<Controller::Unsaved> Controller::takeUnsavedOnStrand(std::int64_t bucket) {
    // Checked before anything is taken, so a bad size leaves the unsaved ranges in place.
    if (bucket < 1) throw TerminalFailure::invalid();
    Unsaved taken;
    for (const auto& [binding, ranges] : unsaved_) {
        const TerminalTranscript::Conversation* conversation = transcript_.conversation(binding);
        // An unknown conversation yields no runs, though its ranges still go out in touched.
        if (!conversation) continue;
        // Only the buckets where a touched range meets a run can hold anything stored, so those
        // are the only ones asked for; the indices stay within the signed 64-bit range.
        std::set<std::int64_t> indices;
        // Taken by value, so the clamp below doesn't alter the ranges handed over in touched.
        for (SequenceRange range : ranges) {
            if (range.upper == TerminalTranscript::largestSequence)
                range.upper = TerminalTranscript::largestSequence - 1;
            for (const TerminalTranscript::Run& run : conversation->runs) {
                // With buckets of 100, a range of 150 to 420 and a run of 230 to 350 give max(1,
                // 2) = 2 and min(4, 3) = 3, so buckets 2 and 3 are asked for. When range and run
                // don't meet, first can exceed last and nothing is added.
                const std::int64_t first = std::max(unsavedBucketOf(range.lower, bucket),
                                                    unsavedBucketHolding(run.lower, bucket));
                const std::int64_t last = std::min(unsavedBucketOf(range.upper, bucket),
                                                   unsavedBucketHolding(run.upper, bucket));
                for (std::int64_t index = first; index <= last; ++index) {
                    indices.insert(index);
                    // Leaves before the increment, which would overflow if last were the largest
                    // value.
                    if (index == last) break;
                }
            }
        }
        for (std::int64_t index : indices) {
            // The whole bucket is fetched, not just the touched part: index 2 of size 100 asks for
            // 200 to 299. Buckets for which the transcript has nothing are left out.
            const SequenceRange sequences{saturatedProduct(index, bucket),
                                          unsavedBucketEnd(index, bucket)};
            if (auto run = transcript_.stored(binding, sequences))
                taken.runs.emplace_back(index, std::move(*run));
        }
    }
    // The ranges leave the controller along with the runs. keepUnsaved accepts the same map, so a
    // caller can give them back.
    taken.touched = std::move(unsaved_);
    // A moved-from map is in an unspecified state, so it is emptied explicitly.
    unsaved_.clear();
    co_return taken;
}

asio::awaitable<void> Controller::keepUnsaved(
    std::map<std::uint64_t, std::vector<SequenceRange>> touched) {
    return onStrand(keepUnsavedOnStrand(std::move(touched)));
}
asio::awaitable<void> Controller::keepUnsavedOnStrand(
    std::map<std::uint64_t, std::vector<SequenceRange>> touched) {
    for (auto& [binding, ranges] : touched) {
        std::vector<SequenceRange>& kept = unsaved_[binding];
        // Appended rather than assigned, because replies may have added ranges for this
        // conversation since the hand-off.
        kept.insert(kept.end(), ranges.begin(), ranges.end());
    }
    co_return;
}

asio::awaitable<void> Controller::reset() {
    return onStrand(resetOnStrand());
}
asio::awaitable<void> Controller::resetOnStrand() {
    // State that refers to the transcript's contents goes with it, while ticket_ keeps counting,
    // so a late reply to an old request can't match a new one. The final rebuild publishes a fresh
    // frame, provided there are columns.
    transcript_.reset();
    layout_.removeAll();
    inFlight_.reset();
    blocked_.clear();
    retryable_.clear();
    retried_.clear();
    pendingJump_.reset();
    renewing_.reset();
    unsaved_.clear();
    latest_ = true;
    viewAnchor_.reset();
    rebuild(true);
    co_return;
}

// ---- Jumps -----------------------------------------------------------------------------------

asio::awaitable<Controller::Jump> Controller::jump(bool forward) {
    return onStrand(jumpOnStrand(forward));
}
asio::awaitable<Controller::Jump> Controller::jumpOnStrand(bool forward) {
    // Indices into regionEntries_ in rising order, which the binary search below depends on. They
    // cover the whole region, including entries outside the window.
    std::vector<std::size_t> prompts;
    for (std::size_t index = 0; index < regionEntries_.size(); ++index) {
        const Item* item = transcript_.item(regionEntries_[index].id);
        if (item && item->descriptor.kind == TerminalSemanticItem::Kind::prompt)
            prompts.push_back(index);
    }

    std::optional<std::size_t> target;
    bool search = false;
    const auto anchoredEntry =
        viewAnchor_ ? std::find_if(regionEntries_.begin(), regionEntries_.end(),
                                   [&](const Entry& e) { return e.id == viewAnchor_->id; })
                    : regionEntries_.end();
    if (anchoredEntry != regionEntries_.end()) {
        const std::size_t j = static_cast<std::size_t>(anchoredEntry - regionEntries_.begin());
        if (forward) {
            // With prompts at 2, 7 and 12, an anchor at 7 goes to 12. From 12 there is none, so
            // the search goes on beyond the loaded region unless the frame already reaches the
            // end.
            const auto next = std::upper_bound(prompts.begin(), prompts.end(), j);
            if (next != prompts.end())
                target = *next;
            else
                search = !(frame_ && frame_->reachesEnd);
        } else {
            // Scrolled into a prompt, the jump goes to that prompt's own start.
            const bool into = viewAnchor_->offset > 0 || viewAnchor_->pixels > 0.5;
            // Walks from the newest prompt down. With prompts at 2 and 7 and the anchor at 7,
            // being scrolled into it gives 7, and standing at its start gives 2.
            for (auto position = prompts.rbegin(); position != prompts.rend(); ++position)
                if (*position < j || (*position == j && into)) {
                    target = *position;
                    break;
                }
            search = !target;
        }
    } else if (!forward) {
        // Without a usable anchor, going back starts from the newest prompt. Going forward sets
        // neither target nor search and so falls through to the latest.
        if (!prompts.empty())
            target = prompts.back();
        else
            search = true;
    }

    if (target) {
        latest_ = false;
        viewAnchor_ = Anchor{regionEntries_[*target].id, 0, 0};
        rebuild(true);
        co_return Jump::moved;
    }
    if (search) {
        // Only the wish is recorded here; planJump issues the query on a later nextRequest. The
        // blocks are lifted so that a prompt query refused earlier can be asked again.
        if (edgeCursor(forward)) {
            pendingJump_ = PendingJump{forward, std::nullopt, std::nullopt};
            blocked_.clear();
            co_return Jump::loading;
        }
        // Nothing older exists to search, so the view stays where it is. A forward jump goes on to
        // the latest instead.
        if (!forward) co_return Jump::none;
    }
    latest_ = true;
    pendingJump_.reset();
    rebuild(true);
    co_return Jump::latest;
}

// Works in two stages: without a target it asks for prompts, and with one it asks for the segments
// around it. The argument refers to pendingJump_ itself, so it must not be read after a reset.
std::optional<Controller::Request> Controller::planJump(const PendingJump& pending) {
    if (!pending.target) {
        // A cursor left by resolveJump continues the search in another conversation; otherwise the
        // search starts at the region's edge as it is now.
        std::optional<Cursor> at = pending.cursor ? pending.cursor : edgeCursor(pending.forward);
        if (!at) {
            pendingJump_.reset();
            return std::nullopt;
        }
        Query query{TerminalStoredHistoryQuery(Content::prompts, std::move(at))};
        query.newer = pending.forward;
        return issue(Purpose::prompt, std::move(query));
    }
    const Item* item = transcript_.item(*pending.target);
    const std::optional<std::uint64_t> binding = transcript_.binding(pending.target->conversation);
    std::optional<Cursor> at;
    if (item && binding) {
        const std::int64_t sequence = item->descriptor.sequence;
        // The cursor points just past the target so that the reply includes it: a prompt at 41
        // gives 42, part 0. The largest sequence can't be raised and is used as it is.
        at = cursor(*binding,
                    sequence == TerminalTranscript::largestSequence ? sequence : sequence + 1, 0);
    }
    if (!at) {
        pendingJump_.reset();
        return std::nullopt;
    }
    return issue(Purpose::around, Query{TerminalStoredHistoryQuery(Content::segments, at)});
}

// Takes the outcome of a prompt query: lands on a prompt already loaded, remembers one that isn't,
// moves on to another conversation, or ends the jump.
void Controller::resolveJump(const std::optional<TerminalSegmentManifest>& manifest) {
    if (!pendingJump_ || !manifest) {
        pendingJump_.reset();
        return;
    }
    const bool forward = pendingJump_->forward;
    std::vector<const TerminalSegmentDescriptor*> prompts;
    for (const TerminalSegmentDescriptor& descriptor : manifest->items)
        if (descriptor.kind == TerminalSemanticItem::Kind::prompt && !descriptor.previousVersion)
            prompts.push_back(&descriptor);

    if (!prompts.empty()) {
        // The nearest prompt is wanted, which relies on the manifest listing its items from oldest
        // to newest.
        const TerminalSegmentDescriptor& chosen = forward ? *prompts.front() : *prompts.back();
        TerminalSegmentID target{manifest->source.conversation, chosen.id};
        const std::optional<std::uint64_t> binding = transcript_.binding(target.conversation);
        const TerminalTranscript::Conversation* conversation =
            binding ? transcript_.conversation(*binding) : nullptr;
        // An item alone isn't enough: its sequence must lie in a loaded run for rebuild to show
        // its surroundings. Otherwise the target is kept and planJump asks for the segments around
        // it.
        if (conversation && conversation->run(chosen.sequence)) {
            pendingJump_.reset();
            latest_ = false;
            viewAnchor_ = Anchor{std::move(target), 0, 0};
            rebuild(true);
        } else {
            pendingJump_ = PendingJump{forward, std::move(target), std::nullopt};
        }
        return;
    }

    // No prompt here: the search moves on into another conversation, or ends.
    const std::optional<Cursor>& next = forward ? manifest->newer : manifest->older;
    // The search must make progress. It ends without a cursor, with one into the same
    // conversation, or with the very cursor just asked, which would repeat the same query.
    if (!next || next->binding == manifest->source.binding || next == pendingJump_->cursor) {
        pendingJump_.reset();
        if (forward) {
            // Running out of prompts going forward shows the latest; going back leaves the view
            // alone and just notes the reason.
            latest_ = true;
            rebuild(true);
        } else {
            diagnosticFailure_ = "no earlier prompt";
        }
        return;
    }
    pendingJump_ = PendingJump{forward, std::nullopt, next};
}

}  // namespace corvane::terminal
