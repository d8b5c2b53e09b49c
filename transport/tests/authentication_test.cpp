// Client authentication over real QUIC on 127.0.0.1: a test phone signs the transcript with its
// own P-256 key. The server runs on a manual clock, so nonce times and time limits are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/authentication_labels.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

using namespace test;

// Each test starts with a server on default options. A test that needs other options calls
// startServer again and builds its phone requests only afterwards, so that they are signed for the
// pin in force.
class AuthenticationTest : public ::testing::Test, protected TestHost {
  protected:
    void SetUp() override { startServer({}); }
};

TEST_F(AuthenticationTest, PairingReportsRegisteredOnlyOnceTheRevisionIsAcknowledged) {
    TestPhone phone;
    const std::string token = openInvitation();
    auto connection = dial();
    ASSERT_TRUE(connection);
    const std::string request = phone.request(pin_, nonceAt(unixMs(clock_)), token, "Anna's phone");
    // The reply is held back until the identity is saved, so the request is sent from another
    // thread while this one plays the part of the store.
    auto reply = std::async(std::launch::async, [&] { return send(*connection, request); });
    // The revision that the host is waiting to see saved. Acknowledging it is what lets the reply
    // go.
    const std::uint64_t revision = awaitPendingRevision();
    // This wait is in real time. The server's manual clock stands still, so no time limit can end
    // the sign-in meanwhile.
    EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);

    acknowledge(revision);
    auto document = json::Document::parse(reply.get());
    const json::Value root = document.root();
    EXPECT_EQ(root.find("type")->asString(), "authenticate-ok");
    EXPECT_EQ(root.find("clientID")->asString(), phone.clientID);
    EXPECT_TRUE(root.find("registered")->asBool());
    EXPECT_EQ(root.find("resumptionVersion")->asInt64(), 1);
    // The reply gives whole seconds, while the manual clock is read in milliseconds: 1704153600123
    // would be sent as 1704153600.
    EXPECT_EQ(root.find("serverUnix")->asInt64(), unixMs(clock_) / 1000);

    HostStatus status = server_->status();
    ASSERT_EQ(status.clients.size(), 1u);
    EXPECT_EQ(status.clients[0].id, phone.clientID);
    EXPECT_EQ(status.clients[0].name, "Anna's phone");
    EXPECT_TRUE(status.clients[0].connected);
    EXPECT_FALSE(status.invitationAvailable);  // consumed
    // No end is recorded, so the connection stays open after a successful sign-in.
    EXPECT_EQ(connection->end(), std::nullopt);

    // A paired phone comes back with a fresh nonce and no token: not newly registered.
    connection->close(0, "client disconnected");
    // Declared outside the call so that the connection stays alive while the reply is checked. The
    // nonce is 1 ms later than the first one, which is already spent.
    std::shared_ptr<quic::Connection> again;
    auto back = json::Document::parse(
        authenticate(again, phone.request(pin_, nonceAt(unixMs(clock_) + 1))));
    EXPECT_FALSE(back.root().find("registered")->asBool());
}

