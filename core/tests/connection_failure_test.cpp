/*
 * Checks how a failed connection attempt becomes something the user can act on. A code and message
 * go through classify, and the resulting kind and text decide whether there is an alert and what
 * it says. The last test is separate: it hands lists of recorded route failures to the ranking
 * function and checks the index that comes back. The tests share no state, and the table-driven
 * ones compare each row with a complete expected value.
 */
#include "corvane/core/connection_failure.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane::core::connection_failure_test {
namespace {

using Classification = ConnectionFailureClassification;
using Kind = ConnectionFailureClassification::Kind;
using Route = ConnectionAttemptRoute;

// Codes match by exact, case-sensitive spelling: "Clock-Skew" ends as retryableRoute, just like an
// unknown or absent code, and the message is then replaced by an empty string. For codes that keep
// their message the text is trimmed first, so one made of spaces and line breaks counts as missing
// and yields the fallback.
TEST(ConnectionFailureClassificationTest, ClassifiesCodesExactly) {
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> message;
        Classification expected;
    };
    const Case cases[] = {
        {"clock-skew",
         " \n  \n",
         {Kind::deviceClockSkew, Classification::clockSkewFallbackMessage()}},
        {"clock-skew", "  Off by an hour.\n", {Kind::deviceClockSkew, "Off by an hour."}},
        {"Clock-Skew", "Off by an hour.", {Kind::retryableRoute, ""}},
        {std::nullopt, "Something broke.", {Kind::retryableRoute, ""}},
        {"client-too-old",
         std::nullopt,
         {Kind::iPhoneAppTooOld, Classification::clientTooOldFallbackMessage()}},
        {"local-network-denied", "ignored", {Kind::localNetworkDenied, ""}},
        {"pairing-invitation-unavailable",
         std::nullopt,
         {Kind::pairingInvitationUnavailable,
          "Create a new invitation in Corvane on the computer, then scan its code."}},
        {"pairing-invitation-unavailable",
         "Expired.",
         {Kind::pairingInvitationUnavailable, "Expired."}},
        {"route-busy", "Try later.", {Kind::retryableRoute, ""}},
    };
    for (const Case& c : cases) {
        const Classification classified = Classification::classify(c.code, c.message);
        EXPECT_EQ(classified, c.expected) << c.code.value_or("(no code)");
        // The predicate has to agree with the kind in each row, so a new kind that should stop the
        // retries needs a row here too.
        EXPECT_EQ(classified.isRetryableRoute(), c.expected.kind == Kind::retryableRoute);
    }
    // The table takes its clock-skew fallback from this same function, so the literal here is what
    // pins the wording.
    EXPECT_EQ(
        Classification::clockSkewFallbackMessage(),
        "This iPhone's clock is too far from the computer's clock for it to accept a connection. "
        "Turn on Settings > General > Date & Time > Set Automatically, then connect again.");
}

// The inline text repeats the message, except for client-too-old, where "Update." stays in the
// message and the inline text is a fixed sentence.
TEST(ConnectionFailureClassificationTest, AlertsNameTheirTitleMessageAndInlineText) {
    using Alert = Classification::Alert;
    EXPECT_EQ(Classification::classify("clock-skew", "Off.").alert(),
              (Alert{"Check this iPhone's clock", "Off.", "Off."}));
    EXPECT_EQ(Classification::classify("client-too-old", "Update.").alert(),
              (Alert{"Update Corvane on this iPhone", "Update.",
                     "The computer needs a newer Corvane on this iPhone."}));
    EXPECT_EQ(Classification::classify("pairing-invitation-unavailable", "Gone.").alert(),
              (Alert{"Pairing Code Unavailable", "Gone.", "Gone."}));
    // Message and inline text are both fixed for a denied local network; the "x" passed below must
    // not show up in either.
    const std::string denied =
        "Allow Local Network access in Settings > Corvane, then connect again.";
    EXPECT_EQ(Classification::classify("local-network-denied", "x").alert(),
              (Alert{"Allow Local Network Access", denied, denied}));
    // A retryable failure has no alert at all, not an alert with empty strings.
    EXPECT_EQ(Classification::classify(std::nullopt, "x").alert(), std::nullopt);
}

TEST(ConnectionCoordinatorErrorTest, DescribesEachFailure) {
    using E = ConnectionCoordinatorError;
    EXPECT_EQ(E(E::Kind::hostUnreachableWithoutTunnel).description(),
              "Your computer is not reachable on this network. Set up Remote Access in Settings to "
              "connect from outside its network.");
    EXPECT_EQ(E(E::Kind::tunnelDidNotStart).description(),
              "The app-local WireGuard device did not start.");
    // what() returns a C string, so EXPECT_STREQ is needed to compare characters instead of
    // pointers.
    EXPECT_STREQ(E(E::Kind::handshakeNotProven).what(),
                 "The host answered, but the authenticated connection was not proven.");
}

// Failure class decides first, then the lead route, then the lower index. Terminal and other share
// a class: with terminal on direct at 0 and other on tunnel at 1, the answer is 1 because tunnel
// leads; if terminal outranked other it would be 0.
TEST(MostTellingFailureTest, RanksByClassThenLeadThenOrder) {
    const auto failure = [](Route route, RouteFailure kind, const char* text) {
        return RecordedRouteFailure{route, kind, std::make_exception_ptr(std::runtime_error(text))};
    };
    // Recorded as other on purpose: the kind alone would rank it high, so only the
    // operation_aborted inside the exception can push it below a superseded failure.
    const auto cancellation = [](Route route) {
        return RecordedRouteFailure{
            route, RouteFailure::other,
            std::make_exception_ptr(
                std::system_error(asio::error::make_error_code(asio::error::operation_aborted)))};
    };
    struct Case {
        const char* name;
        std::vector<RecordedRouteFailure> failures;
        std::optional<std::size_t> expected;
    };
    // With tunnel leading, the rows about class put the weaker failure on tunnel at index 0. Both
    // tie-breaks would pick 0, so an expected 1 can come from class alone.
    const Route lead = Route::tunnel;
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"equal ranks: the lead's",
         {failure(Route::direct, RouteFailure::other, "d"),
          failure(Route::tunnel, RouteFailure::other, "t")},
         1},
        {"equal ranks on one route: the earlier",
         {failure(Route::direct, RouteFailure::timeout, "1"),
          failure(Route::direct, RouteFailure::timeout, "2")},
         0},
        {"other beats superseded",
         {failure(Route::tunnel, RouteFailure::superseded, "s"),
          failure(Route::direct, RouteFailure::other, "o")},
         1},
        {"other beats timeout",
         {failure(Route::tunnel, RouteFailure::timeout, "t"),
          failure(Route::direct, RouteFailure::other, "o")},
         1},
        {"terminal and other rank alike",
         {failure(Route::direct, RouteFailure::terminal, "x"),
          failure(Route::tunnel, RouteFailure::other, "o")},
         1},
        {"a cancellation comes last",
         {cancellation(Route::tunnel), failure(Route::direct, RouteFailure::superseded, "s")},
         1},
        {"a cancellation alone", {cancellation(Route::direct)}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mostTellingFailureIndex(c.failures, lead), c.expected) << c.name;
    EXPECT_TRUE(isCancellationError(cancellation(lead).error));
    EXPECT_FALSE(isCancellationError(failure(lead, RouteFailure::other, "x").error));
}

}  // namespace
}  // namespace corvane::core::connection_failure_test
