// The client's resumption registration over real QUIC on 127.0.0.1: against the real host, a
// grant registered on a session resumes a new connection until it is withdrawn; against a host
// with a scripted reply, every grant that does not fit the request is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "client_fixture.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/resumption.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;

class ClientResumptionTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        addResumptionRoutes(routes);
        startHost(std::move(routes));
    }

    // A resumed sign-in of the phone on a new connection with `grantID`, signed by `key`.
    std::pair<std::shared_ptr<PendingConnection>, AuthenticateRequest> resumedAttempt(
        const std::string& grantID, const test::TestKey& key) {
        // The nonce below takes its time from the host clock, which this moves by one millisecond,
        // so two attempts do not share a nonce time.
        hostClock_.advance(1ms);  // a fresh nonce time
        // Braced initialisers are evaluated left to right, so the connection is dialled before the
        // request body is made and signed.
        return {dialDirect(clientContext(), "127.0.0.1", port_, pin_, true),
                phone_.resumedBody(pin_, test::nonceAt(test::unixMs(hostClock_)), grantID, key)};
    }

    // A key pair for resumption alone, separate from the phone's permanent key that signs a normal
    // sign-in.
    test::TestKey resumptionKey_;
};

TEST_F(ClientResumptionTest, AGrantResumesNewConnectionsUntilItIsWithdrawn) {
    auto session = pairedSession();
    // Read before registering and compared exactly afterwards: the host clock stands still unless
    // the test advances it.
    const std::int64_t now = test::unixMs(hostClock_);
    // The allowance is in seconds and the grant's times are in milliseconds, so 600 becomes an
    // expiry of now + 600000.
    std::optional<ResumptionGrant> grant =
        session->registerResumption(clientContext(), resumptionKey_.publicKey, 600);
    ASSERT_TRUE(grant);
    EXPECT_TRUE(canonicalBytes(grant->id, resumptionIDBytes));
    EXPECT_EQ(grant->publicKey, resumptionKey_.publicKey);
    EXPECT_EQ(grant->serverUnixMilliseconds, now);
    EXPECT_EQ(grant->expiresUnixMilliseconds, now + 600000);

    // The host's own refusals: allowances out of range.
    for (std::int64_t allowance : {std::int64_t{3601}, std::int64_t{-1}})
        EXPECT_EQ(failureOf([&] {
                      // 3601 is one second past the longest allowance of an hour and -1 is just
                      // below the withdrawal value 0. Neither refusal disturbs the grant already
                      // held, which is used right after this loop.
                      session->registerResumption(clientContext(), resumptionKey_.publicKey,
                                                  allowance);
                  }),
                  errResumptionUnavailable)
            << allowance;

    // The names bound here are captured below through explicit initialisers such as &resumed =
    // resumed, because lambdas could not capture structured bindings directly before C++20.
    auto [pending, request] = resumedAttempt(grant->id, resumptionKey_);
    auto [resumed, result] = signIn(*pending, std::move(request));
    EXPECT_EQ(result.clientID, phone_.clientID);
    EXPECT_FALSE(result.registered);
    EXPECT_EQ(result.resumptionVersion, 1);
    // A resumed connection holds no permanent-key proof, so it cannot renew the grant.
    EXPECT_EQ(failureOf([&, &resumed = resumed] {
                  resumed->registerResumption(clientContext(), resumptionKey_.publicKey, 600);
              }),
              errResumptionUnavailable);
    // Only the resumed connection ends here. The paired session stays open, and it is the one
    // allowed to change the grant.
    resumed->close();

    // Allowance 0 withdraws the grant; the next resumption is refused.
    EXPECT_EQ(session->registerResumption(clientContext(), resumptionKey_.publicKey, 0),
              std::nullopt);
    // Dialling still succeeds with the withdrawn id; the refusal comes at authenticate, where the
    // host looks at the grant.
    auto [refused, refusedRequest] = resumedAttempt(grant->id, resumptionKey_);
    EXPECT_EQ(failureOf([&, &refused = refused, &refusedRequest = refusedRequest] {
                  refused->authenticate(clientContext(), std::move(refusedRequest));
              }),
              errResumptionUnavailable);
}

// A host whose "register-resumption" reply is scripted, recording the request it received.
class ScriptedResumptionTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        // reply_ is read when the request arrives, so one host and one paired session can serve
        // the whole table of cases by changing the string between calls.
        routes.controls["register-resumption"] = [this](ControlRequest& call) {
            std::lock_guard lock(mutex_);
            received_ = std::string(asText(call.bytes));
            return std::optional<Bytes>(toBytes(reply_));
        };
        startHost(std::move(routes));
        // Pairing needs the running host, so it has to follow startHost.
        session_ = pairedSession();
    }

    // Guards reply_ and received_, which the host's handler and the test body both use.
    std::mutex mutex_;
    std::string reply_;
    std::string received_;
    std::shared_ptr<ClientSession> session_;
};

// Takes the members as raw JSON text so that a case can leave one out, as the grant without its
// issue time does.
std::string grantReply(const std::string& grantMembers) {
    return "{\"type\":\"resumption-registered\",\"grant\":{" + grantMembers + "}}";
}

