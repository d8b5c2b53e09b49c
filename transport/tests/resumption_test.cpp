// Session resumption over real QUIC on 127.0.0.1: a paired test phone registers a resumption key
// on a connection authenticated with its permanent key, then authenticates new connections by
// signing with the resumption key. The host runs on a manual clock, so allowances are exact.
#include <gtest/gtest.h>

#include <string>

#include "corvane/platform/json.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

using namespace test;

// Used for both the first host and the one the restart test starts, so both serve the same
// requests.
ServerRoutes resumptionRoutes() {
    ServerRoutes routes;
    addResumptionRoutes(routes);
    return routes;
}

// Encodes whatever it is given without checking it, so tests can also send allowances outside the
// limits, such as 3601 or -1, and malformed keys. An allowance of 0 makes the message a
// withdrawal.
std::string registration(const std::string& key, std::int64_t allowance) {
    RegisterResumptionRequest request;
    request.publicKey = key;
    request.allowanceSeconds = allowance;
    return json::encode(request);
}

// Every test begins with a running host and a paired phone, but with no connection and no grant.
// resumptionKey_ is separate from the phone's permanent key and means nothing to the host until a
// test registers it.
class ResumptionTest : public ::testing::Test, protected TestHost {
  protected:
    void SetUp() override {
        // The host must be up before pair(), which talks to it.
        startServer({}, resumptionRoutes());
        pair(phone_);
    }

    // A new connection of the phone authenticated with its permanent key at the current time.
    std::shared_ptr<quic::Connection> signedIn() {
        std::shared_ptr<quic::Connection> connection;
        // The nonce carries the manual clock's time, so a sign-in made after clock_.advance()
        // counts as a proof at the advanced time.
        const std::string reply =
            authenticate(connection, phone_.request(pin_, nonceAt(unixMs(clock_))));
        EXPECT_NE(reply.find("authenticate-ok"), std::string::npos) << reply;
        return connection;
    }

    // A reply that does not decode is recorded as a failure and turned into a response without a
    // grant, so the caller's ASSERT_TRUE on the grant stops the test before an empty optional is
    // read.
    static RegisterResumptionResponse registerKey(quic::Connection& connection,
                                                  const std::string& key, std::int64_t allowance) {
        const std::string reply = send(connection, registration(key, allowance));
        auto response = json::tryDecode<RegisterResumptionResponse>(reply);
        EXPECT_TRUE(response) << reply;
        return response.value_or(RegisterResumptionResponse{"no reply", std::nullopt});
    }

    // A resumed authentication that the host accepts; its reply.
    std::string resume(std::shared_ptr<quic::Connection>& connection, const std::string& grantID,
                       const TestKey& key) {
        // The reply is returned unchecked. The connection comes back through the parameter, and
        // the caller must hold it for as long as it wants to use the resumed session.
        return authenticate(connection, json::encode(phone_.resumedBody(
                                            pin_, nonceAt(unixMs(clock_)), grantID, key)));
    }

    // A resumed authentication request that the host refuses: its reply and how it closed.
    std::string refused(const AuthenticateRequest& body) {
        // Each refusal gets its own connection because the host closes it. Joining the reply and
        // the close into one string lets a single comparison with `unavailable` check both.
        auto connection = dial();
        const std::string reply = send(*connection, json::encode(body));
        return reply + " / " + closedWith(*connection);
    }

    // The reply, the separator that refused() adds, then the close code and its reason. Tests
    // expect this same text for every cause, so a phone does not learn which check failed.
    static constexpr std::string_view unavailable =
        "{\"type\":\"authenticate-rejected\",\"reason\":\"resumption-unavailable\"} / 1 "
        "authentication failed";

    TestPhone phone_;
    TestKey resumptionKey_;
};

