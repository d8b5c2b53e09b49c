#include "corvane/host/background_service_manager.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host {

using namespace std::chrono_literals;
namespace {

namespace fs = std::filesystem;
using ManagerState = BackgroundServiceManager::State;
// Turning off a service that never stops: a probe at once and one after each pause of 0.1 s up
// to the stop's limit, then one more look.
constexpr std::size_t probesUntilTheStopLimit = user_service::serviceStopLimit / 100ms + 2;

// Runs the executor until `done`, moving the manual clock to each timer that falls due within a
// second (the manager's pauses) and otherwise waiting, really, for the child processes it runs
// (whose limits are longer). The 60 s bound only keeps a broken test from hanging.
bool driveUntil(TestExecutor& test, const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (test.runReady() > 0) continue;
        const auto next = test.clock().nextTimer();
        const MonotonicTime now = test.clock().monotonicNow();
        if (next && *next - now <= 1s) {
            test.advance(*next - now);
            continue;
        }
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string managerTestText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t linesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

asio::awaitable<void> failureOf(asio::awaitable<void> operation,
                                std::optional<std::string>* failure) {
    try {
        co_await std::move(operation);
    } catch (const std::exception& error) {
        *failure = error.what();
    }
}

asio::awaitable<void> answerOf(asio::awaitable<bool> operation, bool* answer) {
    *answer = co_await std::move(operation);
}

// The manager over the systemd backend, whose `systemctl` is a fake (no user manager runs here):
// a script that logs its arguments and acts on the unit files as systemctl would, enabling by
// linking into default.target.wants, the service "active" while a marker file exists. Files in
// its folder make it refuse a command ("refuse-enable", …) or keep the service running after
// "disable" ("never-stops").
class BackgroundServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-manager-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        home = root / "home";
        prefix = home / "Applications/Corvane";
        fs::create_directories(prefix / "share/corvane/systemd");
        std::ofstream(prefix / "share/corvane/systemd" / std::string(serviceUnitName))
            << "[Service]\nExecStart=/bin/true\n";
        const fs::path script = root / "fake-systemctl";
        std::ofstream(script) << R"(#!/bin/sh
echo "$*" >> "$FAKE/log"
wants="$FAKE/home/.config/systemd/user/default.target.wants"
case "$2" in
enable) [ -e "$FAKE/refuse-enable" ] && exit 1
        mkdir -p "$wants" && ln -sf "$FAKE/home/.local/share/systemd/user/$4" "$wants/$4" &&
        touch "$FAKE/active" ;;
disable) [ -e "$FAKE/refuse-disable" ] && exit 1
        rm -f "$wants/$4"; [ -e "$FAKE/never-stops" ] || rm -f "$FAKE/active" ;;
