// A phone's sign-in to the host through the library's client exports, for the tests and for the
// phone program that they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "../../transport/tests/test_client.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/response.hpp"
#include "corvane/transport/corvane_transport.h"

namespace corvane::service::testing {

// One sign-in of `phone` at the host on 127.0.0.1 at `port`, with the pin and, to pair it, the
// invitation's token; whether the host accepted it. A refusal throws the library's error.
inline bool phoneSignsInOnce(std::uint16_t port, const std::string& pin, const std::string& token,
                             const transport::test::TestPhone& phone) {
    const std::uint64_t attempt =
        *transport_bridge::decodeOperation(
             CorvaneBeginHostAttempt("127.0.0.1", static_cast<int32_t>(port), pin.c_str(), 0, 1))
             .attempt;
    transport::AuthenticateRequest request = json::decode<transport::AuthenticateRequest>(
        phone.request(pin, transport::test::nonceAt(transport::test::unixMs()), token));
    const std::string nonce(request.nonce.view());
    const std::string signature(request.signature.view());
    return transport_bridge::decodeOperation(
               CorvaneAuthenticateHostAttempt(attempt, token.c_str(), request.clientID.c_str(),
                                              request.clientName.c_str(), request.publicKey.c_str(),
                                              nonce.c_str(), signature.c_str(), 0, "1.0", 1))
        .authentication.has_value();
}

// Signs `phone` in as phoneSignsInOnce does and, as a phone does, signs in again with a fresh
// nonce while the host answers that it is busy or that its disk was too slow to save the sign-in
// (for up to a minute). `toldBusy`, when given, hears each such answer's sentence before the next
// sign-in. This process's client session of the pin
// is then `phone`'s.
inline bool phoneSignsIn(std::uint16_t port, const std::string& pin, const std::string& token,
                         const transport::test::TestPhone& phone,
                         const std::function<void(const std::string&)>& toldBusy = {}) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (true) {
        try {
            return phoneSignsInOnce(port, pin, token, phone);
        } catch (const transport_bridge::TransportBridgeError& error) {
            if ((error.code() != "connection-busy" && error.code() != "disk-slow") ||
                std::chrono::steady_clock::now() > giveUp)
                throw;
            if (toldBusy) toldBusy(error.message());
        }
    }
}

}  // namespace corvane::service::testing
