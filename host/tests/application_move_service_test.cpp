// The move over a running install, with the real corvane-service of this build started by the
// direct-start backend from an installed folder in a home of the test's own, and the real
// corvane-terminal of that folder asking it for the paired devices. The installed folder holds the
// two programs (hard links of this build's), its resources and a manifest signed by a test key that
// the move's checks verify; everything else is as in an owner's home: the Trash in the freedesktop
// layout, the autostart entry, the service's lock. Real processes on the real clock: the waits are
// bounded only as a safety net.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "corvane/host/adoption.hpp"
#include "corvane/host/application_location.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"
#include "lifecycle_support.hpp"
#include "processes.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using programs::Program;
using namespace lifecycle_testing;

const Bytes moveServiceSeed(32, 11);

// `from`'s tree again at `to`: files hard-linked (copied where links cannot be made), links as
// links.
void linkTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_symlink())
            fs::copy_symlink(it->path(), target);
        else if (it->is_directory())
            fs::create_directories(target);
        else if (std::error_code error; fs::create_hard_link(it->path(), target, error), error)
            fs::copy_file(it->path(), target);
    }
}

class ApplicationMoveServiceTest : public ::testing::Test {
  protected:
    // The product folder every test installs: made once, since signing it reads both programs.
    static void SetUpTestSuite() {
        char name[] = "/tmp/corvane-move-service-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        suiteRoot = new fs::path(fs::canonical(name));
        const fs::path build = programs::installPrefix();
        const fs::path pristine = *suiteRoot / "Corvane";
        for (Program program : {Program::service, Program::terminal}) {
            const fs::path target = programs::programPath(program, pristine);
            fs::create_directories(target.parent_path());
            if (std::error_code error;
                fs::create_hard_link(programs::programPath(program, build), target, error), error)
                fs::copy_file(programs::programPath(program, build), target);
        }
        fs::create_directories(pristine / programs::resourcesFolder);
        // The resources, without the links into the build's own packages (the diagram's).
        fs::copy(build / programs::resourcesFolder, pristine / programs::resourcesFolder,
                 fs::copy_options::recursive | fs::copy_options::skip_symlinks);
        fs::remove(pristine / std::string(updates::manifestPath));
        fs::remove(pristine / std::string(updates::manifestSignaturePath));
        updates::writeSignedManifest(pristine, moveServiceSeed);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*suiteRoot);
        delete suiteRoot;
        suiteRoot = nullptr;
    }

    void SetUp() override {
        root = *suiteRoot / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // This process's folders are the test home's too: the Trash, the adoption record and the
        // app's registrations are found through them.
        testHome.emplace(root);
        home = testHome->home();
        environment = testHome->environment();
        dataFolder = home / "data/Corvane";
        installed = programs::userInstallFolder(home);
        install(installed);
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        endLockHolders(lockPath());
        work.reset();
        context.stop();
        runner.join();
        testHome.reset();
        fs::remove_all(root);
    }

    void install(const fs::path& folder) const { linkTree(*suiteRoot / "Corvane", folder); }
    fs::path lockPath() const { return dataFolder / "host-identity.lock"; }
    fs::path autostartEntry() const {
        return home / ".config/autostart/net.halberk.corvane.service.desktop";
    }

    // The service of the product folder `folder` for this home, as the app's own definition has
    // it, on a port of its own.
    std::unique_ptr<user_service::UserService> serviceOf(const fs::path& folder) const {
        return user_service::directStartUserService(
            serviceDefinition(folder, home, dataFolder, {"--port", "0"}),
            {home, home / ".config", environment});
    }
    std::shared_ptr<BackgroundServiceManager> managerOf(user_service::UserService& service) {
        auto operations = BackgroundServiceManager::appOperations(service, context.get_executor(),
                                                                  installed, home, {"corvane"});
        operations.isInstalled = [] { return true; };
        auto manager = BackgroundServiceManager::create(context.get_executor(), operations);
        manager->refresh();
        return manager;
    }
    ApplicationLocation::FolderChecks checks() const {
        return {updates::bundleIdentifier,
                [verifier = updates::FolderVerifier(ed25519PublicKey(moveServiceSeed))](
                    const fs::path& folder) { return !verifier.verify(folder).has_value(); }};
    }

    template <typename T>
    T onMain(asio::awaitable<T> operation) {
        return runBlocking(context.get_executor(), std::move(operation));
    }
    // The service holding the lock now, other than `other`, once one does.
    process::ProcessRecord awaitService(std::optional<pid_t> other = std::nullopt) const {
        std::optional<process::ProcessRecord> found;
        EXPECT_TRUE(eventually([&] {
            const std::optional<pid_t> holder = files::lockHolder(lockPath());
            if (!holder || holder == other) return false;
            found = process::readProcessRecord(*holder).record;
            return found.has_value();
        })) << "no service took the lock";
        return found.value_or(process::ProcessRecord{});
    }
    static fs::path programOf(pid_t pid) {
        std::error_code error;
        return fs::canonical(fmt::format("/proc/{}/exe", pid), error);
    }
    // What the installed folder's corvane-terminal answers to `devices`, as an agent runs it.
    process::RunResult devices() const {
        process::RunOptions options;
        options.environment = environment;
        return process::run(
            {programs::programPath(Program::terminal, installed).string(), "devices"}, options);
    }
    // The paths the Trash holds, as trash-cli lists them.
    std::string trashList() const {
        process::RunOptions options;
        options.environment = {"XDG_DATA_HOME=" + (home / "data").string(), "HOME=" + home.string(),
                               "PATH=/usr/bin:/bin"};
        return process::run({"/usr/bin/trash-list"}, options).output;
    }
    // Starts the installed folder's service as turning remote access on does; returns it.
    process::ProcessRecord turnOnInstalled(
        const std::shared_ptr<BackgroundServiceManager>& manager) {
        onMain([](std::shared_ptr<BackgroundServiceManager> held) -> asio::awaitable<void> {
            co_await held->turnOnRemoteAccess().result();
        }(manager));
        EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);
        const process::ProcessRecord running = awaitService();
        EXPECT_EQ(programOf(running.pid), programs::programPath(Program::service, installed));
        return running;
    }

    static fs::path* suiteRoot;
    fs::path root, home, dataFolder, installed;
    std::optional<ScopedTestHome> testHome;
    std::vector<std::string> environment;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread runner;
};

