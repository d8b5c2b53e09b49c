// Ends synchronous work whose caller asked it to stop, the way cancelled asynchronous operations
// end: std::system_error with asio::error::operation_aborted.
#pragma once

#include <asio/error.hpp>
#include <stop_token>
#include <system_error>

namespace corvane::core {

inline void throwIfStopRequested(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

}  // namespace corvane::core
