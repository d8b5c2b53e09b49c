// A host started through the controller and a phone signed in to it through the library's client
// exports, both in this process on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "../../transport/tests/test_client.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge::testing {

class HostWithPhone : public ::testing::Test {
  protected:
    static TransportController& bridge() { return TransportController::shared(); }

    // The folder the host receives uploads in; none starts it without uploads.
    virtual std::optional<std::filesystem::path> uploadFolder() const { return std::nullopt; }

    void SetUp() override {
        using namespace std::chrono_literals;
        HostTransportStatus started;
        for (int attempt = 1;; ++attempt) {
            try {
                started = runOnController(
                    bridge().startHost(runOnController(bridge().generateHostIdentity()), 0,
                                       uploadFolder(), "test", 0));
                break;
            } catch (const TransportBridgeError& error) {
                // The upload listener takes the TCP port of the number the system gave the UDP
                // one, which another connection on this machine may hold; a new start draws
                // another number.
                if (attempt == 5 || !error.message().starts_with("file upload listener")) throw;
            }
        }
        pin_ = started.publicKeyPin;
        const std::string token =
            *runOnController(bridge().createPairingInvitation()).invitationToken;
        const std::uint64_t attempt =
            *decodeOperation(CorvaneBeginHostAttempt("127.0.0.1",
                                                     static_cast<int32_t>(started.port),
                                                     pin_.c_str(), 0, 1))
                 .attempt;
        transport::AuthenticateRequest request = json::decode<transport::AuthenticateRequest>(
            phone_.request(pin_, transport::test::nonceAt(transport::test::unixMs()), token));
        const std::string nonce(request.nonce.view());
        const std::string signature(request.signature.view());
        auto signIn = std::async(std::launch::async, [&] {
            return decodeOperation(CorvaneAuthenticateHostAttempt(
                attempt, token.c_str(), request.clientID.c_str(), request.clientName.c_str(),
                request.publicKey.c_str(), nonce.c_str(), signature.c_str(), 0, "1.0", 1));
        });
        // The sign-in waits until the host app has stored the identity with the new phone.
        while (signIn.wait_for(0s) != std::future_status::ready) {
            const std::uint64_t revision = runOnController(bridge().hostStatus()).identityRevision;
            runOnController(bridge().acknowledgeHostIdentity(revision, true));
            runOnController(bridge().waitForHostStatusChange(200ms));
        }
        ASSERT_TRUE(signIn.get().authentication);
    }

    void TearDown() override {
        decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        runOnController(bridge().stopHost());
    }

    std::string pin_;
    transport::test::TestPhone phone_;
};

}  // namespace corvane::transport_bridge::testing
