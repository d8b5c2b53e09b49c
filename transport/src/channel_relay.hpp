// The shape every request channel's stream handler follows: take an in-flight slot (none free:
// answer that the host is busy, with the command unread), read the command within the stream
// deadline, decode and check it, check the sender and the feature switch, queue it for the app
// side, re-check, and write the one reply.
#pragma once

#include <chrono>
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
        writeReply(call, asBytes(encoded), limits.replyWriteDeadline);
    } else {
        writeReply(call, asBytes(hostStillWorkingReply), limits.replyWriteDeadline);
    }
}

// Leaves the encoded reply as the app side gave it.
struct KeepReply {
    void operator()(const std::string&, std::string&) const noexcept {}
};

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
        writeReply(call, asBytes(hostBusyReply),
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
        writeReply(call, asBytes(gate.stopping ? serviceStoppingRefusal : terminalsOffRefusal),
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
        logRequestUnanswered(limits.name, action,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 call.server.clock().monotonicNow() - offered));
        // The phone hears what is true before its own limit: the work may still be done.
        if (!watch.context().done() &&
            mayStillReply(call.server.connectionGate(call.connection), clientID, limits))
            writeStillWorking<Reply>(call, limits);
        return;
    }
    if (!exchanged.answered) return;
    struct WipeReply {
        Reply& reply;
        ~WipeReply() { wipeReply(reply); }
    } wipeReplyOnExit{*exchanged.reply};

    if (!mayStillReply(call.server.connectionGate(call.connection), clientID, limits)) return;
    std::string reply;
    try {
        reply = encodeReply(*exchanged.reply);
    } catch (const json::EncodeError&) {
        return;
    }
    rewrite(clientID, reply);
    if (!reply.empty() && reply.size() <= limits.replyWrittenBytes)
        writeReply(call, asBytes(reply), limits.replyWriteDeadline);
    wipe(reply);
}

}  // namespace corvane::transport::detail
