/*
 * Builds and checks the WireGuard handshake messages and turns a finished handshake into transport
 * keys. The initiator calls createInitiation and later consumeResponse on the same Handshake; the
 * responder calls consumeInitiation and then createResponse. Both sides mix the same bytes and
 * shared secrets in the same order into a chaining key and a running hash, so a difference between
 * them makes the next aeadOpen fail. The outer MACs go on last, through writeMacs, once the rest
 * of the message is final. Cookie replies are sealed and opened without touching the handshake
 * state.
 */
#include "corvane/wireguard/noise.hpp"

#include <cstring>
#include <string_view>

#include "corvane/platform/random.hpp"

namespace corvane::wireguard::noise {

namespace {

constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// TAI64 puts 1970 at 2^62, and TAI was taken as 10 seconds ahead at that point. Unix second 1
// therefore becomes 2^62 + 11.
constexpr std::uint64_t tai64Base = (std::uint64_t{1} << 62) + 10;

// Offsets of the initiation fields.
constexpr std::size_t initSender = 4, initEphemeral = 8, initStatic = 40, initTimestamp = 88;
constexpr std::size_t sealedStaticSize = keySize + tagSize;
constexpr std::size_t sealedTimestampSize = timestampSize + tagSize;
// Offsets of the response fields.
constexpr std::size_t respSender = 4, respReceiver = 8, respEphemeral = 12, respEmpty = 44;

// Replaces the state with the hash of the old state and the new data, so the result depends on
// everything mixed so far and on its order.
void mixHash(SecretKey& hashState, ByteView data) {
    std::array<std::uint8_t, keySize> next;
    wireguard::hash(next, {hashState.view(), data});
    std::memcpy(hashState.data(), next.data(), keySize);
    secureZero(next.data(), next.size());
}

void mixKey(SecretKey& chainingKey, ByteView input) {
    SecretKey* outputs[] = {&chainingKey};
    kdf(chainingKey.view(), input, outputs);
}

// Like mixKey, but draws a second output as a one-time message key. Because the chaining key moves
// on each time, the next call gives a different key.
void mixKeyAndDerive(SecretKey& chainingKey, SecretKey& key, ByteView input) {
    SecretKey* outputs[] = {&chainingKey, &key};
    kdf(chainingKey.view(), input, outputs);
}

void writeHeader(std::uint8_t* message, MessageType type) {
    message[0] = type;
    message[1] = message[2] = message[3] = 0;
}

}  // namespace

std::uint32_t readLe32(const std::uint8_t* b) noexcept {
    // Each byte is widened before it is shifted; as a plain int, a high byte of 0x80 or more would
    // be shifted into the sign bit.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}
void writeLe32(std::uint8_t* b, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t readLe64(const std::uint8_t* b) noexcept {
    return std::uint64_t{readLe32(b)} | std::uint64_t{readLe32(b + 4)} << 32;
}
void writeLe64(std::uint8_t* b, std::uint64_t v) noexcept {
    writeLe32(b, static_cast<std::uint32_t>(v));
    writeLe32(b + 4, static_cast<std::uint32_t>(v >> 32));
}

// Both sides start from the responder's static key: the initiator passes the peer's key and the
// responder passes its own. An initiation meant for another key therefore fails to decrypt.
void initialState(SecretKey& chainingKey, SecretKey& hashState, const PublicKey& responderStatic) {
    wireguard::hash(chainingKey.bytes, {asBytes(construction)});
    wireguard::hash(hashState.bytes, {chainingKey.view(), asBytes(identifier)});
    mixHash(hashState, responderStatic);
}

// Eight bytes of seconds and four of nanoseconds, both big-endian. That order lets
// handleInitiation compare two timestamps with memcmp and get the later one right.
Timestamp timestampOf(WallTime time) {
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // Only the part below one second is left, at most 999999999, which fits in four bytes.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    Timestamp out;
    std::uint64_t tai = tai64Base + static_cast<std::uint64_t>(seconds.count());
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(tai >> (8 * (7 - i)));
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<std::uint8_t>(nanos >> (8 * (3 - i)));
    return out;
}

// Fills state as it goes, so after a failure state is half done and must be discarded, as
// sendInitiation does by resetting it.
std::optional<Initiation> createInitiation(Handshake& state, const LocalIdentity& local,
                                           const PublicKey& remoteStatic, std::uint32_t localIndex,
                                           WallTime now) {
    Initiation message{};
    writeHeader(message.data(), initiationType);
    writeLe32(message.data() + initSender, localIndex);
    state.localIndex = localIndex;
    state.remoteStatic = remoteStatic;
    initialState(state.chainingKey, state.hash, remoteStatic);

    // A new ephemeral key for each initiation makes the derived keys differ even between the same
    // two peers.
    state.ephemeralPrivate = generatePrivateKey();
    PublicKey ephemeral = publicKeyOf(state.ephemeralPrivate);
    std::memcpy(message.data() + initEphemeral, ephemeral.data(), keySize);
    mixKey(state.chainingKey, ephemeral);
    mixHash(state.hash, ephemeral);

    SecretKey shared, key;
    if (!dh(shared, state.ephemeralPrivate, remoteStatic)) return std::nullopt;
    mixKeyAndDerive(state.chainingKey, key, shared.view());
    std::span<std::uint8_t> sealedStatic(message.data() + initStatic, sealedStaticSize);
    // Counter 0 is fine for each seal here because its key was freshly derived and seals a single
    // message. The running hash as associated data ties the ciphertext to everything before it.
    aeadSeal(sealedStatic, key, 0, local.publicKey, state.hash.view());
    // The ciphertext is mixed in, not the plaintext, so the receiver can mix exactly the bytes it
    // was sent.
    mixHash(state.hash, sealedStatic);

    // This secret needs one of the two static private keys, so a timestamp sealed under it proves
    // who the sender is.
    if (!dh(shared, local.privateKey, remoteStatic)) return std::nullopt;
    mixKeyAndDerive(state.chainingKey, key, shared.view());
    state.timestamp = timestampOf(now);
    std::span<std::uint8_t> sealedTime(message.data() + initTimestamp, sealedTimestampSize);
    aeadSeal(sealedTime, key, 0, state.timestamp, state.hash.view());
    mixHash(state.hash, sealedTime);
    return message;
}

namespace {

// The key pair from the final chaining key; the initiator sends with the first key.
void deriveTransportKeys(const Handshake& state, TransportKeys& keys, bool initiatorSide) {
    SecretKey first, second;
    SecretKey* outputs[] = {&first, &second};
    // The input is empty because the chaining key already holds every shared secret. Both sides
    // get the same two keys, and swapping them makes one side's send key the other's receive key.
    kdf(state.chainingKey.view(), {}, outputs);
    keys.send = initiatorSide ? first : second;
    keys.receive = initiatorSide ? second : first;
}

// Splits into three outputs: the next chaining key, a value for the running hash, and the key that
// seals the response's empty payload. A different preshared key on either side makes that payload
// fail to open.
void mixPresharedKey(Handshake& state, const SecretKey& presharedKey, SecretKey& key) {
    SecretKey tau;
    SecretKey* outputs[] = {&state.chainingKey, &tau, &key};
    kdf(state.chainingKey.view(), presharedKey.view(), outputs);
    mixHash(state.hash, tau.view());
}

}  // namespace

std::optional<TransportKeys> consumeResponse(Handshake& state,
                                             std::span<const std::uint8_t> message,
                                             const LocalIdentity& local,
                                             const SecretKey& presharedKey) {
    if (message.size() != responseSize || message[0] != responseType) return std::nullopt;
    Handshake next = state;  // the state survives a forged response
    PublicKey ephemeral;
    std::memcpy(ephemeral.data(), message.data() + respEphemeral, keySize);
    mixKey(next.chainingKey, ephemeral);
    mixHash(next.hash, ephemeral);
    SecretKey shared, key;
    // These two secrets match the ones in createResponse, reached from the other side: ephemeral
    // with ephemeral, then our static key with the responder's ephemeral key.
    if (!dh(shared, next.ephemeralPrivate, ephemeral)) return std::nullopt;
    mixKey(next.chainingKey, shared.view());
    if (!dh(shared, local.privateKey, ephemeral)) return std::nullopt;
    mixKey(next.chainingKey, shared.view());
    mixPresharedKey(next, presharedKey, key);
    ByteView sealedEmpty(message.data() + respEmpty, tagSize);
    // The payload is empty and only its tag matters; the one-byte array just gives the empty span
    // a real address.
    std::array<std::uint8_t, 1> none{};
    if (!aeadOpen(std::span(none.data(), 0), key, 0, sealedEmpty, next.hash.view())) {
        return std::nullopt;
    }
    mixHash(next.hash, sealedEmpty);
    next.remoteIndex = readLe32(message.data() + respSender);
    TransportKeys keys;
    deriveTransportKeys(next, keys, true);
    // Reached only when every check has passed, so a failed response leaves the pending handshake
    // ready for the genuine one.
    state = next;
    return keys;
}

// Checks that the message is authentic, not that it is new; the caller has to compare the
// timestamp and look up the static key.
std::optional<Handshake> consumeInitiation(std::span<const std::uint8_t> message,
                                           const LocalIdentity& local) {
    if (message.size() != initiationSize || message[0] != initiationType) return std::nullopt;
    Handshake state;
    initialState(state.chainingKey, state.hash, local.publicKey);
    state.remoteIndex = readLe32(message.data() + initSender);
    std::memcpy(state.remoteEphemeral.data(), message.data() + initEphemeral, keySize);
    mixKey(state.chainingKey, state.remoteEphemeral);
    mixHash(state.hash, state.remoteEphemeral);

    SecretKey shared, key;
    if (!dh(shared, local.privateKey, state.remoteEphemeral)) return std::nullopt;
    mixKeyAndDerive(state.chainingKey, key, shared.view());
    ByteView sealedStatic(message.data() + initStatic, sealedStaticSize);
    // At this point the static key is only a claim, since anyone who knows our public key could
    // have sealed it. Opening the timestamp below, with a key that also depends on both static
    // keys, is what confirms it.
    if (!aeadOpen(state.remoteStatic, key, 0, sealedStatic, state.hash.view())) {
        return std::nullopt;
    }
    mixHash(state.hash, sealedStatic);

    if (!dh(shared, local.privateKey, state.remoteStatic)) return std::nullopt;
    mixKeyAndDerive(state.chainingKey, key, shared.view());
    ByteView sealedTime(message.data() + initTimestamp, sealedTimestampSize);
    if (!aeadOpen(state.timestamp, key, 0, sealedTime, state.hash.view())) return std::nullopt;
    mixHash(state.hash, sealedTime);
    return state;
}

// Continues the state that consumeInitiation returned, so it needs that state's hash, chaining key
// and remote keys untouched. The transport keys are written only on success.
std::optional<Response> createResponse(Handshake& state, const SecretKey& presharedKey,
                                       std::uint32_t localIndex, TransportKeys& keys) {
    Response message{};
    writeHeader(message.data(), responseType);
    writeLe32(message.data() + respSender, localIndex);
    writeLe32(message.data() + respReceiver, state.remoteIndex);
    state.localIndex = localIndex;

    state.ephemeralPrivate = generatePrivateKey();
    PublicKey ephemeral = publicKeyOf(state.ephemeralPrivate);
    std::memcpy(message.data() + respEphemeral, ephemeral.data(), keySize);
    mixKey(state.chainingKey, ephemeral);
    mixHash(state.hash, ephemeral);
    SecretKey shared, key;
    if (!dh(shared, state.ephemeralPrivate, state.remoteEphemeral)) return std::nullopt;
    mixKey(state.chainingKey, shared.view());
    if (!dh(shared, state.ephemeralPrivate, state.remoteStatic)) return std::nullopt;
    mixKey(state.chainingKey, shared.view());
    mixPresharedKey(state, presharedKey, key);
    std::span<std::uint8_t> sealedEmpty(message.data() + respEmpty, tagSize);
    aeadSeal(sealedEmpty, key, 0, {}, state.hash.view());
    mixHash(state.hash, sealedEmpty);
    // Derived last, after the preshared key is mixed in, with false because this side sends with
    // the second key.
    deriveTransportKeys(state, keys, false);
    return message;
}

// The message must be complete and at least 2 * macSize long, as both MACs fill its end. With
// 16-byte MACs, a 148-byte message has mac1 at 116 and mac2 at 132.
Mac writeMacs(std::span<std::uint8_t> message, const PublicKey& receiverStatic,
              const std::optional<Mac>& cookie) {
    constexpr std::string_view label = "mac1----";
    std::size_t mac1Offset = message.size() - 2 * macSize;
    std::array<std::uint8_t, keySize> mac1Key;
    wireguard::hash(mac1Key, {asBytes(label), receiverStatic});
    Mac mac1 = mac(mac1Key, message.first(mac1Offset));
    std::memcpy(message.data() + mac1Offset, mac1.data(), macSize);
    Mac mac2{};
    // The second MAC also covers the first, so mac1 has to be in place already. Without a cookie
    // the field is left as zeros.
    if (cookie) mac2 = mac(*cookie, message.first(mac1Offset + macSize));
    std::memcpy(message.data() + mac1Offset + macSize, mac2.data(), macSize);
    return mac1;
}

// Shows that the sender knew our public key, at the cost of two hashes and before any Curve25519
// work. It does not identify the sender.
bool checkMac1(std::span<const std::uint8_t> message, const PublicKey& localStatic) {
    constexpr std::string_view label = "mac1----";
    if (message.size() < 2 * macSize) return false;
    std::size_t mac1Offset = message.size() - 2 * macSize;
    std::array<std::uint8_t, keySize> mac1Key;
    wireguard::hash(mac1Key, {asBytes(label), localStatic});
    Mac expected = mac(mac1Key, message.first(mac1Offset));
    return std::memcmp(expected.data(), message.data() + mac1Offset, macSize) == 0;
}

namespace {
// The key comes from the public key of the side that issues the cookie, and the label keeps it
// distinct from the mac1 key made from the same public key.
SecretKey cookieKey(const PublicKey& senderStatic) {
    constexpr std::string_view label = "cookie--";
    SecretKey key;
    wireguard::hash(key.bytes, {asBytes(label), senderStatic});
    return key;
}
}  // namespace

CookieReply sealCookieReply(std::uint32_t receiverIndex, const Mac& cookie,
                            const PublicKey& senderStatic, const Mac& mac1) {
    CookieReply message{};
    writeHeader(message.data(), cookieReplyType);
    writeLe32(message.data() + 4, receiverIndex);
    // The cookie key stays the same for a given public key and there is no counter, so a random
    // nonce has to keep the seals distinct.
    fillRandom(std::span(message.data() + 8, cookieNonceSize));
    // Using mac1 as associated data ties the reply to one message: it opens only for a receiver
    // that still holds the mac1 it sent.
    xaeadSeal(std::span(message.data() + 8 + cookieNonceSize, macSize + tagSize),
              cookieKey(senderStatic), ByteView(message.data() + 8, cookieNonceSize), cookie, mac1);
    return message;
}

std::optional<Mac> openCookieReply(std::span<const std::uint8_t> message,
                                   const PublicKey& senderStatic, const Mac& mac1) {
    // The exact size check keeps both subspans below within the message.
    if (message.size() != cookieReplySize || message[0] != cookieReplyType) return std::nullopt;
    Mac cookie;
    if (!xaeadOpen(cookie, cookieKey(senderStatic), message.subspan(8, cookieNonceSize),
                   message.subspan(8 + cookieNonceSize), mac1)) {
        return std::nullopt;
    }
    return cookie;
}

}  // namespace corvane::wireguard::noise
