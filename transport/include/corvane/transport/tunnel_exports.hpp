// The process's one home tunnel as the exports hold it: start, handshake, rebind, status and stop,
// the use count of the handshake and rebind exports, and what the host attempts need of it.
//
// Freshness: a status counts a handshake as completed only when it happened at or after the whole
// second of the tunnel's start or last successful rebind, so an older key pair does not pass for a
// working tunnel on a new network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"

namespace corvane::transport {

// How long a stop waits for handshake and rebind exports still using the tunnel before it closes
// the tunnel anyway (a closed tunnel fails their later calls with its own sentences).
inline constexpr std::chrono::seconds tunnelUseWaitLimit{2};

// The tunnel operations the exports call, replaceable as a whole (tests substitute a start that
// opens its socket in a network namespace, or a clock).
struct TunnelOperations {
    std::function<std::shared_ptr<tarnwick::Session>(std::span<std::uint8_t> configuration)>
        startTunnelSession;
    std::function<tarnwick::Status(tarnwick::Session&)> tunnelSessionStatus;
    std::function<void(tarnwick::Session&)> rebindTunnelSession;
    std::function<WallTime()> tunnelNow;
};
TunnelOperations& tunnelOperations();
// The operations of a real tunnel on the system clock.
TunnelOperations defaultTunnelOperations();

// Sets handshakeCompleted by the freshness rule against `since`.
void applyFreshness(tarnwick::Status& status, WallTime since);

// One use of the running tunnel, given back when destroyed.
class TunnelUse {
  public:
    explicit TunnelUse(std::shared_ptr<TunnelHandle> handle) : handle_(std::move(handle)) {}
    ~TunnelUse() {
        if (handle_) handle_->uses.done();
    }
    TunnelUse(const TunnelUse&) = delete;
    TunnelUse& operator=(const TunnelUse&) = delete;
    TunnelUse(TunnelUse&& other) noexcept = default;

    const std::shared_ptr<TunnelHandle>& handle() const noexcept { return handle_; }
    tarnwick::Session& session() const noexcept { return *handle_->session; }

  private:
    std::shared_ptr<TunnelHandle> handle_;
};
// Takes a use of the running tunnel; throws Error errTunnelNotRunning.
TunnelUse useTunnel();

// True at once without a signal; otherwise whether the signal completed before `limit` passed.
bool waitForProbeShutdown(const std::optional<Gate<std::monostate>>& signal,
                          std::chrono::nanoseconds limit);

// Starts the tunnel from `configuration`, which is overwritten with zeros on every path, and
// installs it as the running one. Returns its first status; throws Error.
tarnwick::Status startTunnel(std::span<std::uint8_t> configuration);
// Stops the tunnel and everything that reaches a Mac through it; direct sessions and their
// operations stay. Never fails, also when no tunnel runs.
void stopTunnel();

}  // namespace corvane::transport
