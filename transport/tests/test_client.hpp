// A raw QUIC test phone for host tests on 127.0.0.1: P-256 keys that sign as the phone app does,
// and a host fixture on a manual clock that dials, authenticates and acknowledges persistence.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport::test {

using namespace std::chrono_literals;

inline Context within(std::chrono::seconds limit) {
    return withTimeout(Context::background(), limit).context;
}

inline std::int64_t unixMs(const Clock& clock = systemClock()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
        .count();
}

// A nonce whose embedded time is `timeMs`, unique through its random tail.
inline std::string nonceAt(std::int64_t timeMs) {
    Bytes bytes(32);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(timeMs) >> (56 - 8 * i));
    static std::atomic<std::uint64_t> counter = 0;
    const std::uint64_t unique = ++counter;
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(unique >> (8 * i));
    return base64UrlEncode(bytes);
}

// A P-256 key pair that signs SHA-256 digests with ASN.1 DER ECDSA signatures.
class TestKey {
  public:
    TestKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        std::uint8_t point[65];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length);
        EXPECT_EQ(length, 65u);
        publicKey = base64UrlEncode(ByteView(point, length));
        Sha256Digest id = sha256(ByteView(point, length));
        keyID = base64UrlEncode(id);
    }

    std::string sign(ByteView transcript) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::size_t length = 0;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(context.get(), nullptr, &length, transcript.data(), transcript.size());
        Bytes signature(length);
        EVP_DigestSign(context.get(), signature.data(), &length, transcript.data(),
                       transcript.size());
        signature.resize(length);
        return base64UrlEncode(signature);
    }

    std::string publicKey;  // uncompressed point, base64url
    std::string keyID;      // base64url of the point's SHA-256

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A phone's permanent key, signing as the phone app does.
class TestPhone : public TestKey {
  public:
    TestPhone() : clientID(keyID) {}

    // The authenticate request JSON for this phone, signed over `pin`.
    std::string request(const std::string& pin, const std::string& nonce,
                        const std::string& pairingToken = {}, const std::string& name = "Anna",
                        const std::string& signedName = {}) const {
        auto transcript = authenticationTranscript(pin, clientID, nonce, publicKey,
                                                   signedName.empty() ? name : signedName);
        EXPECT_TRUE(transcript);
        AuthenticateRequest body;
        body.type = "authenticate";
        body.pairingToken = SecretText(pairingToken);
        body.clientID = clientID;
        body.clientName = name;
        body.publicKey = publicKey;
        body.nonce = SecretText(nonce);
        body.signature = SecretText(sign(transcript->view()));
        return json::encode(body);
    }

    // A resumed authenticate request: grant `grantID`, signed with `resumptionKey`.
    AuthenticateRequest resumedBody(const std::string& pin, const std::string& nonce,
                                    const std::string& grantID, const TestKey& resumptionKey,
                                    const std::string& name = "Anna") const {
        AuthenticateRequest body;
        body.resumptionID = grantID;
        body.type = "authenticate";
        body.clientID = clientID;
        body.clientName = name;
        body.publicKey = publicKey;
        body.nonce = SecretText(nonce);
        auto transcript =
            resumptionTranscript(pin, clientID, nonce, resumptionKey.publicKey, grantID, name);
        body.signature = SecretText(transcript ? resumptionKey.sign(transcript->view()) : "");
        return body;
    }

    std::string clientID;
};

// Dials the host on 127.0.0.1:`port`, taking any single certificate.
inline std::shared_ptr<quic::Connection> dialHost(std::uint16_t port) {
    auto socket = quic::UdpSocket::bind(quic::SocketAddress::parse("127.0.0.1", 0).value());
    if (!socket) return nullptr;
    quic::ClientOptions options;
    options.verifyPeer = [](const std::vector<Bytes>& chain) { return chain.size() == 1; };
    auto connection =
        quic::dial(within(10s), socket.value(),
                   quic::SocketAddress::parse("127.0.0.1", port).value(), std::move(options));
    EXPECT_TRUE(connection) << connection.error().message();
    return connection ? connection.value() : nullptr;
}

