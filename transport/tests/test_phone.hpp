// A test phone for the transport tests: its own P-256 key, signing the authentication transcript
// as the phone app does, and nonces that carry a chosen time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

// A nonce whose embedded time is `timeMs`, unique through its random tail.
inline std::string nonceAt(std::int64_t timeMs) {
    Bytes bytes(32);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(timeMs) >> (56 - 8 * i));
    static std::uint64_t counter = 0;
    ++counter;
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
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
        Sha256Digest id = sha256(ByteView(point, length));
        clientID = base64UrlEncode(id);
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

    std::string publicKey;
    std::string clientID;

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Waits until an authentication on `server` waits for its identity change to be saved; the
// revision it waits for.
inline std::uint64_t awaitPendingRevision(Server& server) {
    using namespace std::chrono_literals;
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
                true);
}

}  // namespace corvane::transport
