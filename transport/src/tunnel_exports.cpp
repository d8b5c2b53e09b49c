// The home tunnel exports and the tunnel handle.
#include "corvane/transport/tunnel_exports.hpp"

#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/route_upgrade.hpp"

namespace corvane::transport {

// Starts, watches, rebinds and stops the single tunnel session of the process, and turns each
// outcome into a response for C callers. The tunnel, the starting flag and the stop request live
// in the process state under its mutex. startTunnel claims the start under that lock, calls the
// session outside it and then publishes a handle, unless stopTunnel asked for a stop meanwhile.
// Callers of the session count themselves on the handle through useTunnel, and stopTunnel waits
// for them for a limited time before it closes the session.
TunnelOperations defaultTunnelOperations() {
    return {
        [](std::span<std::uint8_t> configuration) {
            return tarnwick::Session::start(configuration);
        },
        [](tarnwick::Session& session) { return session.status(); },
        [](tarnwick::Session& session) { session.rebind(); },
        [] { return systemClock().wallNow(); },
    };
}

// The table is built once, on first use, and returned by reference, so an entry assigned through
// it stays replaced for later calls.
TunnelOperations& tunnelOperations() {
    static TunnelOperations operations = defaultTunnelOperations();
    return operations;
}

// Handshake stamps are whole seconds, so the starting moment is rounded down first: with since at
// 100.9 s a handshake stamped 100 counts and one stamped 99 does not. A stamp of 0 does not count,
// whatever since is.
void applyFreshness(tarnwick::Status& status, WallTime since) {
    auto sinceSecond = std::chrono::floor<std::chrono::seconds>(since.time_since_epoch()).count();
    status.handshakeCompleted =
        status.lastHandshakeUnix >= 1 && status.lastHandshakeUnix >= sinceSecond;
}

// The use is counted in the same locked step that finds the tunnel. stopTunnel takes the handle
// away under this lock, so a use is either counted before that wait begins or refused with the
// not-running error.
TunnelUse useTunnel() {
    std::lock_guard lock(state().mutex);
    if (!state().tunnel) throw Error(std::string(errTunnelNotRunning));
    state().tunnel->uses.add();
    return TunnelUse(state().tunnel);
}

// With no signal there is nothing to wait for and the answer is true at once; false means that the
// limit passed first.
bool waitForProbeShutdown(const std::optional<Gate<std::monostate>>& signal,
                          std::chrono::nanoseconds limit) {
    if (!signal) return true;
    auto [ctx, stopTimer] = withTimeout(Context::background(), limit);
    bool completed = signal->wait(ctx).has_value();
    stopTimer();
    return completed;
}

// Blocks while the session starts. The configuration must be writable, because it is overwritten
// with zeros whether the start succeeds, fails or is refused.
tarnwick::Status startTunnel(std::span<std::uint8_t> configuration) {
    ProcessState& process = state();
    {
        std::lock_guard lock(process.mutex);
        if (process.tunnel || process.tunnelStarting) {
            secureZero(configuration.data(), configuration.size());
            throw Error(std::string(errTunnelAlreadyRunning));
        }
        // Claims the start before the lock is let go, so a second call is refused while the
        // session calls below run without the lock.
        process.tunnelStarting = true;
    }
    std::shared_ptr<tarnwick::Session> session;
    std::optional<std::string> failure;
    tarnwick::Status status;
    WallTime startTime;
    try {
        TunnelOperations& operations = tunnelOperations();
        // Read before the session starts, so that a handshake completed during the start counts as
        // fresh.
        startTime = operations.tunnelNow();
        try {
            session = operations.startTunnelSession(configuration);
            status = operations.tunnelSessionStatus(*session);
        } catch (const Error& error) {
            // Only noted here; it is thrown further down, after the configuration is wiped and the
            // starting flag is cleared.
            failure = error.what();
            if (session) session->close();
            session.reset();
        }
    } catch (...) {
        // An unexpected failure still ends the start, so that a later one is not refused.
        secureZero(configuration.data(), configuration.size());
        if (session) session->close();
        std::lock_guard lock(process.mutex);
        process.tunnelStarting = false;
        process.tunnelStopRequested = false;
        throw;
    }
    secureZero(configuration.data(), configuration.size());
    applyFreshness(status, startTime);

    bool stopRequested;
    {
        // Clearing the flag, taking the stop request and publishing the handle form one locked
        // step. A stop that came earlier is seen here, and one that comes later finds the handle
        // in place.
        std::lock_guard lock(process.mutex);
        process.tunnelStarting = false;
        stopRequested = std::exchange(process.tunnelStopRequested, false);
        if (session && !stopRequested) {
            auto handle = std::make_shared<TunnelHandle>();
            handle->session = session;
            handle->freshSince = startTime;
            process.tunnel = std::move(handle);
        }
    }
    // A failed start left no session, so it has to throw before the close below, which needs one.
    if (failure) throw Error(*failure);
    if (stopRequested) {
        session->close();
        throw Error(std::string(errTunnelStoppedWhileStarting));
    }
    return status;
}

// Collects what has to end under the lock, then stops and waits with the lock released. Without a
// tunnel it still ends the sessions and operations that do not run on a direct connection.
void stopTunnel() {
    ProcessState& process = state();
    std::shared_ptr<TunnelHandle> handle;
    std::vector<std::string> fullStops;
    std::vector<std::shared_ptr<HostAttempt>> tunnelAttempts;
    std::vector<std::shared_ptr<RetiringSession>> retirements;
    {
        std::lock_guard lock(process.mutex);
        // With the handle moved out, useTunnel refuses from here on, before anything is closed.
        handle = std::move(process.tunnel);
        if (process.tunnelStarting) process.tunnelStopRequested = true;
        // A pin whose current session reaches its Mac directly keeps it. A pin still racing for
        // its Mac on the direct route keeps that attempt and loses only its tunnel attempt. Every
        // other pin runs over the tunnel or has nothing left to reach its Mac with.
        for (auto& [pin, entry] : process.clients) {
            if (entry.keepsDirectSession()) {
                // The tunnel session a promotion replaced goes now.
                if (entry.retiring) retirements.push_back(entry.retiring);
                continue;
            }
            const bool directAttempt =
                entry.attempts[static_cast<std::size_t>(AttemptRoute::direct)] != nullptr;
            // A pin that already has a client is stopped whole even if a direct attempt is
            // running. Only a pin without a client can keep its direct attempt.
            if (entry.client || !directAttempt) {
                fullStops.push_back(pin);
            } else if (auto attempt = detachAttemptLocked(entry, AttemptRoute::tunnel)) {
                tunnelAttempts.push_back(std::move(attempt));
            }
        }
    }
    // All attempts are told to end before any is waited for, so their endings overlap.
    for (const auto& attempt : tunnelAttempts)
        endHostAttempt(attempt);
    for (const std::string& pin : fullStops)
        stopClientSession(pin);
    waitForAttempts(tunnelAttempts);

    std::vector<std::shared_ptr<ClientOperation>> operations;
    {
        std::lock_guard lock(process.mutex);
        // Takes every operation except those on the client that is now its pin's direct one. An
        // operation begun on an earlier client of the same pin is taken too.
        operations = takeOperationsLocked([&](const ClientOperation& operation) {
            auto entry = process.clients.find(operation.pin);
            bool onDirectSession = entry != process.clients.end() && entry->second.direct &&
                                   entry->second.client && entry->second.client == operation.client;
            return !onDirectSession;
        });
    }
    endOperations(operations);
    for (const auto& retiring : retirements)
        finishRetiring(retiring);

    if (!handle) return;
    auto [ctx, stopTimer] = withTimeout(Context::background(), tunnelUseWaitLimit);
    // The outcome of the wait is not looked at: when the limit passes, the session is closed even
    // if uses are still counted.
    handle->uses.wait(ctx);
    stopTimer();
    handle->session->close();
}

}  // namespace corvane::transport

