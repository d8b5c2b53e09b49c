// The phone's home tunnel (start, status, handshake, rebind, stop) and the probe of a host with a
// pairing code through it.
#include "corvane/transport-bridge/controller.hpp"
#include "secret_c_string.hpp"

namespace corvane::transport_bridge {

namespace {

TunnelTransportStatus takeTunnelStatus(char* result) {
    return requireMember(std::move(decodeOperation(result).tunnel));
}

// A tunnel call without arguments or payload, off the actor.
template <class Call>
asio::awaitable<void> tunnelCommand(Call call) {
    auto body = [call] { decodeOperation(call()); };
    co_await TransportController::blocking(QualityOfService::userInitiated, std::move(body));
}

}  // namespace

asio::awaitable<TunnelTransportStatus> TransportController::startTunnel(
    SecureBuffer configuration) {
    // Shared, not copied, with the pool's task; zeroed when that task is released.
    auto text = std::make_shared<SecureBuffer>(std::move(configuration));
    auto start = [text] {
        return takeTunnelStatus(
            transportExports().startTunnel(cBytes(text->view()), cLength(text->size())));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(start));
}

asio::awaitable<TunnelTransportStatus> TransportController::tunnelStatus() {
    return onActor([] { return takeTunnelStatus(transportExports().tunnelStatus()); });
}

asio::awaitable<void> TransportController::stopTunnel() {
    return tunnelCommand([] { return transportExports().stopTunnel(); });
}

asio::awaitable<void> TransportController::initiateTunnelHandshake() {
    return tunnelCommand([] { return transportExports().initiateTunnelHandshake(); });
}

asio::awaitable<void> TransportController::rebindTunnel() {
    return tunnelCommand([] { return transportExports().rebindTunnel(); });
}

asio::awaitable<HostProbeResult> TransportController::probe(std::string host, std::uint16_t port,
                                                            std::string publicKeyPin,
                                                            std::string pairingToken) {
    auto run = [host = std::move(host), port, publicKeyPin = std::move(publicKeyPin),
                token = std::make_shared<SecretCString>(pairingToken)] {
        return requireMember(
            std::move(decodeOperation(transportExports().probeHost(
                                          host.c_str(), port, publicKeyPin.c_str(), token->c_str()))
                          .probe));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(run));
}

}  // namespace corvane::transport_bridge
