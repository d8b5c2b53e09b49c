// A real host on 127.0.0.1 (on a manual clock) and the client half signing in to it with a test
// phone, for the client and server-event tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {

namespace test {

// What `work` threw: the sentence, or "no error".
template <typename Work>
std::string failureOf(Work work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace test

class ClientFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        if (server_) server_->close();
    }

    void startHost(ServerRoutes routes = {},
                   FirstRequestHandlers firstRequests = authenticationHandlers(),
                   ServerOptions options = {}) {
        // The upload server takes the TCP port of the session's number, which another program
        // may hold: a few other numbers are tried.
        for (int attempt = 1;; ++attempt) {
            try {
                server_ = Server::start(generateIdentity(hostClock_), 0, options,
                                        {firstRequests, routes, {}}, hostClock_);
                break;
            } catch (const Error& error) {
                if (attempt == 5 ||
                    !std::string_view(error.what()).starts_with("file upload listener")) {
                    throw;
                }
            }
        }
        pin_ = server_->status().publicKeyPin;
        port_ = server_->port();
    }

    std::string openInvitation() {
        SecretText token = generateInvitationToken();
        std::string copy(token.view());
        server_->withIdentity(
            [&](IdentityKeeper& keeper) { keeper.openInvitation(std::move(token)); });
        return copy;
    }

    // A context of `limit` on the client's manual clock.
    Context clientContext(std::chrono::seconds limit = std::chrono::seconds(20)) {
        return withTimeout(Context::background(clientClock_), limit).context;
    }

    // The phone's signed request, fresh for the host's clock.
    AuthenticateRequest signedRequest(const test::TestPhone& phone, const std::string& token = {}) {
        return json::decode<AuthenticateRequest>(
            phone.request(pin_, test::nonceAt(test::unixMs(hostClock_)), token));
    }

    // Authenticates over `pending`, saving the host's identity change when it waits for that.
    std::pair<std::shared_ptr<ClientSession>, AuthenticationResult> signIn(
        PendingConnection& pending, AuthenticateRequest request) {
        auto signedIn = std::async(std::launch::async, [&] {
            return pending.authenticate(clientContext(), std::move(request));
        });
        test::acknowledge(*server_, test::awaitPendingRevision(*server_));
        return signedIn.get();
    }

    // A paired phone's session on the direct route.
    std::shared_ptr<ClientSession> pairedSession() {
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        return signIn(*pending, signedRequest(phone_, openInvitation())).first;
    }

    ManualClock hostClock_;
    ManualClock clientClock_;
    std::shared_ptr<Server> server_;
    std::string pin_;
    std::uint16_t port_ = 0;
    test::TestPhone phone_;
};

}  // namespace corvane::transport
