// The setup environment over the real home model (against a scripted service on its control
// socket), a service manager whose login item and job are scripted, a scripted app activity, a
// scripted agent-integration model and a recording `xdg-open`; every wait on the manual clock.
#include "corvane/host/setup_environment.hpp"

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/platform/test_executor.hpp"
#include "recording_opener.hpp"
#include "scripted_service_fake.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_protocol::ServicePhase;
using service_protocol::ServiceSnapshot;
namespace selector = service_protocol::selector;

// The baseline that the tests copy and alter in one field, such as a failed phase, so a changed
// result comes from that field. It serves both as a snapshot applied directly to the model and as
// the fake's answer to a fetch.
ServiceSnapshot environmentReadySnapshot() {
    ServiceSnapshot snapshot;
    snapshot.phase = ServicePhase::ready;
    snapshot.summary = "Ready";
    snapshot.host = "192.168.1.20";
    snapshot.port = 47815;
    snapshot.screenSharingDetail = "s";
    snapshot.motionEncodingDetail = "m";
    snapshot.remoteInputDetail = "r";
    snapshot.clipboardSharingDetail = "c";
    return snapshot;
}

// The agent integrations, scripted: a refresh runs until the test ends it.
class ScriptedIntegrations final : public HostAgentIntegrationModel {
  public:
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override {
        // Repeated writes of the same value count too, so a test can tell "left alone" from
        // "switched on again".
        enabled_ = enabled;
        ++enabledWrites;
    }
    std::vector<core::AgentIntegrationStatus> statuses() const override { return {}; }
    Published<bool>& refreshing() override { return refreshing_; }
    void refresh(bool userInitiated) override {
        // Records the argument and leaves the flag raised; nothing lowers it until finishRefresh,
        // which lets a test look at a caller while it is still waiting.
        refreshes.push_back(userInitiated);
        refreshing_.set(true);
    }
    void finishRefresh() { refreshing_.set(false); }

    bool enabled_ = false;
    int enabledWrites = 0;
    std::vector<bool> refreshes;

  private:
    Published<bool> refreshing_{false};
};

// True once `turnOn` has returned.
asio::awaitable<bool> turnedOnAfter(asio::awaitable<void> turnOn) {
    // The wrapper exists because start keeps its result in an optional, and there is no optional
    // of void. The awaitable is move-only, hence the move.
    co_await std::move(turnOn);
    co_return true;
}

