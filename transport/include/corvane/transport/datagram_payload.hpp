// The largest QUIC datagram payload that one connection can carry, as both sides measure it and
// then agree on: media datagrams are cut to fit it.
#pragma once

#include <cstdint>

namespace corvane::quic {
class Connection;
}

namespace corvane::transport {

inline constexpr std::int64_t minimumSafeDatagramPayload = 1000;
inline constexpr std::int64_t maximumSafeDatagramPayload = 65535;

// Asks the connection for the largest payload it takes now by offering one far too large. Throws
// Error "QUIC datagrams were not negotiated" or "safe QUIC datagram payload could not be
// measured" (no refusal, or a size outside 1000 to 65535).
std::int64_t datagramPayloadLimit(quic::Connection& connection);

// The payload both sides can use: 0 when this side cannot measure or `offered` (the peer's
// measurement) lies outside 1000 to 65535, else the smaller of the two.
std::int64_t negotiatedDatagramPayload(quic::Connection& connection, std::int64_t offered);

}  // namespace corvane::transport
