/*
 * Runs the update engine against a shell script in the updater's place, with a test clock for the
 * schedule and real child processes for the runs. The engine's operations read and write the
 * fixture's fields, so a test steers it through values such as `activity` and `enabled` and reads
 * the effects from counters, saved statuses and the files the script appends to. Setting a field
 * does not wake the engine; a test calls activityChanged() after it. Time passes through
 * advance(), but a child's exit comes in real time, so tests then wait in runUntil().
 */
#include "corvane/updates/update_engine.hpp"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/test_executor.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fake updater standing in for the real one, which needs a feed server: it appends its
// arguments to "calls" beside the folder, takes its exit codes from "probe-exit" and
// "install-exit", and for an installation announces the download, then appends the answer it
// reads to "answers" (end of input: exit 9).
constexpr const char* fakeUpdaterScript = R"sh(#!/bin/sh
state=$(dirname "$1")
echo "$*" >> "$state/calls"
echo "fake updater diagnostics" >&2
case "$4" in
--probe) exit "$(cat "$state/probe-exit")" ;;
--check-immediately)
  echo "downloading"
  echo "CORVANE_UPDATE_DOWNLOADED"
  IFS= read -r answer || exit 9
  echo "$answer" >> "$state/answers"
  [ "$answer" = INSTALL ] || exit 9
  exit "$(cat "$state/install-exit")" ;;
esac
exit 1
)sh";

// A missing file reads as empty text: the stream fails to open and nothing is copied from it. That
// is why calls() and answers() work before the script has ever run.
std::string readEngineFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier contents, so a test can overwrite the exit codes the constructor wrote. The
// temporary stream closes at the end of the statement, so the text is on disk before the next one.
// It creates no folders.
void writeEngineFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A closing newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none, so
// the size equals the number of lines the script appended.
std::vector<std::string> engineFileLines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

class UpdateEngineTest : public ::testing::Test {
  protected:
    // Sets up the quiet case: build 7 is installed, a probe exits with 4 (no update) and an
    // installation would exit with 0. Tests that want an update overwrite "probe-exit" with 0
    // before making the engine.
    UpdateEngineTest() {
        fs::create_directories(app / "libexec/corvane");
        fs::create_directories(app / "share/corvane");
        writeEngineFile(app / "share/corvane/info.json", R"({"CFBundleVersion":"7"})");
        writeEngineFile(AppUpdates::updaterPath(app), fakeUpdaterScript);
        // The script is started as a program through its #! line, so it needs execute permission.
        fs::permissions(AppUpdates::updaterPath(app), fs::perms(0755));
        writeEngineFile(temp / "probe-exit", "4");
        writeEngineFile(temp / "install-exit", "0");
    }

    // The engine starts from `status` as given here; what the status file holds is not passed to
    // it. The operations capture the fixture, so changes a test makes to its fields later are seen
    // the next time the engine asks.
    std::shared_ptr<AppUpdates> makeEngine(UpdateStatus status = {}) {
        AppUpdates::Operations operations;
        operations.activity = [this] { return activity; };
        operations.prepare = [this]() -> asio::awaitable<bool> {
            ++prepared;
            co_return prepareAnswer;
        };
        operations.resume = [this]() -> asio::awaitable<void> {
            ++resumed;
            co_return;
        };
        operations.installed = [this](bool hostWasRunning) { installed.push_back(hostWasRunning); };
        // The real runUpdater() is used, so starting the child, its announcement and its answer
        // are all exercised; only the log's place is chosen here, to keep it inside the temporary
        // folder.
        operations.run = [this](fs::path executable, std::vector<std::string> arguments,
                                AppUpdates::ReadyCallback ready) {
            return AppUpdates::runUpdater(std::move(executable), std::move(arguments),
                                          std::move(ready), temp / "Logs/updater.log");
        };
        operations.isEnabled = [this] { return enabled; };
        // Keeps each status in memory as well as on disk. The file holds just the latest one,
        // while `statuses` still has the passing ones, such as "Checking for updates…".
        operations.save = [this](const UpdateStatus& saved) {
            statuses.push_back(saved);
            saveStatus(saved, statusFile);
        };
        operations.hostIsRunning = [] { return true; };
        operations.hasFeed = [this] { return hasFeed; };
        return AppUpdates::create(test.executor(), app, std::move(operations), status, lockFile);
    }

