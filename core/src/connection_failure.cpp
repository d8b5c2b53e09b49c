/*
 * Turns connection failures into text for a person and into a choice of which failure to report.
 * Error kinds map to sentences, a list of failed route attempts is reduced to the most telling
 * one, and a code with its message is classified into a kind from which an alert can be built.
 * classify settles the message, fallback included, and alert passes it on; a denied local network
 * is the exception, where the message stays empty and alert supplies the text.
 */
#include "corvane/core/connection_failure.hpp"

#include <asio/error.hpp>
#include <system_error>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {

namespace {

// The result is a view into the caller's characters and must not outlive them. Text of nothing but
// whitespace gives an empty view.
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
            return sentences::hostUnreachableWithoutTunnel;
        case Kind::tunnelDidNotStart:
            return sentences::tunnelDidNotStart;
        case Kind::handshakeNotProven:
            return sentences::handshakeNotProven;
    }
    return "";
}

// The sentence from what() doubles as the lookup key in the table, so changing a sentence also
// means changing its table entry.
std::string ConnectionCoordinatorError::description() const {
    return localized(sentences::table, what());
}

// The stored exception can only be examined by rethrowing it and catching by type. A null pointer
// is answered first, because rethrowing one is undefined.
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

// The lowest rank wins, and an empty list gives no index. For a timeout on the lead route, then
// other on the second route, then terminal on the lead, the ranks are 1, 0, 0: index 1 replaces 0,
// then index 2 wins the tie because it alone is on the lead, so the result is 2.
std::optional<std::size_t> mostTellingFailureIndex(
    const std::vector<RecordedRouteFailure>& failures, ConnectionAttemptRoute lead) {
    const auto rank = [](const RecordedRouteFailure& recorded) {
        // Tested before the recorded category, so an aborted attempt ranks last even if it was
        // recorded as terminal.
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
    static const std::string text = localized(sentences::table, sentences::clockSkewTitle);
    return text;
}

const std::string& ConnectionFailureClassification::clockSkewFallbackMessage() {
    static const std::string text = localized(sentences::table, sentences::clockSkewMessage);
    return text;
}

const std::string& ConnectionFailureClassification::clientTooOldTitle() {
    static const std::string text = localized(sentences::table, sentences::clientTooOldTitle);
    return text;
}

const std::string& ConnectionFailureClassification::clientTooOldFallbackMessage() {
    static const std::string text = localized(sentences::table, sentences::clientTooOldMessage);
    return text;
}

const std::string& ConnectionFailureClassification::localNetworkDeniedMessage() {
    static const std::string text =
        localized(sentences::table, sentences::localNetworkDeniedMessage);
    return text;
}

ConnectionFailureClassification ConnectionFailureClassification::classify(
    const std::optional<std::string>& code, const std::optional<std::string>& message) {
    // The copy is needed because trimmed returns a view into the temporary made by value_or, which
    // is gone after this statement. A blank message ends up empty here and so takes the fallback.
    const std::string text(trimmed(message.value_or("")));
    const auto withMessage = [&text](Kind kind, const std::string& fallback) {
        return ConnectionFailureClassification{kind, text.empty() ? fallback : text};
    };
    // A missing code is handled like an unrecognised one: the route may be retried and the message
    // is dropped.
    if (!code) return {Kind::retryableRoute, {}};
    if (*code == clockSkewCode)
        return withMessage(Kind::deviceClockSkew, clockSkewFallbackMessage());
    if (*code == clientTooOldCode)
        return withMessage(Kind::iPhoneAppTooOld, clientTooOldFallbackMessage());
    if (*code == localNetworkDeniedCode) return {Kind::localNetworkDenied, {}};
    if (*code == invitationUnavailableCode) {
        return withMessage(Kind::pairingInvitationUnavailable,
                           localized(sentences::table, sentences::invitationUnavailableMessage));
    }
    return {Kind::retryableRoute, {}};
}

std::optional<ConnectionFailureClassification::Alert> ConnectionFailureClassification::alert()
    const {
    switch (kind) {
        case Kind::deviceClockSkew:
            return Alert{clockSkewTitle(), message, message};
        case Kind::iPhoneAppTooOld:
            // The third text is the fixed short sentence even when the message came with the
            // failure, unlike the clock skew and invitation alerts, which repeat their message.
            return Alert{clientTooOldTitle(), message,
                         localized(sentences::table, sentences::clientTooOldShortMessage)};
        case Kind::pairingInvitationUnavailable:
            return Alert{localized(sentences::table, sentences::invitationUnavailableTitle),
                         message, message};
        case Kind::localNetworkDenied:
            return Alert{localized(sentences::table, sentences::localNetworkDeniedTitle),
                         localNetworkDeniedMessage(), localNetworkDeniedMessage()};
        case Kind::retryableRoute:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::core
