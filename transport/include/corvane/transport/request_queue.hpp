// The host request queue: the relay between a stream handler that holds one request from a phone
// and the app side, which takes requests with a blocking receive and answers them by id.
//
// One request passes through: the handler takes an in-flight slot (`takeSlot`), `exchange` gives
// the request a fresh id, files a pending entry under it and offers the request hand to hand on an
// unbuffered channel; an app-side `receive` takes it; `complete` files the reply under the id;
// `exchange` returns it and the handler writes it. A request that nobody takes within the take
// limit is withdrawn (no later receive sees it), and a request not answered within the answer
// limit is given up; every way out of `exchange` removes the pending entry, so a later `complete`
// of that id fails with "<name> request expired".
//
// Answered at most once, and never "answered" without the requester knowing: `complete` files the
// reply and removes the entry in one step under the queue's mutex, and a requester that stops
// waiting removes its entry first. If the entry is already gone, `complete` won the race and the
// reply is already in the requester's capacity-1 channel, so the request counts as answered;
// otherwise the late `complete` is refused. A success of `complete` therefore always means the
// requester got the reply (what it then does with it, for instance dropping it because the client
// changed, is the handler's business).
//
// A request may instead be handed over (`handOver`): given at once to a receive that waits for one
// then, with no requester waiting on it. Its reply then goes, on the thread that completes it,
// straight to the answer the request was handed over with, which writes it to the phone; the
// request's owner ends it unanswered with `giveUp`, which, like a requester that stops waiting,
// makes a later `complete` fail (false: `complete` won).
//
// Everything here is thread-safe. The mutex guards only the pending table and is held across
// nothing that waits (the reply channel's send under it cannot block: the channel has room for the
// one reply and only the first completion finds the entry); an answer runs, and a pending entry
// is let go, after the mutex is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace detail {
// A fresh request id (see newRequestID), or none when the random source fails.
std::optional<std::string> freshRequestID();
}  // namespace detail

// Which feature switch of the server must be on before a request is queued.
enum class FeatureGate {
    none,
    terminalsAvailable,
    recordingsAvailable,  // the recording version is 1
};

// What, besides the take and answer limits, ends a handler's wait.
enum class WaitEnd {
    connection,         // the connection ends
    streamSendingSide,  // the stream's sending side ends
};

// The fixed limits of one queue instance, as the queue, its stream handler and its receive and
// complete exports apply them.
struct RequestQueueLimits {
    std::string_view name;     // the feature word of messages: "terminal request expired"
    std::size_t slots;         // requests of this feature in flight at once
    std::size_t requestBytes;  // command bytes read from the stream at most
    std::chrono::seconds streamDeadline;  // for reading the command
    bool streamDeadlineCoversReply;       // the deadline bounds the whole stream, reply too
    std::chrono::seconds takeLimit;       // for an app-side receive to take the request
    std::chrono::seconds answerLimit;     // for the reply, from the moment it was taken
    WaitEnd waitEnd;
    FeatureGate gate;
    std::size_t replyWrittenBytes;                           // encoded reply written at most
    std::optional<std::chrono::seconds> replyWriteDeadline;  // none: the stream's deadline holds
    std::size_t completeReplyBytes;  // a complete call accepts 1 to this many reply bytes
    // How long a receive call waits; none: until a request arrives or the server stops.
    std::optional<std::chrono::seconds> receiveWait;
    std::string_view replyTooLarge;  // complete-call refusals, the user's sentences
    std::string_view replyInvalid;
};

inline constexpr RequestQueueLimits remoteFileQueueLimits{
    .name = "remote file",
    .slots = 16,
    .requestBytes = 1'048'576,
    .streamDeadline = std::chrono::seconds{30},
    .streamDeadlineCoversReply = false,
    .takeLimit = std::chrono::seconds{5},
    .answerLimit = std::chrono::seconds{25},
    .waitEnd = WaitEnd::connection,
    .gate = FeatureGate::terminalsAvailable,
    .replyWrittenBytes = 1'048'576,
    .replyWriteDeadline = std::chrono::seconds{30},
    .completeReplyBytes = 1'048'576,
    .receiveWait = std::chrono::seconds{5},
    .replyTooLarge = errRemoteFileCompleteReplyTooLarge,
    .replyInvalid = errRemoteFileCompleteReplyInvalid,
};

inline constexpr RequestQueueLimits presentationQueueLimits{
    .name = "presentation",
    .slots = 8,
    .requestBytes = 1'048'576,
    .streamDeadline = std::chrono::seconds{30},
    .streamDeadlineCoversReply = false,
    .takeLimit = std::chrono::seconds{5},
    .answerLimit = std::chrono::seconds{25},
    .waitEnd = WaitEnd::connection,
    .gate = FeatureGate::terminalsAvailable,
    .replyWrittenBytes = 1'048'576,
    .replyWriteDeadline = std::chrono::seconds{30},
    .completeReplyBytes = 1'048'576,
    .receiveWait = std::chrono::seconds{5},
    .replyTooLarge = errPresentationCompleteReplyTooLarge,
    .replyInvalid = errPresentationCompleteReplyInvalid,
};

