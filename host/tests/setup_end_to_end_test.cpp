// The setup coordinator over the real home model, the service manager with its direct-start
// backend and the real corvane-service, all from a copy of this build installed per user into a
// home folder of the test's own; `xdg-open` fails, as it does where no settings pane answers.
// Real processes on the real clock: the waits are bounded only as a safety net.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/host/setup_coordinator.hpp"
#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "lifecycle_support.hpp"
#include "recording_opener.hpp"
#include "scripted_setup_environment.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Agent integrations that are off and never change; the settings window's model is not needed
// for the steps this test reaches.
class IdleIntegrations final : public HostAgentIntegrationModel {
  public:
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
    std::vector<core::AgentIntegrationStatus> statuses() const override { return {}; }
    Published<bool>& refreshing() override { return refreshing_; }
    void refresh(bool) override {}

  private:
    Published<bool> refreshing_{false};
};

asio::awaitable<bool> endToEndRefreshed(std::shared_ptr<HostHomeModel> model) {
    co_await model->refresh();
    co_return true;
}

class SetupEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-setup-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        // This process's own folders are the test home's too: the manager writes the adoption
        // record into this process's data folder.
        testHome.emplace(root);
        home = testHome->home();
        environment = testHome->environment();
        dataFolder = home / "data/Corvane";

        // The installed copy, as an owner would have it.
        prefix = programs::userInstallFolder(home);
        process::SpawnOptions install;
        install.searchPath = true;
        install.environment = process::currentEnvironment();
        ASSERT_TRUE(process::Child::spawn({"cmake", "--install", programs::installPrefix().string(),
                                           "--prefix", prefix.string()},
                                          install)
                        .wait()
                        .succeeded());
        const fs::path installedService = programs::programPath(programs::Program::service, prefix);
        ASSERT_TRUE(fs::exists(installedService));

        // The service lets this test program in as the app.
        service = user_service::directStartUserService(
            serviceDefinition(prefix, home, dataFolder,
                              {"--port", "0", "--allow-peer", "CorvaneServiceControl",
                               fs::canonical("/proc/self/exe").string()}),
            {home, home / ".config", environment});
        manager = BackgroundServiceManager::create(
            io.get_executor(), BackgroundServiceManager::appOperations(*service, io.get_executor(),
                                                                       prefix, home, {"corvane"}));
        manager->refresh();

        opener = std::make_unique<RecordingOpener>(root / "opener", 1);
        HostHomeModel::Options options;
        options.startMonitoring = false;
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            io.get_executor(),
            CorvaneServiceClient::Options{root / "run/corvane/net.halberk.corvane.service.control",
                                          local_ipc::acceptExecutables({installedService})});
        options.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(root / "keychain"));
        options.workspace = opener->workspace();
        options.serviceManager = manager;
        options.productFolder = prefix;
        model = HostHomeModel::create(io.get_executor(), std::move(options));

        defaults = UserDefaults::file(home / ".config/Corvane/defaults.json");
        HostSetupEnvironment::Options environmentOptions;
        environmentOptions.defaults = defaults;
        environmentOptions.appActivity = std::make_shared<AppActivityState>(true);
        environmentOptions.productFolder = prefix;
        environmentOptions.home = home;
        setup = std::make_shared<HostSetupEnvironment>(
            model, manager, std::make_shared<IdleIntegrations>(), environmentOptions);
        SetupCoordinator::Options coordinatorOptions;
        coordinatorOptions.defaults = defaults;
        coordinator = SetupCoordinator::make(io.get_executor(), setup, coordinatorOptions);
    }

    void TearDown() override {
        coordinator.reset();
        setup.reset();
        model.reset();
        manager.reset();
        lifecycle_testing::endLockHolders(dataFolder / "host-identity.lock");
        service.reset();
        testHome.reset();
        fs::remove_all(root);
    }

    // Runs the main executor on this thread until `done` holds; two minutes only as a safety net.
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(50ms);
        }
        ASSERT_TRUE(done());
    }

    fs::path root;
    fs::path home;
    fs::path dataFolder;
    fs::path prefix;
    std::optional<lifecycle_testing::ScopedTestHome> testHome;
    std::vector<std::string> environment;
    asio::io_context io;
    std::unique_ptr<user_service::UserService> service;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::unique_ptr<RecordingOpener> opener;
    std::shared_ptr<HostHomeModel> model;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<HostSetupEnvironment> setup;
    std::shared_ptr<SetupCoordinator> coordinator;
};

// The first run against this system's service goes through the planned steps only: it halts at
// none that asks for a grant this system does not have, and opens no settings pane.
TEST_F(SetupEndToEndTest, TheFirstRunStartsTheServiceAndAsksOnlyForWhatThisSystemHas) {
    ASSERT_EQ(manager->state().value(), BackgroundServiceManager::State::notRegistered);
    coordinator->start();
    runUntil([&] {
        const SetupPhase now = coordinator->phase().value();
        return now.kind != SetupPhase::Kind::running && now.kind != SetupPhase::Kind::idle;
    });
    const SetupPhase ended = coordinator->phase().value();
    EXPECT_TRUE(ended == SetupPhase::finished() ||
                (ended.step && SetupPlan::isPlanned(*ended.step)))
        << ::testing::PrintToString(ended) << " " << model->status.value().summary;
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);
    EXPECT_EQ(model->status.value().phase, core::ConnectionPhase::ready);
    EXPECT_TRUE(opener->opened().empty());
    const std::optional<pid_t> helper = files::lockHolder(dataFolder / "host-identity.lock");
    ASSERT_TRUE(helper);

    // Stopping the setup leaves the service running.
    coordinator->stop();
    EXPECT_EQ(defaults->boolean("setupSequenceInProgress").value_or(false), false);
    bool refreshed = false;
    asio::co_spawn(io, endToEndRefreshed(model),
                   [&](std::exception_ptr, bool) { refreshed = true; });
    runUntil([&] { return refreshed; });
    EXPECT_EQ(model->status.value().phase, core::ConnectionPhase::ready);
    EXPECT_EQ(files::lockHolder(dataFolder / "host-identity.lock"), helper);
    EXPECT_FALSE(lifecycle_testing::processEnded(*helper));
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);
}

}  // namespace
}  // namespace corvane::host
