// Protocol constants (fixed by the protocol) and this implementation's own limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::wireguard {

using namespace std::chrono_literals;

// Protocol.
inline constexpr std::uint64_t rekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t rejectAfterMessages = ~std::uint64_t{0} - (1u << 13);
inline constexpr auto rekeyAfterTime = 120s;
inline constexpr auto rejectAfterTime = 180s;
inline constexpr auto rekeyAttemptTime = 90s;
inline constexpr auto rekeyTimeout = 5s;
inline constexpr auto keepaliveTimeout = 10s;
inline constexpr auto cookieLifetime = 120s;
// A receiver that still uses a key pair it initiated this old asks for a new one.
inline constexpr auto rekeyOnReceiveAge = rejectAfterTime - keepaliveTimeout - rekeyTimeout;

// Implementation choices.
inline constexpr auto maxRetryJitter = 333ms;
inline constexpr std::size_t maxStagedPackets = 128;
// Room for the longest "set" text a 32 KiB tunnel configuration can turn into.
inline constexpr std::size_t maxConfigurationText = 1024 * 1024;  // bytes of one "set"
inline constexpr std::size_t maxPeers = 256;
inline constexpr std::size_t maxAllowedIpsPerPeer = 8192;
inline constexpr std::size_t maxDatagram = 65535;
inline constexpr int defaultMtu = 1420;

}  // namespace corvane::wireguard
