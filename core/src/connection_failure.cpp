#include "corvane/core/connection_failure.hpp"

#include <asio/error.hpp>
#include <system_error>

#include "corvane/platform/localization.hpp"

namespace corvane::core {

namespace {

constexpr std::string_view table = "CorvaneCore";

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

const char* ConnectionCoordinatorError::what() const noexcept {
    switch (kind_) {
        case Kind::hostUnreachableWithoutTunnel:
            return "Your computer is not reachable on this network. Set up Remote Access in "
                   "Settings to "
                   "connect from outside its network.";
        case Kind::tunnelDidNotStart:
            return "The app-local WireGuard device did not start.";
        case Kind::handshakeNotProven:
            return "The host answered, but the authenticated connection was not proven.";
    }
    return "";
}

std::string ConnectionCoordinatorError::description() const {
    return localized(table, what());
}

bool isCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code() == asio::error::make_error_code(asio::error::operation_aborted);
    } catch (...) {
        return false;
    }
}

std::optional<std::size_t> mostTellingFailureIndex(
    const std::vector<RecordedRouteFailure>& failures, ConnectionAttemptRoute lead) {
    const auto rank = [](const RecordedRouteFailure& recorded) {
        if (isCancellationError(recorded.error)) return 3;
        switch (recorded.failure) {
            case RouteFailure::terminal:
            case RouteFailure::other:
                return 0;
            case RouteFailure::timeout:
                return 1;
            case RouteFailure::superseded:
                return 2;
        }
        return 0;
    };
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (!best) {
            best = i;
            continue;
        }
        const RecordedRouteFailure& candidate = failures[i];
        const RecordedRouteFailure& current = failures[*best];
        const int candidateRank = rank(candidate);
        const int currentRank = rank(current);
        // Earlier entries win ties unless only the later one is on the lead route.
        if (candidateRank < currentRank ||
            (candidateRank == currentRank && candidate.route == lead && current.route != lead)) {
            best = i;
        }
    }
    return best;
}

// The five sentences are looked up once, at first use, and kept for the life of the process.
const std::string& ConnectionFailureClassification::clockSkewTitle() {
    static const std::string text = localized(table, "Check this iPhone's clock");
    return text;
}

const std::string& ConnectionFailureClassification::clockSkewFallbackMessage() {
    static const std::string text = localized(
        table,
        "This iPhone's clock is too far from the computer's clock for it to accept a connection. "
        "Turn on Settings > General > Date & Time > Set Automatically, then connect again.");
    return text;
}

const std::string& ConnectionFailureClassification::clientTooOldTitle() {
    static const std::string text = localized(table, "Update Corvane on this iPhone");
    return text;
}

const std::string& ConnectionFailureClassification::clientTooOldFallbackMessage() {
    static const std::string text =
        localized(table,
                  "The computer needs a newer Corvane on this iPhone. Install the current "
                  "iPhone app, then connect again.");
    return text;
}

const std::string& ConnectionFailureClassification::localNetworkDeniedMessage() {
    static const std::string text =
        localized(table, "Allow Local Network access in Settings > Corvane, then connect again.");
    return text;
}

ConnectionFailureClassification ConnectionFailureClassification::classify(
    const std::optional<std::string>& code, const std::optional<std::string>& message) {
    const std::string text(trimmed(message.value_or("")));
    const auto withMessage = [&text](Kind kind, const std::string& fallback) {
        return ConnectionFailureClassification{kind, text.empty() ? fallback : text};
    };
    if (!code) return {Kind::retryableRoute, {}};
    if (*code == clockSkewCode)
        return withMessage(Kind::deviceClockSkew, clockSkewFallbackMessage());
    if (*code == clientTooOldCode)
        return withMessage(Kind::iPhoneAppTooOld, clientTooOldFallbackMessage());
    if (*code == localNetworkDeniedCode) return {Kind::localNetworkDenied, {}};
    if (*code == invitationUnavailableCode) {
        return withMessage(Kind::pairingInvitationUnavailable,
                           localized(table,
                                     "Create a new invitation in Corvane on the computer, then "
                                     "scan its code."));
    }
    return {Kind::retryableRoute, {}};
}

std::optional<ConnectionFailureClassification::Alert> ConnectionFailureClassification::alert()
    const {
    switch (kind) {
        case Kind::deviceClockSkew:
            return Alert{clockSkewTitle(), message, message};
        case Kind::iPhoneAppTooOld:
            return Alert{clientTooOldTitle(), message,
                         localized(table, "The computer needs a newer Corvane on this iPhone.")};
        case Kind::pairingInvitationUnavailable:
            return Alert{localized(table, "Pairing Code Unavailable"), message, message};
        case Kind::localNetworkDenied:
            return Alert{localized(table, "Allow Local Network Access"),
                         localNetworkDeniedMessage(), localNetworkDeniedMessage()};
        case Kind::retryableRoute:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::core
