// Waiting on a connection's condition variable under a caller's Context and an optional stream
// deadline that may change while waiting.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "corvane/platform/context.hpp"
#include "corvane/quic/error.hpp"
#include "corvane/quic/quic.hpp"

namespace corvane::quic::detail {

inline Error contextError(const Context& ctx) {
    return ctx.err() == ContextError::expired ? Error(ErrorKind::expired, "context deadline passed")
                                              : Error(ErrorKind::cancelled, "context cancelled");
}

// Waits until ready() holds. Otherwise returns the reason the wait ended: the context's end, or
// deadlineExceeded once *deadline (re-read on every wake) has passed.
template <typename Ready>
Error waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                const Context& ctx, const std::optional<SteadyTime>* deadline, Ready ready) {
    std::stop_token token = ctx.stopToken();
    for (;;) {
        if (ready()) return {};
        if (ctx.done()) return contextError(ctx);
        std::optional<SteadyTime> when = deadline != nullptr ? *deadline : std::nullopt;
        if (when && *when <= std::chrono::steady_clock::now()) {
            return Error(ErrorKind::deadlineExceeded, "stream deadline passed");
        }
        auto wake = [&] { return ready() || (deadline != nullptr && *deadline != when); };
        if (when) {
            changed.wait_until(lock, token, *when, wake);
        } else {
            changed.wait(lock, token, wake);
        }
    }
}

}  // namespace corvane::quic::detail