    // Runs the executor until `done` holds; the updater is a real child, so its exit arrives in
    // real time (a generous bound is only a safety net).
    bool runUntil(const std::function<bool()>& done) {
        // The limit is measured on the real clock, not the test clock, which moves only when a
        // test advances it and so could never end this loop.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // With no handler ready, the engine is waiting for the child, so the thread gives up
            // its turn before looking again.
            if (test.runReady() == 0) std::this_thread::yield();
        }
        return true;
    }

    // One entry for each start of the script, its arguments joined by spaces. The script appends
    // it before doing anything else, so an entry means the run has begun, not that it has ended.
    std::vector<std::string> calls() const {
        return engineFileLines(readEngineFile(temp / "calls"));
    }
    std::vector<std::string> answers() const {
        return engineFileLines(readEngineFile(temp / "answers"));
    }
    // Taken from the test clock, so that a lastCheck built from it is measured against the same
    // time the engine sees.
    double referenceNow() { return referenceSeconds(test.clock().wallNow()); }

    testing::TempFolder temp;
    fs::path app = temp / "Corvane";
    fs::path statusFile = temp / "Data/update-status.json";
    fs::path lockFile = temp / "Data/update.lock";
    TestExecutor test;
    // The first value counts terminals and the second phones; an empty first value means the count
    // is not known. The default is idle, so an installation need not wait.
    UpdateActivity activity{0, 0, false};
    bool enabled = true;
    bool hasFeed = true;
    bool prepareAnswer = true;
    int prepared = 0;
    int resumed = 0;
    std::vector<bool> installed;
    std::vector<UpdateStatus> statuses;
};

// A build without an update feed never runs the updater: neither the daily check nor the
// owner's, and the status stays as it was.
TEST_F(UpdateEngineTest, ABuildWithoutAFeedChecksNothing) {
    hasFeed = false;
    auto engine = makeEngine();
    engine->start();
    engine->request(true, false);
    engine->request(false, true);
    test.runReady();
    // Two whole intervals pass, so a check that had been scheduled in spite of the missing feed
    // would have come due.
    test.advance(AppUpdates::checkInterval * 2);
    test.runReady();
    EXPECT_FALSE(engine->isWorking());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(engine->status(), UpdateStatus{});
}

TEST_F(UpdateEngineTest, ChecksADayAfterTheLastCheckCountingSuspension) {
    UpdateStatus status;
    // The last check was 23 hours ago, which leaves 60 minutes: 30 awake, 29 suspended and a final
    // one. If suspended time did not count, the check would still be 29 minutes away at the end.
    status.lastCheck = referenceNow() - 23 * 3600;
    auto engine = makeEngine(status);
    engine->start();
    test.runReady();
    test.advance(30min);
    test.suspend(29min);
    EXPECT_TRUE(calls().empty());
    test.advance(1min);
    // Both conditions are needed: the engine is also not working before the check begins, and a
    // recorded call alone does not show that its result has been handled.
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking() && calls().size() == 1; }));
    const std::string expected = app.string() + " --user-agent-name Corvane --probe";
    EXPECT_EQ(calls(), std::vector<std::string>{expected});
    // With both flags true the list still has no --interactive; that argument shows up for an
    // installation the owner asked for, as in the approval test below.
    EXPECT_EQ(AppUpdates::arguments(app, true, true),
              (std::vector<std::string>{app.string(), "--user-agent-name", "Corvane", "--probe"}));
    EXPECT_EQ(engine->status().message, "Corvane is up to date.");
    EXPECT_EQ(engine->status().checkedBuild, "7");
    EXPECT_EQ(engine->status().working, std::nullopt);
    EXPECT_NEAR(*engine->status().lastCheck, referenceNow(), 1.0);
    // The first status saved is the one from before the updater's answer, so other readers can see
    // that a check is under way.
    EXPECT_EQ(statuses.front().message, "Checking for updates…");
    EXPECT_EQ(statuses.front().working, true);
    EXPECT_EQ(readEngineFile(temp / "Logs/updater.log"), "fake updater diagnostics\n");

    // The next check is due a day later.
    test.advance(24h - 1min);
    EXPECT_EQ(calls().size(), 1u);
    test.advance(2min);
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking() && calls().size() == 2; }));
    engine->stop();
}

