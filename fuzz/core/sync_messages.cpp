// Reads arbitrary bytes as a notification-sync message and, when they read, resolves its policy
// and checks that the written form reads back as the same message.
#include <corvane/core/notifications_exchange.hpp>

#include <cstdlib>

namespace core = corvane::core;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    core::NotificationsExchange message;
    try {
        message = json::decode<core::NotificationsExchange>(text);
    } catch (const json::DecodeError&) {
        return 0;
    }
    if (message.policy) {
        const corvane::WallTime now{std::chrono::seconds(1800000000)};
        for (core::NotificationsCategory category : core::allCases<core::NotificationsCategory>())
            (void)message.policy->level(category, "mac", "project", "session", now);
        (void)message.policy->effectivePreviewLevel();
    }
    core::SecretText written = message.encoded();
    if (!(json::decode<core::NotificationsExchange>(written.view()) == message)) std::abort();
    return 0;
}
