#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {

using namespace std::chrono_literals;
namespace {

namespace fs = std::filesystem;
using lifecycle_testing::eventually;
using lifecycle_testing::processEnded;

std::string directStartText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

asio::awaitable<void> turnOnAndWait(std::shared_ptr<BackgroundServiceManager> manager) {
    co_await manager->turnOnRemoteAccess().result();
}

// The direct-start backend against the real corvane-service of this build tree, in a home, data,
// configuration and runtime folder of the test's own, on a main executor with the real clock:
// these tests are about real processes. Each start of the service goes through a small shell
// step that notes it in "starts" before it becomes the service, so that a start that ends at
// once (the lock being held) is still seen.
class DirectStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-direct-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        home = root / "home";
        dataFolder = home / "data/Corvane";
        fs::create_directories(home);
        fs::create_directory(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                       "XDG_CACHE_HOME=" + (home / ".cache").string(),
                       "XDG_RUNTIME_DIR=" + (root / "run").string()};
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment.push_back(fmt::format("{}={}", variable, value));

        prefix = programs::installPrefix();
        // This test program may speak the service protocol on the control socket.
        user_service::Definition definition =
            serviceDefinition(prefix, home, dataFolder,
                              {"--port", "0", "--allow-peer", "CorvaneServiceControl",
                               fs::canonical("/proc/self/exe").string()});
        servicePath = definition.command.front();
        definition.command.insert(
            definition.command.begin(),
            {"/bin/sh", "-c", "echo started >> \"$0\"; exec \"$@\"", (root / "starts").string()});
        service =
            user_service::directStartUserService(definition, {home, home / ".config", environment});

        auto operations = BackgroundServiceManager::appOperations(*service, context.get_executor(),
                                                                  prefix, home, {"corvane"});
        operations.isInstalled = [] { return true; };
        manager = BackgroundServiceManager::create(context.get_executor(), operations);
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        // Whatever service is left holding this test's lock goes.
        lifecycle_testing::endLockHolders(lockPath());
        work.reset();
        context.stop();
        runner.join();
        fs::remove_all(root);
    }

    fs::path lockPath() const { return dataFolder / "host-identity.lock"; }
    std::size_t starts() const {
        std::istringstream lines(directStartText(root / "starts"));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            ++count;
        return count;
    }
    std::optional<pid_t> holder() const { return files::lockHolder(lockPath()); }
    // The holder, once the service has taken its lock.
    pid_t awaitHolder(std::optional<pid_t> other = std::nullopt) const {
        std::optional<pid_t> found;
        EXPECT_TRUE(eventually([&] {
            found = holder();
            return found && found != other;
        })) << "no service took the lock";
        return found.value_or(-1);
    }

    template <typename T>
    T onMain(asio::awaitable<T> operation) {
        return runBlocking(context.get_executor(), std::move(operation));
    }
    void turnOn() { onMain(turnOnAndWait(manager)); }
    process::Child startByHand() {
        process::SpawnOptions options;
        options.environment = environment;
        return process::Child::spawn({servicePath, "--port", "0"}, options);
    }

    fs::path root, home, dataFolder, prefix;
    std::string servicePath;
    std::vector<std::string> environment;
    std::unique_ptr<user_service::UserService> service;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread runner;
    std::shared_ptr<BackgroundServiceManager> manager;
};