is-active) [ -e "$FAKE/active" ] ;;
restart) [ ! -e "$FAKE/refuse-restart" ] ;;
esac
)";
        fs::permissions(script, fs::perms::owner_all);
        service = user_service::systemdUserService(
            serviceDefinition(prefix, home, home / "data/Corvane"),
            {home, home / ".config", {"XDG_DATA_HOME=" + (home / "data").string()}},
            {script, {"PATH=/usr/bin:/bin", "FAKE=" + root.string()}});
    }
    void TearDown() override { fs::remove_all(root); }

    std::shared_ptr<BackgroundServiceManager> makeManager(bool installed = true,
                                                          bool isFixture = false) {
        auto operations = BackgroundServiceManager::appOperations(*service, test.executor(), prefix,
                                                                  home, {"corvane"});
        operations.isInstalled = [installed] { return installed; };
        // The real writer, on this test's folders.
        const fs::path copy = installed ? prefix : root / "Downloads/Corvane";
        operations.adoption = [this, copy] {
            return HelperAdoptionRecordWriter({home / "data/Corvane/helper-adoption.json",
                                               copy,
                                               std::string(hostAppIdentifier),
                                               "1234",
                                               {"corvane"},
                                               home})
                .adopt();
        };
        // An installed copy, as a product folder missing only its service program.
        manager = BackgroundServiceManager::create(test.executor(), operations, isFixture);
        heard.clear();
        stateHeard = manager->state().subscribe([this](const ManagerState& state) {
            heard.push_back("state " + std::to_string(static_cast<int>(state)));
        });
        errorHeard =
            manager->errorMessage().subscribe([this](const std::optional<std::string>& text) {
                heard.push_back("error " + text.value_or("none"));
            });
        failureHeard = manager->registrationFailure().subscribe(
            [this](const std::optional<std::string>& text) {
                heard.push_back("failure " + text.value_or("none"));
            });
        changingHeard = manager->isChangingRemoteAccess().subscribe(
            [this](const bool& changing) { heard.push_back(changing ? "changing" : "changed"); });
        restartingHeard = manager->isRestarting().subscribe([this](const bool& restarting) {
            heard.push_back(restarting ? "restarting" : "restarted");
        });
        return manager;
    }

    void turnOn() {
        const Task<void> on = manager->turnOnRemoteAccess();
        ASSERT_TRUE(driveUntil(test, [&] { return on.isFinished(); }));
    }
    // Runs `operation` to its end; its exception, if any, as text.
    std::optional<std::string> run(asio::awaitable<void> operation) {
        std::optional<std::string> failure;
        const auto task =
            Task<void>::spawn(test.executor(), failureOf(std::move(operation), &failure));
        EXPECT_TRUE(driveUntil(test, [&] { return task.isFinished(); }));
        return failure;
    }
    bool restartAndWait() {
        bool answer = false;
        const auto task =
            Task<void>::spawn(test.executor(), answerOf(manager->restartAndWait(), &answer));
        EXPECT_TRUE(driveUntil(test, [&] { return task.isFinished(); }));
        return answer;
    }
    std::string log() const { return managerTestText(root / "log"); }
    void mark(const std::string& name) const { std::ofstream(root / name) << ""; }

    TestExecutor test;
    fs::path root, home, prefix;
    std::unique_ptr<user_service::UserService> service;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::vector<std::string> heard;
    Published<ManagerState>::Subscription stateHeard;
    Published<std::optional<std::string>>::Subscription errorHeard, failureHeard;
    Published<bool>::Subscription changingHeard, restartingHeard;
    log::CaptureSink logs;
};

const std::string unitLine = std::string(serviceUnitName);

TEST_F(BackgroundServiceManagerTest, TurningOnAdoptsRegistersAndShowsTheRegistration) {
    makeManager();
    manager->refresh();
    EXPECT_TRUE(heard.empty()) << "an unchanged state was published";
    const Task<void> on = manager->turnOnRemoteAccess();
    // It returns at once, holding the flag, while systemctl works off the main executor.
    EXPECT_TRUE(manager->isChangingRemoteAccess().value());
    ASSERT_TRUE(driveUntil(test, [&] { return on.isFinished(); }));
    EXPECT_EQ(manager->state().value(), ManagerState::enabled);
    EXPECT_EQ(manager->adoptedBuild(), "1234");
    EXPECT_EQ(heard, (std::vector<std::string>{"changing", "changed", "state 1"}));
    EXPECT_EQ(log(), "--user enable --now " + unitLine + "\n");
    EXPECT_TRUE(fs::exists(home / "data/Corvane/helper-adoption.json"));

    // Already enabled: neither adopted nor registered again.
    heard.clear();
    turnOn();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(log(), "--user enable --now " + unitLine + "\n");

    // Turned off: unregistered, and the wait ends once the service has stopped.
    EXPECT_EQ(run(manager->turnOffRemoteAccess()), std::nullopt);
    EXPECT_EQ(manager->state().value(), ManagerState::notRegistered);
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
    EXPECT_EQ(log(), "--user enable --now " + unitLine + "\n--user disable --now " + unitLine +
                         "\n--user is-active --quiet " + unitLine + "\n");
}

