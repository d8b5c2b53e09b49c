// The protocol's primitives: BLAKE2s hashing, keyed MACs, HMAC and the HKDF-style KDF over it,
// X25519, ChaCha20-Poly1305 with a 64-bit counter nonce, and XChaCha20-Poly1305 for cookies.
// BLAKE2s comes from libb2 (its keyed mode gives the 16-byte MACs directly), the rest from
// libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::wireguard {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t macSize = 16;
inline constexpr std::size_t tagSize = 16;

using PublicKey = std::array<std::uint8_t, keySize>;
using Mac = std::array<std::uint8_t, macSize>;

// 32 secret bytes, overwritten with zeros when destroyed.
struct SecretKey {
    std::array<std::uint8_t, keySize> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey() { secureZero(bytes.data(), bytes.size()); }
    std::uint8_t* data() noexcept { return bytes.data(); }
    const std::uint8_t* data() const noexcept { return bytes.data(); }
    ByteView view() const noexcept { return bytes; }
    bool isZero() const noexcept;
};

// Loads libsodium once; every function below calls it.
void initializeCrypto();

// BLAKE2s-256 of the concatenation of `parts`.
void hash(std::span<std::uint8_t, keySize> out, std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(ByteView key, ByteView input);
// HMAC over BLAKE2s-256.
void hmac(std::span<std::uint8_t, keySize> out, ByteView key, ByteView input);
// Derives one, two or three keys from a chaining key and input.
void kdf(ByteView key, ByteView input, std::span<SecretKey* const> outputs);

SecretKey generatePrivateKey();
PublicKey publicKeyOf(const SecretKey& privateKey);
// X25519; false when the result is all zeros (a low-order public key).
bool dh(SecretKey& out, const SecretKey& privateKey, const PublicKey& publicKey);

// `out` holds plain.size() + tagSize bytes.
void aeadSeal(std::span<std::uint8_t> out, const SecretKey& key, std::uint64_t counter,
              ByteView plain, ByteView associated);
// `out` holds sealed.size() - tagSize bytes; false when authentication fails.
bool aeadOpen(std::span<std::uint8_t> out, const SecretKey& key, std::uint64_t counter,
              ByteView sealed, ByteView associated);
void xaeadSeal(std::span<std::uint8_t> out, const SecretKey& key, ByteView nonce24, ByteView plain,
               ByteView associated);
bool xaeadOpen(std::span<std::uint8_t> out, const SecretKey& key, ByteView nonce24, ByteView sealed,
               ByteView associated);

}  // namespace corvane::wireguard
