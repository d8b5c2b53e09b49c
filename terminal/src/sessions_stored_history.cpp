// Stored-history queries: pages of an agent conversation's own log for a paired device, from the
// session's live conversation reader or from the reader of an earlier conversation. Replies are
// built and encoded on the strand; one too large is halved until it fits.
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <limits>
#include <system_error>

#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {
namespace {

using Binding = TerminalConversationBindings::Binding;
using Content = TerminalStoredHistoryQuery::Content;
using Cursor = TerminalStoredHistoryCursor;

// A position after every item of a conversation.
constexpr std::int64_t conversationEnd = std::numeric_limits<std::int64_t>::max();
// How long a query may wait for the reader's scan of the log, from the request's start.
constexpr double scanBudgetSeconds = 20.0;
// Descriptors asked for, and kept: one more than kept tells that more exist.
constexpr std::int64_t manifestAsked = 129;
constexpr std::size_t manifestKept = 128;

}  // namespace

// What one query reads while it builds its reply. Outside the anonymous namespace: the query's
// coroutine frame holds one.
struct StoredHistoryRequest {
    // Identifies the session in the cursors that go back to the device. A cursor naming another
    // session is refused when the query starts.
    std::string session;
    TerminalStoredHistoryQuery query;
    // The binding whose conversation is being read: the one the cursor names, or the newest one
    // when the query has no cursor.
    Binding selected;
    std::vector<Binding> conversations;  // the newest binding of each conversation, newest first
    // Throws once the request may no longer be answered. It has to be called again after a
    // suspension, because ownership or the live reader can change while the strand is free.
    std::function<void()> authorized;

    Cursor at(const std::string& generation, std::int64_t sequence, std::int64_t part) const {
        return Cursor{session,    selected.sequence, selected.conversation,
                      generation, sequence,          part};
    }
    // The neighbouring conversations, named without a generation so that any index passes.
    std::optional<Cursor> previousConversation() const { return crossing(1, conversationEnd); }
    // The list runs from newest to oldest, so the newer neighbour is one index lower. Reading it
    // starts at position 0, its oldest end, while the older neighbour is entered from its far end.
    std::optional<Cursor> nextConversation() const { return crossing(-1, 0); }
    // A cursor with a generation the index no longer has was made before the index was rebuilt.
    void checkGeneration(const std::string& generation) const {
        // An empty generation passes: cursors that cross into another conversation carry none,
        // since that conversation's index has not been consulted yet.
        if (query.cursor && !query.cursor->generation.empty() &&
            query.cursor->generation != generation)
            throw TerminalFailure::stale();
    }

  private:
    // Finds the selected conversation and steps to its neighbour. With conversations [C, B, A] and
    // B selected, step 1 gives A and step -1 gives C; from C, step -1 gives nothing. The match is
    // by conversation, not by binding sequence, because the selected binding may be an earlier one
    // of the same conversation.
    std::optional<Cursor> crossing(std::ptrdiff_t step, std::int64_t position) const {
        for (std::size_t index = 0; index < conversations.size(); ++index) {
            if (conversations[index].conversation != selected.conversation) continue;
            // Signed arithmetic lets index 0 with step -1 become -1 and fail the range test
            // instead of wrapping round.
            const std::ptrdiff_t neighbour = static_cast<std::ptrdiff_t>(index) + step;
            if (neighbour < 0 || neighbour >= static_cast<std::ptrdiff_t>(conversations.size()))
                return std::nullopt;
            const Binding& other = conversations[static_cast<std::size_t>(neighbour)];
            return Cursor{session, other.sequence, other.conversation, "", position, position};
        }
        return std::nullopt;
    }
};

