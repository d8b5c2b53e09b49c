// Follow streams: a device's copy of one terminal kept current. Admission checks the device and
// the session; each pass of the serve loop checks access again, collects what changed about the
// session, and then catches the device up (checkpoint or repair), sends the next events, ends the
// follow of an ended session, sends the pending changes, or waits for a change and keeps the
// stream alive.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <functional>
#include <system_error>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_index.hpp"
#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// serveAdmitted may close the follow of such a session, but only after transcriptSettled agrees.
bool followedSessionEnded(TerminalSession::State state) {
    return state == TerminalSession::State::exited || state == TerminalSession::State::failed;
}

// A session record as the session list compares it: output alone changes nothing.
TerminalSession followNormalised(TerminalSession session) {
    // Only the copies used for comparison are levelled; the list sent to the device keeps the real
    // values. A session that moves from position 10 to 11 thus compares as unchanged.
    session.position = 0;
    session.updatedAt = ReferenceDate::distantPast();
    return session;
}

// A checkpoint encoded for a follow: its length, and its compressed bytes when it fits.
struct EncodedCheckpoint {
    std::int64_t rawBytes = 0;
    Bytes compressed;
};

}  // namespace

// Checkpoint encoding and compression for readers run here, off the actor. The pool lives for the
// whole process, so that a task still running when the program exits holds nothing up.
ElasticThreadPool& TerminalSessions::checkpointEncodingPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

asio::awaitable<TerminalReply> TerminalSessions::readJournal(TerminalCommand command,
                                                             std::string owner,
                                                             std::shared_ptr<Runtime> runtime) {
    for (;;) {
        // Looked up again on each pass, because the runtime's journal can be replaced while the
        // encoding is awaited.
        TerminalJournal& journal = *runtime->journal;
        std::optional<TerminalJournal::TransferCapture> capture = journal.captureTransfer(command);
        // Nothing to encode off the strand: the journal answers the command directly, and a
        // checkpoint in the reply gets its expiry timer.
        if (!capture) {
            TerminalReply reply = journal.read(command);
            if (reply.checkpoint) expireTransfersLater(runtime);
            reply.session = runtime->session;
            co_return reply;
        }
        const std::uint64_t position = capture->position;
        // The position and state are taken in one moment; the encoding and compression run on
        // the pool. Nothing is encoded over the limit.
        std::function<std::optional<ChunkedCheckpoint>()> encode =
            [state = capture->state]() -> std::optional<ChunkedCheckpoint> {
            // Stays empty when the state is over the limit, which tells the caller to shrink the
            // history and try again.
            std::optional<ChunkedCheckpoint> encoded;
            if (state->encodedBytes() <= static_cast<std::size_t>(TerminalPolicy::historyBytes))
                encoded = ChunkedCheckpoint::encode(*state);
            *state = {};
            return encoded;
        };
        // Drops this frame's hold on the capture before the wait; the position was copied out
        // above, and the state is held by the encode function.
        capture.reset();
        std::optional<ChunkedCheckpoint> state =
            co_await awaitOnPool(checkpointEncodingPool(), std::move(encode));
        // The device may have lost its right, or the session ended, while the actor was away.
        if (!enabled_ || revoked_.contains(owner)) throw TerminalFailure::unavailable();
        if (!isCurrent(runtime)) throw TerminalFailure::notFound();
        // A journal replaced meanwhile (a new epoch) is captured again.
        if (runtime->journal.get() != &journal) continue;
        if (!state) {
            // Over the limit: the history is halved, as a bounded checkpoint does, and captured
            // again.
            journal.emulator().halveScrollback();
            continue;
        }
        // The position is the one taken with the capture, not the current one, so output that
        // arrived during the encoding still counts as coming after this checkpoint.
        TerminalReply reply = journal.readTransfer(position, std::move(*state));
        expireTransfersLater(runtime);
        reply.session = runtime->session;
        co_return reply;
    }
}

