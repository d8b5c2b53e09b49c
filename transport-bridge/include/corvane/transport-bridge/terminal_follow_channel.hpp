// The phone's end of a terminal follow: the library holds the follow's stream under a client
// operation id, and this channel reads its records one at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/terminal/follow_source.hpp"

namespace corvane::transport_bridge {

class TerminalFollowChannel final : public terminal::TerminalFollowSource {
  public:
    // Made only by TransportController::openTerminalFollow, with the follow's encoded command.
    TerminalFollowChannel(std::string operationID, std::string pin, std::string command);
    // The channel is the follow's only handle: destroying it closes the follow, so that the
    // library's stream and client operation do not outlive it.
    ~TerminalFollowChannel() override;
    TerminalFollowChannel(const TerminalFollowChannel&) = delete;
    TerminalFollowChannel& operator=(const TerminalFollowChannel&) = delete;

    // The next record; nothing once the Mac ended the follow. A stop of `task` cancels the
    // follow's operation (the follow is then over: this and every later call throw
    // TransportCancellation). A broken stream throws operationFailed, an undecodable record the
    // codec's error. A Mac too busy to read the follow is sent it again, as a client operation's
    // command is (RetryBackoff apart, up to maximumBusyRetries times), before the first record.
    asio::awaitable<std::optional<terminal::TerminalFollowRecord>> next(
        std::stop_token task = {}) override;
    void close() override;

    const std::string& operationID() const noexcept { return operationID_; }
    const std::string& pin() const noexcept { return pin_; }

  private:
    // The next frame of the current operation; nothing at the follow's end.
    asio::awaitable<std::optional<Bytes>> receive(const std::stop_token& task);

    std::string operationID_;  // a follow sent again has a new operation
    const std::string pin_;
    std::string command_;  // until the first record: what to send again
};

}  // namespace corvane::transport_bridge