TEST_F(ResumptionTest, AllowanceLimitsAndWithdrawal) {
    // All registrations in this test use this one connection, so every expiry below is measured
    // from this one sign-in.
    auto connection = signedIn();
    struct Case {
        std::string request;
        std::string type;
    } cases[] = {
        {registration(resumptionKey_.publicKey, 3601), "resumption-rejected"},
        {registration(resumptionKey_.publicKey, -1), "resumption-rejected"},
        {registration("not a key", 60), "resumption-rejected"},
        {registration(phone_.clientID, 60), "resumption-rejected"},  // 32 bytes, not a point
        {"{\"type\":\"register-resumption\",\"allowanceSeconds\":60}", "resumption-rejected"},
        {"{\"type\":\"register-resumption\",\"publicKey\":\"" + resumptionKey_.publicKey +
             "\",\"allowanceSeconds\":1.5}",
         "resumption-rejected"},
    };
    // A rejected registration must leave the connection usable: each case, and the valid
    // registrations after them, follow on the same connection. 3601 is one second above the
    // largest allowance, which is granted below.
    for (const Case& c : cases)
        EXPECT_EQ(send(*connection, c.request), "{\"type\":\"" + c.type + "\"}") << c.request;

    // The manual clock has not moved since signedIn(), so this is both the time of the proof and
    // the time of the registration. The expiry is therefore exactly 3600 * 1000 ms later.
    const std::int64_t now = unixMs(clock_);
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 3600);
    EXPECT_EQ(granted.type, "resumption-registered");
    ASSERT_TRUE(granted.grant);
    // The id must be the canonical base64url form of exactly 32 bytes, the form
    // resumptionTranscript() requires of the grant field.
    EXPECT_TRUE(canonicalBytes(granted.grant->id, 32));
    EXPECT_EQ(granted.grant->publicKey, resumptionKey_.publicKey);
    EXPECT_EQ(granted.grant->serverUnixMilliseconds, now);
    EXPECT_EQ(granted.grant->expiresUnixMilliseconds, now + 3600000);

    // The same key keeps its id; another key gets a new one.
    clock_.advance(5s);
    // Registering again 5 s later does not extend the grant: the expiry stays at proof + 3600 s,
    // which leaves 3595 s.
    RegisterResumptionResponse again = registerKey(*connection, resumptionKey_.publicKey, 3600);
    ASSERT_TRUE(again.grant);
    EXPECT_EQ(again.grant->id, granted.grant->id);
    EXPECT_EQ(again.grant->expiresUnixMilliseconds, now + 3600000);  // still from the proof
    TestKey other;
    RegisterResumptionResponse replaced = registerKey(*connection, other.publicKey, 3600);
    ASSERT_TRUE(replaced.grant);
    EXPECT_NE(replaced.grant->id, granted.grant->id);

    // Allowance 0 withdraws the grant: a resumption with it is then refused.
    EXPECT_EQ(send(*connection, registration(other.publicKey, 0)),
              "{\"type\":\"resumption-registered\"}");
    // The request is correctly signed with the registered key and its allowance has not run out,
    // so only the withdrawal can be the reason for the refusal.
    EXPECT_EQ(refused(phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), replaced.grant->id, other)),
              unavailable);
}

TEST_F(ResumptionTest, TheAllowanceCountsFromThePermanentKeyProof) {
    auto connection = signedIn();
    clock_.advance(100s);
    // 60 s counted from the proof ended 40 s ago, so there is nothing left to grant and the
    // registration is rejected.
    EXPECT_EQ(registerKey(*connection, resumptionKey_.publicKey, 60).type, "resumption-rejected");
    const std::int64_t now = unixMs(clock_);
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 3600);
    ASSERT_TRUE(granted.grant);
    // 3600 s from the proof less the 100 s already gone leaves 3500 s, or 3500000 ms. The
    // difference of the two times in the reply is what a phone can count on, whatever its own
    // clock says.
    EXPECT_EQ(granted.grant->expiresUnixMilliseconds - granted.grant->serverUnixMilliseconds,
              3500000);
    EXPECT_EQ(granted.grant->serverUnixMilliseconds, now);
}

TEST_F(ResumptionTest, AResumedConnectionIsServedButCannotRenewItsGrant) {
    auto connection = signedIn();
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 60);
    ASSERT_TRUE(granted.grant);

    std::shared_ptr<quic::Connection> resumed;
    // The Document is kept in a variable because the lookups below read from it.
    auto reply = json::Document::parse(resume(resumed, granted.grant->id, resumptionKey_));
    EXPECT_EQ(reply.root().find("type")->asString(), "authenticate-ok");
    EXPECT_EQ(reply.root().find("resumptionVersion")->asInt64(), 1);
    EXPECT_FALSE(reply.root().find("registered")->asBool());
    EXPECT_TRUE(server_->status().clients[0].connected);
    // No permanent-key proof on this connection: neither a renewal nor a new key.
    EXPECT_EQ(registerKey(*resumed, resumptionKey_.publicKey, 60).type, "resumption-rejected");
    TestKey other;
    EXPECT_EQ(registerKey(*resumed, other.publicKey, 60).type, "resumption-rejected");
    // Withdrawing needs no proof.
    EXPECT_EQ(registerKey(*resumed, resumptionKey_.publicKey, 0).type, "resumption-registered");
}