void TerminalSessions::expireTransfersLater(const std::shared_ptr<Runtime>& runtime) {
    const std::optional<MonotonicTime> expiry = runtime->journal->transferExpiry();
    // No transfer is open, so no timer is needed.
    if (!expiry) return;
    // A transfer read to its end expires sooner than the timer under way wakes: a new timer
    // takes over, and the earlier one ends when it wakes.
    if (runtime->transferExpiryScheduled && runtime->transferExpiryAt <= *expiry) return;
    runtime->transferExpiryScheduled = true;
    runtime->transferExpiryAt = *expiry;
    // The number tells timers apart. If timer 4 sleeps until second 60 and a transfer now expires
    // at second 10, timer 5 is started for second 10; timer 4 later finds that its number is no
    // longer current and ends.
    const std::uint64_t timer = ++runtime->transferExpiryTimer;
    // The timer holds the service and the runtime by weak pointers, so a sleeping timer keeps
    // neither of them alive.
    asio::co_spawn(strand(),
                   expireTransfers(weak_from_this(), runtime, collectorGeneration_, timer),
                   asio::detached);
}

asio::awaitable<void> TerminalSessions::expireTransfers(std::weak_ptr<TerminalSessions> service,
                                                        std::weak_ptr<Runtime> held,
                                                        std::uint64_t generation,
                                                        std::uint64_t timer) {
    for (;;) {
        std::optional<MonotonicTime> expiry;
        {
            // The strong references end with this block, before the pause. Held across it, they
            // would keep a removed session in memory until the timer wakes.
            const std::shared_ptr<Runtime> runtime = held.lock();
            if (!runtime || !service.lock() || runtime->transferExpiryTimer != timer) co_return;
            // Idle transfers are dropped first, so the expiry read next belongs to a transfer that
            // is still open. If one remains, for example because it was read again meanwhile, the
            // loop sleeps until its new time.
            runtime->journal->dropIdleTransfers();
            expiry = runtime->journal->transferExpiry();
            if (!expiry) {
                // Clearing the mark lets the next call of expireTransfersLater start a timer
                // again.
                runtime->transferExpiryScheduled = false;
                co_return;
            }
            runtime->transferExpiryAt = *expiry;
        }
        if (!co_await pauseUntil(service, generation, *expiry)) co_return;  // shut down
    }
}

// The loop state of one follow; it belongs to the one call and dies with it.
struct TerminalSessions::FollowState {
    std::string id;
    std::shared_ptr<Runtime> runtime;
    std::string owner;
    TerminalCommand command;
    FollowSender send;
    std::string epoch;           // where the device's copy stands
    std::uint64_t position = 0;  // the last event it applied
    // Changes gather here until sendPending encodes and clears them. A record equal to an empty
    // one means there is nothing to send.
    TerminalFollowRecord pending;
    std::optional<TerminalSession> lastSession;
    std::optional<std::vector<TerminalSession>> lastSessions;  // normalised
    // The source last put into pending, which can be older than the runtime's source while
    // followSourceInterval holds a newer one back.
    std::optional<TerminalTranscriptSource> lastSource;
    MonotonicTime lastSourceCollection;
    std::optional<TerminalReceipt> lastReceipt;
    MonotonicTime lastSend;
};

bool TerminalSessions::FollowTiming::takeFirstRecordMark() {
    std::lock_guard lock(mutex_);
    // Returns the old value while setting the mark: false for the first frame of the follow, true
    // for every later one. The lock lets the mark be taken from any thread.
    return std::exchange(sent_, true);
}

asio::awaitable<void> TerminalSessions::follow(TerminalCommand command, std::string owner,
                                               std::optional<MonotonicTime> received,
                                               FollowSender send) {
    auto self = shared_from_this();
    co_await onStrand(
        followOnStrand(std::move(command), std::move(owner), received, std::move(send)));
}