using namespace corvane::transport;

namespace {

char* tunnelResult(const corvane::transport::tarnwick::Status& status) {
    OperationResponse response;
    response.tunnel = corvane::json::RawValue{corvane::json::encode(status)};
    return responseOK(std::move(response));
}

}  // namespace

extern "C" char* CorvaneStartTunnel(const uint8_t* configuration, int32_t length) {
    return guardedExport("CorvaneStartTunnel", [&] {
        // The sign is checked before the cast below, which would turn -1 into a huge size. A null
        // pointer with length 0 passes and gives an empty configuration.
        if (length < 0 || (configuration == nullptr && length > 0))
            return responseError(errRequestInvalid);
        // The library's own copy; the caller's buffer is left as it is.
        corvane::SecureBuffer copy(
            corvane::ByteView(configuration, static_cast<std::size_t>(length)));
        corvane::transport::tarnwick::Status status;
        try {
            status = startTunnel(copy.span());
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return tunnelResult(status);
    });
}

extern "C" char* CorvaneInitiateTunnelHandshake(void) {
    return guardedExport("CorvaneInitiateTunnelHandshake", [] {
        try {
            TunnelUse use = useTunnel();
            use.session().initiate();
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

extern "C" char* CorvaneRebindTunnel(void) {
    return guardedExport("CorvaneRebindTunnel", [] {
        try {
            TunnelUse use = useTunnel();
            TunnelOperations& operations = tunnelOperations();
            // Read before the rebind, so a handshake that follows it counts as fresh.
            corvane::WallTime time = operations.tunnelNow();
            operations.rebindTunnelSession(use.session());
            std::lock_guard lock(state().mutex);
            // The tunnel may have been stopped and started again during the rebind; a newer handle
            // keeps its own start time.
            if (state().tunnel == use.handle()) state().tunnel->freshSince = time;
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return responseOK();
    });
}

extern "C" char* CorvaneTunnelStatus(void) {
    return guardedExport("CorvaneTunnelStatus", [] {
        corvane::transport::tarnwick::Status status;
        try {
            std::lock_guard lock(state().mutex);
            // The lock is held over the status call, so stopTunnel cannot take the handle
            // meanwhile. Without a tunnel the default status is returned as a success.
            if (state().tunnel) {
                status = tunnelOperations().tunnelSessionStatus(*state().tunnel->session);
                applyFreshness(status, state().tunnel->freshSince);
            }
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        return tunnelResult(status);
    });
}

// Answers OK when no tunnel runs as well, so a repeated stop is no error.
extern "C" char* CorvaneStopTunnel(void) {
    return guardedExport("CorvaneStopTunnel", [] {
        stopTunnel();
        return responseOK();
    });
}
