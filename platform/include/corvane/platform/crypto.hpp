// HKDF-SHA256, AES-256-GCM sealing, Ed25519 signatures, constant-time comparison and P-256
// public keys, over OpenSSL's libcrypto; and SHA-256 (sha256.hpp, our own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sha256.hpp"

struct evp_pkey_st;

namespace corvane {

// Whether `a` and `b` hold the same bytes, taking the same time wherever they differ. Only
// their lengths, which are not secret, are compared with an early exit.
bool constantTimeEqual(ByteView a, ByteView b);

// HKDF with SHA-256 (RFC 5869, extract then expand): `length` bytes (at most 8160) from the input
// key material `key`, `salt` (none: zeros) and `info`. Throws std::runtime_error when OpenSSL
// fails or the length is out of range.
SecureBuffer hkdfSha256(ByteView key, ByteView salt, ByteView info, std::size_t length);

inline constexpr std::size_t aesGcmKeyBytes = 32;
inline constexpr std::size_t aesGcmNonceBytes = 12;
inline constexpr std::size_t aesGcmTagBytes = 16;

// Seals `plaintext` with AES-256-GCM under the 32-byte `key` and a fresh random 12-byte nonce,
// authenticating `associatedData` too: nonce, ciphertext and 16-byte tag, in that order. Throws
// std::invalid_argument for a key of another length, std::runtime_error when OpenSSL fails.
Bytes aes256GcmSeal(ByteView key, ByteView plaintext, ByteView associatedData = {});
// Opens what aes256GcmSeal sealed; nullopt when the key, the associated data or any byte of
// `sealed` does not match. Throws std::invalid_argument for a key of another length.
std::optional<SecureBuffer> aes256GcmOpen(ByteView key, ByteView sealed,
                                          ByteView associatedData = {});

struct P256PublicKeyDeleter {
    void operator()(evp_pkey_st* key) const noexcept;
};
using P256PublicKey = std::unique_ptr<evp_pkey_st, P256PublicKeyDeleter>;

inline constexpr std::size_t p256UncompressedPointBytes = 65;

// The P-256 public key of a point in X9.63 uncompressed form (0x04, then X and Y of 32 bytes
// each) that lies on the curve; empty for anything else.
P256PublicKey parseP256PublicKey(ByteView point);
inline constexpr std::size_t ed25519SeedBytes = 32;
inline constexpr std::size_t ed25519PublicKeyBytes = 32;
inline constexpr std::size_t ed25519SignatureBytes = 64;

// The 64-byte Ed25519 signature of `message` by the private key whose 32-byte seed is `seed`.
// Throws std::invalid_argument for a seed of another length, std::runtime_error when OpenSSL
// fails.
Bytes ed25519Sign(ByteView seed, ByteView message);
// The 32-byte public key of the private key with seed `seed`. Throws as ed25519Sign does.
Bytes ed25519PublicKey(ByteView seed);
// Whether `signature` is a valid Ed25519 signature of `message` under the 32-byte `publicKey`;
// false for a key or signature of the wrong length, too.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);
// The seed of the Ed25519 private key in the PEM text `pem` (as `openssl genpkey -algorithm
// ed25519` writes it); nullopt for any other text or key type.
std::optional<SecureBuffer> ed25519SeedFromPem(std::string_view pem);

}  // namespace corvane