TEST_F(BackgroundServiceManagerTest, ARefusedRegistrationIsReportedOnceAndItsErrorEveryTime) {
    makeManager();
    mark("refuse-enable");
    turnOn();
    turnOn();
    const std::string failure =
        "Corvane could not start its background service: The background service could not be "
        "turned on. This copy is missing its background helper. Copy Corvane to the "
        "Applications folder again from the disk image you installed it from.";
    EXPECT_EQ(manager->registrationFailure().value(), failure);
    EXPECT_EQ(manager->errorMessage().value(), "The background service could not be turned on.");
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "changing", "error The background service could not be turned on.",
                         "failure " + failure, "changed", "changing",
                         "error The background service could not be turned on.", "changed"}));
    EXPECT_EQ(manager->state().value(), ManagerState::notRegistered);

    // A registration that then needs approval clears the failure in its closing refresh.
    fs::remove(root / "refuse-enable");
    fs::create_directories(home / ".config/systemd/user");
    turnOn();
    fs::create_symlink("/dev/null", home / ".config/systemd/user" / unitLine);
    manager->refresh();
    EXPECT_EQ(manager->state().value(), ManagerState::requiresApproval);
    EXPECT_EQ(manager->registrationFailure().value(), std::nullopt);
}

TEST_F(BackgroundServiceManagerTest, RestartsNeedAnEnabledServiceAndReportOnlyWhenAsked) {
    // Needing approval: no restart, and no systemctl started for one.
    makeManager();
    fs::create_directories(home / ".config/systemd/user");
    fs::create_symlink("/dev/null", home / ".config/systemd/user" / unitLine);
    manager->refresh();
    ASSERT_EQ(manager->state().value(), ManagerState::requiresApproval);
    EXPECT_FALSE(restartAndWait());
    EXPECT_FALSE(fs::exists(root / "log"));
    fs::remove(home / ".config/systemd/user" / unitLine);

    turnOn();
    EXPECT_TRUE(restartAndWait());
    EXPECT_TRUE(manager->lastRestartSucceeded());

    // A failed restart without reporting keeps an earlier error; with reporting it clears it
    // when it starts and then shows its own. A second start while one runs does nothing.
    mark("refuse-restart");
    mark("refuse-enable");
    fs::remove(home / ".config/systemd/user/default.target.wants" / unitLine);
    manager->refresh();
    turnOn();
    fs::remove(root / "refuse-enable");
    turnOn();
    ASSERT_EQ(manager->errorMessage().value(), "The background service could not be turned on.");
    EXPECT_FALSE(restartAndWait());
    EXPECT_EQ(manager->errorMessage().value(), "The background service could not be turned on.");
    heard.clear();
    manager->startRestart(true);
    manager->startRestart(true);
    ASSERT_TRUE(driveUntil(test, [&] { return !manager->isRestarting().value(); }));
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "restarting", "error none", "restarted",
                         "error The background service could not restart. Check Background "
                         "Connection and try again."}));
    EXPECT_EQ(linesStartingWith(log(), "--user restart"), 3u);
}

// The service's own stop may take up to serviceStopLimit; the wait is as long, not shorter.
TEST_F(BackgroundServiceManagerTest, TurningOffWaitsAsLongAsTheServicesStopCanTake) {
    makeManager();
    turnOn();
    mark("never-stops");
    const MonotonicTime start = test.clock().monotonicNow();
    EXPECT_EQ(run(manager->turnOffRemoteAccess()),
              "Corvane's background service did not stop, so remote access is still on. Try "
              "turning it off again.");
    EXPECT_EQ(test.clock().monotonicNow() - start, user_service::serviceStopLimit);
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
    // A probe at once and one after each pause of 0.1 s, the last at the limit, then one more
    // look before the refusal is told.
    EXPECT_EQ(linesStartingWith(log(), "--user is-active"), probesUntilTheStopLimit);
    // The service still runs, so its registration went back: the state says remote access is
    // on, as the refusal does.
    EXPECT_EQ(linesStartingWith(log(), "--user enable"), 2u);
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);

    // Refused while the service is still registered: the same error, at once.
    fs::remove(root / "never-stops");
    manager->refresh();
    turnOn();
    mark("refuse-disable");
    const MonotonicTime refused = test.clock().monotonicNow();
    EXPECT_NE(run(manager->turnOffRemoteAccess()), std::nullopt);
    EXPECT_EQ(test.clock().monotonicNow(), refused);
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
}

