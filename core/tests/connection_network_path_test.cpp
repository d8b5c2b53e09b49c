/*
 * Checks two things that guide a connection through network changes: an awaitable that holds
 * coroutines back until the path is usable, and the pure policy functions that choose a reaction
 * to a path change. The readiness tests run on a TestExecutor, where update or cancel comes first
 * and runReady then lets the waiting coroutines proceed, so the order of those calls is part of
 * each scenario. The policy tests need no executor; they compare returned actions and flags with
 * expected ones, mostly from tables.
 */
#include "corvane/core/connection_network_path.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/platform/task.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core::connection_network_path_test {
namespace {

using namespace std::chrono_literals;
namespace policy = NetworkRouteRecoveryPolicy;
using policy::ActiveRoute;
using policy::PathChangeAction;
using policy::PathState;
using policy::TransitionAction;

// How a wait on the readiness ended: still waiting, returned, or thrown a cancellation.
enum class WaitEnd { waiting, returned, cancelled };

// The coroutine and the test share ownership of end, so the result stays readable after the
// coroutine has finished and the coroutine can still write it if the test lets go first.
struct ReadinessWait {
    Task<void> task;
    std::shared_ptr<WaitEnd> end;
};

// Starts a coroutine that waits on readiness and runs the executor once, so on return the wait has
// either finished or is suspended and counted as a waiter. The readiness is held by reference and
// has to outlive the task; the tests ensure this by declaring it before the wait.
ReadinessWait startWait(TestExecutor& test, NetworkPathReadiness& readiness) {
    auto end = std::make_shared<WaitEnd>(WaitEnd::waiting);
    // Both values are passed as parameters, not captured. Parameters are kept in the coroutine
    // frame, while captures would live in this local lambda object, which is gone once startWait
    // returns and the coroutine may still be suspended.
    auto body = [](NetworkPathReadiness& readiness,
                   std::shared_ptr<WaitEnd> end) -> asio::awaitable<void> {
        try {
            co_await readiness.wait();
            *end = WaitEnd::returned;
        } catch (const std::system_error& error) {
            // Any other system_error leaves end at waiting, so it can't be mistaken for a
            // cancellation.
            if (error.code() == asio::error::operation_aborted) *end = WaitEnd::cancelled;
        }
    };
    Task<void> task = Task<void>::spawn(test.executor(), body(readiness, end));
    test.runReady();
    return {std::move(task), std::move(end)};
}

TEST(NetworkPathReadinessTest, AvailablePathReturnsAtOnceWithoutASignal) {
    TestExecutor test;
    NetworkPathReadiness readiness(test.executor());
    // The update comes before anyone waits, so the wait has to look at the current state; if it
    // relied on a later signal it would stay suspended here.
    readiness.update(true);
    ReadinessWait wait = startWait(test, readiness);
    EXPECT_EQ(*wait.end, WaitEnd::returned);
    EXPECT_EQ(readiness.waiterCount(), 0u);
}

TEST(NetworkPathReadinessTest, OneUpdateToUsableReleasesEveryWaiterOnce) {
    TestExecutor test;
    NetworkPathReadiness readiness(test.executor());
    ReadinessWait first = startWait(test, readiness);
    ReadinessWait second = startWait(test, readiness);
    EXPECT_EQ(readiness.waiterCount(), 2u);
    readiness.update(false);  // no change: nobody wakes
    test.runReady();
    EXPECT_EQ(*first.end, WaitEnd::waiting);

    // One update must reach both suspended waits; a signal consumed by the first would leave the
    // second at waiting.
    readiness.update(true);
    test.runReady();
    EXPECT_EQ(*first.end, WaitEnd::returned);
    EXPECT_EQ(*second.end, WaitEnd::returned);
    EXPECT_EQ(readiness.waiterCount(), 0u);
}

TEST(NetworkPathReadinessTest, RepeatedUsableUpdatesFireOnceUntilThePathIsLost) {
    TestExecutor test;
    NetworkPathReadiness readiness(test.executor());
    readiness.update(true);
    // The path ends up unusable again before the wait starts, so the earlier usable period must
    // not let the new wait through.
    readiness.update(false);
    ReadinessWait waiting = startWait(test, readiness);
    // A signal left pending by a repeated fire would show here as a wait that returns although
    // the path went unusable again.
    readiness.update(true);
    readiness.update(true);
    // All three updates happen before the executor runs, so the waiter can resume only when the
    // path is already gone. It has to check the state again after waking, not treat the wake-up
    // itself as proof of a usable path.
    readiness.update(false);
    test.runReady();
    EXPECT_EQ(*waiting.end, WaitEnd::waiting) << "woken, but the path is gone again: waits on";
    readiness.update(true);
    test.runReady();
    EXPECT_EQ(*waiting.end, WaitEnd::returned);
}

TEST(NetworkPathReadinessTest, ACancelledWaitThrowsAndLeavesNoSignal) {
    TestExecutor test;
    NetworkPathReadiness readiness(test.executor());
    ReadinessWait waiting = startWait(test, readiness);
    // The cancellation reaches the coroutine when the executor runs next. The count of 0
    // afterwards shows that a wait left through an exception also gives up its place among the
    // waiters.
    waiting.task.cancel();
    test.runReady();
    EXPECT_EQ(*waiting.end, WaitEnd::cancelled);
    EXPECT_EQ(readiness.waiterCount(), 0u);
}

// Earlier rules win over later ones. Losing the path with a tunnel active gives waitForUsablePath
// although the signature also differs, and without an active route the same loss gives none.
TEST(NetworkRouteRecoveryPolicyTest, PathChangeActionFollowsTheFirstMatchingRow) {
    struct Case {
        const char* name;
        PathState previous;
        // Empty means no earlier attachment is known. On unchanged Wi-Fi that leaves nothing to
        // compare, so the expected action is none, not a verification.
        std::optional<std::string> previousSignature;
        std::optional<bool> previousWiFi;
        PathState current;
        std::optional<ActiveRoute> route;
        PathChangeAction expected;
    };
    // Signature of the current path in all rows: a previous "en0/a" counts as a new attachment, a
    // previous "en0/b" as the same one.
    const std::string now = "en0/b";
    const Case cases[] = {
        {"no connection", PathState::wifi, "en0/a", true, PathState::unavailable, std::nullopt,
         PathChangeAction::none()},
        {"path lost", PathState::wifi, "en0/a", true, PathState::unavailable,
         ActiveRoute::homeTunnel, PathChangeAction::waitForUsablePath()},
        {"wi-fi lost on the local route", PathState::wifi, "en0/a", true, PathState::nonWiFi,
         ActiveRoute::localNetwork, PathChangeAction::reconnect()},
        {"local route, wi-fi unknown before", PathState::wifi, now, std::nullopt,
         PathState::nonWiFi, ActiveRoute::localNetwork, PathChangeAction::reconnect()},
        {"local route, no wi-fi before either", PathState::nonWiFi, now, false, PathState::nonWiFi,
         ActiveRoute::localNetwork, PathChangeAction::none()},
        {"tunnel, new attachment", PathState::wifi, "en0/a", true, PathState::nonWiFi,
         ActiveRoute::homeTunnel, PathChangeAction::verify(true)},
        {"tunnel, same attachment", PathState::wifi, now, true, PathState::nonWiFi,
         ActiveRoute::homeTunnel, PathChangeAction::none()},
        {"no signature before", PathState::wifi, std::nullopt, true, PathState::wifi,
         ActiveRoute::localNetwork, PathChangeAction::none()},
        {"back from no network, same signature", PathState::unavailable, now, std::nullopt,
         PathState::wifi, ActiveRoute::localNetwork, PathChangeAction::verify(false)},
        {"local route, new wi-fi", PathState::wifi, "en0/a", true, PathState::wifi,
         ActiveRoute::localNetwork, PathChangeAction::verify(false)},
    };
    for (const Case& c : cases) {
        // The expected action must not depend on this flag. No row combines an active tunnel with
        // current Wi-Fi, the pairing for which the upgrade checks in the next test do depend on
        // the host being local.
        for (bool hostOnLocalSubnet : {false, true}) {
            EXPECT_EQ(policy::pathChangeAction(c.previous, c.previousSignature, c.previousWiFi,
                                               c.current, now, c.route, hostOnLocalSubnet),
                      c.expected)
                << c.name;
        }
    }
}

// An unknown earlier Wi-Fi state is treated differently by the two functions: transitionAction
// reconnects a local route that is now off Wi-Fi, while shouldReconnect returns false unless both
// readings are known.
TEST(NetworkRouteRecoveryPolicyTest, TransitionReconnectAndUpgradeRules) {
    struct Transition {
        std::optional<bool> previousWiFi;
        PathState current;
        std::optional<ActiveRoute> route;
        TransitionAction expected;
    };
    const Transition transitions[] = {
        {true, PathState::nonWiFi, std::nullopt, TransitionAction::none},
        {true, PathState::unavailable, ActiveRoute::localNetwork,
         TransitionAction::waitForUsablePath},
        {false, PathState::wifi, ActiveRoute::localNetwork, TransitionAction::none},
        {true, PathState::nonWiFi, ActiveRoute::homeTunnel, TransitionAction::none},
        {std::nullopt, PathState::nonWiFi, ActiveRoute::localNetwork, TransitionAction::reconnect},
        {false, PathState::nonWiFi, ActiveRoute::localNetwork, TransitionAction::none},
    };
    for (std::size_t i = 0; i < std::size(transitions); ++i) {
        const Transition& t = transitions[i];
        EXPECT_EQ(policy::transitionAction(t.previousWiFi, t.current, t.route, true), t.expected)
            << "row " << i + 1;
    }

    EXPECT_TRUE(policy::shouldReconnect(true, false, ActiveRoute::localNetwork, false));
    EXPECT_FALSE(policy::shouldReconnect(std::nullopt, false, ActiveRoute::localNetwork, false));
    EXPECT_FALSE(policy::shouldReconnect(true, std::nullopt, ActiveRoute::localNetwork, false));
    EXPECT_FALSE(policy::shouldReconnect(true, false, ActiveRoute::homeTunnel, false));

    // Fixes the current signature at "en0/b", so the cases vary only what matters. An upgrade
    // needs an active tunnel, current Wi-Fi and a local host, plus something new: Wi-Fi just
    // gained, a different signature, or none known before.
    const auto upgrade = [](PathState previous, std::optional<std::string> signature,
                            PathState current, std::optional<ActiveRoute> route, bool local) {
        return policy::shouldUpgradeToDirect(previous, signature, current, "en0/b", route, local);
    };
    EXPECT_TRUE(
        upgrade(PathState::nonWiFi, "en0/b", PathState::wifi, ActiveRoute::homeTunnel, true));
    EXPECT_TRUE(
        upgrade(PathState::wifi, std::nullopt, PathState::wifi, ActiveRoute::homeTunnel, true));
    EXPECT_TRUE(upgrade(PathState::wifi, "en0/a", PathState::wifi, ActiveRoute::homeTunnel, true));
    EXPECT_FALSE(upgrade(PathState::wifi, "en0/b", PathState::wifi, ActiveRoute::homeTunnel, true))
        << "same wi-fi as before";
    EXPECT_FALSE(
        upgrade(PathState::nonWiFi, "en0/a", PathState::wifi, ActiveRoute::homeTunnel, false));
    EXPECT_FALSE(
        upgrade(PathState::nonWiFi, "en0/a", PathState::nonWiFi, ActiveRoute::homeTunnel, true));
    EXPECT_FALSE(
        upgrade(PathState::nonWiFi, "en0/a", PathState::wifi, ActiveRoute::localNetwork, true));
}

TEST(NetworkRouteRecoveryPolicyTest, ProbeAndRecoveryThresholds) {
    // The limit is inclusive: 6s asks for a probe and 5900ms does not, unless the second argument
    // forces it. An unknown duration also asks for one.
    EXPECT_TRUE(policy::healthProbeNeeded(6s, false));
    EXPECT_FALSE(policy::healthProbeNeeded(5900ms, false));
    EXPECT_TRUE(policy::healthProbeNeeded(5900ms, true));
    EXPECT_TRUE(policy::healthProbeNeeded(std::nullopt, false));
    EXPECT_FALSE(policy::shouldRecoverUnresponsiveConnection(0));
    EXPECT_FALSE(policy::shouldRecoverUnresponsiveConnection(1));
    // Two is the first count that triggers recovery; a single one is tolerated.
    EXPECT_TRUE(policy::shouldRecoverUnresponsiveConnection(2));
    // No network is reported as unknown, not as false, which keeps it apart from a usable path
    // without Wi-Fi.
    EXPECT_EQ(policy::wifiAvailable(PathState::unavailable), std::nullopt);
    EXPECT_EQ(policy::wifiAvailable(PathState::wifi), true);
    EXPECT_EQ(policy::wifiAvailable(PathState::nonWiFi), false);
}

}  // namespace
}  // namespace corvane::core::connection_network_path_test
