// The shape every request channel's stream handler follows: take an in-flight slot (none free:
// answer that the host is busy, with the command unread), read the command within the stream
// deadline, decode and check it, check the sender and the feature switch, queue it for the app
// side, re-check, and write the one reply.
//
// A whole command that came in a few packets takes a shorter way, on the connection's loop as its
// last packet is read (offerRequest): checked there, it is handed at once to an app-side receive
// that waits for one, and the thread that completes it writes the reply straight onto the stream
// (HandedOverRequest), so no thread of the host's stands between the loop and the app side, or
// between the app side and the phone. Whatever that way cannot finish without waiting (no receive
// waits, no slot is free, a refusal, a follow) goes to the stream's handler as above.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/platform/clock.hpp"

#include "corvane/platform/context.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport::detail {

// A context that ends when the server stops or the stream's connection ends.
class ConnectionWatch {
  public:
    explicit ConnectionWatch(const StreamCall& call)
        : ended_(withCancel(call.ctx)),
          registration_(call.connection.quic().context().onDone(ended_.cancel)) {}
    const Context& context() const { return ended_.context; }

  private:
    ContextAndCancel ended_;
    DoneRegistration registration_;
};

inline quic::SteadyTime fromNow(std::chrono::seconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

// Writes a whole reply with the given write deadline (none: the stream's deadline stands).
inline bool writeReply(StreamCall& call, ByteView reply,
                       std::optional<std::chrono::seconds> deadline) {
    if (deadline) call.stream.setWriteDeadline(fromNow(*deadline));
    return !writeAll(call.ctx, call.stream, reply);
}

// The same for the last word on the stream: its end leaves with the reply's last bytes.
inline bool writeLastReply(StreamCall& call, ByteView reply,
                           std::optional<std::chrono::seconds> deadline) {
    if (deadline) call.stream.setWriteDeadline(fromNow(*deadline));
    return !call.stream.writeAndClose(call.ctx, reply);
}

// Reads the rest of the stream, the command, within the channel's limits; none on a read error or
// when it is longer than allowed.
inline std::optional<Bytes> readCommand(StreamCall& call, const RequestQueueLimits& limits) {
    call.stream.setDeadline(fromNow(limits.streamDeadline));
    auto read = call.stream.readAll(call.ctx, limits.requestBytes);
    if (!read) {
        call.stream.cancelRead(0);
        return std::nullopt;
    }
    return std::move(read.value());
}

// Whether the channel's switch lets a command of the connection be queued.
inline bool mayQueue(const ConnectionGate& gate, const RequestQueueLimits& limits) {
    switch (limits.gate) {
        case FeatureGate::recordingsAvailable:
            return gate.recordingsVersion == 1;
        case FeatureGate::terminalsAvailable:
            return gate.terminalsAvailable;
        case FeatureGate::none:
            return true;
    }
    return false;
}

// Whether the connection still belongs to `clientID` and the channel's switch allows a reply.
inline bool mayStillReply(const ConnectionGate& gate, const std::string& clientID,
                          const RequestQueueLimits& limits) {
    switch (limits.gate) {
        case FeatureGate::recordingsAvailable:
            return true;  // the recording channel does not re-check
        case FeatureGate::terminalsAvailable:
            return gate.clientID == clientID && gate.terminalsAvailable;
        case FeatureGate::none:
            return gate.clientID == clientID;
    }
    return false;
}

// Wipes what a command holds that the app side would own once taken.
inline void wipeCommand(TerminalCommand& command) noexcept {
    command.wipeData();
}
inline void wipeCommand(RecordingCommand& command) noexcept {
    wipe(command.data);
}
inline void wipeCommand(ActionCommand&) noexcept {}
inline void wipeCommand(RemoteFileCommand& command) noexcept {
    for (auto& [name, raw] : command.fields)
        wipe(raw);
}

inline std::string encodeReply(const json::RawValue& reply) {
    return reply.text;
}
inline std::string encodeReply(const RecordingReply& reply) {
    return json::encode(reply);
}
inline void wipeReply(json::RawValue& reply) noexcept {
    wipe(reply.text);
}
inline void wipeReply(RecordingReply&) noexcept {}
// About how many bytes the reply is written in (a recording reply is a few short members).
inline std::size_t replyBytes(const json::RawValue& reply) {
    return reply.text.size();
}
inline std::size_t replyBytes(const RecordingReply&) {
    return 0;
}

// The most reply bytes a handed-over request writes on the thread that completes it: a fresh
// stream's send buffer (1 MiB on the host) takes them without the writer waiting for the phone.
inline constexpr std::size_t repliesWrittenOnTheCompletingThread = 256 * 1024;

// How long before the phone's own limit for the stream a command taken but not answered is told
// so (the phone's deadline counts from before it sent the command).
inline constexpr std::chrono::seconds unansweredReplyMargin{2};

// Writes the answer that the app side is still working on the command, in the reply's form.
template <class Reply>
void writeStillWorking(StreamCall& call, const RequestQueueLimits& limits) {
    if constexpr (std::is_same_v<Reply, RecordingReply>) {
        RecordingReply reply;
        reply.error = std::string(errHostStillWorking);
        const std::string encoded = json::encode(reply);
        writeLastReply(call, asBytes(encoded), limits.replyWriteDeadline);
    } else {
        writeLastReply(call, asBytes(hostStillWorkingReply), limits.replyWriteDeadline);
    }
}

// Leaves the encoded reply as the app side gave it.
struct KeepReply {
    void operator()(const std::string&, std::string&) const noexcept {}
};

// The app side took a command and did not answer it within its limit, `offered` (on the server's
// clock) being when it was offered: the phone hears what is true before its own limit, as the
// work may still be done, unless the server or the connection `ended`.
template <class Reply>
void answerUnanswered(StreamCall& call, const std::string& clientID,
                      const RequestQueueLimits& limits, std::string_view action,
                      MonotonicTime offered, bool ended) {
    logRequestUnanswered(limits.name, action,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             call.server.clock().monotonicNow() - offered));
    if (!ended && mayStillReply(call.server.connectionGate(call.connection), clientID, limits))
        writeStillWorking<Reply>(call, limits);
}

