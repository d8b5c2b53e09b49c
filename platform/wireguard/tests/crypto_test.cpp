// The primitives and the handshake, checked against OpenSSL's independent BLAKE2s and HMAC and
// against published vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "corvane/wireguard/noise.hpp"

namespace corvane::wireguard {
namespace {

// Hashes in a single call, as an independent reference for the library's hash, which takes its
// input in pieces.
Bytes opensslBlake2s(ByteView data) {
    Bytes out(32);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2s256(), nullptr),
              1);
    return out;
}

// EVP_Q_mac returns null on failure, hence the check against nullptr and not against 1.
Bytes opensslHmac(ByteView key, ByteView data) {
    Bytes out(32);
    std::size_t size = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "BLAKE2S-256", nullptr, key.data(), key.size(),
                        data.data(), data.size(), out.data(), out.size(), &size),
              nullptr);
    return out;
}

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(Crypto, HashMatchesThePublishedVectorAndOpenSsl) {
    std::array<std::uint8_t, 32> digest;
    // Split input must hash like the joined "abc", whose digest is the published one.
    hash(digest, {asBytes("ab"), asBytes("c")});
    EXPECT_EQ(hexEncode(digest),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // 1000 bytes fill 15 blocks of 64 and leave 40, so this covers full blocks as well as a
    // partial last one.
    Bytes long_(1000, 0x5a);
    hash(digest, {long_});
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), opensslBlake2s(long_));
}

TEST(Crypto, KdfChainsHmacAsTheProtocolDefines) {
    SecretKey key = generatePrivateKey();
    Bytes input = toBytes("input keying material");
    SecretKey one, two, three;
    SecretKey* outputs[] = {&one, &two, &three};
    // The number of outputs sets how far the chain runs; three exercises each link checked below.
    kdf(key.view(), input, outputs);

    // Extract first: the key is the HMAC key and the input its message. Each output is then an
    // HMAC under that result over the previous output and a one-byte counter, starting with the
    // counter alone.
    Bytes prk = opensslHmac(key.view(), input);
    Bytes t1 = opensslHmac(prk, Bytes{1});
    Bytes t2 = opensslHmac(prk, concat(t1, Bytes{2}));
    Bytes t3 = opensslHmac(prk, concat(t2, Bytes{3}));
    EXPECT_EQ(Bytes(one.bytes.begin(), one.bytes.end()), t1);
    EXPECT_EQ(Bytes(two.bytes.begin(), two.bytes.end()), t2);
    EXPECT_EQ(Bytes(three.bytes.begin(), three.bytes.end()), t3);
}

TEST(Noise, InitialStateFollowsTheConstructionStrings) {
    PublicKey responder = publicKeyOf(generatePrivateKey());
    SecretKey chainingKey, hashState;
    noise::initialState(chainingKey, hashState, responder);
    // The chaining key is the hash of the construction name. The hash state goes on from it,
    // taking in the identifier and then the responder's public key, so the order of these steps
    // matters.
    Bytes c = opensslBlake2s(asBytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
    Bytes h = opensslBlake2s(concat(c, asBytes("WireGuard v1 zx2c4 Jason@zx2c4.com")));
    h = opensslBlake2s(concat(h, responder));
    EXPECT_EQ(Bytes(chainingKey.bytes.begin(), chainingKey.bytes.end()), c);
    EXPECT_EQ(Bytes(hashState.bytes.begin(), hashState.bytes.end()), h);
}

TEST(Noise, BothSidesDeriveTheSameKeysAndRefuseAWrongPresharedKey) {
    noise::LocalIdentity initiator, responder;
    initiator.privateKey = generatePrivateKey();
    initiator.publicKey = publicKeyOf(initiator.privateKey);
    responder.privateKey = generatePrivateKey();
    responder.publicKey = publicKeyOf(responder.privateKey);
    SecretKey psk = generatePrivateKey();

    // The same exchange runs twice, with equal preshared keys and then with different ones, so the
    // second failure can only come from that key.
    for (bool samePsk : {true, false}) {
        noise::Handshake sent;
        auto initiation = noise::createInitiation(sent, initiator, responder.publicKey, 7,
                                                  systemClock().wallNow());
        ASSERT_TRUE(initiation);
        // The MACs cover the finished message, so they are written last. No cookie is given here.
        noise::writeMacs(*initiation, responder.publicKey, std::nullopt);
        EXPECT_TRUE(noise::checkMac1(*initiation, responder.publicKey));
        // The first MAC is keyed by the recipient's public key, so checking it against the
        // initiator's own key must fail.
        EXPECT_FALSE(noise::checkMac1(*initiation, initiator.publicKey));
        auto received = noise::consumeInitiation(*initiation, responder);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->remoteStatic, initiator.publicKey);
        // The index is the one the initiator chose, 7; the responder's 9 travels back in the
        // response.
        EXPECT_EQ(received->remoteIndex, 7u);
        EXPECT_FALSE(noise::consumeInitiation(*initiation, initiator));  // not addressed to it

        noise::TransportKeys responderKeys;
        auto response = noise::createResponse(*received, psk, 9, responderKeys);
        ASSERT_TRUE(response);
        // The preshared key enters only with the response, which is why the initiation above
        // succeeds in both rounds.
        SecretKey otherPsk = samePsk ? psk : generatePrivateKey();
        auto initiatorKeys = noise::consumeResponse(sent, *response, initiator, otherPsk);
        ASSERT_EQ(initiatorKeys.has_value(), samePsk);
        if (!samePsk) continue;
        EXPECT_EQ(sent.remoteIndex, 9u);
        // Directions cross over: what one side sends with, the other receives with. The two
        // directions must also differ, or both sides would use the same key with the same
        // counters.
        EXPECT_EQ(initiatorKeys->send.bytes, responderKeys.receive.bytes);
        EXPECT_EQ(initiatorKeys->receive.bytes, responderKeys.send.bytes);
        EXPECT_NE(initiatorKeys->send.bytes, initiatorKeys->receive.bytes);
    }
}

}  // namespace
}  // namespace corvane::wireguard
