/*
 * Wraps BLAKE2s and libsodium in the operations the handshake and the data path are built from.
 * Hashing is layered: hash feeds hmac, and hmac feeds kdf, which stretches one secret into a chain
 * of keys. The Curve25519 functions start libsodium through initializeCrypto before they make or
 * combine keys. The counter-based AEAD calls build their nonce here, while the extended-nonce pair
 * takes the whole nonce from the caller.
 */
#include "corvane/wireguard/crypto.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace corvane::wireguard {

namespace {
constexpr std::size_t blake2sBlockSize = 64;
}

bool SecretKey::isZero() const noexcept {
    return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

void initializeCrypto() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call tries again. sodium_init
    // returns 1 when the library is already running, so only a negative result is a failure.
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    });
}

// The parts are hashed as one run of bytes with no separators, so {ab, c} and {a, bc} give the
// same digest.
void hash(std::span<std::uint8_t, keySize> out, std::initializer_list<ByteView> parts) {
    blake2s_state state;
    blake2s_init(&state, keySize);
    for (auto part : parts)
        blake2s_update(&state, part.data(), part.size());
    blake2s_final(&state, out.data(), keySize);
    secureZero(&state, sizeof state);
}

Mac mac(ByteView key, ByteView input) {
    Mac out;
    blake2s_state state;
    blake2s_init_key(&state, macSize, key.data(), key.size());
    blake2s_update(&state, input.data(), input.size());
    blake2s_final(&state, out.data(), macSize);
    secureZero(&state, sizeof state);
    return out;
}

void hmac(std::span<std::uint8_t, keySize> out, ByteView key, ByteView input) {
    std::array<std::uint8_t, blake2sBlockSize> pad{};
    if (key.size() > blake2sBlockSize) throw std::invalid_argument("HMAC key too long");
    std::memcpy(pad.data(), key.data(), key.size());
    std::array<std::uint8_t, keySize> inner;
    for (auto& b : pad)
        b ^= 0x36;
    hash(inner, {pad, input});
    // Each byte holds key ^ 0x36 by now, so this turns it into key ^ 0x5c without copying the key
    // again. A padding byte goes 0x00, 0x36, 0x5c.
    for (auto& b : pad)
        b ^= 0x36 ^ 0x5c;
    hash(out, {pad, inner});
    secureZero(pad.data(), pad.size());
    secureZero(inner.data(), inner.size());
}

void kdf(ByteView key, ByteView input, std::span<SecretKey* const> outputs) {
    SecretKey pseudoRandom;
    // The old key is folded into pseudoRandom before any output is written, so an output may be
    // the same object as the key, as in mixKey.
    hmac(pseudoRandom.bytes, key, input);
    std::array<std::uint8_t, keySize + 1> previous{};
    std::size_t previousSize = 0;
    // Round one authenticates just the byte 0x01; round two covers the first output followed by
    // 0x02, and so on. The one-byte counter limits a call to 255 outputs.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        previous[previousSize] = static_cast<std::uint8_t>(i + 1);
        hmac(outputs[i]->bytes, pseudoRandom.view(), ByteView(previous.data(), previousSize + 1));
        std::memcpy(previous.data(), outputs[i]->data(), keySize);
        previousSize = keySize;
    }
    secureZero(previous.data(), previous.size());
}

SecretKey generatePrivateKey() {
    initializeCrypto();
    SecretKey key;
    randombytes_buf(key.data(), keySize);
    // Curve25519 clamping: the low three bits are cleared, the top bit is cleared and the one
    // below it is set. A first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40.
    key.bytes[0] &= 248;
    key.bytes[31] = static_cast<std::uint8_t>((key.bytes[31] & 127) | 64);
    return key;
}

PublicKey publicKeyOf(const SecretKey& privateKey) {
    initializeCrypto();
    PublicKey out;
    crypto_scalarmult_curve25519_base(out.data(), privateKey.data());
    return out;
}

// False means libsodium refused the result, as it does for a public key of low order; out must not
// be used then.
bool dh(SecretKey& out, const SecretKey& privateKey, const PublicKey& publicKey) {
    initializeCrypto();
    return crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) == 0;
}

namespace {
// Four zero bytes, then the counter in little-endian order: counter 258 (0x0102) gives nonce[4] =
// 2 and nonce[5] = 1.
std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}
}  // namespace

// The tag follows the ciphertext, so out needs plain.size() + tagSize bytes. A counter must not be
// used twice with the same key.
void aeadSeal(std::span<std::uint8_t> out, const SecretKey& key, std::uint64_t counter,
              ByteView plain, ByteView associated) {
    auto nonce = counterNonce(counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(),
                                              associated.data(), associated.size(), nullptr,
                                              nonce.data(), key.data());
}

bool aeadOpen(std::span<std::uint8_t> out, const SecretKey& key, std::uint64_t counter,
              ByteView sealed, ByteView associated) {
    if (sealed.size() < tagSize) return false;
    auto nonce = counterNonce(counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt(
               out.data(), nullptr, nullptr, sealed.data(), sealed.size(), associated.data(),
               associated.size(), nonce.data(), key.data()) == 0;
}

void xaeadSeal(std::span<std::uint8_t> out, const SecretKey& key, ByteView nonce24, ByteView plain,
               ByteView associated) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(),
                                               associated.data(), associated.size(), nullptr,
                                               nonce24.data(), key.data());
}

bool xaeadOpen(std::span<std::uint8_t> out, const SecretKey& key, ByteView nonce24, ByteView sealed,
               ByteView associated) {
    if (sealed.size() < tagSize || nonce24.size() != 24) return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(
               out.data(), nullptr, nullptr, sealed.data(), sealed.size(), associated.data(),
               associated.size(), nonce24.data(), key.data()) == 0;
}

}  // namespace corvane::wireguard