std::string grantMembers(const std::string& id, const std::string& key, std::int64_t expires,
                         std::int64_t server) {
    return "\"id\":\"" + id + "\",\"publicKey\":\"" + key +
           "\",\"expiresUnixMilliseconds\":" + std::to_string(expires) +
           ",\"serverUnixMilliseconds\":" + std::to_string(server);
}

TEST_F(ScriptedResumptionTest, OnlyAGrantThatFitsTheRequestIsAccepted) {
    const test::TestKey key;
    const test::TestKey otherKey;
    const std::string id = base64UrlEncode(Bytes(32, 4));
    // 32 bytes are 256 bits, so 42 characters carry 252 of them and the 43rd carries the last 4
    // plus two zero bits. For bytes of value 4 that is 0100 and 00, which is 16 or 'Q'. 'R' is 17
    // and differs only in the unused bits.
    std::string nonCanonicalID = id;
    nonCanonicalID.back() = 'R';  // decodes to the same bytes, but not canonically written
    // The lifetime is judged as expiry minus this issue time. With an allowance of 60, a
    // difference of 60000 is accepted, while 60001, 0 and -1 are refused.
    const std::int64_t server = 1700000000000;
    // Paired with an issue time of -1, the lifetime would be maximum + 1, which a signed 64-bit
    // subtraction cannot hold. The check must refuse it without relying on the wrapped result.
    const std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    const std::string unavailable(errResumptionUnavailable);

    // Most refused rows break one condition and keep the rest valid, so a failure points at a
    // single check. The two rows with an allowance out of range carry a grant that would otherwise
    // fit, which shows that the client refuses them by itself.
    struct Case {
        std::string name;
        std::int64_t allowance;
        std::string reply;
        std::string outcome;  // "grant", "none" or the error
    } cases[] = {
        {"lifetime of the whole allowance", 60,
         grantReply(grantMembers(id, key.publicKey, server + 60000, server)), "grant"},
        {"lifetime of one millisecond", 3600,
         grantReply(grantMembers(id, key.publicKey, server + 1, server)), "grant"},
        {"withdrawn", 0, "{\"type\":\"resumption-registered\"}", "none"},
        {"refused", 60, "{\"type\":\"resumption-rejected\"}", unavailable},
        {"withdrawal refused", 0, "{\"type\":\"resumption-rejected\"}", unavailable},
        {"not JSON", 60, "resumption-registered", unavailable},
        {"no grant", 60, "{\"type\":\"resumption-registered\"}", unavailable},
        {"grant id of 31 bytes", 60,
         grantReply(grantMembers(base64UrlEncode(Bytes(31, 4)), key.publicKey, server + 1, server)),
         unavailable},
        {"grant id not canonical", 60,
         grantReply(grantMembers(nonCanonicalID, key.publicKey, server + 1, server)), unavailable},
        {"another key", 60, grantReply(grantMembers(id, otherKey.publicKey, server + 1, server)),
         unavailable},
        {"no lifetime", 60, grantReply(grantMembers(id, key.publicKey, server, server)),
         unavailable},
        {"expired before issued", 60,
         grantReply(grantMembers(id, key.publicKey, server - 1, server)), unavailable},
        {"longer than the allowance", 60,
         grantReply(grantMembers(id, key.publicKey, server + 60001, server)), unavailable},
        {"lifetime beyond 64 bits", 60, grantReply(grantMembers(id, key.publicKey, maximum, -1)),
         unavailable},
        {"allowance above an hour", 3601,
         grantReply(grantMembers(id, key.publicKey, server + 1, server)), unavailable},
        {"negative allowance", std::numeric_limits<std::int64_t>::min(),
         grantReply(grantMembers(id, key.publicKey, server + 1, server)), unavailable},
        {"grant without its issue time", 60,
         grantReply("\"id\":\"" + id + "\",\"publicKey\":\"" + key.publicKey +
                    "\",\"expiresUnixMilliseconds\":" + std::to_string(server)),
         unavailable},
    };
    for (const Case& c : cases) {
        {
            // The lock must end before registerResumption is called: the handler takes the same
            // mutex, and holding it here would leave the test waiting for a reply that the handler
            // could not give.
            std::lock_guard lock(mutex_);
            reply_ = c.reply;
        }
        std::optional<ResumptionGrant> grant;
        const std::string error = failureOf([&] {
            grant = session_->registerResumption(clientContext(), key.publicKey, c.allowance);
        });
        // An error wins, then a returned grant, and an empty optional without an error means
        // withdrawn. That last outcome is accepted only for allowance 0; the same reply to an
        // allowance of 60 is an error.
        const std::string outcome = error != "no error" ? error : grant ? "grant" : "none";
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (grant) {
            EXPECT_EQ(*grant, json::decode<RegisterResumptionResponse>(c.reply).grant) << c.name;
        }
        // The request carried the key and the allowance as given.
        std::lock_guard lock(mutex_);
        // Even the allowances out of range reach the host, so the refusal for them follows the
        // exchange rather than preventing it.
        const auto sent = json::decode<RegisterResumptionRequest>(received_);
        EXPECT_EQ(sent.type, "register-resumption") << c.name;
        EXPECT_EQ(sent.publicKey, key.publicKey) << c.name;
        EXPECT_EQ(sent.allowanceSeconds, c.allowance) << c.name;
        // An emptied record makes the next decode fail if that case sends no request, instead of
        // checking the previous one again.
        received_.clear();
    }
}

}  // namespace
}  // namespace corvane::transport