// Writes the app side's answer, wiped afterwards, as the last word on the stream once the sender
// and the switch are checked again; `rewrite(clientID, reply)` may change the encoded reply
// before its size is checked. Nothing is written when a check fails.
template <class Reply, class Rewrite>
void writeAnswer(StreamCall& call, const std::string& clientID, const RequestQueueLimits& limits,
                 Reply& answer, Rewrite& rewrite) {
    struct WipeReply {
        Reply& reply;
        ~WipeReply() { wipeReply(reply); }
    } wipeReplyOnExit{answer};

    if (!mayStillReply(call.server.connectionGate(call.connection), clientID, limits)) return;
    std::string reply;
    try {
        reply = encodeReply(answer);
    } catch (const json::EncodeError&) {
        return;
    }
    rewrite(clientID, reply);
    if (!reply.empty() && reply.size() <= limits.replyWrittenBytes)
        writeLastReply(call, asBytes(reply), limits.replyWriteDeadline);
    wipe(reply);
}

// Runs one request of a channel from the slot to the reply. `decode` turns the command text into
// a checked command (none: invalid). `divert(clientID, command, slot)` may take the stream over
// instead of queueing (true: it did). `rewrite(clientID, reply)` may change the encoded reply once
// the sender and the switch were checked again, before its size is.
template <class Command, class Reply, class Decode, class Divert, class Rewrite = KeepReply>
void relayRequest(StreamCall& call, HostRequestQueue<HostRequest<Command>, Reply>& queue,
                  Decode&& decode, Divert&& divert, Rewrite rewrite = {}) {
    const RequestQueueLimits& limits = queue.limits();
    std::optional<InFlightSlot> slot = queue.takeSlot();
    if (!slot) {
        // Nothing of the command is read, so the phone may send it again when told so.
        call.stream.cancelRead(1);
        writeLastReply(call, asBytes(hostBusyReply),
                       limits.replyWriteDeadline.value_or(limits.streamDeadline));
        return;
    }
    std::optional<Bytes> body = readCommand(call, limits);
    if (!body) return;
    std::optional<Command> command = decode(ByteView(*body));
    wipe(*body);
    if (!command) return;
    struct WipeUnlessTaken {
        std::optional<Command>& command;
        ~WipeUnlessTaken() {
            if (command) wipeCommand(*command);
        }
    } wipeOnExit{command};

    const ConnectionGate gate = call.server.connectionGate(call.connection);
    if (!gate.clientID) return;
    const std::string clientID = *gate.clientID;
    if (limits.gate == FeatureGate::terminalsAvailable && !gate.terminalsAvailable) {
        writeLastReply(call, asBytes(gate.stopping ? serviceStoppingRefusal : terminalsOffRefusal),
                       limits.replyWriteDeadline);
        return;
    }
    if (limits.gate == FeatureGate::recordingsAvailable && gate.recordingsVersion != 1) return;
    if (divert(clientID, *command, *slot)) return;

    ConnectionWatch watch(call);
    const std::string action = command->action;
    const MonotonicTime offered = call.server.clock().monotonicNow();
    auto exchanged = queue.exchange(
        watch.context(), limits.takeLimit, limits.answerLimit,
        [&](const std::string& id) {
            return HostRequest<Command>{id, clientID, std::move(*command)};
        },
        limits.streamDeadline - unansweredReplyMargin);
    if (exchanged.withdrawn) wipeCommand(exchanged.withdrawn->command);
    if (exchanged.taken) command.reset();  // the app side owns it now
    if (exchanged.taken && !exchanged.answered) {
        answerUnanswered<Reply>(call, clientID, limits, action, offered, watch.context().done());
        return;
    }
    if (exchanged.answered) writeAnswer(call, clientID, limits, *exchanged.reply, rewrite);
}