TEST_F(DirectStartTest, RegisteringStartsTheServiceARestartReplacesItAndTurningOffStopsIt) {
    turnOn();
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);
    const std::string entry =
        directStartText(home / ".config/autostart/net.halberk.corvane.service.desktop");
    EXPECT_NE(entry.find("Exec=\"/bin/sh\" \"-c\""), std::string::npos) << entry;
    EXPECT_NE(entry.find(" \"" + servicePath + "\" \"--background\""), std::string::npos) << entry;
    const pid_t first = awaitHolder();
    EXPECT_EQ(fs::canonical(fmt::format("/proc/{}/exe", first)), fs::canonical(servicePath));
    EXPECT_EQ(starts(), 1u);

    // The old service has ended before the new one is started: never two holders.
    EXPECT_TRUE(onMain(manager->restartAndWait()));
    EXPECT_TRUE(processEnded(first));
    const pid_t second = awaitHolder(first);
    EXPECT_NE(second, first);
    EXPECT_EQ(starts(), 2u);

    // Turning off returns once the service has stopped, within its 10 s.
    onMain(manager->turnOffRemoteAccess());
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return processEnded(second); }));
    EXPECT_FALSE(files::exists(home / ".config/autostart/net.halberk.corvane.service.desktop"));
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::notRegistered);
    EXPECT_EQ(starts(), 2u);
}

// The audience window keeps two presentation requests waiting in the service, each held for up
// to 20 s; turning remote access off ends them, and the service leaves within the manager's wait.
TEST_F(DirectStartTest, TurningOffEndsTheServiceWhilePresentationRequestsWait) {
    turnOn();
    const pid_t running = awaitHolder();
    CorvaneServiceClient client(context.get_executor(),
                                {root / "run/corvane" / std::string(local_ipc::controlSocketName),
                                 local_ipc::acceptExecutables({servicePath})});
    const auto answers = [&] {
        try {
            onMain(client.fetchSnapshot());
            return true;
        } catch (const CorvaneServiceClientError&) {
            return false;
        }
    };
    ASSERT_TRUE(eventually(answers));

    // The follow loop's and the own loop's first requests, as the window sends them: nothing
    // has happened yet, so the service holds both.
    std::vector<std::future<std::string>> waiting;
    for (std::string_view action : {"presentation-events", "presentation-mac-events"})
        waiting.push_back(asio::co_spawn(
            context,
            client.presentation(
                fmt::format(R"({{"action":"{}","waitMilliseconds":20000}})", action), 30s),
            asio::use_future));
    ASSERT_TRUE(answers());

    const auto asked = std::chrono::steady_clock::now();
    onMain(manager->turnOffRemoteAccess());
    const auto gone = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(eventually([&] { return processEnded(running); }));
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::notRegistered);
    RecordProperty(
        "stopMilliseconds",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()));
    // Each waiting request ended with the service, answered or cut off.
    for (std::future<std::string>& request : waiting)
        EXPECT_EQ(request.wait_for(30s), std::future_status::ready);
}

TEST_F(DirectStartTest, NothingIsStartedBesideAServiceThatRunsAlready) {
    process::Child byHand = startByHand();
    EXPECT_EQ(awaitHolder(), byHand.pid());
    turnOn();
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::enabled);
    EXPECT_EQ(starts(), 0u);
    EXPECT_EQ(holder(), byHand.pid());

    // It is this user's service program, so a restart replaces it.
    EXPECT_TRUE(onMain(manager->restartAndWait()));
    const process::ExitStatus ended = byHand.wait();
    EXPECT_TRUE(ended.succeeded() || ended.signal == SIGTERM) << ended.exitCode;
    EXPECT_NE(awaitHolder(byHand.pid()), byHand.pid());
    EXPECT_EQ(starts(), 1u);
}

TEST_F(DirectStartTest, AHolderThatIsNoServiceProgramIsNeitherStoppedNorJoined) {
    fs::create_directories(dataFolder);
    process::SpawnOptions options;
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    process::Child other =
        process::Child::spawn({"/usr/bin/flock", "--exclusive", lockPath().string(), "/bin/sh",
                               "-c", "echo held; cat > /dev/null"},
                              options);
    char held[5] = {};
    ASSERT_EQ(::read(other.output().get(), held, 4), 4);
    turnOn();
    EXPECT_EQ(starts(), 0u);
    EXPECT_FALSE(onMain(manager->restartAndWait()));
    EXPECT_EQ(starts(), 0u);
    EXPECT_EQ(holder(), other.pid());
    other.input().reset();
    EXPECT_TRUE(other.wait().succeeded());
}

}  // namespace
}  // namespace corvane::host
