/*
 * Decides whether a snapshot still accepts a submission: it must be open and before its expiry
 * second, where 0 means no expiry.
 */
#include "corvane/core/interaction_snapshot.hpp"

#include <chrono>

namespace corvane::core {

bool InteractionSnapshot::canSubmit(const Clock& clock) const {
    if (state != "open") return false;
    if (expiresUnix == 0) return true;
    // duration_cast truncates towards zero.
    auto nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch());
    return nowUnix.count() < expiresUnix;
}

}  // namespace corvane::core
