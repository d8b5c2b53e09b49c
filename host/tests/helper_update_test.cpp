/*
 * Tests HelperUpdate, which restarts the service once when its reported build differs from the
 * app's, or when a service of the right build stays inert too long. Each report goes in through
 * observe() as whether the service answered, its build, its inert reason and whether a restart is
 * possible now. The restart callback waits on a gate, so a test can send further reports while the
 * restart is still under way and then decide its outcome with answer(). The update shows as
 * running from the restart until it is confirmed, fails, is cancelled or runs out of time.
 */
#include "corvane/host/helper_update.hpp"

#include <gtest/gtest.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::host {

using namespace std::chrono_literals;
namespace {

// The restarts the watcher started, each answered when the test completes its gate.
struct UpdateScript {
    std::vector<Gate<bool>> restarts;
};

asio::awaitable<bool> scriptedUpdateRestart(UpdateScript* script) {
    script->restarts.emplace_back();
    // A copy, not a reference: a later emplace_back may move the vector's elements while this
    // coroutine is suspended. Completing the gate in the vector also resumes the wait on this
    // copy.
    const Gate<bool> answer = script->restarts.back();
    co_return co_await awaitGate(answer);
}

class HelperUpdateTest : public ::testing::Test {
  protected:
    std::shared_ptr<HelperUpdate> makeUpdate(std::optional<std::string> appBuild = "42") {
        HelperUpdate::Operations operations;
        operations.appBuild = std::move(appBuild);
        operations.restart = [this] { return scriptedUpdateRestart(&script); };
        auto update = HelperUpdate::create(test.executor(), operations);
        subscription = update->isUpdating().subscribe([this](const bool&) { ++changes; });
        return update;
    }
    // Answers the latest restart.
    void answer(bool ok) {
        // Needs a restart that has already run on the executor, since back() on an empty vector is
        // undefined. Tests therefore call runReady() or advance() between the report and the
        // answer.
        script.restarts.back().complete(ok);
        test.runReady();
    }