// Sends `request` on a new stream; the whole reply (empty when the host sent none).
inline std::string sendFirstRequest(quic::Connection& connection, const std::string& request) {
    auto stream = connection.openStream(within(10s));
    if (!stream) return "no stream";
    if (stream.value()->write(within(10s), asBytes(request))) return "write failed";
    stream.value()->closeWrite();
    auto reply = stream.value()->readAll(within(20s), 65536);
    return reply ? std::string(asText(*reply)) : std::string();
}

// How the host ended `connection` ("<code> <reason>"), waiting up to 10 s for it.
inline std::string closedByHost(quic::Connection& connection) {
    connection.context().waitFor(10s);
    auto end = connection.end();
    if (!end) return "open";
    if (end->cause != quic::ConnectionEnd::Cause::applicationClose || end->side != quic::Side::peer)
        return "not closed by the host";
    return std::to_string(end->code) + " " + end->reason;
}

// Waits until an authentication on `server` waits for its identity change to be saved; the
// revision it waits for.
inline std::uint64_t awaitPendingRevision(Server& server) {
    for (int i = 0; i < 1000; ++i) {
        auto revision = server.withIdentity([](IdentityKeeper& keeper) {
            return keeper.persistencePending() ? keeper.revision() : 0;
        });
        if (revision != 0) return revision;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no authentication waited for persistence";
    return 0;
}

// The app side saved revision `revision`.
inline void acknowledge(Server& server, std::uint64_t revision) {
    tellWaiters(server.withIdentity(
                    [&](IdentityKeeper& keeper) { return keeper.takeAcknowledged(revision); }),
                PersistenceResult::saved);
}

// A host on a manual clock with the real authentication, and the means to talk to it.
class TestHost {
  protected:
    ~TestHost() {
        if (server_) server_->close();
    }

    void startServer(ServerOptions options, ServerRoutes routes = {}) {
        if (server_) server_->close();
        server_ = Server::start(generateIdentity(clock_), 0, std::move(options),
                                {authenticationHandlers(), std::move(routes), {}}, clock_);
        pin_ = server_->status().publicKeyPin;
    }

    std::shared_ptr<quic::Connection> dial() { return dialHost(server_->port()); }

    static std::string send(quic::Connection& connection, const std::string& request) {
        return sendFirstRequest(connection, request);
    }

    std::string openInvitation() {
        SecretText token = generateInvitationToken();
        std::string copy(token.view());
        server_->withIdentity(
            [&](IdentityKeeper& keeper) { keeper.openInvitation(std::move(token)); });
        return copy;
    }

    std::uint64_t awaitPendingRevision() { return test::awaitPendingRevision(*server_); }
    void acknowledge(std::uint64_t revision) { test::acknowledge(*server_, revision); }

    // Sends `request` on a new connection, acknowledging the revision it waits for; the reply.
    std::string authenticate(std::shared_ptr<quic::Connection>& connection,
                             const std::string& request) {
        connection = dial();
        auto reply = std::async(std::launch::async, [&] { return send(*connection, request); });
        acknowledge(awaitPendingRevision());
        return reply.get();
    }

    // How the host ended `connection`, moving the server clock on until it does.
    std::string closedWith(quic::Connection& connection) {
        for (int i = 0; i < 100 && !connection.context().waitFor(20ms); ++i)
            clock_.advance(250ms);
        return closedNow(connection);
    }
    // How the host ended `connection`, without moving the server clock.
    static std::string closedNow(quic::Connection& connection) { return closedByHost(connection); }

    // A phone paired through an invitation, its pairing acknowledged.
    void pair(const TestPhone& phone) {
        const std::string token = openInvitation();
        std::shared_ptr<quic::Connection> connection;
        auto reply = json::Document::parse(
            authenticate(connection, phone.request(pin_, nonceAt(unixMs(clock_)), token)));
        ASSERT_TRUE(reply.root().find("registered")->asBool());
        connection->close(0, "client disconnected");
    }

    ManualClock clock_;
    std::shared_ptr<Server> server_;
    std::string pin_;
};

}  // namespace corvane::transport::test