// Fixture that builds the environment with the real model and manager around scripted edges. Tests
// call makeEnvironment first, change the scripted fields as they go, and move time through the
// manual clock.
class SetupEnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-setup-environment-XXXXXX";
        // mkdtemp writes the generated name over the X characters in place, so the template has to
        // be a writable array and not a string literal.
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        fake = std::make_unique<ScriptedServiceFake>(test, folder / "control");
        opener = std::make_unique<RecordingOpener>(folder / "opener");
    }
    void TearDown() override {
        // The environment was given shared pointers to the model and the manager, so it goes
        // first; otherwise they could outlive their own resets. The fake follows once its client
        // is gone, and the folder holding its socket is removed last.
        environment.reset();
        model.reset();
        manager.reset();
        fake.reset();
        fs::remove_all(folder);
    }

    // `installed`: whether the product folder sits at the home folder's installed place.
    void makeEnvironment(RefreshIntervals intervals = {}, bool installed = true) {
        HostHomeModel::Options options;
        // Tests compare the number of snapshot fetches exactly, so the model must not fetch on a
        // schedule of its own.
        options.startMonitoring = false;
        // The fake service runs inside this test process, so the executable the client has to
        // accept at the other end of the socket is this program itself.
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            test.executor(), CorvaneServiceClient::Options{
                                 folder / "control",
                                 local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        options.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(folder / "Keychain"));
        options.workspace = opener->workspace();
        options.refreshIntervals = intervals;
        model = HostHomeModel::create(test.executor(), std::move(options));

        BackgroundServiceManager::Operations operations;
        // Read at the moment of the call, so a test can change loginStatus after the manager has
        // been made.
        operations.login.status = [this] { return loginStatus; };
        operations.login.registerItem = [this]() -> asio::awaitable<void> {
            // Counts the request but leaves loginStatus as it was; a test that wants the status to
            // follow has to set it.
            ++registrations;
            co_return;
        };
        operations.login.unregisterItem = []() -> asio::awaitable<void> { co_return; };
        operations.isInstalled = [] { return true; };
        operations.adoption = [] { return HelperAdoptionRecordWriter::Outcome{}; };
        operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return true; };
        operations.kickstart = [this]() -> asio::awaitable<bool> {
            // Counted before the sleep, so the count is visible as soon as a restart begins. The
            // two seconds on the manual clock keep the restart in progress long enough to observe
            // it or cancel it half way.
            ++kickstarts;
            co_await sleepFor(2s);
            co_return true;
        };
        operations.bundleIsComplete = [] { return true; };
        manager = BackgroundServiceManager::create(test.executor(), operations);
        manager->refresh();

        const fs::path home = folder / "home";
        HostSetupEnvironment::Options environmentOptions;
        environmentOptions.defaults = UserDefaults::inMemory();
        environmentOptions.appActivity = activity;
        environmentOptions.home = home;
        environmentOptions.productFolder =
            installed ? programs::userInstallFolder(home) : folder / "Downloads" / "Corvane";
        environment = std::make_shared<HostSetupEnvironment>(model, manager, integrations,
                                                             environmentOptions);
    }

    // Starts `operation` on the test executor; its value lands in the returned slot.
    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
        // Shared between the coroutine and the test, since the operation may end long after this
        // function returns. An empty slot means it is still running.
        auto slot = std::make_shared<std::optional<T>>();
        // The lambda captures nothing and takes what it needs as parameters: these are kept in the
        // coroutine's frame, while captures would vanish with the lambda object when this function
        // returns.
        auto body = [](asio::awaitable<T> operation,
                       std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
            into->emplace(co_await std::move(operation));
        };
        asio::co_spawn(test.executor(), body(std::move(operation), slot), asio::detached);
        // Runs what is ready without moving the clock. An operation that needs no wait therefore
        // has its value on return, which is why some tests compare the result of start directly.
        test.runReady();
        return slot;
    }
    std::shared_ptr<bool> startVoid(asio::awaitable<void> operation) {
        // Stands in for the optional slot, as a void operation has no value to store.
        auto done = std::make_shared<bool>(false);
        auto body = [](asio::awaitable<void> operation,
                       std::shared_ptr<bool> done) -> asio::awaitable<void> {
            co_await std::move(operation);
            *done = true;
        };
        asio::co_spawn(test.executor(), body(std::move(operation), done), asio::detached);
        test.runReady();
        return done;
    }
    // Advances the clock in small steps until `done` or `limit` has passed.
    template <class Done>
    void advanceUntil(Done done, std::chrono::nanoseconds limit, std::chrono::nanoseconds step) {
        // The condition is checked before each step, so the clock stops within one step of it
        // holding. Reaching the limit is no failure here: 400ms in steps of 10ms simply ends after
        // 40 steps, and the caller has to check the outcome.
        for (std::chrono::nanoseconds passed{0}; passed < limit && !done(); passed += step)
            test.advance(step);
    }

    // Declared first and so destroyed last, after the members that were built on its executor.
    TestExecutor test;
    fs::path folder;
    std::unique_ptr<ScriptedServiceFake> fake;
    std::unique_ptr<RecordingOpener> opener;
    std::shared_ptr<AppActivityState> activity = std::make_shared<AppActivityState>(true);
    std::shared_ptr<ScriptedIntegrations> integrations = std::make_shared<ScriptedIntegrations>();
    std::shared_ptr<HostHomeModel> model;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::shared_ptr<HostSetupEnvironment> environment;
    user_service::Status loginStatus = user_service::Status::enabled;
    int registrations = 0;
    int kickstarts = 0;
};

TEST_F(SetupEnvironmentTest, FocusLossIsAtOnceWhenInactiveAndOtherwiseWaitsUpToTheTimeout) {
    makeEnvironment();
    activity->setActive(false);
    // No time is advanced: with the app already inactive the answer is there at once.
    EXPECT_EQ(*start(environment->waitForFocusLoss(1500ms)), true);

    activity->setActive(true);
    auto waited = start(environment->waitForFocusLoss(1500ms));
    // 1499ms leaves the wait one millisecond short; the next one reaches the 1500ms timeout, and
    // false means that focus was never lost.
    test.advance(1499ms);
    EXPECT_FALSE(waited->has_value());
    test.advance(1ms);
    EXPECT_EQ(*waited, false);

    auto resigned = start(environment->waitForFocusLoss(1500ms));
    // The loss comes 500ms before the timeout, and the wait must end on it without further time
    // passing.
    test.advance(1s);
    activity->setActive(false);
    test.runReady();
    EXPECT_EQ(*resigned, true);
}