asio::awaitable<void> TerminalSessions::followOnStrand(TerminalCommand command, std::string owner,
                                                       std::optional<MonotonicTime> received,
                                                       FollowSender send) {
    const MonotonicTime start = clock().monotonicNow();
    // Time between the arrival of the request and its start on the strand. It is zero when no
    // arrival time was given or when that time is not before the start.
    const nanoseconds waited = received && *received < start ? start - *received : nanoseconds(0);
    auto timing = std::make_shared<FollowTiming>();
    const Clock* timingClock = &clock();
    // The wrapper is not a coroutine itself. It passes its captures by value into sendTimed, whose
    // frame then owns them, so a send under way does not depend on the wrapper.
    FollowSender wrapped = [timing, start, waited, timingClock, send](Bytes frame) {
        return sendTimed(timing, start, waited, timingClock, send, std::move(frame));
    };

    // The handlers below cannot await, so they only encode the error; it is sent after the try
    // block.
    std::optional<Bytes> errorFrame;
    try {
        // Waits for a session still being restored, since serveFollow would otherwise look it up
        // too early and report it as not found.
        if (command.id) co_await restoreOf(*command.id);
        co_await serveFollow(std::move(command), std::move(owner), wrapped);
        co_return;
    } catch (const TerminalFailure& failure) {
        // Every such failure reaches the device as text; of those caught here, only a version
        // mismatch also carries a code.
        TerminalFollowRecord record;
        record.error = failure.errorDescription();
        if (failure.kind() == TerminalFailure::Kind::versionMismatch)
            record.errorCode = std::string(TerminalFollowRecord::versionMismatch);
        try {
            errorFrame = TerminalFollowCodec::encode(record);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
        co_return;  // the device's stream failed above all: nothing more can reach it
    }
    if (!errorFrame) co_return;
    try {
        co_await wrapped(std::move(*errorFrame));
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> TerminalSessions::sendTimed(std::shared_ptr<FollowTiming> timing,
                                                  MonotonicTime start, nanoseconds waited,
                                                  const Clock* clock, FollowSender send,
                                                  Bytes frame) {
    // Only the first frame is timed. The measure stops before the send, so a slow connection does
    // not count. With 300 ms of waiting and 900 ms until the frame, 1200 ms is compared with the
    // limit.
    if (!timing->takeFirstRecordMark()) {
        const nanoseconds first = clock->monotonicNow() - start;
        if (waited + first >= slowFirstFollowRecord)
            timingLog().notice(
                "Terminal follow first record slow: waitedMS={} firstMS={} bytes={}",
                static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(waited).count()),
                static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(first).count()),
                static_cast<std::int64_t>(frame.size()));
    }
    co_await send(std::move(frame));
}

asio::awaitable<void> TerminalSessions::serveFollow(TerminalCommand command, std::string owner,
                                                    FollowSender send) {
    // No check here suspends, so their results still hold when the follow state is filled in
    // below.
    if (!enabled_) throw TerminalFailure::unavailable();
    if (owner.empty() || revoked_.contains(owner)) throw TerminalFailure::forbidden();
    if (command.followVersion != TerminalPolicy::followVersion)
        throw TerminalFailure::versionMismatch(command.followVersion,
                                               TerminalPolicy::followVersion);
    if (!command.id || !TerminalSession::validID(*command.id)) throw TerminalFailure::invalid();
    auto found = runtimes_.find(*command.id);
    if (found == runtimes_.end()) throw TerminalFailure::notFound();
    if (found->second->session.owner != owner) throw TerminalFailure::forbidden();

    FollowState state;
    state.id = *command.id;
    state.runtime = found->second;
    state.owner = std::move(owner);
    state.epoch = command.epoch.value_or("");
    state.position = command.position.value_or(0);
    state.command = std::move(command);
    state.send = std::move(send);
    // The first record tells the device where the session stood at admission. sendPending clears
    // these fields, so later records do not repeat them.
    state.pending.targetEpoch = state.runtime->session.epoch;
    state.pending.targetPosition = state.runtime->session.position;
    const MonotonicTime admitted = clock().monotonicNow();
    // Set one second back, so that with an interval of up to a second the first pass can send the
    // source at once.
    state.lastSourceCollection = admitted - std::chrono::seconds(1);
    state.lastSend = admitted;

    co_await beginTranscript(state.runtime);
    // The failure is held so that endTranscript runs however the loop ends; each beginTranscript
    // that succeeded must be matched by one call.
    std::exception_ptr failure;
    try {
        co_await serveAdmitted(state);
    } catch (...) {
        failure = std::current_exception();
    }
    endTranscript(*state.runtime);
    if (failure) std::rethrow_exception(failure);
}

void TerminalSessions::checkFollowAccess(const FollowState& state) const {
    if (!enabled_ || revoked_.contains(state.owner)) throw TerminalFailure::unavailable();
    // The pointer is compared as well as the ID: a new runtime under the same ID is a different
    // session to this follow.
    auto found = runtimes_.find(state.id);
    if (found == runtimes_.end() || found->second != state.runtime)
        throw TerminalFailure::notFound();
}

asio::awaitable<void> TerminalSessions::serveAdmitted(FollowState& state) {
    Runtime& runtime = *state.runtime;
    for (;;) {
        checkFollowAccess(state);
        collectChanges(state);
        TerminalJournal& journal = *runtime.journal;
        const std::uint64_t emulated = journal.emulator().position();
        const auto& retained = journal.events();
        // The device can go on with events only if none is missing. At position 40 it joins when
        // the oldest kept event is 41, but not when it is 43, as 41 and 42 are gone. With no kept
        // events it must stand exactly at the emulator's position. Another epoch, or a position
        // ahead of the emulator, also leads to catchUp.
        const bool joins = journal.epoch() == state.epoch && emulated >= state.position &&
                           (retained.empty() ? state.position == emulated
                                             : state.position + 1 >= retained.front().position);
        if (!joins) {
            // False means the device was told that no repair is possible, and the follow ends
            // without another record.
            if (!co_await catchUp(state, journal)) co_return;
            continue;
        }

        std::vector<TerminalEvent> events = journal.events(state.position, followEventBudgetBytes);
        if (!events.empty()) {
            // Read before the events are moved into the pending record, which leaves the vector
            // without them.
            const std::uint64_t last = events.back().position;
            state.pending.events = std::move(events);
            co_await sendPending(state);
            // Moves on only after the send has finished. The next pass checks access again and
            // asks for the batch after this position, until none is left.
            state.position = last;
            continue;
        }

        // Reached only when no events wait. The transcript reader belongs to another conversation
        // than the session now names, so its source is looked up again.
        if (runtime.nativeIdentity != runtime.session.conversationID) {
            const TranscriptRefresh refresh = co_await refreshTranscriptSource(state.runtime);
            // Access was checked at the top of the pass and needs a second check only if the actor
            // was away in between.
            if (refresh.suspended) checkFollowAccess(state);
            collectChanges(state);
        }

        const bool ended = followedSessionEnded(runtime.session.state);
        // An ended session is followed until its transcript is complete and its last source
        // collected; what is still pending goes out before the stream closes.
        if (ended && transcriptSettled(runtime, state.lastSource)) {
            if (!(state.pending == TerminalFollowRecord{})) co_await sendPending(state);
            co_return;
        }
        if (!(state.pending == TerminalFollowRecord{})) {
            // Output can arrive while the record is being sent. If the position moved, or
            // something new is pending, another pass runs before any wait.
            const std::uint64_t before = runtime.session.position;
            co_await sendPending(state);
            if (ended && transcriptSettled(runtime, state.lastSource)) continue;
            collectChanges(state);
            if (runtime.session.position != before || !(state.pending == TerminalFollowRecord{}))
                continue;
        }

        // Wait for a change, at most until the keep-alive is due, the next source collection
        // may take a changed source, or a shown activity runs out.
        const std::uint64_t before = runtime.session.position;
        // Remembered to notice a journal replaced, or an epoch changed, during the wait. After the
        // wait the pointer is only compared, not followed.
        const TerminalJournal* passJournal = &journal;
        const std::string passEpoch = journal.epoch();
        MonotonicTime moment = clock().monotonicNow();
        // Time left until the keep-alive. If followKeepAlive were 20 seconds and the last frame
        // went out 4 seconds ago, this would be 16 seconds.
        nanoseconds wait = followKeepAlive - (moment - state.lastSend);
        if (runtime.nativeSource && runtime.nativeSource != state.lastSource) {
            // The time due can be negative when the interval has already passed. The lower bound
            // keeps the loop from spinning without a pause.
            nanoseconds due = followSourceInterval - (moment - state.lastSourceCollection);
            wait = std::min(wait, std::max<nanoseconds>(due, followShortestWait));
        }
        const ReferenceDate wall = now();
        if (const auto change = nextActivityChange(state.owner, wall)) {
            // A change already due counts as zero seconds away. The margin added below places the
            // wake-up just after the change, so that the next collection sees the new activity.
            const double seconds =
                std::max(0.0, change->secondsSinceReference - wall.secondsSinceReference);
            const nanoseconds until =
                std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds)) +
                followActivityMargin;
            wait = std::min(wait, until);
        }
        if (wait > nanoseconds(0)) co_await waitForChange(state.runtime, state.owner, wait);

        // The next pass then fails in checkFollowAccess, which ends the follow with the proper
        // error.
        if (!isCurrent(state.runtime)) continue;
        collectChanges(state);
        if (!(state.pending == TerminalFollowRecord{}) || runtime.session.position != before)
            continue;
        if (runtime.journal.get() != passJournal || runtime.journal->epoch() != passEpoch) continue;
        // The wait can end early without anything for this device; an empty record is sent only
        // when the keep-alive is really due.
        if (clock().monotonicNow() - state.lastSend < followKeepAlive) continue;
        Bytes keepAlive = TerminalFollowCodec::encode(TerminalFollowRecord{});
        co_await sendFrame(state, std::move(keepAlive));
    }
}