TEST_F(ResumptionTest, ResumedRequestsThatDoNotVerifyAreUnavailable) {
    auto connection = signedIn();
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 60);
    ASSERT_TRUE(granted.grant);
    const std::string id = granted.grant->id;
    // Applies the change after the request has been signed. A change to a field the transcript
    // covers, such as the nonce or the grant id, therefore also leaves the signature not matching.
    const auto body = [&](auto change) {
        AuthenticateRequest request =
            phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), id, resumptionKey_);
        change(request);
        return request;
    };
    std::string nonCanonicalID = id;
    // The replacement is picked so that the result always differs from id: a final A becomes B,
    // and anything else becomes A.
    nonCanonicalID.back() = nonCanonicalID.back() == 'A' ? 'B' : 'A';
    // A well-formed key that was never registered, so its signature is valid in itself but does
    // not match the grant's key.
    TestKey stranger;
    struct Case {
        std::string name;
        AuthenticateRequest request;
    } cases[] = {
        {"signed with another key",
         phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), id, stranger)},
        {"with a pairing token",
         body([](AuthenticateRequest& r) { r.pairingToken = SecretText(std::string(43, 'A')); })},
        {"another grant id",
         body([&](AuthenticateRequest& r) { r.resumptionID = nonCanonicalID; })},
        // Signed over the id they name, so that only the comparison with the grant refuses them.
        {"a grant id one character off at its start",
         phone_.resumedBody(pin_, nonceAt(unixMs(clock_)),
                            (id[0] == 'A' ? "B" : "A") + id.substr(1), resumptionKey_)},
        {"a grant id one character short",
         phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), id.substr(0, id.size() - 1),
                            resumptionKey_)},
        {"a grant id one character long",
         phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), id + "A", resumptionKey_)},
        {"non-canonical nonce", body([](AuthenticateRequest& r) {
             std::string nonce(r.nonce.view());
             // The last character of 32 bytes in base64url carries two unused low bits, which are
             // zero in the canonical form. Adding one sets the lowest of them, for example A to B,
             // so the text decodes to the same bytes but is no longer canonical.
             nonce.back() = static_cast<char>(nonce.back() + 1);
             r.nonce = SecretText(nonce);
         })},
        {"unknown phone",
         TestPhone().resumedBody(pin_, nonceAt(unixMs(clock_)), id, resumptionKey_)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refused(c.request), unavailable) << c.name;

    // The grant itself still works.
    std::shared_ptr<quic::Connection> resumed;
    // The refusals above neither used up nor dropped the grant, and the clock has stood still, so
    // its 60 s are untouched.
    EXPECT_NE(resume(resumed, id, resumptionKey_).find("authenticate-ok"), std::string::npos);
}

TEST_F(ResumptionTest, GrantsEndWithTheirAllowanceRevocationAndHostRestart) {
    auto connection = signedIn();
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 60);
    ASSERT_TRUE(granted.grant);
    const std::string id = granted.grant->id;

    // Exactly the allowance: the grant is already over at its expiry instant, not just after it.
    clock_.advance(60s);
    EXPECT_EQ(refused(phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), id, resumptionKey_)),
              unavailable);

    // A fresh grant does not survive a restart of the host with the same identity.
    auto later = signedIn();
    // A second sign-in was needed first: its proof is new, so the 600 s count from the advanced
    // time.
    ASSERT_TRUE(registerKey(*later, resumptionKey_.publicKey, 600).grant);
    // The exported record carries the host's key and its paired phones: below, the pin is
    // unchanged and the phone signs in without pairing again.
    SecureBuffer identity = server_->stopAndExportIdentity();
    server_ = Server::start(std::move(identity), 0, {},
                            {authenticationHandlers(), resumptionRoutes(), {}}, clock_);
    // The phone signs for pin_, so with another pin the steps below would be refused for the wrong
    // reason.
    ASSERT_EQ(server_->status().publicKeyPin, pin_);
    // The temporary from signedIn() keeps the connection alive until the whole expression is done.
    // value() throws if no grant came back, which fails the test here.
    const std::string renewed =
        registerKey(*signedIn(), resumptionKey_.publicKey, 600).grant.value().id;
    EXPECT_NE(renewed, id);

    // Nor the phone's removal.
    server_->withIdentity([&](IdentityKeeper& keeper) { keeper.removeClient(phone_.clientID); });
    EXPECT_EQ(refused(phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), renewed, resumptionKey_)),
              unavailable);
}