namespace {

// The reply's bytes, or none when it is too large to send.
std::optional<Bytes> storedHistoryEncoded(const TerminalHistoryReply& reply) {
    Bytes bytes;
    try {
        bytes = reply.encoded();
    } catch (const TerminalFailure& failure) {
        // A storage failure from the encoder counts as too large, so the caller tries again with
        // less content. Other failures pass through unchanged.
        if (failure.kind() == TerminalFailure::Kind::storage) return std::nullopt;
        throw;
    }
    if (bytes.size() > static_cast<std::size_t>(TerminalHistoryReply::maximumEncodedBytes))
        return std::nullopt;
    return bytes;
}

TerminalHistoryReply manifestReply(TerminalSegmentManifest manifest) {
    TerminalHistoryReply reply;
    reply.manifest = std::move(manifest);
    return reply;
}

// Builds a page of descriptors with links to continue in both directions. The links depend on
// which descriptors are kept, so each pass of the loop rebuilds the whole manifest after a cut.
Bytes storedManifestReply(const StoredHistoryRequest& request,
                          const TerminalNativeHistory::Manifest& result) {
    request.authorized();
    request.checkGeneration(result.generation);
    const TerminalStoredHistoryQuery& query = request.query;
    const bool newer = query.newer;
    // Without a cursor the page is anchored after the last item, so an older query begins with the
    // latest content.
    const std::int64_t position = query.cursor ? query.cursor->sequence : conversationEnd;
    const Cursor source = request.at(result.generation, position,
                                     query.cursor ? query.cursor->part : conversationEnd);
    // Descriptors are cut on the side away from the cursor.
    std::vector<TerminalSegmentDescriptor> kept = result.items;
    // Set once a descriptor is dropped, by the 128 limit or by halving. The far link must then
    // stay inside this conversation, or the dropped items would be skipped.
    bool more = false;
    // Items ascend by sequence, so a newer page keeps its first entries and an older page its
    // last. Of 129 items, an older page drops the first and a newer page the last.
    const auto keep = [&](std::size_t count) {
        if (newer)
            kept.resize(count);
        else
            kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
        more = true;
    };
    if (kept.size() > manifestKept) keep(manifestKept);
    while (true) {
        TerminalSegmentManifest manifest;
        manifest.source = source;
        manifest.revision = result.revision;
        manifest.items = kept;
        manifest.indexing = result.indexing;
        manifest.sourceAvailable = result.sourceAvailable;
        manifest.coversInterval = query.content == Content::segments;
        // While indexing is unfinished, the link in the asked direction is the starting cursor
        // itself, so the same position can be asked for again and no neighbouring conversation is
        // offered too early.
        if (result.indexing) {
            (newer ? manifest.newer : manifest.older) = source;
        } else if (kept.empty()) {
            if (newer)
                manifest.newer = request.nextConversation();
            else
                manifest.older = request.previousConversation();
        } else {
            // The edges enclose the kept items: part 0 of the first one, and a part number beyond
            // any real part of the last one, so that continuing from either edge does not split an
            // item.
            const Cursor olderEdge = request.at(result.generation, kept.front().sequence, 0);
            const Cursor newerEdge =
                request.at(result.generation, kept.back().sequence, conversationEnd);
            // The far side crosses into the neighbouring conversation only when nothing was cut.
            // The near side crosses only when the page began at the very end of the conversation:
            // position 0 for a newer page, the maximum for an older one.
            if (newer) {
                manifest.older = position == 0 ? request.previousConversation() : olderEdge;
                manifest.newer = more ? newerEdge : request.nextConversation();
            } else {
                manifest.older = more ? olderEdge : request.previousConversation();
                manifest.newer =
                    position == conversationEnd ? request.nextConversation() : newerEdge;
            }
        }
        // An empty page has no sequences of its own, so both bounds fall back to the position
        // asked for.
        manifest.lower = kept.empty() ? source.sequence : kept.front().sequence;
        manifest.upper = kept.empty() ? source.sequence : kept.back().sequence;
        if (std::optional<Bytes> bytes = storedHistoryEncoded(manifestReply(std::move(manifest)))) {
            request.authorized();
            return std::move(*bytes);
        }
        // A page of one descriptor or none cannot shrink further, so the query fails here instead
        // of looping for ever. From 128 descriptors the attempts go 64, 32 and so on down to 1.
        if (kept.size() < 2) throw TerminalFailure::storage();
        keep(kept.size() / 2);
    }
}

// Answers with the descriptors changed since a given revision. It sets no older or newer links, as
// the result is not a position in the conversation.
Bytes storedChangesReply(const StoredHistoryRequest& request,
                         const TerminalNativeHistory::Changes& result) {
    request.authorized();
    request.checkGeneration(result.generation);
    TerminalNativeHistoryIndex::ChangePage page = result.page;
    while (true) {
        TerminalSegmentManifest manifest;
        manifest.source = request.at(result.generation, 0, 0);
        // Revision and items are both taken from the page being encoded, so that they stay a pair
        // after the page is replaced by its half.
        manifest.revision = page.revision;
        manifest.items = page.items;
        manifest.indexing = result.indexing;
        manifest.sourceAvailable = result.sourceAvailable;
        manifest.lower = page.items.empty() ? 0 : page.items.front().sequence;
        manifest.upper = page.items.empty() ? 0 : page.items.back().sequence;
        if (std::optional<Bytes> bytes = storedHistoryEncoded(manifestReply(std::move(manifest)))) {
            request.authorized();
            return std::move(*bytes);
        }
        // The page halves itself, because its revision has to be settled together with its items.
        // When it cannot be divided, the query fails.
        std::optional<TerminalNativeHistoryIndex::ChangePage> half = page.halved();
        if (!half) throw TerminalFailure::storage();
        page = std::move(*half);
    }
}

// Sends the content pieces themselves. If they do not fit, the tail is dropped and the next cursor
// is moved back to the first dropped piece, so that the device can fetch the rest.
Bytes storedPayloadReply(const StoredHistoryRequest& request,
                         const TerminalNativeHistory::Payload& result) {
    request.authorized();
    request.checkGeneration(result.generation);
    TerminalStoredHistoryPage page;
    page.source = request.at(result.generation, 0, 0);
    page.revision = result.revision;
    page.pieces = result.page.pieces;
    if (result.page.next)
        page.next =
            request.at(result.generation, result.page.next->sequence, result.page.next->part);
    page.indexing = result.indexing;
    page.sourceAvailable = result.sourceAvailable;
    while (true) {
        TerminalHistoryReply reply;
        // Copied rather than moved, since the page is still needed for cutting if this reply is
        // too large.
        reply.stored = page;
        if (std::optional<Bytes> bytes = storedHistoryEncoded(reply)) {
            request.authorized();
            return std::move(*bytes);
        }
        if (page.pieces.size() < 2) throw TerminalFailure::storage();
        const std::size_t half = page.pieces.size() / 2;
        // With 5 pieces, half is 2: pieces 0 and 1 stay and the next cursor names piece 2. The
        // cursor must be set before the resize, which destroys the piece this reference points to.
        const TerminalStoredHistoryPiece& firstLeft = page.pieces[half];
        page.next = request.at(result.generation, firstLeft.sequence, firstLeft.part);
        page.pieces.resize(half);
    }
}

// The part of the 20 seconds that obtaining the reader left, never below 0.
double remainingScanWait(MonotonicTime start, MonotonicTime now) {
    // After 5 seconds spent, 15 remain; after 25 the wait is 0, not negative.
    const double spent = std::chrono::duration<double>(now - start).count();
    return std::max(scanBudgetSeconds - spent, 0.0);
}

}  // namespace

