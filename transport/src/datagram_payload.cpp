/*
 * Measures how large a QUIC datagram may be by sending one that is too large and reading the limit
 * from the refusal. The result must lie between the two safe bounds, or the measurement throws.
 */
#include "corvane/transport/datagram_payload.hpp"

#include <algorithm>

#include "corvane/platform/bytes.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace {
// Larger than any datagram a QUIC packet can hold, so the transport must refuse it.
constexpr std::size_t probeDatagramBytes = 65536;
}  // namespace

std::int64_t datagramPayloadLimit(quic::Connection& connection) {
    if (!connection.datagramsNegotiated()) throw Error("QUIC datagrams were not negotiated");
    const Bytes probe(probeDatagramBytes, 0);
    const quic::Error refused = connection.sendDatagram(probe);
    const auto size = static_cast<std::int64_t>(refused.maxPayload());
    if (refused.kind() != quic::ErrorKind::tooLarge || size < minimumSafeDatagramPayload ||
        size > maximumSafeDatagramPayload)
        throw Error("safe QUIC datagram payload could not be measured");
    return size;
}

// Settles on the smaller of the peer's offer and the measured limit. Zero means no datagrams: the
// offer was out of range, or the measurement threw an Error.
std::int64_t negotiatedDatagramPayload(quic::Connection& connection, std::int64_t offered) {
    if (offered < minimumSafeDatagramPayload || offered > maximumSafeDatagramPayload) return 0;
    try {
        return std::min(offered, datagramPayloadLimit(connection));
    } catch (const Error&) {
        return 0;
    }
}

}  // namespace corvane::transport