// A command offerRequest handed over to an app-side receive: it waits, with no thread of its own,
// for the first of its reply (which `complete` gives the answer on the completing thread), the end
// of its answer limit, and the end of the server or the connection, as relayRequest's exchange
// does. Its slot, and the stream, are held until then.
template <class Command, class Reply, class Rewrite>
class HandedOverRequest
    : public std::enable_shared_from_this<HandedOverRequest<Command, Reply, Rewrite>> {
  public:
    using Queue = HostRequestQueue<HostRequest<Command>, Reply>;

    HandedOverRequest(Server& server, std::shared_ptr<ServerConnection> connection, Queue& queue,
                      InFlightSlot slot, std::string clientID, Rewrite rewrite)
        : server_(server),
          connection_(std::move(connection)),
          queue_(queue),
          slot_(std::move(slot)),
          clientID_(std::move(clientID)),
          rewrite_(std::move(rewrite)) {}

    // On the connection's loop: hands `command`, the whole of what `stream` brought, to a receive
    // that waits for one now. True when one took it: the stream is then this request's, and the
    // command's bytes are read from it and wiped. False when none waited: nothing is pending, the
    // command is wiped, and the stream is left for its handler.
    bool handOver(const std::shared_ptr<quic::Stream>& stream, Command& command) {
        stream_ = stream;
        action_ = command.action;
        offered_ = server_.clock().monotonicNow();
        std::optional<HostRequest<Command>> notTaken;
        id_ = queue_.handOver(
            [&](const std::string& id) {
                return HostRequest<Command>{id, clientID_, std::move(command)};
            },
            [self = this->shared_from_this()](Reply&& reply) { self->answer(std::move(reply)); },
            notTaken);
        if (notTaken) wipeCommand(notTaken->command);
        if (!id_) {
            stream_.reset();
            return false;
        }
        auto read = stream->readAll(server_.context(), queue_.limits().requestBytes);
        if (read) wipe(read.value());
        // What follows may run at once on this thread (the connection ended already) or, from
        // here on, on any other, beside an answer that may have come meanwhile.
        const std::weak_ptr<HandedOverRequest> weak = this->weak_from_this();
        const RequestQueueLimits& limits = queue_.limits();
        ClockTimer timer = server_.clock().callAt(
            offered_ + std::min<MonotonicTime::duration>(
                           limits.answerLimit, limits.streamDeadline - unansweredReplyMargin),
            [weak, &server = server_] {
                if (auto self = weak.lock()) server.submitTask([self] { self->expire(); });
            });
        // On the contexts themselves, not on one of this request's own that they end: the
        // request may go as its abandon returns, inside the callback.
        const auto abandon = [weak] {
            if (auto self = weak.lock()) self->abandon();
        };
        DoneRegistration serverEnded = server_.context().onDone(abandon);
        DoneRegistration connectionEnded = connection_->quic().context().onDone(abandon);
        std::lock_guard lock(mutex_);
        if (finished_) return true;  // the timer and the registrations go with the locals
        timer_ = std::move(timer);
        serverEnded_ = std::move(serverEnded);
        connectionEnded_ = std::move(connectionEnded);
        return true;
    }

  private:
    // The app side's reply, on its completing thread, which must not wait for the phone: it
    // writes a reply that the stream's send buffer takes at once, and leaves a larger one to a
    // task of the server's.
    void answer(Reply&& reply) {
        if (replyBytes(reply) <= repliesWrittenOnTheCompletingThread) {
            write(std::move(reply));
            return;
        }
        auto held = std::make_shared<Reply>(std::move(reply));
        const bool started = server_.submitTask(
            [self = this->shared_from_this(), held] { self->write(std::move(*held)); });
        if (!started) {
            wipeReply(*held);
            finish();
        }
    }
    void write(Reply&& reply) {
        Reply answered = std::move(reply);
        if (std::shared_ptr<quic::Stream> stream = stream_) {
            StreamCall call{server_, *connection_, *stream, server_.context()};
            writeAnswer(call, clientID_, queue_.limits(), answered, rewrite_);
        } else {
            wipeReply(answered);
        }
        finish();
    }
    // The answer limit passed: on a task of the server's, as it may write.
    void expire() {
        if (!queue_.giveUp(*id_)) return;  // answered meanwhile
        if (std::shared_ptr<quic::Stream> stream = stream_) {
            StreamCall call{server_, *connection_, *stream, server_.context()};
            answerUnanswered<Reply>(
                call, clientID_, queue_.limits(), action_, offered_,
                server_.context().done() || connection_->quic().context().done());
        }
        finish();
    }
    // The server or the connection ended: nothing is written, and a late reply is refused.
    void abandon() {
        if (queue_.giveUp(*id_)) finish();
    }
    // Once, by whoever won the pending entry: ends the stream's sending side (the reply's end
    // went with it already, when one was written) and lets go of the rest.
    void finish() {
        std::shared_ptr<quic::Stream> stream;
        ClockTimer timer;
        DoneRegistration serverEnded;
        DoneRegistration connectionEnded;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            stream = std::move(stream_);
            timer = std::move(timer_);
            serverEnded = std::move(serverEnded_);
            connectionEnded = std::move(connectionEnded_);
        }
        if (stream) (void)stream->closeWrite();
        slot_.release();
    }

    Server& server_;
    const std::shared_ptr<ServerConnection> connection_;
    Queue& queue_;
    InFlightSlot slot_;
    const std::string clientID_;
    Rewrite rewrite_;
    // Set on the loop before the hand-over, read by whoever wins the pending entry.
    std::shared_ptr<quic::Stream> stream_;
    std::optional<std::string> id_;
    std::string action_;
    MonotonicTime offered_{};
    std::mutex mutex_;  // guards what follows, and stream_ once the hand-over is done
    bool finished_ = false;
    ClockTimer timer_;
    DoneRegistration serverEnded_;
    DoneRegistration connectionEnded_;
};

