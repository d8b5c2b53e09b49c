/*
 * Draws request ids without letting a system error out, and words the message and the log line for
 * a request that ran out of time.
 */
#include "corvane/transport/request_queue.hpp"

#include <system_error>

#include "corvane/platform/log.hpp"
#include "corvane/transport/dispatch.hpp"

namespace corvane::transport {

std::optional<std::string> detail::freshRequestID() {
    try {
        return newRequestID();
    } catch (const std::system_error&) {
        // Only system_error becomes an empty result; other exceptions still reach the caller.
        return std::nullopt;
    }
}

std::string requestExpiredMessage(std::string_view name) {
    return std::string(name) + " request expired";
}

void logRequestUnanswered(std::string_view name, std::string_view action,
                          std::chrono::milliseconds waited) {
    static const log::Logger logger("net.halberk.corvane", "host-requests");
    logger.notice("{} request not answered in time: action={} waitedMS={}", name, action,
                  waited.count());
}

}  // namespace corvane::transport
