// The client's rules for coming back to a Mac without a full sign-in: the lease a resumption grant
// gives, measured on the boot reading (which counts while the device sleeps, so wall-clock changes
// cannot stretch it); the user's quick-resume minutes; how long a session parked on the host stays
// alive; and the wait for a tunnel handshake. Pure values and rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/clock.hpp"

namespace corvane::core {

struct ConnectionResumptionLease {
    std::string id;  // 32 bytes in canonical base64url without padding
    BootTime expires;
    BootTime proof;  // `expires` minus the allowance: where the quick-resume minutes start

    // None unless the id is canonical, the allowance lies in 1...3600 seconds, and the grant's
    // expiry lies after the server's time by at most the allowance; the lease then runs from when
    // the request was sent, and must not have run out when the reply arrived.
    static std::optional<ConnectionResumptionLease> make(
        const std::string& id, std::int64_t serverMilliseconds, std::int64_t expiresMilliseconds,
        std::int64_t allowanceSeconds, BootTime received, BootTime requestStarted);

    // Valid before its expiry and within `configuredMinutes` of its starting point.
    bool isValid(BootTime now, int configuredMinutes) const;
};

namespace QuickResumePolicy {

inline constexpr int defaultMinutes = 10;
inline constexpr int availableMinutes[] = {0, 1, 5, 10, 15, 30, 60};  // 0: quick resume off

// The value when it is one of `availableMinutes`, else `defaultMinutes`.
int normalizedMinutes(std::optional<int> value);
bool allowsResume(std::chrono::nanoseconds elapsed, int configuredMinutes);

}  // namespace QuickResumePolicy

namespace ParkedSessionPolicy {

inline constexpr std::chrono::seconds clientIdle{600};
inline constexpr std::chrono::seconds legacyHostIdle{30};
inline constexpr std::chrono::milliseconds probeTimeout{800};

// How long a parked session outlives its last contact: the host's idle time (30 s for hosts that
// do not report it), at most 600 s, less a 5 s margin; negative for idle times under 5 s.
std::chrono::nanoseconds lifetime(std::optional<std::int64_t> hostIdleSeconds);
bool shouldProbe(std::chrono::nanoseconds elapsed, int allowanceMinutes,
                 bool directRouteChangedNetwork, std::optional<std::int64_t> hostIdleSeconds,
                 bool tunnelBackOnLAN);

}  // namespace ParkedSessionPolicy

namespace ConnectionTunnelPolicy {

inline constexpr std::chrono::milliseconds handshakeWait{1200};

}  // namespace ConnectionTunnelPolicy

}  // namespace corvane::core
