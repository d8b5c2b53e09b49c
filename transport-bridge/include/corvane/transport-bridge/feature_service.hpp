// The Mac side's glue between the host's feature queues and the services that do the work: one
// receive loop per feature, each handing every request to its handler without waiting for the
// reply, and the driver of terminal follows.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

// The terminal service's follow entry: produces a follow's records until the follow is over,
// handing each encoded record to `send` (which throws once the phone is gone: a
// TransportBridgeError with the code "ended").
class TerminalFollowEntry {
  public:
    using Sender = std::function<asio::awaitable<void>(Bytes record)>;
    virtual ~TerminalFollowEntry() = default;
    virtual asio::awaitable<void> follow(terminal::TerminalCommand command,
                                         std::string controllerID, Sender send) = 0;
};

// The feature services. A handler gets the command and the phone that sent it and returns the
// reply, within the request's answer window (25 s; recording 80 s); one that throws leaves the
// request to expire. A feature without a handler is not served.
struct FeatureHandlers {
    template <class Reply, class Command>
    using Handler =
        std::function<asio::awaitable<Reply>(Command command, std::string controllerID)>;
    // The terminal handler also gets when its request was taken, on the executor's boot clock.
    using TerminalHandler = std::function<asio::awaitable<terminal::TerminalReply>(
        terminal::TerminalCommand command, std::string controllerID, BootTime received)>;

    TerminalHandler terminal;
    Handler<todos::TodoSyncReply, json::RawValue> todo;
    Handler<json::RawValue, json::RawValue> presentation;
    Handler<core::RecordingReply, core::RecordingCommand> recording;
    Handler<core::RemoteFileReply, core::RemoteFileCommand> remoteFile;
    // Where "follow" terminal requests go; without it they are left to the library.
    std::shared_ptr<TerminalFollowEntry> follow;
};

class FeatureChannelService {
  public:
    // Loops and handlers run on `executor`, whose clock times the back-off (a test executor's
    // manual clock in tests).
    FeatureChannelService(asio::any_io_executor executor, FeatureHandlers handlers,
                          TransportController& controller = TransportController::shared());
    // Stops the loops (see stop).
    ~FeatureChannelService();
    FeatureChannelService(const FeatureChannelService&) = delete;
    FeatureChannelService& operator=(const FeatureChannelService&) = delete;

    // Starts one loop per feature that has a handler.
    void start();
    // Each loop ends when its outstanding receive returns; handlers already running finish.
    void stop();

    // Drives one "follow" request: the entry's records go to the follow, which is finished when
    // the entry returns or a send finds it ended.
    static asio::awaitable<void> driveFollow(TransportController& controller,
                                             TerminalFollowEntry& entry,
                                             RemoteTerminalRequest request);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::transport_bridge
