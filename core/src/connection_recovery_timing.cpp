/*
 * Works out when to show a recovery notice and how long to wait between preview refreshes, and
 * reads the machine's power profile.
 */
#include "corvane/core/connection_recovery_timing.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "corvane/platform/files.hpp"

namespace corvane::core {

std::optional<double> StreamRecoveryState::delayUntilNotice(double now) const {
    if (!beganAt) return std::nullopt;
    const double delay = (*beganAt - now) + noticeDelay;
    // Tested separately because std::max would return the NaN when it is the first argument.
    if (std::isnan(delay)) return 0.0;
    return std::max(delay, 0.0);
}

std::chrono::milliseconds PreviewRefreshSchedule::nextDelay() const {
    constexpr std::chrono::milliseconds base{2000};
    constexpr std::chrono::milliseconds cap{30000};
    if (consecutiveFailures <= 0) return base;
    // The first failure gives 4 seconds, then 8 and 16; the fourth would give 32 and is cut to 30.
    // Limiting the shift to 4 keeps a long run of failures from overflowing it.
    return std::min(base * (1 << std::min(consecutiveFailures, 4)), cap);
}

void PreviewRefreshSchedule::record(bool succeeded) {
    if (succeeded)
        consecutiveFailures = 0;
    else
        ++consecutiveFailures;
}

bool LowPowerMode::isEnabled() const {
    // A sysfs attribute is at most one page (and reports that size); the profile is one word.
    constexpr std::size_t maximumProfileBytes = 4096;
    try {
        const Bytes text = files::readFileBounded(profile_, maximumProfileBytes);
        std::string_view profile(reinterpret_cast<const char*>(text.data()), text.size());
        // The file's trailing newline would otherwise defeat the exact comparison.
        while (!profile.empty() && (profile.back() == '\n' || profile.back() == ' '))
            profile.remove_suffix(1);
        return profile == "low-power";
    } catch (const std::exception&) {
        return false;  // no profile on this machine
    }
}

}  // namespace corvane::core
