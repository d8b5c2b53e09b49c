/*
 * Validates a resumption lease and places it on the local boot clock, and holds the time limits
 * for quick resume and parked sessions. make refuses bad input and computes two instants, which
 * isValid later compares with the current time and the configured minutes. The policy functions
 * take elapsed time and read no clock.
 */
#include "corvane/core/connection_resumption_lease.hpp"

#include <algorithm>

#include "corvane/platform/bytes.hpp"

namespace corvane::core {

namespace {

constexpr std::size_t leaseIdBytes = 32;

// The id must decode to 32 bytes and be exactly their unpadded base64url form.
bool isCanonicalId(const std::string& id) {
    const std::optional<Bytes> decoded = base64UrlDecode(id);
    return decoded && decoded->size() == leaseIdBytes && base64UrlEncode(*decoded) == id;
}

}  // namespace

std::optional<ConnectionResumptionLease> ConnectionResumptionLease::make(
    const std::string& id, std::int64_t serverMilliseconds, std::int64_t expiresMilliseconds,
    std::int64_t allowanceSeconds, BootTime received, BootTime requestStarted) {
    if (!isCanonicalId(id)) return std::nullopt;
    if (allowanceSeconds < 1 || allowanceSeconds > 3600) return std::nullopt;
    if (serverMilliseconds >= expiresMilliseconds) return std::nullopt;
    // The difference of two far-apart signed values overflows; as unsigned it is exact.
    const std::uint64_t difference = static_cast<std::uint64_t>(expiresMilliseconds) -
                                     static_cast<std::uint64_t>(serverMilliseconds);
    // Because expiry lies after the server time, the difference is a true positive span; this
    // limit also keeps it small enough for the signed cast below.
    if (difference > static_cast<std::uint64_t>(allowanceSeconds) * 1000) return std::nullopt;
    const std::chrono::milliseconds lasts{static_cast<std::int64_t>(difference)};
    ConnectionResumptionLease lease;
    lease.id = id;
    // Counting from the start of the request charges the round trip to the lease, so it does not
    // run longer than granted. For server time 1000, expiry 61000 and an allowance of 120 seconds,
    // it expires 60 seconds after the start and proof lies 60 seconds before it.
    lease.expires = timeAfter(requestStarted, lasts);
    lease.proof = lease.expires - std::chrono::seconds{allowanceSeconds};
    if (received >= lease.expires) return std::nullopt;
    return lease;
}

bool ConnectionResumptionLease::isValid(BootTime now, int configuredMinutes) const {
    if (configuredMinutes <= 0 || now >= expires) return false;
    // In whole minutes, so that a large setting cannot overflow the nanosecond count.
    return now < proof || std::chrono::floor<std::chrono::minutes>(now - proof) <
                              std::chrono::minutes{configuredMinutes};
}

namespace QuickResumePolicy {

int normalizedMinutes(std::optional<int> value) {
    if (value && std::find(std::begin(availableMinutes), std::end(availableMinutes), *value) !=
                     std::end(availableMinutes)) {
        return *value;
    }
    return defaultMinutes;
}

bool allowsResume(std::chrono::nanoseconds elapsed, int configuredMinutes) {
    return configuredMinutes > 0 && elapsed >= std::chrono::nanoseconds::zero() &&
           std::chrono::ceil<std::chrono::minutes>(elapsed) <=
               std::chrono::minutes{configuredMinutes};
}

}  // namespace QuickResumePolicy

namespace ParkedSessionPolicy {

std::chrono::nanoseconds lifetime(std::optional<std::int64_t> hostIdleSeconds) {
    constexpr std::chrono::seconds margin{5};
    const std::chrono::seconds idle =
        hostIdleSeconds && *hostIdleSeconds > 0
            ? std::chrono::seconds{std::min<std::int64_t>(*hostIdleSeconds, clientIdle.count())}
            : legacyHostIdle;
    // The margin makes this side give up 5 seconds before the idle limit is reached.
    return std::min(idle, clientIdle) - margin;
}

bool shouldProbe(std::chrono::nanoseconds elapsed, int allowanceMinutes,
                 bool directRouteChangedNetwork, std::optional<std::int64_t> hostIdleSeconds,
                 bool tunnelBackOnLAN) {
    if (allowanceMinutes <= 0 || elapsed < std::chrono::nanoseconds::zero() ||
        directRouteChangedNetwork || tunnelBackOnLAN) {
        return false;
    }
    return elapsed < lifetime(hostIdleSeconds);
}

}  // namespace ParkedSessionPolicy

}  // namespace corvane::core