TEST_F(SetupEnvironmentTest, ActivationsAreToldWhileTheTokenLives) {
    makeEnvironment();
    activity->setActive(false);
    int heard = 0;
    {
        // Two changes from inactive to active fall inside this scope and give the count of 2.
        // Turning inactive is not reported, and the third activation comes after the token is
        // destroyed.
        const auto token = environment->activations([&] { ++heard; });
        activity->setActive(true);
        activity->setActive(false);
        activity->setActive(true);
    }
    activity->setActive(false);
    activity->setActive(true);
    EXPECT_EQ(heard, 2);
}

TEST_F(SetupEnvironmentTest, PermissionsOnlyForTheirStepsAndPanesByTheirAnchors) {
    makeEnvironment();
    // The service counts as ready here, so the refusals below come from the steps themselves; the
    // empty request list shows that nothing was sent for them.
    model->apply(environmentReadySnapshot());
    for (SetupStepID step : {SetupStepID::files, SetupStepID::service, SetupStepID::agents})
        EXPECT_EQ(*start(environment->requestPermission(step)), false);
    test.runReady();
    EXPECT_TRUE(fake->received.empty());

    EXPECT_TRUE(environment->openSystemSettings(SetupPermissionPane::privacyAndSecurity));
    EXPECT_TRUE(environment->openSystemSettings(SetupPermissionPane::pasteboard));
    // The general privacy pane is the bare address, while the pasteboard pane adds its anchor as a
    // query.
    const std::string pane = "x-apple.systempreferences:com.apple.preference.security";
    EXPECT_EQ(opener->opened(), (std::vector<std::string>{pane, pane + "?Privacy_Pasteboard"}));

    // A failing opener turns into false plus a stored message. Taking the message also clears it,
    // so the second take is empty.
    opener->setExitCode(1);
    EXPECT_FALSE(environment->openSystemSettings(SetupPermissionPane::fullDiskAccess));
    EXPECT_EQ(environment->takeAccessError(),
              "This computer's folder access settings could not be opened.");
    EXPECT_EQ(environment->takeAccessError(), std::nullopt);
}

TEST_F(SetupEnvironmentTest, SwitchingTheAgentsOnTurnsTheIntegrationsOnOnlyWhenGranted) {
    makeEnvironment();
    // Refused: the clients cannot be managed yet.
    EXPECT_EQ(*start(environment->switchOn(SetupCapability::agents)), false);
    EXPECT_FALSE(integrations->enabled());

    model->apply(environmentReadySnapshot());
    ServiceSnapshot unattended = environmentReadySnapshot();
    unattended.unattendedTerminalsEnabled = true;
    // The service's answer reports unattended terminals as on, which the applied snapshot did not;
    // the grant is expected to rest on this reply.
    fake->answers[std::string(selector::setUnattendedTerminalsEnabled)] = unattended;
    auto granted = start(environment->switchOn(SetupCapability::agents));
    advanceUntil([&] { return granted->has_value(); }, 10s, 100ms);
    EXPECT_EQ(*granted, true);
    EXPECT_TRUE(integrations->enabled());
    EXPECT_EQ(integrations->enabledWrites, 1);

    // Already on: granted again without a second write.
    EXPECT_EQ(*start(environment->switchOn(SetupCapability::agents)), true);
    EXPECT_EQ(integrations->enabledWrites, 1);
}

TEST_F(SetupEnvironmentTest, WaitingForTheOwnerSleepsASecondAtLeastAndRefreshesAnOldSnapshot) {
    RefreshIntervals intervals;
    intervals.fast = 500ms;
    makeEnvironment(intervals);
    fake->answers[std::string(selector::fetchSnapshot)] = environmentReadySnapshot();

    auto waited = startVoid(environment->waitForOwner());
    // One millisecond short of the second: neither finished nor fetching yet. No refresh has
    // happened before, so the end of the pause brings the first fetch.
    test.advance(999ms);
    EXPECT_FALSE(*waited);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 0);
    advanceUntil([&] { return *waited; }, 2s, 10ms);
    EXPECT_TRUE(*waited);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);

    // A refresh half a second into the pause is young enough at its end.
    waited = startVoid(environment->waitForOwner());
    test.advance(500ms);
    auto refreshed = startVoid(model->refresh());
    // The limit keeps this refresh inside the pause: 500ms plus at most 400ms is 900ms of the
    // 1000ms. At the pause's end the snapshot is then no more than 500ms old, the fast interval
    // set above.
    advanceUntil([&] { return *refreshed; }, 400ms, 10ms);
    ASSERT_TRUE(*refreshed);
    advanceUntil([&] { return *waited; }, 1s, 10ms);
    EXPECT_TRUE(*waited);
    // One fetch from the first wait and one from the test's own refresh; a fetch by the second
    // wait would make it three.
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 2);
}

