// The runtime folder as the real corvane-service and the real corvane-terminal find it. Under a
// runtime folder too long for socket addresses (an XDG_RUNTIME_DIR of 80 characters), with a
// phone over the library's client exports, shells in real tmux sessions and the real
// corvane-terminal inside them, the service's control socket and the terminals' tmux sockets lie
// in the short shared folder, and a terminal keeps the folder it was given when the service starts
// again with another runtime folder. Without XDG_RUNTIME_DIR, as an MCP host starts its servers,
// the tool finds the service in the runtime folder the session manager made. A folder another
// user owns or can change is refused by name. The cases that need a user of their own run the
// service as a scratch user id with no account (which needs root).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/socket_folders.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "product_service.hpp"
#include "terminal_output.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;

class RuntimeFolderEndToEnd : public testing::ProductServiceTest {
  protected:
    // 80 characters: the control socket's path in it, and a tmux socket's, pass 103 bytes.
    fs::path runtimeFolder() const override {
        return root_ / std::string(80 - root_.native().size() - 1, 'r');
    }
    fs::path terminals() const { return root_ / "data/Corvane/Terminals"; }

    // The folder the session's tmux server was given, as the session records it.
    fs::path socketFolder(const Session& session) const {
        return fs::path(std::string(
            json::Document::parse(fileText(terminals() / session.id /
                                           std::string(terminal::TerminalFiles::socketFolderFile)))
                .root()
                .asString()));
    }

    // Types `line` into the session; its output of this epoch then shows a line `expected`.
    void typedAndAnswered(const Session& session, const std::string& line,
                          const std::string& expected) {
        type(session, line);
        const std::string output =
            testing::outputUntilLine([&](const TerminalCommand& read) { return send(read); },
                                     session.id, session.epoch, expected, 60s);
        EXPECT_TRUE(testing::hasLine(output, expected)) << output;
    }

    // Ends and deletes the session under the phone's lease; a session found again after a
    // restart of the service keeps the history gap of that restart.
    void endAndDelete(const Session& session, bool restored) {
        TerminalCommand end(Action::end, session.id);
        end.lease = session.lease;
        end.epoch = session.epoch;
        const TerminalReply ended = send(end);
        ASSERT_TRUE(ended.session) << ended.error.value_or("");
        EXPECT_EQ(ended.session->state, TerminalSession::State::exited);
        EXPECT_EQ(ended.session->historyGap, restored);
        const TerminalReply deleted = send(TerminalCommand(Action::delete_, session.id));
        EXPECT_TRUE(deleted.accepted) << deleted.error.value_or("");
        EXPECT_FALSE(fs::exists(terminals() / session.id));
    }
};

TEST_F(RuntimeFolderEndToEnd, TerminalsRunThereAndKeepTheirSocketFolderAcrossARestart) {
    ASSERT_EQ(runtimeFolder().native().size(), 80u);
    const fs::path shared = files::sharedSocketFolder();
    EXPECT_EQ(local_ipc::controlSocketPath(), shared / std::string(local_ipc::controlSocketName));
    EXPECT_TRUE(fs::is_socket(local_ipc::controlSocketPath()));

    // A terminal created, driven and deleted; the command-line tool inside it reaches the service.
    const Session first = create(terminal::TerminalProvider::shell);
    EXPECT_EQ(socketFolder(first), shared);
    typedAndAnswered(first, "echo $((6 * 7))", "42");
    const fs::path devices = work() / "devices.txt";
    type(first, "\"$CORVANE_TERMINAL_HELPER\" devices > " + devices.string() + " 2>&1; echo $? > " +
                    devices.string() + ".status");
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (fileText(devices.string() + ".status").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fileText(devices.string() + ".status"), "0\n") << fileText(devices);
    EXPECT_NE(fileText(devices).find(phone_.clientID), std::string::npos) << fileText(devices);
    endAndDelete(first, false);

    // A terminal the service finds again after it started with a short runtime folder.
    Session kept = create(terminal::TerminalProvider::shell);
    EXPECT_EQ(socketFolder(kept), shared);
    restartService(root_ / "run");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(local_ipc::controlSocketPath(),
              root_ / "run/corvane" / std::string(local_ipc::controlSocketName));
    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    ASSERT_EQ(listed.sessions->size(), 1u);
    EXPECT_EQ(listed.sessions->front().state, TerminalSession::State::running);
    const TerminalReply attached = send(TerminalCommand(Action::attach, kept.id));
    ASSERT_TRUE(attached.lease && attached.session);
    kept.lease = *attached.lease;
    kept.epoch = attached.session->epoch;
    typedAndAnswered(kept, "echo $((7 * 8))", "56");
    EXPECT_EQ(socketFolder(kept), shared);
    endAndDelete(kept, true);
}