inline constexpr RequestQueueLimits todoQueueLimits{
    .name = "todo",
    .slots = 8,
    .requestBytes = 1'048'576,
    .streamDeadline = std::chrono::seconds{30},
    .streamDeadlineCoversReply = false,
    .takeLimit = std::chrono::seconds{5},
    .answerLimit = std::chrono::seconds{25},
    .waitEnd = WaitEnd::streamSendingSide,
    .gate = FeatureGate::none,
    .replyWrittenBytes = 1'048'576,
    .replyWriteDeadline = std::chrono::seconds{30},
    .completeReplyBytes = 1'048'576,
    .receiveWait = std::chrono::seconds{5},
    .replyTooLarge = errTodoCompleteReplyTooLarge,
    .replyInvalid = errTodoCompleteReplyInvalid,
};

inline constexpr RequestQueueLimits terminalQueueLimits{
    .name = "terminal",
    .slots = 16,
    .requestBytes = 4'194'304,
    .streamDeadline = std::chrono::seconds{30},
    .streamDeadlineCoversReply = false,
    .takeLimit = std::chrono::seconds{5},
    .answerLimit = std::chrono::seconds{25},
    .waitEnd = WaitEnd::connection,
    .gate = FeatureGate::terminalsAvailable,
    .replyWrittenBytes = 4'194'304,
    .replyWriteDeadline = std::chrono::seconds{30},
    .completeReplyBytes = 4'194'304,
    .receiveWait = std::chrono::seconds{5},
    .replyTooLarge = errTerminalCompleteReplyTooLarge,
    .replyInvalid = errTerminalCompleteReplyInvalid,
};

inline constexpr RequestQueueLimits recordingQueueLimits{
    .name = "recording",
    .slots = 2,
    .requestBytes = 393'216,
    .streamDeadline = std::chrono::seconds{90},
    .streamDeadlineCoversReply = true,
    .takeLimit = std::chrono::seconds{5},
    .answerLimit = std::chrono::seconds{80},
    .waitEnd = WaitEnd::connection,
    .gate = FeatureGate::recordingsAvailable,
    .replyWrittenBytes = 65'536,
    .replyWriteDeadline = std::nullopt,
    .completeReplyBytes = 65'536,
    .receiveWait = std::chrono::seconds{5},
    .replyTooLarge = errRecordingCompleteReplyTooLarge,
    .replyInvalid = errRecordingCompleteReplyInvalid,
};

// The refusal of a complete call for an id that is not pending: "<name> request expired".
std::string requestExpiredMessage(std::string_view name);

// Logs a request the app side took but did not answer in time: its queue, action and wait.
void logRequestUnanswered(std::string_view name, std::string_view action,
                          std::chrono::milliseconds waited);

// The record the app side receives for one request; `Command` is the feature's command record.
template <class Command>
struct HostRequest {
    std::string requestID;
    std::string controllerID;  // the client id the requesting connection authenticated as
    Command command;

    static constexpr auto jsonFields() {
        using S = HostRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("command", &S::command)};
    }
};

// One in-flight slot of a queue. Released exactly once: by `release()`, or when destroyed.
class InFlightSlot {
  public:
    InFlightSlot(InFlightSlot&& other) noexcept
        : slots_(other.slots_), held_(other.held_.exchange(false)) {}
    InFlightSlot& operator=(InFlightSlot&&) = delete;
    ~InFlightSlot() { release(); }

    // Gives the slot back; later calls, from any thread, do nothing.
    void release() noexcept {
        if (held_.exchange(false)) (void)slots_->tryReceive();
    }

  private:
    template <class Request, class Reply>
    friend class HostRequestQueue;
    explicit InFlightSlot(Channel<std::monostate>& slots) : slots_(&slots), held_(true) {}

    Channel<std::monostate>* slots_;
    std::atomic<bool> held_;
};

template <class Request, class Reply>
class HostRequestQueue {
  public:
    using ReplyType = Reply;
    struct Exchanged {
        std::optional<Reply> reply;  // set exactly when answered
        bool taken = false;          // an app-side receive took the request
        bool answered = false;       // the reply came back in time
        // The request, handed back when it was not taken, so that the caller can wipe it.
        std::optional<Request> withdrawn;
    };

    explicit HostRequestQueue(const RequestQueueLimits& limits)
        : limits_(limits), inFlight_(limits.slots) {}
    HostRequestQueue(const HostRequestQueue&) = delete;
    HostRequestQueue& operator=(const HostRequestQueue&) = delete;

    const RequestQueueLimits& limits() const noexcept { return limits_; }

    // Takes an in-flight slot without waiting; none when all are in use.
    std::optional<InFlightSlot> takeSlot() {
        if (inFlight_.trySend(std::monostate{}) != ChannelStatus::ok) return std::nullopt;
        return InFlightSlot(inFlight_);
    }

