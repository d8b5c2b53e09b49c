// The phone's end of a terminal follow: the library holds the follow's stream under a client
// operation id, and this channel reads its records one at a time.
#pragma once

#include <string>

#include "corvane/terminal/follow_source.hpp"

namespace corvane::transport_bridge {

class TerminalFollowChannel final : public terminal::TerminalFollowSource {
  public:
    // Made only by TransportController::openTerminalFollow.
    TerminalFollowChannel(std::string operationID, std::string pin);
    // The channel is the follow's only handle: destroying it closes the follow, so that the
    // library's stream and client operation do not outlive it.
    ~TerminalFollowChannel() override;
    TerminalFollowChannel(const TerminalFollowChannel&) = delete;
    TerminalFollowChannel& operator=(const TerminalFollowChannel&) = delete;

    // The next record; nothing once the Mac ended the follow. A stop of `task` cancels the
    // follow's operation (the follow is then over: this and every later call throw
    // TransportCancellation). A broken stream throws operationFailed, an undecodable record the
    // codec's error.
    asio::awaitable<std::optional<terminal::TerminalFollowRecord>> next(
        std::stop_token task = {}) override;
    void close() override;

    const std::string& operationID() const noexcept { return operationID_; }
    const std::string& pin() const noexcept { return pin_; }

  private:
    const std::string operationID_;
    const std::string pin_;
};

}  // namespace corvane::transport_bridge