void TerminalSessions::collectChanges(FollowState& state) {
    const Runtime& runtime = *state.runtime;
    const ReferenceDate moment = now();

    TerminalSession session = presented(runtime.session, moment);
    // Each part is compared with the value last collected, not with the runtime's previous one. A
    // change made twice before a send therefore goes out once, with the latest value.
    if (state.lastSession != session) {
        state.pending.session = session;
        state.lastSession = std::move(session);
    }

    const std::optional<TerminalTranscriptSource>& source = runtime.nativeSource;
    if (source && state.lastSource != source) {
        const MonotonicTime monotonic = clock().monotonicNow();
        // A source that comes too early is not lost: lastSource keeps its old value, so a later
        // pass finds the difference again and serveAdmitted shortens its wait for it.
        if (monotonic - state.lastSourceCollection >= followSourceInterval) {
            state.pending.source = source;
            state.lastSource = source;
            state.lastSourceCollection = monotonic;
        }
    }

    // Gathered in id order, so that sessions created at the same moment never swap places.
    std::vector<TerminalSession> sessions;
    for (const auto& [id, other] : runtimes_)
        if (other->session.owner == state.owner)
            sessions.push_back(presented(other->session, moment));
    // Newest first. The sort must be stable to keep the ID order among equal times; otherwise
    // equal entries could swap and look like a changed list.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const TerminalSession& a, const TerminalSession& b) {
                         return a.createdAt > b.createdAt;
                     });
    std::vector<TerminalSession> normalised;
    normalised.reserve(sessions.size());
    for (const TerminalSession& listed : sessions)
        normalised.push_back(followNormalised(listed));
    if (state.lastSessions != normalised) {
        state.pending.sessions = std::move(sessions);
        state.lastSessions = std::move(normalised);
    }

    // Only a follow that names a request gets receipts, and the same request is reported again
    // when its receipt changes.
    if (state.command.requestID) {
        auto stored = runtime.receipts.find(*state.command.requestID);
        if (stored != runtime.receipts.end() && state.lastReceipt != stored->second.receipt) {
            state.pending.receipts = std::vector<TerminalReceipt>{stored->second.receipt};
            state.lastReceipt = stored->second.receipt;
        }
    }
}