    TestExecutor test;
    UpdateScript script;
    // Not part of script, so "script = {}" leaves it as it is and a test that builds a second
    // update clears it separately.
    int changes = 0;
    Published<bool>::Subscription subscription;
};

TEST_F(HelperUpdateTest, ABuildMismatchRestartsOnceAtOnceWhenItMay) {
    struct Case {
        std::string name;
        std::optional<std::string> appBuild;
        bool answered;
        std::optional<std::string> build;
        bool canRestart;
        bool restarts;
    };
    // Only the first two cases restart: an answered report with no build counts as a mismatch just
    // like a different one. The "41" of a failed fetch is ignored, although it differs from "42".
    for (const Case& item : {
             Case{"another build", "42", true, "41", true, true},
             Case{"no build", "42", true, std::nullopt, true, true},
             Case{"the app has no build", std::nullopt, true, "41", true, false},
             Case{"the app's build is empty", "", true, "41", true, false},
             Case{"cannot restart now", "42", true, "41", false, false},
             Case{"the fetch failed", "42", false, "41", true, false},
             Case{"the same build", "42", true, "42", true, false},
         }) {
        script = {};
        auto update = makeUpdate(item.appBuild);
        update->observe(item.answered, item.build, std::nullopt, item.canRestart);
        test.runReady();
        EXPECT_EQ(script.restarts.size(), item.restarts ? 1u : 0u) << item.name;
        // Already true here although the restart's gate is still open.
        EXPECT_EQ(update->isUpdating().value(), item.restarts) << item.name;
        if (item.restarts) {
            answer(true);
            // Spent: another mismatch restarts nothing more.
            update->observe(true, "40", std::nullopt, true);
            // Goes past the 20 s limit, so the reports after it come when the update has run out
            // of time, and even the new build "39" gets no second restart.
            test.advance(30s);
            update->observe(true, "40", std::nullopt, true);
            update->observe(true, "39", std::nullopt, true);
            test.runReady();
            EXPECT_EQ(script.restarts.size(), 1u) << item.name;
        }
    }
}

TEST_F(HelperUpdateTest, AnInertServiceOfTheRightBuildIsRestartedOnlyAfterItsGrace) {
    auto update = makeUpdate();
    const MonotonicTime start = test.clock().monotonicNow();
    for (auto at : {0ms, 2000ms, 3000ms}) {
        // The times count from start, so the clock moves by 0, 2 and 1 s. An inert reason that has
        // lasted 3 s is still within the grace.
        test.advance(start + at - test.clock().monotonicNow());
        update->observe(true, "42", "otherCopy", true);
        test.runReady();
        EXPECT_TRUE(script.restarts.empty()) << at.count();
    }
    // A report without a reason, or with a reason that does not count, drops the grace.
    update->observe(true, "42", std::nullopt, true);
    test.advance(500ms);
    update->observe(true, "42", "notOpenedYet", true);
    // The next report is 6.5 s after the first "otherCopy". Had the count from then survived the
    // two reports above, it would restart at once.
    test.advance(3s);
    update->observe(true, "42", "otherCopy", true);
    update->observe(true, "42", "appRemoved", true);
    test.advance(1s);
    update->observe(true, "42", "otherCopy", true);
    test.runReady();
    EXPECT_TRUE(script.restarts.empty());

    // Uninterrupted from here: 0, 2, 3 s no restart, 3.5 s restarts.
    const MonotonicTime second = test.clock().monotonicNow();
    for (auto at : {2000ms, 3000ms, 3500ms}) {
        test.advance(second + at - test.clock().monotonicNow());
        update->observe(true, "42", "otherCopy", true);
        test.runReady();
    }
    // 3.5 s of the same reason is enough, and the restart happens although the builds match.
    EXPECT_EQ(script.restarts.size(), 1u);
    EXPECT_TRUE(update->isUpdating().value());
}

TEST_F(HelperUpdateTest, TheUpdateSettlesWhenTheServiceConfirmsOrTwentySecondsAfterTheRestart) {
    // Confirmed: the app's build and no inert reason.
    auto update = makeUpdate();
    update->observe(true, "41", std::nullopt, true);
    test.runReady();
    update->observe(true, "42", std::nullopt, true);  // the restart has not returned yet
    EXPECT_TRUE(update->isUpdating().value());
    answer(true);
    update->observe(true, "42", "otherCopy", true);
    // Neither report confirms: the first still carries an inert reason, the second has the right
    // build but comes from a fetch that failed.
    update->observe(false, "42", std::nullopt, true);
    EXPECT_TRUE(update->isUpdating().value());
    update->observe(true, "42", std::nullopt, true);
    EXPECT_FALSE(update->isUpdating().value());
    // One change to updating and one back; the reports in between published nothing.
    EXPECT_EQ(changes, 2);

    // Never confirmed: the first refresh at least 20 s after the restart returned ends it.
    script = {};
    changes = 0;
    update = makeUpdate();
    update->observe(true, "41", std::nullopt, true);
    // advance() also runs the restart coroutine, so its gate exists when answer() completes it.
    test.advance(7s);  // the restart takes a while; the limit counts from its return
    answer(true);
    // 26.999 s after the mismatch but 19.999 s after the restart returned, so the update still
    // runs. A limit counted from the mismatch would have ended it here.
    test.advance(19999ms);
    update->observe(false, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(update->isUpdating().value());
    test.advance(1ms);
    update->observe(false, std::nullopt, std::nullopt, true);
    EXPECT_FALSE(update->isUpdating().value());
    EXPECT_EQ(changes, 2);
}

TEST_F(HelperUpdateTest, AFailedOrCancelledRestartEndsTheUpdateForGood) {
    auto failed = makeUpdate();
    failed->observe(true, "41", std::nullopt, true);
    test.runReady();
    answer(false);
    EXPECT_FALSE(failed->isUpdating().value());
    failed->observe(true, "41", std::nullopt, true);
    test.runReady();
    // The failed restart has used up the only attempt, so the same mismatch does not start
    // another.
    EXPECT_EQ(script.restarts.size(), 1u);

    script = {};
    auto cancelled = makeUpdate();
    cancelled->observe(true, "41", std::nullopt, true);
    test.runReady();
    ASSERT_TRUE(cancelled->isUpdating().value());
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isUpdating().value());
    // The restart returns successfully after the cancel; this late answer must not set the update
    // running again.
    answer(true);
    EXPECT_FALSE(cancelled->isUpdating().value());
    cancelled->observe(true, "41", std::nullopt, true);
    test.runReady();
    EXPECT_EQ(script.restarts.size(), 1u);
}

}  // namespace
}  // namespace corvane::host