// A user id no account has, for this test process only; `offset` tells several apart.
uid_t scratchUser(int offset) {
    return static_cast<uid_t>(200000 + (::getpid() % 40000) * 4 + offset);
}

// The shared socket folder of `user`, which the test made and removes again.
class SharedSocketFolderOf {
  public:
    SharedSocketFolderOf(uid_t user, uid_t owner)
        : path_("/tmp/corvane-tmux-" + std::to_string(user)) {
        fs::remove_all(path_);
        fs::create_directory(path_);
        ::chmod(path_.c_str(), 0700);
        ::chown(path_.c_str(), owner, owner);
    }
    ~SharedSocketFolderOf() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The service refuses, before it listens, a runtime folder that another user owns or can change:
// its last words name the folder and the owner, and for a runtime folder too long for the
// socket, its length and the owner of the shared folder that cannot take it either.
TEST(RuntimeFolderRefusal, TheServiceStopsNamingTheFolderAndItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other users and a scratch user need root";
    char pattern[] = "/tmp/cvrf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // the scratch user goes through it
    constexpr uid_t nobody = 65534;
    const uid_t user = scratchUser(0);
    const uid_t other = scratchUser(1);
    auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), owner, owner);
    };
    struct Case {
        std::string name;
        fs::path runtime;
        std::function<void()> prepare;
        std::optional<uid_t> runAs;
        std::vector<std::string> told;
    };
    const fs::path shared = root / "shared";
    const fs::path longRuntime =
        root / "long" / std::string(80 - (root / "long").native().size() - 1, 'r');
    std::optional<SharedSocketFolderOf> taken;
    const std::vector<Case> cases{
        {"another user made the Corvane folder first in a shared sticky folder",
         shared,
         [&] {
             folder(shared, 01777, 0);
             folder(shared / "corvane", 0777, nobody);
         },
         std::nullopt,
         {"The folder " + (shared / "corvane").string() + " belongs to " +
          files::ownerName(nobody)}},
        {"the runtime folder is another user's",
         root / "theirs",
         [&] { folder(root / "theirs", 0755, nobody); },
         std::nullopt,
         {"The folder " + (root / "theirs").string() + " belongs to " + files::ownerName(nobody)}},
        {"a runtime folder too long, and the shared folder taken",
         longRuntime,
         [&] {
             folder(root / "long", 0700, user);
             folder(longRuntime, 0700, user);
             taken.emplace(user, other);
         },
         user,
         {"(" +
              std::to_string((longRuntime / "corvane" / std::string(local_ipc::controlSocketName))
                                 .native()
                                 .size()) +
              " bytes) is too long",
          "/tmp/corvane-tmux-" + std::to_string(user) + " belongs to uid " +
              std::to_string(other)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const fs::path home = root / ("home-" + std::to_string(&c - cases.data()));
        folder(home, 0700, c.runAs.value_or(0));
        std::vector<std::string> arguments{
            programs::programPath(programs::Program::service).string(), "--port", "0"};
        if (c.runAs)
            arguments.insert(arguments.begin(),
                             {"/usr/bin/setpriv", "--reuid=" + std::to_string(*c.runAs),
                              "--regid=" + std::to_string(*c.runAs), "--clear-groups", "--"});
        process::RunOptions options;
        options.environment = {"HOME=" + home.string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(),
                               "XDG_RUNTIME_DIR=" + c.runtime.string(),
                               "PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                options.environment.push_back(std::string(name) + "=" + value);
        options.timeout = 60s;
        const process::RunResult result = process::run(arguments, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status.exitCode, 1) << result.errorOutput;
        for (const std::string& words : c.told)
            EXPECT_NE(result.errorOutput.find(words), std::string::npos) << words << "\n"
                                                                         << result.errorOutput;
        EXPECT_FALSE(fs::exists(c.runtime / "corvane" / std::string(local_ipc::controlSocketName)));
    }
    taken.reset();
    fs::remove_all(root);
}

// A service run as a scratch user, whose shared socket folder "/tmp/corvane-tmux-<uid>" the test
// makes and removes.
class ScratchUserService : public testing::ProductServiceTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a scratch user needs root";
        ProductServiceTest::SetUp();
    }
    std::optional<uid_t> serviceUser() const override { return scratchUser(2); }
};