bool TerminalSessions::transcriptSettled(
    const Runtime& runtime, const std::optional<TerminalTranscriptSource>& lastSentSource) {
    // Without a reader no transcript is expected. A reader that is not ready, or a source still
    // being indexed, keeps the follow open; a finished source must also be the one last collected
    // for this device.
    if (!runtime.nativeReader) return true;
    if (!runtime.nativeReady) return false;
    if (!runtime.nativeSource) return true;
    if (runtime.nativeSource->indexing) return false;
    return lastSentSource == runtime.nativeSource;
}

asio::awaitable<bool> TerminalSessions::catchUp(FollowState& state, TerminalJournal& journal) {
    TerminalEmulator& emulator = journal.emulator();
    // An unset value also takes the repair path; only an explicit true asks for a full checkpoint.
    if (state.command.noRepair == true) {
        // Position, state and epoch are read without a suspension: one moment. The state's rows
        // are copied here; encoding and compressing them runs on the pool.
        const std::uint64_t position = emulator.position();
        // std::function needs a callable that can be copied, so the capture is shared and its
        // content is moved out by the single run on the pool.
        auto capture = std::make_shared<termloom::TerminalCheckpointCapture>(
            emulator.captureCheckpoint(followCheckpointBytes));
        const std::string epoch = journal.epoch();
        std::function<EncodedCheckpoint()> encode = [capture] {
            EncodedCheckpoint encoded;
            {
                Bytes raw = std::move(*capture).encode();
                encoded.rawBytes = static_cast<std::int64_t>(raw.size());
                if (encoded.rawBytes <= followCheckpointBytes)
                    encoded.compressed = TerminalCompression::compress(raw);
            }
            return encoded;
        };
        const EncodedCheckpoint encoded =
            co_await awaitOnPool(checkpointEncodingPool(), std::move(encode));
        if (encoded.rawBytes > followCheckpointBytes) {
            // Over the limit: the history is halved, as a bounded checkpoint does, and the serve
            // loop catches up again from a new capture.
            checkFollowAccess(state);
            // The journal is read from the runtime again, since the one passed in may have been
            // replaced during the wait. The state's epoch and position stay untouched, so the next
            // pass finds the device still behind.
            state.runtime->journal->emulator().halveScrollback();
            co_return true;
        }
        const std::int64_t rawBytes = encoded.rawBytes;
        const Bytes& compressed = encoded.compressed;
        const auto total = static_cast<std::int64_t>(compressed.size());
        std::int64_t offset = 0;
        // The body runs at least once, and each chunk moves the offset by its own length. The
        // first chunk shares its record with any other change already pending.
        do {
            // The device may have lost its right to the session while the actor was away.
            checkFollowAccess(state);
            state.pending.checkpoint =
                checkpointChunk(epoch, position, rawBytes, compressed, offset);
            offset += static_cast<std::int64_t>(state.pending.checkpoint->chunk.size());
            co_await sendPending(state);
        } while (offset < total);
        // Set only after the last chunk: the device now stands at the captured moment, and events
        // since then follow from the next pass.
        state.epoch = epoch;
        state.position = position;
        co_return true;
    }

    std::optional<HistoryRepair> repair;
    try {
        // A follow repairs once: it uses the session's index when one is current, and otherwise
        // hashes the rows for itself without keeping the index past the repair.
        repair = repairRecords(emulator, journal.epoch(), state.command.historyTail,
                               currentHistoryIndex(journal, state.runtime->historyIndex));
    } catch (const std::exception&) {
    }
    if (!repair) {
        state.pending.error = std::string(repairUnavailable);
        state.pending.errorCode = std::string(TerminalFollowRecord::repairUnavailable);
        co_await sendPending(state);
        co_return false;
    }
    // Tells whether the actor has been away since the pass checked access. The first payload needs
    // no new check when nothing was sent before it; each later one does.
    bool suspended = false;
    if (!(state.pending == TerminalFollowRecord{})) {
        co_await sendPending(state);
        suspended = true;
    }
    for (Bytes& payload : repair->payloads) {
        if (suspended) checkFollowAccess(state);
        // Repair payloads are already encoded, so they go straight to sendFrame and not through
        // the pending record.
        co_await sendFrame(state, std::move(payload));
        suspended = true;
    }
    state.epoch = repair->epoch;
    state.position = repair->position;
    co_return true;
}