TEST_F(UpdateEngineTest, ACheckRecordedInTheFutureWaitsAtMostADay) {
    UpdateStatus status;
    // Ten years ahead, as after a clock that was once set wrong. Waiting for lastCheck plus a day
    // would all but stop the checks, so the wait is capped at 24 hours: nothing at one second
    // less, a check at the full day.
    status.lastCheck = referenceNow() + 10.0 * 365 * 86400;
    auto engine = makeEngine(status);
    engine->start();
    test.advance(24h - 1s);
    EXPECT_TRUE(calls().empty());
    test.advance(1s);
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking() && calls().size() == 1; }));
    engine->stop();
}

TEST_F(UpdateEngineTest, ALockHeldElsewhereChangesNothingAndRetriesADayLater) {
    UpdateStatus status;
    status.message = "Corvane is up to date.";
    saveStatus(status, statusFile);
    const std::string before = readEngineFile(statusFile);
    // Held through a separate handle, this lock looks to the engine like another process at work.
    // Neither the status file nor `statuses` may change meanwhile, as the status belongs to
    // whoever has the lock.
    auto held = files::tryLockExclusively(lockFile);
    ASSERT_TRUE(held);

    auto engine = makeEngine();  // no lastCheck: due at once
    engine->start();
    test.advance(0s);  // the due check runs, and finds the lock taken
    EXPECT_FALSE(engine->isWorking());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(readEngineFile(statusFile), before);

    // Releasing the lock wakes nothing; the next attempt comes a full day after the one that found
    // it taken.
    held.reset();
    test.advance(24h - 1s);
    EXPECT_TRUE(calls().empty());
    test.advance(1s);
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking() && calls().size() == 1; }));
    engine->stop();
}

TEST_F(UpdateEngineTest, AWaitingUpdateInstallsOnceIdleAndPrepared) {
    writeEngineFile(temp / "probe-exit", "0");
    activity = {1, 0, false};  // a terminal runs
    auto engine = makeEngine();
    engine->request(false, false);
    // Waits for the message and not for the end of the work: the script is blocked reading its
    // answer, so the engine stays working until the installation is decided.
    ASSERT_TRUE(runUntil([&] {
        return engine->status().message ==
               "Update downloaded. Waiting until no Corvane terminals or iPhones are using this "
               "computer.";
    }));
    EXPECT_EQ(engine->status().working, true);
    EXPECT_TRUE(engine->status().available);
    EXPECT_EQ(prepared, 0);

    // Idle, but prepare asks to wait: still waiting.
    activity = {0, 0, false};
    prepareAnswer = false;
    engine->activityChanged();
    test.runReady();
    // Being idle is not enough. The engine asked `prepare` once, was told to wait, and has sent
    // the script nothing; the next activityChanged() makes it ask again.
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(answers().empty());

    prepareAnswer = true;
    engine->activityChanged();
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking(); }));
    EXPECT_EQ(answers(), std::vector<std::string>{"INSTALL"});
    EXPECT_EQ(calls().back(), app.string() + " --user-agent-name Corvane --check-immediately");
    EXPECT_EQ(engine->status().message, "Corvane has been updated.");
    EXPECT_FALSE(engine->status().available);
    EXPECT_EQ(engine->status().working, std::nullopt);
    EXPECT_EQ(installed, std::vector<bool>{true});
    // `resume` undoes a preparation whose installation did not happen, so it stays uncalled after
    // a success. `installed` got true because hostIsRunning answers true here.
    EXPECT_EQ(resumed, 0);
    // This status is soon replaced by the final one, so it can be found only among the saved
    // statuses.
    const bool sawInstalling = std::any_of(statuses.begin(), statuses.end(), [](const auto& s) {
        return s.message == "Updating Corvane…" && s.working == true;
    });
    EXPECT_TRUE(sawInstalling);
}

