// A phone for host tests over real QUIC on 127.0.0.1: its own P-256 key signing authentication
// requests as the phone app does, and the raw QUIC steps of a phone: dial the host, send the
// first request and read its reply, and see how the host closed the connection.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/authentication.hpp"

namespace corvane::transport::phone {

inline Context within(std::chrono::seconds limit) {
    return withTimeout(Context::background(), limit).context;
}

inline std::int64_t unixMilliseconds(const Clock& clock = systemClock()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
        .count();
}

// A nonce whose embedded time is `timeMs`, made unique by its random tail.
inline std::string nonceAt(std::int64_t timeMs) {
    Bytes bytes = randomBytes(32);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(timeMs) >> (56 - 8 * i));
    return base64UrlEncode(bytes);
}

// A phone's permanent key, signing as the phone app does.
class TestPhone {
  public:
    TestPhone() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        std::uint8_t point[65];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length);
        EXPECT_EQ(length, 65u);
        publicKey = base64UrlEncode(ByteView(point, length));
        clientID = base64UrlEncode(sha256(ByteView(point, length)));
    }

    // The signed authenticate request JSON for the host with pin `pin`.
    std::string request(const std::string& pin, const std::string& nonce,
                        const std::string& pairingToken = {},
                        const std::string& name = "Anna") const {
        auto transcript = authenticationTranscript(pin, clientID, nonce, publicKey, name);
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

    std::string publicKey;
    std::string clientID;

  private:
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

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A QUIC connection to the host on 127.0.0.1:`port`; null (with a test failure) when it fails.
inline std::shared_ptr<quic::Connection> dialHost(std::uint16_t port) {
    auto socket = quic::UdpSocket::bind(quic::SocketAddress::parse("127.0.0.1", 0).value());
    if (!socket) return nullptr;
    quic::ClientOptions options;
    options.verifyPeer = [](const std::vector<Bytes>& chain) { return chain.size() == 1; };
    auto connection =
        quic::dial(within(std::chrono::seconds(10)), socket.value(),
                   quic::SocketAddress::parse("127.0.0.1", port).value(), std::move(options));
    EXPECT_TRUE(connection) << connection.error().message();
    return connection ? connection.value() : nullptr;
}

// Sends `request` as the connection's first stream; the whole reply, empty when the host sent
// none.
inline std::string sendFirstRequest(quic::Connection& connection, const std::string& request) {
    auto stream = connection.openStream(within(std::chrono::seconds(10)));
    if (!stream) return "no stream";
    if (stream.value()->write(within(std::chrono::seconds(10)), asBytes(request)))
        return "write failed";
    stream.value()->closeWrite();
    auto reply = stream.value()->readAll(within(std::chrono::seconds(20)), 65536);
    return reply ? std::string(asText(*reply)) : std::string();
}

// How the host ended `connection` ("<code> <reason>"), waiting up to 10 s for it to end.
inline std::string closedByHost(quic::Connection& connection) {
    connection.context().waitFor(std::chrono::seconds(10));
    auto end = connection.end();
    if (!end) return "open";
    if (end->cause != quic::ConnectionEnd::Cause::applicationClose || end->side != quic::Side::peer)
        return "not closed by the host";
    return std::to_string(end->code) + " " + end->reason;
}

}  // namespace corvane::transport::phone
