// Reads a push relay's answer as the host does: the first byte picks the HTTP status among those
// the host tells apart, the rest is the answer body, read both as a push's answer and as an
// upload's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/delivery_relay.hpp"
#include "corvane/transport/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    if (size == 0) return 0;
    constexpr std::array<int, 8> statuses{200, 200, 200, 302, 410, 429, 503, 404};
    corvane::https::HttpsAnswer answer;
    answer.kind = data[0] & 0x80 ? corvane::https::HttpsAnswer::Kind::unreadable
                                 : corvane::https::HttpsAnswer::Kind::answered;
    answer.status = statuses[data[0] % statuses.size()];
    answer.body.assign(data + 1, data + size);
    const RelayPushOutcome outcome = relayPushOutcome(answer);
    if (outcome.status.empty() || (outcome.retry && outcome.grantRejected)) __builtin_trap();
    try {
        if (!validAttachmentID(relayAttachmentID(answer))) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
