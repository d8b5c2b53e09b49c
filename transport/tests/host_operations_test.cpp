// The host's operations on its identity record and connections, with the host's own
// authentication and test phones over real QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/transport/authentication.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::TestPhone;

// What the clean-up hooks were called with.
struct HookCalls {
    // The hook writes the map under this lock and endedTotal reads it under the same one, so the
    // test may count while the server is still running.
    std::mutex mutex;
    // The address serves as a key to tell connections apart and is not dereferenced here, so an
    // entry may outlive its connection.
    std::map<const ServerConnection*, int> ended;

    int endedTotal() {
        std::lock_guard lock(mutex);
        int total = 0;
        for (const auto& [connection, count] : ended) {
            EXPECT_EQ(count, 1) << "a connection was cleaned up twice";
            total += count;
        }
        return total;
    }
};

// Each test gets its own server with real authentication handlers. The server is started on port
// 0, so the system picks a free port, and signIn asks the server which one it got.
class HostOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerComponents components;
        components.firstRequest = authenticationHandlers();
        components.hooks.connectionEnded = [this](const ServerConnection& connection) {
            std::lock_guard lock(calls_.mutex);
            ++calls_.ended[&connection];
        };
        server_ = Server::start(generateIdentity(), 0, {}, std::move(components));
    }
    void TearDown() override { server_->close(); }

    // Signs `phone` in on a new connection, acknowledging the revision it waits for; the reply.
    std::string signIn(const TestPhone& phone, std::shared_ptr<quic::Connection>& connection,
                       const std::string& token = {}) {
        // The snapshot is taken before dialling, so the revision that the sign-in causes shows up
        // as a difference from it.
        const HostStatus before = server_->status();
        connection = test::dialHost(server_->port());
        if (!connection) return "no connection";
        const std::string request =
            phone.request(before.publicKeyPin, test::nonceAt(test::unixMs()), token);
        // The request runs on its own thread because this one must acknowledge the new revision
        // before it collects the reply. The lambda borrows connection and request, which stay
        // alive until reply.get() returns.
        auto reply = std::async(std::launch::async,
                                [&] { return test::sendFirstRequest(*connection, request); });
        std::uint64_t revision = before.identityRevision;
        // A signal need not mean a new revision, so the loop compares revisions after each wait.
        // It gives up after 20 waits of 500 ms, about 10 seconds; the old revision is then
        // acknowledged and the reply decides the test.
        for (int i = 0; i < 20 && revision == before.identityRevision; ++i) {
            server_->waitForStatusChange(500ms);
            revision = server_->status().identityRevision;
        }
        server_->acknowledgePersistence(revision, PersistenceResult::saved);
        return reply.get();
    }

    std::string pair(const TestPhone& phone, std::shared_ptr<quic::Connection>& connection) {
        // The invitation is made before signIn takes its snapshot, so a revision it causes is not
        // mistaken for the sign-in's.
        server_->createInvitation();
        return signIn(phone, connection, server_->status().invitationToken);
    }

    // Declared before server_ and therefore destroyed after it, because the connectionEnded hook
    // held by the server writes here.
    HookCalls calls_;
    std::shared_ptr<Server> server_;
};

TEST_F(HostOperationsTest, RevocationCleansUpEachConnectionOnceAndClosesItWithCodeTwo) {
    TestPhone phone;
    TestPhone other;
    std::shared_ptr<quic::Connection> first;
    std::shared_ptr<quic::Connection> second;
    std::shared_ptr<quic::Connection> bystander;
    ASSERT_NE(pair(phone, first).find("authenticate-ok"), std::string::npos);
    // The phone is already paired, so its second sign-in carries no token.
    ASSERT_NE(signIn(phone, second).find("authenticate-ok"), std::string::npos);
    ASSERT_NE(pair(other, bystander).find("authenticate-ok"), std::string::npos);
    // A pending signal from the sign-ins is consumed, so the one seen next is the revocation's.
    // A wait without time still takes a signal that is pending.
    while (server_->waitForStatusChange(0ms)) {
    }

    server_->revokeClient(phone.clientID);
    // Waiting 0 ms shows that the signal is already pending when revokeClient returns. The two
    // clean-ups are likewise counted without waiting.
    EXPECT_TRUE(server_->waitForStatusChange(0ms));
    EXPECT_EQ(calls_.endedTotal(), 2);
    EXPECT_EQ(test::closedByHost(*first), "2 client revoked");
    EXPECT_EQ(test::closedByHost(*second), "2 client revoked");
    const HostStatus status = server_->status();
    ASSERT_EQ(status.clients.size(), 1u);
    EXPECT_TRUE(status.clients[0].connected);
    EXPECT_EQ(bystander->end(), std::nullopt);

    // The bystander's own end is its first clean-up; the revoked connections, whose tasks end
    // too, are not cleaned up again.
    bystander->close(0, "client disconnected");
    // One client is left on the record, so index 0 is the bystander. The loop checks the state
    // again at least every 250 ms.
    while (server_->status().clients[0].connected)
        server_->waitForStatusChange(250ms);
    server_->close();
    EXPECT_EQ(calls_.endedTotal(), 3);
}

TEST_F(HostOperationsTest, RefusedRevocationsChangeNothing) {
    TestPhone phone;
    std::shared_ptr<quic::Connection> connection;
    ASSERT_NE(pair(phone, connection).find("authenticate-ok"), std::string::npos);
    const std::uint64_t revision = server_->status().identityRevision;
    // An id is 43 base64url characters for 32 bytes. The first two cases have 44 and 42 characters
    // and fail on form; the third is well formed but belongs to no client on the record.
    const std::pair<std::string, std::string_view> cases[] = {
        {phone.clientID + "A", errClientIdentifierInvalid},
        {phone.clientID.substr(1), errClientIdentifierInvalid},
        {base64UrlEncode(Bytes(32, 0)), errClientNotFound},
    };
    for (const auto& [id, error] : cases) {
        try {
            server_->revokeClient(id);
            ADD_FAILURE() << id << " was revoked";
        } catch (const Error& failure) {
            EXPECT_EQ(failure.what(), error) << id;
        }
    }
    EXPECT_EQ(server_->status().identityRevision, revision);
    EXPECT_EQ(server_->status().clients.size(), 1u);
    EXPECT_EQ(connection->end(), std::nullopt);
}

}  // namespace
}  // namespace corvane::transport