// A save that does not finish within the phone's own wait less a margin (13 s) sends the phone
// away with the slow disk, to try again: it is never told that it was refused, neither while
// pairing nor when it comes back paired.
TEST_F(AuthenticationTest, WithoutAcknowledgementThePhoneIsToldTheDiskIsSlowAfterThirteenSeconds) {
    // Both cases share this phone, and their order matters: the second needs the pairing that the
    // first one leaves in memory.
    TestPhone phone;
    struct Case {
        const char* name;
        bool paired;
    };
    for (const Case c :
         {Case{"a phone pairing", false}, Case{"a paired phone coming back", true}}) {
        SCOPED_TRACE(c.name);
        // A phone that is already paired sends no invitation token.
        const std::string token = c.paired ? std::string() : openInvitation();
        auto connection = dial();
        ASSERT_TRUE(connection);
        const std::string request = phone.request(pin_, nonceAt(unixMs(clock_)), token);
        // A new sink for each case, so that the count of log lines below does not include those of
        // the case before.
        log::CaptureSink log;
        auto reply = std::async(std::launch::async, [&] { return send(*connection, request); });
        awaitPendingRevision();
        // Stops 100 ms short of the 13 s limit, where the connection must still be open. The next
        // step of 200 ms brings the total to 13.1 s and crosses it. Only the manual clock moves
        // the limit; the 200 ms in waitFor are real time and give a wrong early close the chance
        // to show.
        clock_.advance(12900ms);
        EXPECT_FALSE(connection->context().waitFor(200ms));
        clock_.advance(200ms);
        EXPECT_EQ(closedNow(*connection), "5 save too slow");
        // An empty reply means that the connection closed without any answer.
        EXPECT_EQ(reply.get(), "");
        // The pairing stays in memory and is saved with a later revision; the connection that
        // gave up no longer waits for it.
        EXPECT_EQ(server_->status().clients.size(), 1u);
        // Giving up also removes the waiter, so nothing is left waiting for this revision.
        EXPECT_FALSE(server_->withIdentity(
            [](IdentityKeeper& keeper) { return keeper.persistencePending(); }));
        std::vector<std::string> ended;
        // Other parts may log as well, so only the lines about the sign-in are kept. Exactly one
        // is expected.
        for (const log::Entry& entry : log.entries())
            if (entry.message.find("sign-in") != std::string::npos) ended.push_back(entry.message);
        EXPECT_EQ(ended, std::vector<std::string>{
                             "sign-in from 127.0.0.1 ended unsaved: the identity save did not "
                             "finish within 13 s"});
    }
}

// A record that could not be saved sends the phone away with what happened: the disk was full
// (not worth trying again at once) or the store failed otherwise.
TEST_F(AuthenticationTest, ARecordThatCouldNotBeSavedSendsThePhoneAwayWithTheReason) {
    // Pairs each result that the store can report with the close code and the reason that the
    // phone sees.
    struct Case {
        PersistenceResult result;
        const char* closed;
    };
    TestPhone phone;
    for (const Case c : {Case{PersistenceResult::notSaved, "7 save failed"},
                         Case{PersistenceResult::diskFull, "6 disk full"}}) {
        SCOPED_TRACE(c.closed);
        // Each round opens an invitation of its own, so the second does not depend on what the
        // first did with its token.
        const std::string token = openInvitation();
        auto connection = dial();
        ASSERT_TRUE(connection);
        const std::string request = phone.request(pin_, nonceAt(unixMs(clock_)), token);
        auto reply = std::async(std::launch::async, [&] { return send(*connection, request); });
        const std::uint64_t revision = awaitPendingRevision();
        // The same call that reports a successful save also reports a failed one; only the result
        // differs.
        server_->acknowledgePersistence(revision, c.result);
        EXPECT_EQ(reply.get(), "");
        EXPECT_EQ(closedWith(*connection), c.closed);
        // The pairing stays in memory, to be saved with a later revision.
        EXPECT_EQ(server_->status().clients.size(), 1u);
        clock_.advance(1ms);  // the phone's next nonce is a fresh one
    }
}

TEST_F(AuthenticationTest, ARecordThatCouldNotBeSavedWhileTheHostStopsFailsTheAuthentication) {
    TestPhone phone;
    const std::string token = openInvitation();
    auto connection = dial();
    ASSERT_TRUE(connection);
    const std::string request = phone.request(pin_, nonceAt(unixMs(clock_)), token);
    auto reply = std::async(std::launch::async, [&] { return send(*connection, request); });
    const std::uint64_t revision = awaitPendingRevision();
    // The waiters are taken out by hand so that the seal fits in between taking them and telling
    // them the result. A direct acknowledgement would leave no room for it.
    std::vector<PersistenceWaiter> waiters = server_->withIdentity(
        [&](IdentityKeeper& keeper) { return keeper.takeAcknowledged(revision); });
    // The host is stopping (sealed for an update) when the failed save is reported.
    ASSERT_TRUE(server_->sealForAppUpdate());
    // The same result closes with "7 save failed" on a running host. Once the host is sealed, the
    // phone gets the general failure instead.
    tellWaiters(waiters, PersistenceResult::notSaved);
    EXPECT_EQ(reply.get(), "");
    EXPECT_EQ(closedWith(*connection), "1 authentication failed");
}

