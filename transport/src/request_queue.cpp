#include "corvane/transport/request_queue.hpp"

#include <system_error>

#include "corvane/transport/dispatch.hpp"

namespace corvane::transport {

std::optional<std::string> detail::freshRequestID() {
    try {
        return newRequestID();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::string requestExpiredMessage(std::string_view name) {
    return std::string(name) + " request expired";
}

}  // namespace corvane::transport