TEST_F(UpdateEngineTest, TurningAutomaticUpdatesOffCancelsAWaitingInstallation) {
    writeEngineFile(temp / "probe-exit", "0");
    activity = {std::nullopt, 0, false};  // undetermined counts as busy
    auto engine = makeEngine();
    engine->request(false, false);
    ASSERT_TRUE(
        runUntil([&] { return engine->status().message.starts_with("Update downloaded."); }));
    enabled = false;
    engine->activityChanged();  // as the preference notification wakes it
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking(); }));
    // The waiting script is given an explicit CANCEL, upon which it exits with 9. The engine
    // reports the update as still available, not as a failure.
    EXPECT_EQ(answers(), std::vector<std::string>{"CANCEL"});
    EXPECT_EQ(engine->status().message, "An update is available. Automatic installation is off.");
    EXPECT_EQ(engine->status().working, std::nullopt);
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(installed.empty());
}

TEST_F(UpdateEngineTest, StoppingBeforeThePreparationEndsTheInstallation) {
    writeEngineFile(temp / "probe-exit", "0");
    activity = {0, 1, false};  // a phone is connected
    auto engine = makeEngine();
    engine->start();
    // Without a lastCheck the check is due at once, and advancing by nothing lets that timer fire.
    // The probe finds an update and the engine goes on to the installation by itself.
    test.advance(0s);
    ASSERT_TRUE(
        runUntil([&] { return engine->status().message.starts_with("Update downloaded."); }));
    engine->stop();
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking(); }));
    EXPECT_EQ(engine->status().message, "Couldn’t install the update. Try again later.");
    EXPECT_EQ(engine->status().working, std::nullopt);
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(resumed, 0);
    EXPECT_TRUE(installed.empty());
    // Stopped: nothing is scheduled any more.
    test.advance(48h);
    // The two calls are the probe and the installation from before stop(); 48 hours would have
    // been enough for another daily check.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(UpdateEngineTest, AnInstallationNeedingApprovalHoldsBackAutomaticInstallation) {
    writeEngineFile(temp / "probe-exit", "0");
    writeEngineFile(temp / "install-exit", "3");
    enabled = false;
    auto engine = makeEngine();
    engine->request(false, true);  // Update Now, with automatic updates off
    // Automatic updates are off, yet the owner's request goes through to INSTALL. The script then
    // exits with 3, which the engine records as needing approval.
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking() && !answers().empty(); }));
    EXPECT_EQ(calls().back(),
              app.string() + " --user-agent-name Corvane --check-immediately --interactive");
    EXPECT_TRUE(engine->status().needsAuthorization);
    EXPECT_EQ(engine->status().message,
              "This update needs your approval. Choose Update Now when no terminals or iPhones "
              "are using this computer.");
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(resumed, 1);  // the prepared installation did not take place

    enabled = true;
    engine->activityChanged();
    test.runReady();
    // This is the telling check, as a child that had only just started might not have appended its
    // call yet. Nothing may start by itself while approval is needed, even with automatic updates
    // on again.
    EXPECT_FALSE(engine->isWorking());
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(UpdateEngineTest, AnUpdaterThatCannotStartFailsTheCheck) {
    fs::remove(AppUpdates::updaterPath(app));
    auto engine = makeEngine();
    engine->request(true, false);
    ASSERT_TRUE(runUntil([&] { return !engine->isWorking(); }));
    EXPECT_EQ(engine->status().message, "Couldn’t check for updates. Try again later.");
    // A failed attempt still counts as a check, which puts the next one a day away instead of at
    // once. No build is recorded, because no answer about one was received.
    EXPECT_TRUE(engine->status().lastCheck);
    EXPECT_EQ(engine->status().checkedBuild, std::nullopt);
}

}  // namespace
}  // namespace corvane::updates