TEST_F(BackgroundServiceManagerTest, CancellingTurningOffLetsItsWaitRunWithEveryPauseInFull) {
    makeManager();
    turnOn();
    mark("never-stops");
    const MonotonicTime start = test.clock().monotonicNow();
    std::optional<std::string> failure;
    const auto off =
        Task<void>::spawn(test.executor(), failureOf(manager->turnOffRemoteAccess(), &failure));
    ASSERT_TRUE(
        driveUntil(test, [&] { return linesStartingWith(log(), "--user is-active") >= 3; }));
    off.cancel();
    ASSERT_TRUE(driveUntil(test, [&] { return off.isFinished(); }));
    // Neither cut short nor probing back to back: the same wait and probes, and the one more
    // look.
    EXPECT_EQ(test.clock().monotonicNow() - start, user_service::serviceStopLimit);
    EXPECT_EQ(linesStartingWith(log(), "--user is-active"), probesUntilTheStopLimit);
    EXPECT_EQ(failure, RemoteAccessError().what());
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
}

TEST_F(BackgroundServiceManagerTest, RegisteringAgainTriesTwiceASecondApartAndNeedsARegistration) {
    makeManager();
    // Not registered: only the state is read.
    EXPECT_EQ(run(manager->refreshRegistration()), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "log"));
    EXPECT_FALSE(fs::exists(home / "data/Corvane/helper-adoption.json"));

    turnOn();
    EXPECT_EQ(run(manager->refreshRegistration()), std::nullopt);
    EXPECT_EQ(linesStartingWith(log(), "--user enable"), 2u);
    EXPECT_EQ(manager->state().value(), ManagerState::enabled);

    mark("refuse-enable");
    const MonotonicTime start = test.clock().monotonicNow();
    EXPECT_EQ(run(manager->refreshRegistration()),
              "The background service could not be turned on.");
    EXPECT_EQ(test.clock().monotonicNow() - start, 1s);
    EXPECT_EQ(linesStartingWith(log(), "--user enable"), 4u);
    EXPECT_EQ(manager->state().value(), ManagerState::notRegistered);
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
}

TEST_F(BackgroundServiceManagerTest, ACopyOutsideTheInstalledFoldersOrAFixtureChangesNothing) {
    for (const bool fixture : {false, true}) {
        makeManager(/*installed=*/fixture, fixture);
        turnOn();
        EXPECT_EQ(run(manager->turnOffRemoteAccess()), std::nullopt);
        EXPECT_EQ(run(manager->refreshRegistration()), std::nullopt);
        manager->adoptThisApp();
        manager->startRestart(true);
        EXPECT_FALSE(restartAndWait());
        EXPECT_TRUE(heard.empty());
        EXPECT_FALSE(fs::exists(root / "log"));
    }
    EXPECT_FALSE(fs::exists(home / "data/Corvane/helper-adoption.json"));
}

TEST(BackgroundServiceManagerBundle, ACompleteCopyHasTheUnitFileAndAnExecutableService) {
    char name[] = "/tmp/corvane-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path prefix = name;
    EXPECT_FALSE(BackgroundServiceManager::bundleIsComplete(prefix));
    fs::create_directories(prefix / "share/corvane/systemd");
    std::ofstream(prefix / "share/corvane/systemd" / std::string(serviceUnitName)) << "";
    EXPECT_FALSE(BackgroundServiceManager::bundleIsComplete(prefix));
    fs::create_directories(prefix / "libexec/corvane");
    std::ofstream(prefix / "libexec/corvane/corvane-service") << "";
    EXPECT_FALSE(BackgroundServiceManager::bundleIsComplete(prefix));
    fs::permissions(prefix / "libexec/corvane/corvane-service", fs::perms::owner_all);
    EXPECT_TRUE(BackgroundServiceManager::bundleIsComplete(prefix));
    // The build tree is laid out as a product folder too.
    EXPECT_TRUE(BackgroundServiceManager::bundleIsComplete(programs::installPrefix()));
    fs::remove_all(prefix);
}

}  // namespace
}  // namespace corvane::host