// With XDG_RUNTIME_DIR unset and no runtime folder of the session manager, terminals' sockets go
// to the shared folder: when another user took it, a create says so, naming the folder and its
// owner, and the log names it too.
class SharedSocketFolderTaken : public ScratchUserService {
  protected:
    // Terminals start the user's login shell: this scratch user gets an account for the test.
    void prepareHome() override {
        const std::string id = std::to_string(scratchUser(2));
        const process::RunResult added =
            process::run({"/usr/sbin/useradd", "--no-create-home", "--no-user-group", "--uid", id,
                          "--shell", "/bin/sh", account()},
                         {});
        ASSERT_TRUE(added.status.succeeded()) << added.errorOutput;
        accountAdded_ = true;
        taken_.emplace(scratchUser(2), scratchUser(3));
    }
    void TearDown() override {
        ScratchUserService::TearDown();
        taken_.reset();
        if (accountAdded_) process::run({"/usr/sbin/userdel", account()}, {});
    }
    std::string account() const { return "corvane-test-" + std::to_string(scratchUser(2)); }
    fs::path runtimeFolder() const override { return {}; }
    bool keepsServiceLog() const override { return true; }

  private:
    std::optional<SharedSocketFolderOf> taken_;
    bool accountAdded_ = false;
};

TEST_F(SharedSocketFolderTaken, ACreateIsToldWhichFolderIsTakenAndByWhom) {
    TerminalCommand create(Action::create, Uuid::random().text());
    endsWithTheTest(*create.id);
    create.provider = terminal::TerminalProvider::shell;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    std::string told;
    try {
        const TerminalReply created = send(create);
        ADD_FAILURE() << "created " << created.session.has_value();
    } catch (const std::exception& refusal) {
        told = refusal.what();
    }
    const std::string folder = "/tmp/corvane-tmux-" + std::to_string(scratchUser(2));
    const std::string owner = "belongs to uid " + std::to_string(scratchUser(3));
    EXPECT_NE(told.find(folder + " " + owner), std::string::npos) << told;
    EXPECT_EQ(told.find("history"), std::string::npos) << told;
    const std::string log = fileText(serviceLog());
    EXPECT_NE(log.find(folder + " " + owner), std::string::npos) << log;
}

// The service in the runtime folder the session manager made for its user; the tool started with
// only the variables an MCP host such as Codex passes finds it there and reaches it.
class SessionRuntimeFolder : public ScratchUserService {
  protected:
    fs::path runtimeFolder() const override {
        return "/run/user/" + std::to_string(scratchUser(2));
    }
    void TearDown() override {
        ScratchUserService::TearDown();
        fs::remove_all(runtimeFolder());
    }
};

TEST_F(SessionRuntimeFolder, AToolStartedWithACleanedEnvironmentReachesTheService) {
    ASSERT_TRUE(fs::exists("/run/user")) << "this computer has no folder for runtime folders";
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"corvane_devices","arguments":{}}})"
        "\n";
    // The variables Codex passes a stdio MCP server (its /proc/PID/environ): no XDG_RUNTIME_DIR.
    std::vector<std::string> arguments{"/usr/bin/env",
                                       "-i",
                                       "HOME=" + home().string(),
                                       "LANG=C.UTF-8",
                                       "LOGNAME=scratch",
                                       "PATH=/usr/bin:/bin",
                                       "SHELL=/bin/sh",
                                       "TERM=xterm-256color",
                                       "USER=scratch"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = ::getenv(name))
            arguments.push_back(std::string(name) + "=" + value);
    arguments.push_back((root_ / "bin/corvane-terminal").string());
    arguments.push_back("mcp");
    process::RunOptions options;
    options.input = requests;
    options.timeout = 60s;
    const process::RunResult answered = process::run(asServiceUser(arguments), options);
    ASSERT_TRUE(answered.status.succeeded()) << answered.errorOutput;
    EXPECT_NE(answered.output.find(phone_.clientID), std::string::npos) << answered.output;
    EXPECT_EQ(answered.output.find("service_unavailable"), std::string::npos) << answered.output;
}

}  // namespace
}  // namespace corvane::service
