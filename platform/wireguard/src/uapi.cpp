// The cross-platform configuration protocol: "set" lines applied to the device and the "get"
// text written back, key material in hexadecimal.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "device_state.hpp"

namespace corvane::wireguard {

namespace {

// Decodes 64 hexadecimal digits into `out`, leaving no other copy of the key.
bool decodeHexKey(std::string_view text, std::span<std::uint8_t, keySize> out) {
    if (text.size() != 2 * keySize) return false;
    auto decoded = hexDecode(text);
    if (!decoded) return false;
    std::memcpy(out.data(), decoded->data(), keySize);
    secureZero(decoded->data(), decoded->size());
    return true;
}

// Accepts decimal digits only, and all of them: from_chars reports 65536 as out of range, and the
// end check refuses "80x". The result also serves as a keepalive interval in seconds.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    std::uint16_t value = 0;
    if (text.empty() || text.size() > 5) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Lines are read in order and take effect at once, so those before a refused line stay applied
// when this returns false. Until a public_key line selects a peer, only device settings are
// accepted; after it, lines change that peer until another public_key or a remove.
bool Device::State::applyConfiguration(std::string_view text, Deferred&) {
    if (text.size() > maxConfigurationText) return false;
    Peer* peer = nullptr;
    std::vector<Peer*> keepaliveChanged;
    while (!text.empty()) {
        auto feed = text.find('\n');
        if (feed == std::string_view::npos) return false;  // every line ends with a line feed
        std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed + 1);
        // Whatever follows the blank line is ignored. Text that ends without a blank line is
        // accepted too, as the loop then runs out of input.
        if (line.empty()) break;  // the end of one operation
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return false;
        std::string_view key = line.substr(0, equals);
        // Splits at the first equals sign, so a value may itself contain one.
        std::string_view value = line.substr(equals + 1);

        if (key == "public_key") {
            PublicKey publicKey;
            if (!decodeHexKey(value, publicKey)) return false;
            // A peer already known is selected and keeps its state, which lets a later text change
            // one setting alone. The limit on peers applies to new ones only.
            auto found = peers.find(publicKey);
            if (found == peers.end()) {
                if (peers.size() >= maxPeers) return false;
                auto created = std::make_unique<Peer>();
                created->publicKey = publicKey;
                found = peers.emplace(publicKey, std::move(created)).first;
            }
            peer = found->second.get();
            continue;
        }
        if (peer == nullptr) {
            if (key == "private_key") {
                noise::LocalIdentity fresh;
                if (!decodeHexKey(value, fresh.privateKey.bytes)) return false;
                fresh.publicKey = publicKeyOf(fresh.privateKey);
                // Key pairs agreed under another identity must not outlive it. Setting the same
                // private key again leaves the peers' keys alone.
                if (!identity || identity->publicKey != fresh.publicKey) {
                    for (auto& [k, p] : peers)
                        dropKeys(*p);
                }
                if (fresh.privateKey.isZero()) {
                    identity.reset();
                } else {
                    identity = fresh;
                }
            } else if (key == "listen_port") {
                auto port = parsePort(value);
                if (!port) return false;
                // Only records the wish; no socket is opened or moved here. While one is bound,
                // writeConfiguration reports that socket's port instead.
                listenPort = *port;
            } else if (key == "replace_peers") {
                if (value != "true") return false;
                // The loop relies on removePeer taking the entry out of the map; otherwise it
                // would not end.
                while (!peers.empty())
                    removePeer(peers.begin()->first);
            } else {
                return false;
            }
            continue;
        }
        if (key == "remove") {
            if (value != "true") return false;
            // Passes a copy of the key, so the argument does not refer into the peer being
            // removed. With the pointer cleared, the lines that follow are device settings again
            // until the next public_key.
            removePeer(PublicKey(peer->publicKey));
            peer = nullptr;
        } else if (key == "preshared_key") {
            if (!decodeHexKey(value, peer->presharedKey.bytes)) return false;
        } else if (key == "endpoint") {
            auto endpoint = Endpoint::parse(value);
            if (!endpoint) return false;
            peer->endpoint = *endpoint;
        } else if (key == "persistent_keepalive_interval") {
            auto interval = parsePort(value);
            if (!interval) return false;
            // Only a new, nonzero interval asks for a keepalive right away: going from 0 to 25
            // does, while repeating 25 or going back to 0 does not.
            if (*interval != 0 && *interval != peer->persistentKeepalive) {
                keepaliveChanged.push_back(peer);
            }
            peer->persistentKeepalive = *interval;
        } else if (key == "replace_allowed_ips") {
            if (value != "true") return false;
            peer->allowedIps.clear();
        } else if (key == "allowed_ip") {
            auto prefix = IpPrefix::parse(value);
            // Prefixes add to those the peer already has, and the limit counts both. A text meant
            // to replace the list must put replace_allowed_ips before its first allowed_ip.
            if (!prefix || peer->allowedIps.size() >= maxAllowedIpsPerPeer) return false;
            peer->allowedIps.push_back(*prefix);
        } else if (key == "protocol_version") {
            if (value != "1") return false;
        } else {
            return false;
        }
    }
    // A keepalive interval set on a running device starts at once.
    for (Peer* changed : keepaliveChanged) {
        if (isUp && peers.contains(changed->publicKey)) sendKeepalive(*changed);
    }
    return true;
}

// Works in two steps: the text is collected line by line under the lock, then passed to the sink
// after the lock is released, so a slow sink does not hold up the device.
void Device::State::writeConfiguration(
    const std::function<void(std::span<std::uint8_t>)>& sink) const {
    std::vector<SecureBuffer> lines;
    auto add = [&](std::string_view key, std::string_view value) {
        // The buffer has the exact size from the start, so key material is not left behind by a
        // growing string: "errno" and "0" take 5 + 1 + 1 + 1 = 8 bytes.
        SecureBuffer line(key.size() + 1 + value.size() + 1);
        std::memcpy(line.data(), key.data(), key.size());
        line.data()[key.size()] = '=';
        std::memcpy(line.data() + key.size() + 1, value.data(), value.size());
        line.data()[line.size() - 1] = '\n';
        lines.push_back(std::move(line));
    };
    auto addHex = [&](std::string_view key, ByteView bytes) {
        std::string hex = hexEncode(bytes);
        add(key, hex);
        // The hexadecimal text is a key in another form, and an ordinary string would leave it in
        // freed memory.
        secureZero(hex.data(), hex.size());
    };
    {
        std::lock_guard lock(mutex);
        if (identity) addHex("private_key", identity->privateKey.view());
        // The bound port can differ from the configured one: with port 0 the system picks it.
        add("listen_port", std::to_string(bind ? bind->port() : listenPort));
        for (const auto& [key, peer] : peers) {
            addHex("public_key", peer->publicKey);
            if (!peer->presharedKey.isZero()) addHex("preshared_key", peer->presharedKey.view());
            add("protocol_version", "1");
            if (peer->endpoint) add("endpoint", peer->endpoint->toString());
            // Both stay 0 for a peer that has never completed a handshake.
            std::int64_t seconds = 0, nanoseconds = 0;
            if (peer->lastHandshake) {
                auto since = peer->lastHandshake->time_since_epoch();
                // Splits the time into whole seconds and the rest: 1.5 s after the epoch becomes 1
                // and 500000000.
                auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
                seconds = whole.count();
                nanoseconds =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
            }
            add("last_handshake_time_sec", std::to_string(seconds));
            add("last_handshake_time_nsec", std::to_string(nanoseconds));
            add("tx_bytes", std::to_string(peer->txBytes));
            add("rx_bytes", std::to_string(peer->rxBytes));
            add("persistent_keepalive_interval", std::to_string(peer->persistentKeepalive));
            for (const auto& prefix : peer->allowedIps)
                add("allowed_ip", prefix.toString());
        }
        add("errno", "0");
    }
    // The blank line ends the reply, as it ends an operation in applyConfiguration.
    SecureBuffer end(1);
    end.data()[0] = '\n';
    lines.push_back(std::move(end));
    for (auto& line : lines) {
        sink(line.span());
        // Wiped as soon as the sink returns, so a sink that needs the bytes later has to copy
        // them.
        secureZero(line.data(), line.size());
    }
}

}  // namespace corvane::wireguard
