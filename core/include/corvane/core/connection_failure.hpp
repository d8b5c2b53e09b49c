// What the user is told when a connection to the Mac fails: the class a route failure falls in
// for the race, the coordinator's own errors, the ranking that picks the one failure a race
// without winner reports, and the classification of a failed step's stable code and message into
// an alert.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/connection_race_plan.hpp"

namespace corvane::core {

// How a route's failure bears on the race.
enum class RouteFailure {
    terminal,    // ends the whole race at once
    timeout,     // the route ran out of time
    superseded,  // another attempt superseded the route's; reported as a cancelled loser
    other,
};

// The coordinator's own failures. `what()` gives the English sentence, `description()` the
// sentence for the user's language.
class ConnectionCoordinatorError : public std::exception {
  public:
    enum class Kind { hostUnreachableWithoutTunnel, tunnelDidNotStart, handshakeNotProven };

    explicit ConnectionCoordinatorError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    std::string description() const;

  private:
    Kind kind_;
};

// One failure a race recorded for a route.
struct RecordedRouteFailure {
    ConnectionAttemptRoute route = ConnectionAttemptRoute::direct;
    RouteFailure failure = RouteFailure::other;
    std::exception_ptr error;
};

// True for the task-cancellation error (std::system_error with operation_aborted).
bool isCancellationError(const std::exception_ptr& error);

// The most telling of `failures` (recorded in this order) for a race led by `lead`: lowest rank
// first (a cancellation error 3; otherwise terminal and other 0, timeout 1, superseded 2), between
// equal ranks the lead route's, then the earlier. None when nothing was recorded.
std::optional<std::size_t> mostTellingFailureIndex(
    const std::vector<RecordedRouteFailure>& failures, ConnectionAttemptRoute lead);

struct ConnectionFailureClassification {
    enum class Kind {
        deviceClockSkew,
        iPhoneAppTooOld,
        pairingInvitationUnavailable,
        retryableRoute,
        localNetworkDenied,
    };
    Kind kind = Kind::retryableRoute;
    std::string message;  // for the first three kinds

    static constexpr std::string_view clockSkewCode = "clock-skew";
    static constexpr std::string_view clientTooOldCode = "client-too-old";
    static constexpr std::string_view localNetworkDeniedCode = "local-network-denied";
    static constexpr std::string_view invitationUnavailableCode = "pairing-invitation-unavailable";
    // Looked up once, at first use.
    static const std::string& clockSkewTitle();
    static const std::string& clockSkewFallbackMessage();
    static const std::string& clientTooOldTitle();
    static const std::string& clientTooOldFallbackMessage();
    static const std::string& localNetworkDeniedMessage();

    struct Alert {
        std::string title;
        std::string message;
        std::string inlineText;
        bool operator==(const Alert&) const = default;
    };

    // Codes compare exactly; a missing or unknown code is a retryable route failure.
    static ConnectionFailureClassification classify(const std::optional<std::string>& code,
                                                    const std::optional<std::string>& message);
    bool isRetryableRoute() const noexcept { return kind == Kind::retryableRoute; }
    // None for a retryable route failure.
    std::optional<Alert> alert() const;

    bool operator==(const ConnectionFailureClassification&) const = default;
};

}  // namespace corvane::core