TEST_F(ResumptionTest, ADroppedGrantRefusesTheNextResumption) {
    auto connection = signedIn();
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 600);
    ASSERT_TRUE(granted.grant);
    // The drop names the phone, not the grant id. It runs inside withIdentity although it has no
    // use for the keeper itself.
    server_->withIdentity(
        [&](IdentityKeeper&) { server_->dropResumptionGrantLocked(phone_.clientID); });
    EXPECT_EQ(refused(phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), granted.grant->id,
                                         resumptionKey_)),
              unavailable);
}

TEST_F(ResumptionTest, AGrantWithdrawnWhileTheSignInIsSavedEndsIt) {
    auto connection = signedIn();
    RegisterResumptionResponse granted = registerKey(*connection, resumptionKey_.publicKey, 600);
    ASSERT_TRUE(granted.grant);
    // Dialled and sent by hand instead of through resume(), because the test must act between the
    // request and its answer.
    auto resumed = dial();
    const std::string request = json::encode(
        phone_.resumedBody(pin_, nonceAt(unixMs(clock_)), granted.grant->id, resumptionKey_));
    // send() blocks until the host answers or closes, and the host holds its answer while the
    // sign-in waits to be saved. It needs its own thread so that this one can withdraw the grant
    // meanwhile.
    auto reply = std::async(std::launch::async, [&] { return send(*resumed, request); });
    // Returns once the sign-in is waiting to be saved, so the grant has already been accepted by
    // then. Withdrawing earlier would only repeat the plain refusal of a missing grant.
    const std::uint64_t revision = awaitPendingRevision();
    EXPECT_EQ(registerKey(*connection, resumptionKey_.publicKey, 0).type, "resumption-registered");
    acknowledge(revision);
    // Neither an acceptance nor a rejection is sent: the host looks at the grant again after the
    // save and just closes.
    EXPECT_EQ(reply.get(), "");
    EXPECT_EQ(closedWith(*resumed), "1 authentication failed");
}

TEST(ResumptionTranscript, CanonicalFieldsOnlyAndItsOwnLabel) {
    TestKey key;
    // Each field is filled with a different byte value, so no two of them have the same text.
    const std::string pin = base64UrlEncode(Bytes(32, 1));
    const std::string id = base64UrlEncode(Bytes(32, 2));
    const std::string nonce = base64UrlEncode(Bytes(32, 3));
    const std::string grant = base64UrlEncode(Bytes(32, 4));
    auto transcript = resumptionTranscript(pin, id, nonce, key.publicKey, grant, "Anna");
    ASSERT_TRUE(transcript);
    // The label with its closing zero byte, the pin, the client id, the nonce, the public key, the
    // grant id and the four letters of the name: 228 bytes in all. Only the name has no fixed
    // length, and it comes last.
    EXPECT_EQ(transcript->size(), 31u + 32 + 32 + 32 + 65 + 32 + 4);
    EXPECT_EQ(transcript->view()[30], 0);
    // The two transcripts must already differ within their first 24 bytes, so a signature made for
    // one kind of sign-in cannot serve as the other.
    auto full = authenticationTranscript(pin, id, nonce, key.publicKey, "Anna");
    ASSERT_TRUE(full);
    EXPECT_FALSE(
        std::equal(full->view().begin(), full->view().begin() + 24, transcript->view().begin()));

    std::string stray = grant;
    // 32 bytes of value 4 end in Q, whose two unused low bits are zero. R sets one of them.
    stray.back() = 'R';  // same bytes, different low bits
    EXPECT_FALSE(resumptionTranscript(pin, id, nonce, key.publicKey, stray, "Anna"));
    EXPECT_FALSE(canonicalBytes(stray, 32));
    EXPECT_FALSE(canonicalBytes(grant, 31));
    EXPECT_TRUE(resumptionPublicKey(key.publicKey));
    // Right length, and the leading 4 of an uncompressed point, so the key passes every check of
    // form and fails on the curve equation alone.
    EXPECT_FALSE(resumptionPublicKey(base64UrlEncode(Bytes(65, 4))));  // not on the curve
}

}  // namespace
}  // namespace corvane::transport
