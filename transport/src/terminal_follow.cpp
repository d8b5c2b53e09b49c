// The host half of a terminal follow: once the host app has taken a "follow" command, the stream
// carries length-framed records from the host app to the phone until either side ends it, the
// host app sends nothing for 60 s, or the connection's client or the terminals switch changes.
#include <algorithm>

#include "channel_relay.hpp"

namespace corvane::transport {

// One running follow. `records` hands a record from the host app's send to the writer, hand to
// hand, so at most one record is in flight.
struct TerminalFollow {
    explicit TerminalFollow(const Clock& clock, std::string controller)
        : done(withCancel(Context::background(clock))),
          finished(withCancel(Context::background(clock))),
          controller(std::move(controller)) {}

    Channel<Bytes> records{0};
    ContextAndCancel done;      // ends once the follow has ended on the host side
    ContextAndCancel finished;  // ends once the host app finishes the follow
    const std::string controller;
};

HostChannels::HostChannels(const Clock& clock) : clock_(clock) {}

HostChannels::~HostChannels() = default;

std::shared_ptr<TerminalFollow> HostChannels::registerTerminalFollow(
    const std::string& id, const std::string& controller) {
    std::lock_guard lock(followMutex_);
    const auto running = std::count_if(follows_.begin(), follows_.end(), [&](const auto& entry) {
        return entry.second->controller == controller;
    });
    if (static_cast<std::size_t>(running) >= maximumFollowsPerClient) return nullptr;
    auto follow = std::make_shared<TerminalFollow>(clock_, controller);
    follows_[id] = follow;
    return follow;
}

void HostChannels::unregisterTerminalFollow(const std::string& id,
                                            const std::shared_ptr<TerminalFollow>& follow) {
    follow->done.cancel();
    std::lock_guard lock(followMutex_);
    if (auto entry = follows_.find(id); entry != follows_.end() && entry->second == follow)
        follows_.erase(entry);
}

std::shared_ptr<TerminalFollow> HostChannels::terminalFollow(std::string_view id) const {
    std::lock_guard lock(followMutex_);
    auto entry = follows_.find(id);
    return entry == follows_.end() ? nullptr : entry->second;
}

std::size_t HostChannels::followCount(std::string_view clientID) const {
    std::lock_guard lock(followMutex_);
    return static_cast<std::size_t>(
        std::count_if(follows_.begin(), follows_.end(),
                      [&](const auto& entry) { return entry.second->controller == clientID; }));
}

std::optional<Error> HostChannels::sendTerminalFollowRecord(std::string_view id, Bytes record) {
    struct WipeUnlessTaken {
        Bytes& record;
        ~WipeUnlessTaken() { wipe(record); }
    } wipeOnExit{record};
    if (record.empty() || record.size() > maximumFollowRecordBytes)
        return Error(std::string(errFollowRecordSize));
    std::shared_ptr<TerminalFollow> follow = terminalFollow(id);
    if (!follow) return Error(std::string(errFollowEnded));
    auto [limit, stop] = withTimeout(Context::background(clock_), terminalFollowSendTimeout);
    SendCase sending(follow->records, record);
    DoneCase ended(follow->done.context);
    FirstOfResult first = firstOf(limit, sending, ended);
    if (first.error != ContextError::none) return Error(std::string(errFollowStalled));
    if (first.index != 0 || sending.status != ChannelStatus::ok)
        return Error(std::string(errFollowEnded));
    return std::nullopt;
}

void HostChannels::finishTerminalFollow(std::string_view id) {
    if (std::shared_ptr<TerminalFollow> follow = terminalFollow(id)) follow->finished.cancel();
}

namespace detail {

// Runs an accepted "follow" command on its stream until the follow ends.
void runTerminalFollow(StreamCall& call, const std::string& clientID, TerminalCommand command,
                       InFlightSlot& slot) {
    struct WipeOnExit {
        TerminalCommand& command;
        ~WipeOnExit() { command.wipeData(); }
    } wipeOnExit{command};
    std::optional<std::string> id = freshRequestID();
    if (!id) return;
    HostChannels& channels = call.server.channels();
    std::shared_ptr<TerminalFollow> follow = channels.registerTerminalFollow(*id, clientID);
    if (!follow) return;
    struct Unregister {
        HostChannels& channels;
        const std::string& id;
        const std::shared_ptr<TerminalFollow>& follow;
        ~Unregister() { channels.unregisterTerminalFollow(id, follow); }
    } unregisterOnExit{channels, *id, follow};

    ConnectionWatch watch(call);
    {
        TerminalRequest request{*id, clientID, std::move(command)};
        auto [takeLimit, stopTaking] = withTimeout(watch.context(), terminalFollowTakeLimit);
        if (!channels.terminalRequests.offer(takeLimit, request)) {
            request.command.wipeData();
            return;
        }
    }
    // A running follow holds no in-flight slot.
    slot.release();

    while (true) {
        auto [idle, stopIdle] = withTimeout(watch.context(), terminalFollowIdleTimeout);
        ReceiveCase<Bytes> next(follow->records);
        DoneCase finished(follow->finished.context);
        FirstOfResult first = firstOf(idle, next, finished);
        if (first.error != ContextError::none || first.index != 0 || !next.value) return;
        Bytes record = std::move(*next.value);
        const ConnectionGate gate = call.server.connectionGate(call.connection);
        if (gate.clientID != clientID || !gate.terminalsAvailable) {
            wipe(record);
            return;
        }
        Bytes frame(4 + record.size());
        const auto length = static_cast<std::uint32_t>(record.size());
        for (int i = 0; i < 4; ++i)
            frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        std::copy(record.begin(), record.end(), frame.begin() + 4);
        wipe(record);
        const bool written = writeReply(call, frame, terminalFollowWriteTimeout);
        wipe(frame);
        if (!written) return;
    }
}

}  // namespace detail

}  // namespace corvane::transport
