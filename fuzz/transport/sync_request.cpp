// Reads a phone's notification sync request as the host does and runs the checks of what it
// reports: capabilities, policy, relay grant, image key and test event id.
#include <cstddef>
#include <cstdint>

#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const corvane::ByteView bytes(data, size);
    (void)requestType(bytes);
    std::optional<NotificationExchange> exchange = decodeNotificationExchange(bytes);
    if (!exchange) return 0;
    if (exchange->interactions) (void)validInteractionCapabilities(*exchange->interactions);
    if (exchange->policy) {
        try {
            validateNotificationPolicy(*exchange->policy);
        } catch (const Error&) {
        }
    }
    if (exchange->relayGrant) {
        try {
            (void)checkedRelayGrant(*exchange->relayGrant, NotificationRelayGrant{}, 1704153600);
        } catch (const Error&) {
        }
    }
    if (exchange->previewKey) (void)validPreviewKey(*exchange->previewKey);
    try {
        (void)corvane::json::encode(*exchange);
    } catch (const corvane::json::EncodeError&) {
    }
    return 0;
}