// Holds a decoded command until it is handed over, wiping what is left of it when let go.
template <class Command>
struct HeldCommand {
    std::optional<Command> command;
    ~HeldCommand() {
        if (command) wipeCommand(*command);
    }
};

// On the connection's loop, for a channel's whole command (what followed its magic): when it
// decodes and checks, goes to the queue (`queued(command)`, false for what a divert takes) and
// the connection's sender and switch allow it, the taker that hands it to an app-side receive
// waiting for one (HandedOverRequest) — or, when no receive waits or no slot is free by then, to
// the stream's handler, which runs relayRequest. None otherwise: the stream's handler then runs it
// and gives whatever refusal is due. `rewrite` is relayRequest's.
template <class Command, class Reply, class Decode, class Queued, class Rewrite = KeepReply>
std::optional<quic::StreamTaker> offerRequest(const PromptStreamCall& call,
                                              HostRequestQueue<HostRequest<Command>, Reply>& queue,
                                              Decode&& decode, Queued&& queued,
                                              Rewrite rewrite = {}) {
    const RequestQueueLimits& limits = queue.limits();
    if (call.command.size() > limits.requestBytes) return std::nullopt;
    auto held = std::make_shared<HeldCommand<Command>>();
    held->command = decode(call.command);
    if (!held->command || !queued(*held->command)) return std::nullopt;
    const ConnectionGate gate = call.server.connectionGate(*call.connection);
    if (!gate.clientID || !mayQueue(gate, limits)) return std::nullopt;
    return [&server = call.server, connection = call.connection, &queue, runTask = call.runTask,
            clientID = *gate.clientID, held,
            rewrite = std::move(rewrite)](std::unique_ptr<quic::Stream> taken) {
        std::shared_ptr<quic::Stream> stream = std::move(taken);
        if (std::optional<InFlightSlot> slot = queue.takeSlot()) {
            auto request = std::make_shared<HandedOverRequest<Command, Reply, Rewrite>>(
                server, connection, queue, std::move(*slot), clientID, rewrite);
            if (request->handOver(stream, *held->command)) return;
        }
        runTask(std::move(stream));
    };
}

}  // namespace corvane::transport::detail