    // Offers the request that `build(id)` makes for a fresh id and waits for its reply. `end`
    // ends every wait at once; its clock times the limits. With `answerBy`, the wait for the reply
    // also ends that long after the offer, so that a requester with a limit of its own can still
    // be answered within it.
    template <class Build>
    Exchanged exchange(const Context& end, std::chrono::nanoseconds takeLimit,
                       std::chrono::nanoseconds answerLimit, Build&& build,
                       std::optional<std::chrono::nanoseconds> answerBy = std::nullopt) {
        const std::optional<std::string> freshID = detail::freshRequestID();
        if (!freshID) return {};
        const std::string& id = *freshID;
        auto replies = std::make_shared<Channel<Reply>>(1);
        {
            std::lock_guard lock(mutex_);
            pending_.emplace(id, Pending{replies, {}});
        }
        struct Withdraw {
            HostRequestQueue& queue;
            const std::string& id;
            ~Withdraw() { queue.withdraw(id); }
        } withdrawOnExit{*this, id};

        Request request = std::forward<Build>(build)(std::as_const(id));
        ContextAndCancel overall = answerBy ? withTimeout(end, *answerBy) : withCancel(end);
        {
            auto [takeContext, stopTaking] = withTimeout(overall.context, takeLimit);
            if (requests_.send(takeContext, std::move(request)) != ChannelStatus::ok) {
                Exchanged notTaken;
                notTaken.withdrawn.emplace(std::move(request));
                return notTaken;
            }
            stopTaking();
        }

        auto [answerContext, stopWaiting] = withTimeout(overall.context, answerLimit);
        Received<Reply> received = replies->receive(answerContext);
        stopWaiting();
        // Gave up waiting: unless `complete` already took the entry (then its reply is in the
        // channel), removing the entry makes any later completion fail.
        if (!received.ok() && !withdraw(id)) received = replies->tryReceive();
        Exchanged taken;
        taken.taken = true;
        taken.answered = received.ok();
        taken.reply = std::move(received.value);
        return taken;
    }

    // Hands the request that `build(id)` makes for a fresh id to a receive that waits for one now,
    // without waiting; `answer` is then given its reply, on the thread that completes it, once.
    // The id, or none when no receive waited (nothing is then pending, and the request, if it was
    // built, is left in `notTaken` for the caller to wipe).
    template <class Build>
    std::optional<std::string> handOver(Build&& build, std::function<void(Reply&&)> answer,
                                        std::optional<Request>& notTaken) {
        std::optional<std::string> id = detail::freshRequestID();
        if (!id) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            pending_.emplace(*id, Pending{nullptr, std::move(answer)});
        }
        Request request = std::forward<Build>(build)(std::as_const(*id));
        if (requests_.trySend(std::move(request)) == ChannelStatus::ok) return id;
        notTaken.emplace(std::move(request));
        withdraw(*id);
        return std::nullopt;
    }

    // Ends a handed-over request unanswered; false when `complete` took it first.
    bool giveUp(const std::string& id) { return withdraw(id); }

    // Offers a request that has an id of its own and no pending entry, waiting until `ctx` ends;
    // true when a receive took it. Otherwise it is withdrawn and stays with the caller.
    bool offer(const Context& ctx, Request& request) {
        return requests_.send(ctx, std::move(request)) == ChannelStatus::ok;
    }

    // Waits for a request until `ctx` ends; the status is then ctx's end (cancelled or expired).
    Received<Request> receive(const Context& ctx) { return requests_.receive(ctx); }
    // Whether a receive is parked now, waiting for a request, so that a request handed over now
    // goes straight to it; for tests.
    bool receiveWaits() const { return requests_.receiverParked(); }

    // Files the reply of a pending request; the expiry refusal when the id is not pending. The
    // reply is moved from only when it is filed; a refused one stays with the caller.
    [[nodiscard]] std::optional<Error> complete(const std::string& requestID, Reply&& reply) {
        Pending taken;  // let go after the mutex
        {
            std::lock_guard lock(mutex_);
            auto entry = pending_.find(requestID);
            if (entry == pending_.end()) return Error(requestExpiredMessage(limits_.name));
            taken = std::move(entry->second);
            pending_.erase(entry);
            // Cannot block or fail to fit: only this, the first completion, finds the entry.
            if (taken.replies) (void)taken.replies->trySend(std::move(reply));
        }
        if (taken.answer) taken.answer(std::move(reply));
        return std::nullopt;
    }

    // Ids waiting for a reply; for tests and diagnostics.
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

  private:
    // A request waiting for its reply: on the channel its requester waits on, or, handed over, to
    // the answer that writes it.
    struct Pending {
        std::shared_ptr<Channel<Reply>> replies;
        std::function<void(Reply&&)> answer;
    };

    // Removes the pending entry; false when it was already gone.
    bool withdraw(const std::string& id) {
        Pending removed;  // let go after the mutex: an answer may own what waits on it
        std::lock_guard lock(mutex_);
        auto entry = pending_.find(id);
        if (entry == pending_.end()) return false;
        removed = std::move(entry->second);
        pending_.erase(entry);
        return true;
    }

    const RequestQueueLimits limits_;
    Channel<Request> requests_{0};
    Channel<std::monostate> inFlight_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;
};

}  // namespace corvane::transport
