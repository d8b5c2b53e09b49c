// The window over the app's own models and coordinator: the real home model (without a service
// behind its control socket), a service manager whose login item is scripted, scripted agent
// integrations and the real setup coordinator, every wait on the manual clock.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "corvane/platform/programs.hpp"
#include "models_scripted_ports.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace models_test;

// Integrations that are off, report no agents and ignore every request, so what the window shows
// in this test comes from the service manager and the coordinator.
class QuietIntegrations final : public HostAgentIntegrationModel {
  public:
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
    std::vector<core::AgentIntegrationStatus> statuses() const override { return {}; }
    Published<bool>& refreshing() override { return refreshing_; }
    void refresh(bool) override {}

  private:
    // A member and not a local value, because refreshing() hands out a reference to it. Nothing in
    // this class changes it from false.
    Published<bool> refreshing_{false};
};

// SetUp builds from the inside out: the models first, then the parts that join them to a
// coordinator, and the window last. TearDown lets go of them in the reverse order.
class SetupLivePortsModel : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-setup-live-XXXXXX";
        // mkdtemp writes the final name over the X characters, so name has to be a writable array,
        // and it is copied into folder only after the call succeeded.
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;

        HostHomeModel::Options options;
        options.startMonitoring = false;
        // The client looks for its socket inside the test folder, where nothing listens. The one
        // peer it would accept is the test's own executable, whose real path canonical() finds
        // through the /proc link.
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            test.executor(), CorvaneServiceClient::Options{
                                 folder / "control",
                                 local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        // The identity store works on files below the test folder, so it leaves the user's own
        // keychain alone and goes away with the folder.
        options.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(folder / "Keychain"));
        model = HostHomeModel::create(test.executor(), std::move(options));

        BackgroundServiceManager::Operations operations;
        // The status is read through this at each call, so a test changes the login item by
        // assigning loginStatus and refreshing the manager.
        operations.login.status = [this] { return loginStatus; };
        // Registering and unregistering finish at once and leave loginStatus as it was; a run
        // can't turn the service on by itself here.
        operations.login.registerItem = []() -> asio::awaitable<void> { co_return; };
        operations.login.unregisterItem = []() -> asio::awaitable<void> { co_return; };
        operations.isInstalled = [] { return true; };
        operations.adoption = [] { return HelperAdoptionRecordWriter::Outcome{}; };
        operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return true; };
        operations.kickstart = []() -> asio::awaitable<bool> { co_return true; };
        operations.bundleIsComplete = [] { return true; };
        manager = BackgroundServiceManager::create(test.executor(), operations);
        manager->refresh();

        HostSetupEnvironment::Options environmentOptions;
        // The coordinator's environment and the window's ports share one in-memory defaults
        // object, so what one side stores the other can read.
        environmentOptions.defaults = defaults;
        environmentOptions.home = folder / "home";
        environmentOptions.productFolder = programs::userInstallFolder(folder / "home");
        parts = liveSetupWindowParts(test.executor(), model, manager,
                                     std::make_shared<QuietIntegrations>(), environmentOptions);
        SetupWindowController::Ports ports;
        ports.main = test.executor();
        ports.models = parts.models;
        // The wrapper counts how often the window asks for a coordinator. It reads parts when
        // called and not when built, so parts must stay alive as long as the window does.
        ports.makeCoordinator = [this] {
            ++coordinatorsMade;
            return parts.makeCoordinator();
        };
        ports.clipboard = std::make_shared<RecordingClipboard>();
        ports.desktop = std::make_shared<RecordingDesktop>(log);
        ports.mover = std::make_shared<ScriptedMover>(log);
        ports.defaults = defaults;
        window = SetupWindowController::create(std::move(ports));
    }
    void TearDown() override {
        // The window goes first because its makeCoordinator port uses parts. The executor then
        // runs what the teardown left ready, before the folder is removed.
        window.reset();
        parts = {};
        manager.reset();
        model.reset();
        test.runReady();
        fs::remove_all(folder);
    }

    // Declared first and so destroyed last, as members are destroyed in reverse order; the objects
    // below were created on its executor.
    TestExecutor test;
    fs::path folder;
    CallLog log;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    user_service::Status loginStatus = user_service::Status::notRegistered;
    std::shared_ptr<HostHomeModel> model;
    std::shared_ptr<BackgroundServiceManager> manager;
    LiveSetupWindowParts parts;
    std::shared_ptr<SetupWindowController> window;
    int coordinatorsMade = 0;
};

TEST_F(SetupLivePortsModel, TheWindowDrivesTheRealModelsAndItsOneCoordinator) {
    window->appear();
    EXPECT_EQ(coordinatorsMade, 1);
    EXPECT_EQ(model->cadence(), RefreshCadence::fast);
    EXPECT_EQ(window->state().inputs.service, ServiceRegistration::notRegistered);

    // The manager's published state reaches the plan on the executor's next turn.
    loginStatus = user_service::Status::enabled;
    manager->refresh();
    test.runReady();
    EXPECT_EQ(window->state().inputs.service, ServiceRegistration::enabled);

    // "Get Started" begins a first run on the coordinator, whose phase the window follows.
    window->performFromWelcome(SetupAction(SetupAction::Kind::setUpEverything));
    test.runReady();
    // The manual clock isn't moved on in this test, so the run is still under way when it is
    // checked and there is something to stop.
    EXPECT_EQ(window->state().phase.kind, SetupPhase::Kind::running);
    EXPECT_TRUE(window->coordinator().hasTask());
    EXPECT_TRUE(window->coordinator().lastInitial());
    window->perform(SetupAction(SetupAction::Kind::stopSetup));
    test.runReady();
    EXPECT_EQ(window->state().phase.kind, SetupPhase::Kind::stopped);
    // The phase alone would not prove the stop; the coordinator must have let go of its task as
    // well.
    EXPECT_FALSE(window->coordinator().hasTask());

    // The environment's hook, which a run calls to pair an iPhone, opens this window's sheet.
    parts.environment->presentPairing();
    EXPECT_TRUE(window->view().pairingSheetPresented);

    window->disappear();
    EXPECT_EQ(model->cadence(), RefreshCadence::background);
    // A run, a stop and the window's disappearance later, the count is still 1: the window kept
    // its first coordinator.
    EXPECT_EQ(coordinatorsMade, 1);
}

}  // namespace
}  // namespace corvane::host::ui