TEST_F(SetupEnvironmentTest, ARestartEndsAtTheFirstReadyPassAndGivesUpAfterThirty) {
    makeEnvironment();
    fake->answers[std::string(selector::fetchSnapshot)] = environmentReadySnapshot();
    auto restarted = start(environment->restartService());
    // Holds before any time has passed, because the scripted kickstart counts first and then
    // sleeps.
    EXPECT_EQ(kickstarts, 1);
    EXPECT_TRUE(manager->isRestarting().value());
    advanceUntil([&] { return restarted->has_value(); }, 10s, 100ms);
    EXPECT_EQ(*restarted, true);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);

    ServiceSnapshot failing = environmentReadySnapshot();
    // The service answers but never becomes ready, so the restart has to use up its passes. The
    // 40s limit leaves room for them after the two-second kickstart.
    failing.phase = ServicePhase::failed;
    fake->answers[std::string(selector::fetchSnapshot)] = failing;
    restarted = start(environment->restartService());
    advanceUntil([&] { return restarted->has_value(); }, 40s, 100ms);
    EXPECT_EQ(*restarted, false);
    // The fake's count runs on from the first restart, whose single ready pass is the 1.
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1 + HostSetupEnvironment::restartPasses);
}

TEST_F(SetupEnvironmentTest, ARestartCancelledWhileItRunsAnswersFalse) {
    makeEnvironment();
    auto outcome = std::make_shared<std::optional<bool>>();
    auto body = [](std::shared_ptr<HostSetupEnvironment> environment,
                   std::shared_ptr<std::optional<bool>> into) -> asio::awaitable<void> {
        into->emplace(co_await environment->restartService());
    };
    // Spawned as a Task because start detaches its coroutine and leaves no handle to cancel.
    const Task<void> task = Task<void>::spawn(test.executor(), body(environment, outcome));
    test.runReady();
    // Half way through the two-second kickstart, so the cancellation arrives before any fetch.
    test.advance(1s);
    task.cancel();
    test.runReady();
    // An empty optional does not equal false, so this also proves that restartService returned a
    // value after the cancellation instead of throwing.
    EXPECT_EQ(*outcome, false);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 0);
}

TEST_F(SetupEnvironmentTest,
       IntegrationRefreshesAreWaitedForAndTheServiceTurnsOnOnlyWhenInstalled) {
    makeEnvironment();
    auto refreshed = startVoid(environment->refreshIntegrations());
    // The environment's refresh is passed on as not initiated by the user, and it stays unfinished
    // while the refreshing flag is up.
    EXPECT_EQ(integrations->refreshes, std::vector<bool>{false});
    EXPECT_FALSE(*refreshed);
    integrations->finishRefresh();
    test.runReady();
    EXPECT_TRUE(*refreshed);

    loginStatus = user_service::Status::notRegistered;
    auto turnedOn = start(turnedOnAfter(environment->turnOnService()));
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(*turnedOn, true);  // the registration had ended

    // The first set is dropped before a second is built in the same folder, the environment ahead
    // of what it was given. Zeroing the count makes the later check speak for the second set
    // alone.
    environment.reset();
    model.reset();
    manager.reset();
    registrations = 0;
    makeEnvironment({}, false);
    // The login status is still notRegistered, so the product folder's place is what differs from
    // the first call: no registration is made, and no change is left in progress.
    turnedOn = start(turnedOnAfter(environment->turnOnService()));
    EXPECT_EQ(*turnedOn, true);
    EXPECT_EQ(registrations, 0);
    EXPECT_FALSE(manager->isChangingRemoteAccess().value());
}

}  // namespace
}  // namespace corvane::host