TerminalFollowCheckpoint TerminalSessions::checkpointChunk(const std::string& epoch,
                                                           std::uint64_t position,
                                                           std::int64_t rawBytes,
                                                           const Bytes& compressed,
                                                           std::int64_t offset) {
    const auto total = static_cast<std::int64_t>(compressed.size());
    // The last chunk is cut to what is left. With 250 compressed bytes and chunks of 100, the
    // offsets 0, 100 and 200 give lengths of 100, 100 and 50.
    const std::int64_t end = std::min(offset + TerminalFollowCodec::checkpointChunkBytes, total);
    TerminalFollowCheckpoint chunk;
    chunk.epoch = epoch;
    chunk.position = position;
    chunk.rawBytes = rawBytes;
    // Every chunk carries the full length, so the last one can be told by its offset plus its
    // length reaching this value.
    chunk.compressedBytes = total;
    chunk.offset = offset;
    chunk.chunk.assign(compressed.begin() + offset, compressed.begin() + end);
    return chunk;
}

asio::awaitable<void> TerminalSessions::sendPending(FollowState& state) {
    Bytes frame = TerminalFollowCodec::encode(state.pending);
    // Cleared before the send. A send that fails does not put the changes back; its exception ends
    // the follow.
    state.pending = TerminalFollowRecord{};
    co_await sendFrame(state, std::move(frame));
}

asio::awaitable<void> TerminalSessions::sendFrame(FollowState& state, Bytes frame) {
    co_await state.send(std::move(frame));
    // Taken after the send returns, so the keep-alive interval counts from the end of a slow send.
    state.lastSend = clock().monotonicNow();
}

}  // namespace corvane::terminal
