// Host attempts: begin, dial, sign-in and cancel on either route, and the hand-over of a session
// from the tunnel to a direct connection (upgrade, promote, discard, await the retired one).
#include <functional>

#include "corvane/transport-bridge/controller.hpp"
#include "secret_c_string.hpp"

namespace corvane::transport_bridge {

namespace {

HostAttempt takeAttempt(char* result, ConnectionAttemptRoute route) {
    return {requireMember(std::move(decodeOperation(result).attempt)), route};
}

// Runs `body` on the user-initiated pool while tying the calling task to the attempt: a task
// already stopped makes no call, and a stop while the body waits cancels the attempt in the
// library, which ends the wait. The library's answer to a cancelled attempt is then dropped for
// TransportCancellation.
template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> whileAttemptRuns(HostAttempt attempt,
                                                              std::stop_token task, Body body) {
    using R = std::invoke_result_t<Body&>;
    checkCancellation(task);
    // Runs at once, on this thread, when the task was stopped since the check.
    std::optional<std::stop_callback<std::function<void()>>> cancelOnStop;
    cancelOnStop.emplace(task, std::function<void()>([token = attempt.token] {
                             transportExports().cancelHostAttempt(token);
                         }));
    std::exception_ptr failure;
    std::optional<R> value;
    try {
        value.emplace(co_await TransportController::blocking(QualityOfService::userInitiated,
                                                             std::move(body)));
    } catch (...) {
        failure = std::current_exception();
    }
    cancelOnStop.reset();
    if (failure) {
        if (task.stop_requested()) throw TransportCancellation();
        std::rethrow_exception(failure);
    }
    co_return std::move(*value);
}

// A dial has no payload; this stands for it where a value is needed.
struct Dialled {};

}  // namespace

asio::awaitable<HostAttempt> TransportController::beginHostAttempt(std::string host,
                                                                   std::uint16_t port,
                                                                   std::string publicKeyPin,
                                                                   ConnectionAttemptRoute route,
                                                                   bool localNetwork) {
    return onActor([host = std::move(host), port, publicKeyPin = std::move(publicKeyPin), route,
                    localNetwork] {
        return takeAttempt(
            transportExports().beginHostAttempt(host.c_str(), port, publicKeyPin.c_str(),
                                                static_cast<int>(route), cBool(localNetwork)),
            route);
    });
}

asio::awaitable<void> TransportController::awaitDial(HostAttempt attempt, std::stop_token task) {
    auto dial = [token = attempt.token] {
        decodeOperation(transportExports().awaitHostAttemptDial(token));
        return Dialled{};
    };
    co_await onStrand(whileAttemptRuns(attempt, std::move(task), std::move(dial)));
}

asio::awaitable<HostAuthenticationResult> TransportController::authenticate(
    HostAttempt attempt, std::string pairingToken, std::string clientID, std::string clientName,
    std::string publicKey, std::string nonce, std::string signature, std::string resumptionID,
    std::string clientVersion, std::int64_t clientCompatibility, std::stop_token task) {
    // The secrets are shared, not copied, with the pool's task and zeroed when it is released.
    struct Secrets {
        SecretCString pairingToken;
        SecretCString nonce;
        SecretCString signature;
    };
    auto secrets = std::make_shared<Secrets>(
        Secrets{SecretCString(pairingToken), SecretCString(nonce), SecretCString(signature)});
    auto signIn = [token = attempt.token, secrets, clientID = std::move(clientID),
                   clientName = std::move(clientName), publicKey = std::move(publicKey),
                   resumptionID = std::move(resumptionID), clientVersion = std::move(clientVersion),
                   compatibility = cClamped(clientCompatibility)] {
        constexpr std::int32_t debugBypass = 0;
        return requireMember(std::move(
            decodeOperation(transportExports().authenticateHostAttemptWithResumption(
                                token, secrets->pairingToken.c_str(), clientID.c_str(),
                                clientName.c_str(), publicKey.c_str(), secrets->nonce.c_str(),
                                secrets->signature.c_str(), resumptionID.c_str(), debugBypass,
                                clientVersion.c_str(), compatibility))
                .authentication));
    };
    co_return co_await onStrand(whileAttemptRuns(attempt, std::move(task), std::move(signIn)));
}

asio::awaitable<void> TransportController::cancel(HostAttempt attempt) {
    return onActor([token = attempt.token] { transportExports().cancelHostAttempt(token); });
}

asio::awaitable<HostAttempt> TransportController::beginHostUpgrade(std::string host,
                                                                   std::uint16_t port,
                                                                   std::string publicKeyPin) {
    return onActor([host = std::move(host), port, publicKeyPin = std::move(publicKeyPin)] {
        return takeAttempt(
            transportExports().beginHostUpgrade(host.c_str(), port, publicKeyPin.c_str()),
            ConnectionAttemptRoute::direct);
    });
}

asio::awaitable<void> TransportController::promoteClientSession(std::string hostPin) {
    auto promote = [hostPin = std::move(hostPin)] {
        decodeOperation(transportExports().promoteClientSession(hostPin.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(promote));
}

asio::awaitable<void> TransportController::discardStandbySession(std::string hostPin) {
    auto discard = [hostPin = std::move(hostPin)] {
        transportExports().discardStandbySession(hostPin.c_str());
    };
    co_await blocking(QualityOfService::utility, std::move(discard));
}

asio::awaitable<void> TransportController::awaitRetiredClientSession(std::string hostPin) {
    auto awaitRetired = [hostPin = std::move(hostPin)] {
        try {
            decodeOperation(transportExports().awaitRetiredClientSession(hostPin.c_str()));
        } catch (...) {
            // Nothing to report: the retired session is gone either way.
        }
    };
    co_await blocking(QualityOfService::utility, std::move(awaitRetired));
}

}  // namespace corvane::transport_bridge