// Makes the check that a query repeats. The baseline is shared by pointer, so the query can move
// it forward later without building a new check; the runtime is held alive by the capture.
std::function<void()> TerminalSessions::storedHistoryCheck(
    std::shared_ptr<Runtime> runtime, std::string owner,
    std::shared_ptr<const std::uint64_t> baseline, asio::cancellation_state cancellation) {
    return [this, runtime = std::move(runtime), owner = std::move(owner),
            baseline = std::move(baseline), cancellation] {
        if (!enabled_ || revoked_.contains(owner) || !isCurrent(runtime) ||
            runtime->session.owner != owner)
            throw TerminalFailure::forbidden();
        // A changed generation means the live reader is not the one the query relied on, so the
        // device is told its view is stale rather than that it lacks the right.
        if (runtime->resettingHistory || runtime->nativeGeneration != *baseline)
            throw TerminalFailure::stale();
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
    };
}

// Runs one query from start to end: checks the caller, picks the conversation, obtains a reader,
// waits for the result, builds the reply and releases the reader.
asio::awaitable<Bytes> TerminalSessions::storedHistory(std::shared_ptr<Runtime> runtime,
                                                       TerminalStoredHistoryQuery query,
                                                       std::string owner) {
    Runtime& live = *runtime;
    const TerminalSession session = live.session;
    // The live reader's generation the query relies on; only the strand touches it.
    auto baseline = std::make_shared<std::uint64_t>(live.nativeGeneration);
    // Taken before the first suspension, so time spent on the journal and on obtaining the reader
    // counts against the scan budget.
    const MonotonicTime start = clock().monotonicNow();
    if (session.provider == TerminalProvider::shell) throw TerminalFailure::invalid();
    StoredHistoryRequest request;
    request.session = session.id;
    request.query = std::move(query);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    request.authorized = storedHistoryCheck(runtime, owner, baseline, cancellation);
    request.authorized();

    const std::vector<Binding> bindings = co_await readBindings(session);
    request.authorized();  // the journal was read off the strand
    std::vector<Binding> provided;
    for (const Binding& binding : bindings)
        if (binding.provider == session.provider) provided.push_back(binding);
    // Walks backwards so that the newest binding of each conversation is the one listed. Bindings
    // A, B, A give the list [A, B], with A represented by its second binding.
    for (auto binding = provided.rbegin(); binding != provided.rend(); ++binding) {
        bool seen = false;
        for (const Binding& listed : request.conversations)
            seen = seen || listed.conversation == binding->conversation;
        if (!seen) request.conversations.push_back(*binding);
    }

    const std::optional<Cursor>& cursor = request.query.cursor;
    if (cursor) {
        const Binding* match = nullptr;
        // Searches all bindings of the provider, not the shortened list, so a cursor made under an
        // older binding of the same conversation still matches.
        for (const Binding& binding : provided) {
            if (binding.sequence == cursor->binding &&
                binding.conversation == cursor->conversation) {
                match = &binding;
                break;
            }
        }
        if (cursor->session != session.id || !match) throw TerminalFailure::forbidden();
        request.selected = *match;
    } else {
        if (request.conversations.empty()) throw TerminalFailure::stale();
        request.selected = request.conversations.front();
    }

    // Yields a reader when the live one can serve this conversation, otherwise null, and a stored
    // reader is opened. The baseline is then taken again, so a generation change made while
    // obtaining the reader does not fail the query, but a later one does.
    std::shared_ptr<TerminalNativeHistory> reader =
        co_await beginTranscriptDemand(runtime, request.selected.conversation);
    const bool demanded = reader != nullptr;
    if (!demanded)
        reader = co_await storedHistoryReader(runtime, request.selected, request.authorized);
    *baseline = live.nativeGeneration;

    Bytes reply;
    // Failures are held back until the reader has been released, then thrown again, so both
    // outcomes go through the same release.
    std::exception_ptr failure;
    try {
        const double wait = remainingScanWait(start, clock().monotonicNow());
        const TerminalStoredHistoryQuery& asked = request.query;
        const std::int64_t position = cursor ? cursor->sequence : conversationEnd;
        switch (asked.content) {
            case Content::segments:
            case Content::prompts: {
                TerminalNativeHistory::Manifest result;
                if (asked.content == Content::segments)
                    result = co_await reader->manifest(position, asked.newer, manifestAsked, wait);
                else
                    result = co_await reader->prompts(position, asked.newer, manifestAsked, wait);
                reply = storedManifestReply(request, result);
                break;
            }
            case Content::changes: {
                // Decoding already demands this field; the test also covers a query that was built
                // directly, before the optional is read.
                if (!asked.since) throw TerminalFailure::invalid();
                const TerminalNativeHistory::Changes result =
                    co_await reader->changes(*asked.since, wait);
                reply = storedChangesReply(request, result);
                break;
            }
            case Content::payload: {
                if (!asked.items) throw TerminalFailure::invalid();
                const TerminalNativeHistory::Payload result =
                    co_await reader->payload(*asked.items, asked.fromPart.value_or(0), wait);
                reply = storedPayloadReply(request, result);
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The release must match how the reader was obtained: a demand on the live reader is ended, a
    // stored reader is suspended.
    if (demanded)
        endTranscriptDemand(live);
    else
        reader->suspend();
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

}  // namespace corvane::terminal