TEST_F(AuthenticationTest, TheSameRequestReplayedIsRefused) {
    TestPhone phone;
    pair(phone);
    // The signature and the time of this request are good both times it is sent. The only thing
    // that differs the second time is that its nonce has been claimed.
    const std::string request = phone.request(pin_, nonceAt(unixMs(clock_) + 5));
    std::shared_ptr<quic::Connection> first;
    EXPECT_NE(authenticate(first, request).find("authenticate-ok"), std::string::npos);

    // Read after the first sign-in, which claims a nonce itself, so that the comparison below
    // covers only the replay.
    const std::uint64_t revision = server_->status().identityRevision;
    auto second = dial();
    ASSERT_TRUE(second);
    EXPECT_EQ(send(*second, request), "");
    EXPECT_EQ(closedNow(*second), "1 authentication failed");
    EXPECT_EQ(server_->status().identityRevision, revision);  // nothing was claimed
}

TEST_F(AuthenticationTest, StaleNoncesGetTheClockSkewReplyOnlyFromTheKeyHolder) {
    TestPhone phone;
    pair(phone);
    const std::int64_t now = unixMs(clock_);
    auto connection = dial();
    ASSERT_TRUE(connection);
    // 46 s ahead is one second past the 45 s that are allowed. The phone is paired and its
    // signature holds, so it is told the host's time and can correct its own.
    const std::string reply = send(*connection, phone.request(pin_, nonceAt(now + 46000)));
    EXPECT_EQ(reply,
              "{\"type\":\"authenticate-rejected\",\"reason\":\"clock-skew\","
              "\"serverUnixMilliseconds\":" +
                  std::to_string(now) + "}");
    EXPECT_EQ(closedWith(*connection), "1 authentication failed");

    // An unknown phone without the invitation learns nothing about the host clock.
    TestPhone stranger;
    auto other = dial();
    ASSERT_TRUE(other);
    // 76 s back is one second past the 75 s limit on the other side. The signature is good here
    // too, but the host does not know the key, so the reply stays empty.
    EXPECT_EQ(send(*other, stranger.request(pin_, nonceAt(now - 76000))), "");
    EXPECT_EQ(closedWith(*other), "1 authentication failed");
}

TEST_F(AuthenticationTest, RefusalsCloseTheConnectionWithTheirCode) {
    TestPhone phone;
    const std::string token = openInvitation();
    const std::string nonce = nonceAt(unixMs(clock_));
    const std::string signedRequest = phone.request(pin_, nonce, token);
    // Dropping the opening brace and putting a new start in front gives a request with two type
    // members. The rest is the properly signed request, so only the repeated member can cause the
    // refusal.
    const std::string duplicateKey = "{\"type\":\"authenticate\"," + signedRequest.substr(1);
    // The closed text holds the close code followed by the reason. Only the wrong invitation has a
    // code of its own, 4; the other cases share code 1 and so do not say what was wrong.
    struct Case {
        std::string name;
        std::string request;
        std::string closed;
    } cases[] = {
        {"name differs from the signed one", phone.request(pin_, nonce, token, "Eve", "Anna"),
         "1 authentication failed"},
        {"wrong invitation", phone.request(pin_, nonce, base64UrlEncode(Bytes(32, 7))),
         "4 pairing invitation unavailable"},
        {"no invitation token", phone.request(pin_, nonce), "1 authentication failed"},
        {"signed for another host", phone.request(base64UrlEncode(Bytes(32, 1)), nonce, token),
         "1 authentication failed"},
        {"duplicate member", "{\"type\":\"authenticate\",\"clientID\":\"x\",\"clientID\":\"y\"}",
         "1 authentication failed"},
        {"duplicate type", duplicateKey, "1 authentication failed"},
    };
    for (const Case& c : cases) {
        auto connection = dial();
        ASSERT_TRUE(connection);
        EXPECT_EQ(send(*connection, c.request), "") << c.name;
        EXPECT_EQ(closedWith(*connection), c.closed) << c.name;
    }
    // No refusal uses up the invitation or leaves a client behind, so the right phone could still
    // pair with this token.
    EXPECT_TRUE(server_->status().invitationAvailable);
    EXPECT_TRUE(server_->status().clients.empty());
}