fs::path* ApplicationMoveServiceTest::suiteRoot = nullptr;

// A copy started from the downloads folder replaces the installed one while that one's service
// runs: the old service ends before its folder goes to the Trash, and the moved copy's own serves
// the agents' tool and turns off.
TEST_F(ApplicationMoveServiceTest, ACopyMovedOverARunningInstallRunsItsOwnService) {
    const auto running = serviceOf(installed);
    const auto manager = managerOf(*running);
    const process::ProcessRecord before = turnOnInstalled(manager);
    ASSERT_TRUE(eventually([&] { return devices().status.succeeded(); })) << devices().errorOutput;

    const fs::path started = home / "Downloads/Corvane-1.0";
    install(started);
    const fs::path moved = ApplicationLocation::moveToApplications(
        started, {installed.parent_path()}, std::string(hostAppIdentifier), checks(),
        ApplicationLocation::serviceHandover(
            *running, [this](const fs::path& folder) { return serviceOf(folder); }));
    EXPECT_EQ(moved, installed);
    EXPECT_FALSE(testing_support::stillRunning(before)) << "the replaced copy's service runs";
    const process::ProcessRecord after = awaitService(before.pid);
    const fs::path program = programOf(after.pid);
    EXPECT_EQ(program, programs::programPath(Program::service, installed));
    EXPECT_FALSE(files::liesInTrash(program)) << program;
    EXPECT_TRUE(fs::is_regular_file(autostartEntry()));
    const std::string trashed = trashList();
    EXPECT_NE(trashed.find(" " + installed.string() + "\n"), std::string::npos) << trashed;
    EXPECT_NE(trashed.find(" " + started.string() + "\n"), std::string::npos) << trashed;
    const process::RunResult answered = devices();
    EXPECT_TRUE(answered.status.succeeded()) << answered.errorOutput;

    // Turning off ends the moved copy's service.
    const auto moveService = serviceOf(installed);
    const auto movedManager = managerOf(*moveService);
    EXPECT_NO_THROW(onMain(movedManager->turnOffRemoteAccess()));
    EXPECT_TRUE(testing_support::allEndWithin({after}, 60s));
    EXPECT_EQ(files::lockHolder(lockPath()), std::nullopt);
    EXPECT_FALSE(files::exists(autostartEntry()));
    EXPECT_EQ(movedManager->state().value(), BackgroundServiceManager::State::notRegistered);
}

// A service left running from a trashed copy (moved over or uninstalled by an earlier build) is
// this user's service: a restart replaces it with the installed copy's, and turning off ends it.
TEST_F(ApplicationMoveServiceTest, AServiceRunningFromATrashedCopyIsRestartedAndTurnedOff) {
    const auto service = serviceOf(installed);
    const auto manager = managerOf(*service);
    const process::ProcessRecord first = turnOnInstalled(manager);
    files::moveToTrash(installed);
    install(installed);
    ASSERT_TRUE(files::liesInTrash(programOf(first.pid))) << programOf(first.pid);

    EXPECT_TRUE(onMain(manager->restartAndWait()));
    EXPECT_FALSE(testing_support::stillRunning(first));
    const process::ProcessRecord second = awaitService(first.pid);
    EXPECT_EQ(programOf(second.pid), programs::programPath(Program::service, installed));

    files::moveToTrash(installed);
    install(installed);
    ASSERT_TRUE(files::liesInTrash(programOf(second.pid))) << programOf(second.pid);
    EXPECT_NO_THROW(onMain(manager->turnOffRemoteAccess()));
    EXPECT_TRUE(testing_support::allEndWithin({second}, 60s));
    EXPECT_EQ(files::lockHolder(lockPath()), std::nullopt);
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::notRegistered);
}

}  // namespace
}  // namespace corvane::host
