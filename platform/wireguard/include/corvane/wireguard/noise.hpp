// The handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), the message layouts and the MAC and
// cookie fields that protect handshake messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/platform/clock.hpp"
#include "corvane/wireguard/crypto.hpp"

namespace corvane::wireguard::noise {

enum MessageType : std::uint8_t {
    initiationType = 1,
    responseType = 2,
    cookieReplyType = 3,
    dataType = 4
};

inline constexpr std::size_t initiationSize = 148;
inline constexpr std::size_t responseSize = 92;
inline constexpr std::size_t cookieReplySize = 64;
inline constexpr std::size_t dataHeaderSize = 16;
inline constexpr std::size_t minDataSize = dataHeaderSize + tagSize;
inline constexpr std::size_t timestampSize = 12;
inline constexpr std::size_t cookieNonceSize = 24;

using Initiation = std::array<std::uint8_t, initiationSize>;
using Response = std::array<std::uint8_t, responseSize>;
using CookieReply = std::array<std::uint8_t, cookieReplySize>;
using Timestamp = std::array<std::uint8_t, timestampSize>;

std::uint32_t readLe32(const std::uint8_t* bytes) noexcept;
void writeLe32(std::uint8_t* bytes, std::uint32_t value) noexcept;
std::uint64_t readLe64(const std::uint8_t* bytes) noexcept;
void writeLe64(std::uint8_t* bytes, std::uint64_t value) noexcept;

// The chaining key and hash every handshake with the responder `responderStatic` starts from.
void initialState(SecretKey& chainingKey, SecretKey& hash, const PublicKey& responderStatic);

// TAI64N of a wall time: 8 big-endian bytes of seconds, 4 of nanoseconds.
Timestamp timestampOf(WallTime time);

// One side's state between the two handshake messages.
struct Handshake {
    SecretKey chainingKey;
    SecretKey hash;
    SecretKey ephemeralPrivate;
    PublicKey remoteEphemeral{};
    PublicKey remoteStatic{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    Timestamp timestamp{};
};

struct TransportKeys {
    SecretKey send;
    SecretKey receive;
};

struct LocalIdentity {
    SecretKey privateKey;
    PublicKey publicKey{};
};

// Initiator: the first message, without its MAC fields.
std::optional<Initiation> createInitiation(Handshake& state, const LocalIdentity& local,
                                           const PublicKey& remoteStatic, std::uint32_t localIndex,
                                           WallTime now);
// Initiator: reads the response to `state`; the caller has matched its receiver index.
std::optional<TransportKeys> consumeResponse(Handshake& state,
                                             std::span<const std::uint8_t> message,
                                             const LocalIdentity& local,
                                             const SecretKey& presharedKey);

// Responder: reads an initiation, learning the initiator's static key and timestamp.
std::optional<Handshake> consumeInitiation(std::span<const std::uint8_t> message,
                                           const LocalIdentity& local);
// Responder: the response to `state`, without its MAC fields, and the key pair it makes.
std::optional<Response> createResponse(Handshake& state, const SecretKey& presharedKey,
                                       std::uint32_t localIndex, TransportKeys& keys);

// Fills the two MAC fields at the end of a handshake message to `receiverStatic`; mac2 is zero
// without a cookie. Returns mac1, which a cookie reply to this message is bound to.
Mac writeMacs(std::span<std::uint8_t> message, const PublicKey& receiverStatic,
              const std::optional<Mac>& cookie);
// Whether a handshake message addressed to `localStatic` carries a valid mac1.
bool checkMac1(std::span<const std::uint8_t> message, const PublicKey& localStatic);

// A cookie reply from `senderStatic` to the message whose mac1 was `mac1`.
CookieReply sealCookieReply(std::uint32_t receiverIndex, const Mac& cookie,
                            const PublicKey& senderStatic, const Mac& mac1);
std::optional<Mac> openCookieReply(std::span<const std::uint8_t> message,
                                   const PublicKey& senderStatic, const Mac& mac1);

}  // namespace corvane::wireguard::noise
