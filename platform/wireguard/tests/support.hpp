// Shared by the device tests: a packet interface that records what it gets, raw IPv4 packets
// built by hand, and reading the device's "get" text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/wireguard/device.hpp"

namespace corvane::wireguard::testing {

// Packets are only ever added, so the count given to waitFor is the total since construction, not
// the number of new arrivals. The mutex lets a test wait on one thread while packets are delivered
// on another.
class PacketRecorder final : public PacketInterface {
  public:
    void deliverPacket(ByteView packet) override {
        std::lock_guard lock(mutex_);
        // Stores a copy, so the record does not depend on how long the caller's buffer lives.
        packets_.emplace_back(packet.begin(), packet.end());
        arrived_.notify_all();
    }
    // Waits up to `timeout` for the `count`th packet.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so packets that arrived earlier count and the
        // call returns at once. The result is false when the timeout passes first.
        return arrived_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can index it while deliveries go on.
    std::vector<Bytes> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> packets_;
};

// One's complement sum over big-endian 16-bit words, as IPv4 and ICMP use it. The checksum field
// inside the data must still be zero when this runs.
inline std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    // An odd last byte is the high half of a word padded with zero.
    if (size % 2) sum += std::uint32_t(data[size - 1] << 8);
    // One fold can carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0 + 1 =
    // 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet with a valid header checksum around `payload`.
inline Bytes ipv4Packet(std::string_view source, std::string_view destination,
                        std::uint8_t protocol, const Bytes& payload) {
    // Header bytes not set below, the checksum field among them, have to be zero.
    Bytes packet(20 + payload.size());
    // Version 4 and a header of 5 words of 4 bytes, which is 20 bytes without options.
    packet[0] = 0x45;
    // The total length has 16 bits, so the payload can be at most 65515 bytes.
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = protocol;
    // Both addresses must be valid IPv4 literals: the parse result is used unchecked and four
    // bytes are taken.
    std::memcpy(&packet[12], IpAddress::parse(source)->data(), 4);
    std::memcpy(&packet[16], IpAddress::parse(destination)->data(), 4);
    // Covers the header alone, and has to come after the other header fields are filled in.
    std::uint16_t checksum = internetChecksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    std::copy(payload.begin(), payload.end(), packet.begin() + 20);
    return packet;
}

inline Bytes icmpEchoRequest(std::string_view source, std::string_view destination,
                             std::uint16_t sequence, std::string_view data = "corvane") {
    Bytes icmp(8 + data.size());
    icmp[0] = 8;  // echo request
    icmp[4] = 0x12;
    icmp[5] = 0x34;
    icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
    icmp[7] = static_cast<std::uint8_t>(sequence);
    std::memcpy(&icmp[8], data.data(), data.size());
    // Unlike the IPv4 checksum, this one covers the data too, so it is computed last. The default
    // data makes the message 8 + 7 = 15 bytes, which takes the odd-size path.
    std::uint16_t checksum = internetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(checksum >> 8);
    icmp[3] = static_cast<std::uint8_t>(checksum);
    return ipv4Packet(source, destination, 1, icmp);
}

// The device's "get" text, checking that every chunk is one whole line.
inline std::string getText(const Device& device) {
    std::string text;
    device.writeConfiguration([&](std::span<std::uint8_t> chunk) {
        std::string_view line(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
            throw std::logic_error("a chunk that is not one whole line");
        }
        text += line;
    });
    return text;
}

// The value of the first "key=" line, after the line "public_key=<peer>" when a peer is named.
inline std::string getValue(const Device& device, std::string_view key,
                            std::string_view peer = "") {
    std::string text = getText(device);
    // With no peer named the search starts at the first line, so the first match in the whole text
    // wins.
    bool inPeer = peer.empty();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // getText has checked that each chunk ends in a line feed, so the find above always
        // succeeds here.
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!inPeer) {
            inPeer = line == "public_key=" + std::string(peer);
        } else if (line.substr(0, key.size() + 1) == std::string(key) + "=") {
            return std::string(line.substr(key.size() + 1));
        }
    }
    return "";
}

// A missing key and a value of zero both give 0. No peer is named, so with several peers this
// reads the first one's value.
inline std::uint64_t getNumber(const Device& device, std::string_view key) {
    std::string value = getValue(device, key);
    return value.empty() ? 0 : std::stoull(value);
}

// Polls `condition` in real time; for effects of another thread, never for speed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, so a condition that came true during the final sleep still counts.
    return condition();
}

}  // namespace corvane::wireguard::testing