TEST_F(AuthenticationTest, AnExpiredInvitationClosesWithCodeFour) {
    TestPhone phone;
    const std::string token = openInvitation();
    // Advances by exactly the lifetime, so the invitation is already gone at the limit itself. The
    // nonce is made after this step and is fresh, which leaves the invitation as the only reason
    // to refuse.
    clock_.advance(invitationLifetime);
    auto connection = dial();
    ASSERT_TRUE(connection);
    EXPECT_EQ(send(*connection, phone.request(pin_, nonceAt(unixMs(clock_)), token)), "");
    EXPECT_EQ(closedWith(*connection), "4 pairing invitation unavailable");
    EXPECT_FALSE(server_->status().invitationAvailable);
}

TEST_F(AuthenticationTest, AnOldClientIsToldTheMinimumAndItsNonceIsSpent) {
    ServerOptions options;
    options.hostVersion = "1.4.0";
    // The test phone's request declares less than 3, so it falls below this minimum.
    options.minimumClientCompatibility = 3;
    startServer(std::move(options));
    TestPhone phone;
    const std::string token = openInvitation();
    const std::string request = phone.request(pin_, nonceAt(unixMs(clock_)), token);
    auto connection = dial();
    ASSERT_TRUE(connection);
    EXPECT_EQ(send(*connection, request),
              "{\"type\":\"authenticate-rejected\",\"reason\":\"client-too-old\","
              "\"hostVersion\":\"1.4.0\",\"minimumClientCompatibility\":3}");
    EXPECT_EQ(closedWith(*connection), "1 authentication failed");
    EXPECT_TRUE(server_->status().invitationAvailable);
    EXPECT_TRUE(server_->status().clients.empty());
    // The one claim is the nonce of the refused request. The same request therefore cannot be sent
    // again, although nobody was paired and the invitation is still open.
    EXPECT_EQ(server_->withIdentity(
                  [](IdentityKeeper& k) { return k.record().authenticationClaims.size(); }),
              1u);
}

TEST_F(AuthenticationTest, DebugRequestsNeedTheTestBuildTheSettingsAndLoopback) {
    ServerOptions options;
    options.allowDebugAuthentication = true;
    options.debugClientID = "debug-client";
    options.debugClientName = "Debug";
    startServer(std::move(options));
    // The client id matches the configured one but the name does not, and both are needed.
    auto wrongName = dial();
    ASSERT_TRUE(wrongName);
    EXPECT_EQ(send(*wrongName,
                   "{\"type\":\"authenticate\",\"debugBypass\":true,\"clientID\":"
                   "\"debug-client\",\"clientName\":\"Other\",\"publicKey\":\"\","
                   "\"nonce\":\"\",\"signature\":\"\"}"),
              "");
    EXPECT_EQ(closedWith(*wrongName), "1 authentication failed");

    // Id and name match now. Key, nonce and signature stay empty, so nothing but the debug
    // settings can let this request in.
    auto connection = dial();
    ASSERT_TRUE(connection);
    const std::string reply = send(*connection,
                                   "{\"type\":\"authenticate\",\"debugBypass\":true,\"clientID\":"
                                   "\"debug-client\",\"clientName\":\"Debug\",\"publicKey\":\"\","
                                   "\"nonce\":\"\",\"signature\":\"\"}");
#ifdef CORVANE_DEBUG_AUTHENTICATION
    // The debug client signs in without becoming a paired client: it is not registered, gets no
    // resumption version and does not appear in the client list.
    EXPECT_NE(reply.find("\"clientID\":\"debug-client\",\"registered\":false"), std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("resumptionVersion"), std::string::npos);
    EXPECT_TRUE(server_->status().clients.empty());
#else
    // Without the build flag the settings alone change nothing, and the request fails like any
    // other that is unsigned.
    EXPECT_EQ(reply, "");
    EXPECT_EQ(closedWith(*connection), "1 authentication failed");
#endif
}

TEST(AuthenticationNonce, FreshnessWindowIsSeventyFiveSecondsBackAndFortyFiveAhead) {
    const std::int64_t now = 1704153600000;
    std::string nonCanonical = nonceAt(now);
    // 32 bytes are 256 bits, but 43 base64 characters carry 258, so the last character has two
    // unused low bits that must be zero. Adding one sets such a bit. The decoded bytes stay the
    // same, and accepting it would let one nonce be written in several ways.
    nonCanonical.back() = static_cast<char>(nonCanonical.back() + 1);  // stray low bits
    // Both limits are tested to the millisecond: the limit itself is still fresh, and one
    // millisecond beyond it is not.
    struct Case {
        std::string nonce;
        bool fresh;
    } cases[] = {{nonceAt(now + 45000), true},
                 {nonceAt(now + 45001), false},
                 {nonceAt(now - 75000), true},
                 {nonceAt(now - 75001), false},
                 {nonceAt(now), true},
                 {nonCanonical, false},
                 {base64UrlEncode(Bytes(31)), false}};
    for (const Case& c : cases) {
        auto expiry = authenticationNonceExpiry(c.nonce, now);
        EXPECT_EQ(expiry.has_value(), c.fresh) << c.nonce;
    }
    // The expiry counts from the time inside the nonce and not from the moment of the check. For
    // this nonce, 10 ms old, it lies 29990 ms after now.
    EXPECT_EQ(authenticationNonceExpiry(nonceAt(now - 10), now), now - 10 + 30000);
}

TEST(AuthenticationClaims, ACappedClientLosesItsOldestClaimAndItsTimeBecomesTheFloor) {
    Identity identity;
    const std::string client = "phone";
    const std::int64_t now = 1704153600000;
    const std::int64_t first = now - 60000;
    // Fills the client's share exactly, with nonces one millisecond apart starting at first, so it
    // is known which claim is the oldest.
    for (std::size_t i = 0; i < maximumClaimsPerClient; ++i)
        ASSERT_TRUE(claimAuthenticationNonce(identity, client,
                                             nonceAt(first + static_cast<std::int64_t>(i)), now));
    // One claim too many. It is accepted, the count stays at the cap, and the oldest claim makes
    // room.
    EXPECT_TRUE(claimAuthenticationNonce(identity, client, nonceAt(now), now));
    EXPECT_EQ(identity.authenticationClaims.size(), maximumClaimsPerClient);
    EXPECT_EQ(identity.clientAuthenticationFloors.at(client), first);
    // The claim for this nonce has been dropped, so the list no longer knows it. The floor refuses
    // it instead, which keeps a dropped nonce from being used again.
    EXPECT_FALSE(claimAuthenticationNonce(identity, client, nonceAt(first), now));
    // A nonce above the floor that has not been claimed is still taken, even though it is older
    // than the newest claim. Nonces need not arrive in order.
    EXPECT_TRUE(claimAuthenticationNonce(identity, client, nonceAt(first + 600), now));
    // Another phone's claims are not floored by this one.
    EXPECT_TRUE(claimAuthenticationNonce(identity, "other", nonceAt(first), now));
}

TEST(AuthenticationClaims, TheListHoldsAtMostItsCapacityDroppingTheEarliest) {
    Identity identity;
    const std::int64_t now = 1704153600000;
    // The list is filled directly, with times that rise with i, so entry "0" is the earliest. The
    // entries are spread over the clients c0 to c99.
    for (std::size_t i = 0; i < maximumAuthenticationClaims; ++i)
        identity.authenticationClaims.push_back({std::to_string(i), "c" + std::to_string(i % 100),
                                                 now + static_cast<std::int64_t>(i) - 70000});
    // A client with no claims yet, so its own share cannot be the reason that an entry is dropped.
    // Only the size of the whole list is at its limit.
    ASSERT_TRUE(claimAuthenticationNonce(identity, "new", nonceAt(now), now));
    EXPECT_EQ(identity.authenticationClaims.size(), maximumAuthenticationClaims);
    // Entry "0" has gone and "1" has moved to the front.
    EXPECT_EQ(identity.authenticationClaims.front().digest, "1");
}

TEST_F(AuthenticationTest, ResettingReplayStateEmptiesItAndRaisesTheRevision) {
    TestPhone phone;
    pair(phone);
    // The reset must raise the revision by exactly one, which marks the emptied state as a change
    // to be saved.
    const std::uint64_t before = server_->status().identityRevision;
    resetAuthenticationReplayState(*server_);
    EXPECT_EQ(server_->status().identityRevision, before + 1);
    server_->withIdentity([](IdentityKeeper& keeper) {
        EXPECT_TRUE(keeper.record().authenticationClaims.empty());
        EXPECT_EQ(keeper.record().authenticationClockUnixMilliseconds, 0);
    });
    server_->close();
    // A closed server refuses the reset with an error and does not ignore it silently.
    EXPECT_THROW(resetAuthenticationReplayState(*server_), Error);
}

}  // namespace
}  // namespace corvane::transport
