// Runs the real service program as a child with its own home folder, and a test phone that
// pairs with it over 127.0.0.1.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../transport/tests/test_client.hpp"
#include "corvane/core/client_authentication.hpp"
#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/invitation_address.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/identity.hpp"
#include "phone_sign_in.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startLimit = 60s;  // sanitizer builds start slowly
constexpr auto stopLimit = 30s;

// Query items of a URL in their order, for values that need no decoding.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        items.emplace_back(item.substr(0, equals),
                           equals == std::string::npos ? "" : item.substr(equals + 1));
        start = end + 1;
    }
    return items;
}

// Reads from `fd` until a line starting with `prefix`; empty when the writer ends or the limit
// passes first. Every line read is appended to `seen`. What one read brought beyond that line
// stays in `pending` for the next call on the same stream: the writer may have written several
// lines before the first is looked for.
std::string readLineFrom(int fd, const std::string& prefix, std::string& pending,
                         std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            seen += line + "\n";
            if (line.starts_with(prefix)) return line;
        }
        pollfd poll_fd{fd, POLLIN, 0};
        if (poll(&poll_fd, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) return {};
        pending.append(buffer, static_cast<std::size_t>(count));
    }
    return {};
}

// Reads `fd` to its end (the writer has ended).
std::string readAllFrom(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

// The service program started by fork and exec, so that the child can first change what it runs
// under (a seccomp filter, a mount namespace of its own) without the program's help. `prepare`
// runs in the child between fork and exec and may make system calls only.
class ForkedService {
  public:
    ForkedService(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                  const std::function<bool()>& prepare) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environmentCopy = environment;
        std::vector<char*> envp;
        for (std::string& entry : environmentCopy)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (!prepare()) _exit(notPrepared);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        output_.reset(out[0]);
        errors_.reset(err[0]);
    }
    ~ForkedService() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForkedService(const ForkedService&) = delete;
    ForkedService& operator=(const ForkedService&) = delete;

    static constexpr int notPrepared = 125;

    pid_t pid() const { return pid_; }
    int output() const { return output_.get(); }
    int errors() const { return errors_.get(); }
    void sendSignal(int signal) { kill(pid_, signal); }
    // The wait status once the child ended, waiting up to `limit`.
    std::optional<int> waitFor(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    files::FileDescriptor output_;
    files::FileDescriptor errors_;
};

// Fails socket(AF_INET6, ...) with EAFNOSUPPORT, as a kernel without IPv6 does; any other call
// is allowed. Runs in the forked child.
bool withoutIPv6() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// How a test phone's sign-in ended: "authenticate-ok", or the refusal's code and sentence.
std::string signIn(std::uint16_t port, const transport::test::TestPhone& phone,
                   const std::string& pin, const std::string& token = {}) {
    auto connection = transport::test::dialHost(port);
    if (!connection) return "no connection";
    const std::string reply = transport::test::sendFirstRequest(
        *connection,
        phone.request(pin, transport::test::nonceAt(transport::test::unixMs()), token));
    if (!reply.empty()) {
        auto document = json::Document::parse(reply);
        auto type = document.root().find("type");
        return type && type->isString() ? std::string(type->asString()) : reply;
    }
    connection->context().waitFor(std::chrono::seconds(10));
    const auto refusal = transport::authenticationRefusal(connection->end());
    if (!refusal) return transport::test::closedByHost(*connection);
    return refusal->code() + ": " + refusal->what();
}

// The service logs to standard error unless a journal takes its entries.
bool logsToStandardError() {
    struct stat status {};
    return lstat("/run/systemd/journal/socket", &status) != 0;
}

// Lines of `text` that contain `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ServiceProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-service-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path dataHome() const { return home_ / "data"; }
    fs::path dataFolder() const { return dataHome() / "Corvane"; }
    fs::path identityPath() const { return dataFolder() / "host-identity.json"; }

    std::vector<std::string> environment() const {
        std::vector<std::string> environment{"HOME=" + home_.string(),
                                             "XDG_DATA_HOME=" + dataHome().string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        return environment;
    }

    process::Child start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         programs::programPath(programs::Program::service).string());
        process::SpawnOptions options;
        options.environment = environment();
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::pipe;
        return process::Child::spawn(arguments, options);
    }

    std::unique_ptr<ForkedService> startForked(const std::function<bool()>& prepare) {
        return std::make_unique<ForkedService>(
            std::vector<std::string>{programs::programPath(programs::Program::service).string(),
                                     "--port", "0"},
            environment(), prepare);
    }

    // Reads the child's standard output until a line starting with `prefix`; empty when the
    // child ends or the limit passes first. Everything read is kept in `output_`.
    std::string readLineStartingWith(process::Child& child, const std::string& prefix) {
        return readLineFrom(child.output().get(), prefix, unread_[child.pid()], output_);
    }
    std::string readLineStartingWith(ForkedService& service, const std::string& prefix) {
        return readLineFrom(service.output(), prefix, unread_[service.pid()], output_);
    }

    // The port, pin and token of the invitation `fd` shows next.
    std::map<std::string, std::string> invitationFrom(ForkedService& service) {
        const std::string url = readLineStartingWith(service, "corvane://");
        EXPECT_FALSE(url.empty()) << "no invitation in:\n" << output_;
        const auto items = queryItems(url);
        return {items.begin(), items.end()};
    }

    // One run up to its invitation and its stop by SIGTERM: the URL's query items.
    std::map<std::string, std::string> runUntilInvitationThenStop() {
        process::Child child = start({"--port", "0"});
        const std::string url = readLineStartingWith(child, "corvane://");
        EXPECT_FALSE(url.empty()) << "no invitation in:\n" << output_;
        EXPECT_TRUE(url.starts_with("corvane://pair?")) << url;
        const auto items = queryItems(url);
        std::vector<std::string> names;
        for (const auto& item : items)
            names.push_back(item.first);
        EXPECT_EQ(names, (std::vector<std::string>{"version", "host", "port", "pin", "token"}));
        std::map<std::string, std::string> byName(items.begin(), items.end());
        EXPECT_EQ(byName["version"], "1");
        EXPECT_NE(output_.find("UDP port " + byName["port"] + " "), std::string::npos) << output_;
        EXPECT_NE(byName["port"], "0");

        // The record holding the invitation is stored before the URL is shown.
        EXPECT_EQ(modeOf(identityPath().parent_path()), 0700u);
        EXPECT_EQ(modeOf(identityPath()), 0600u);
        const Bytes stored = files::readFileBounded(identityPath(), 1 << 20);
        const transport::Identity identity = transport::parseIdentity(
            std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
        EXPECT_EQ(identity.publicKeyPin, byName["pin"]);
        EXPECT_EQ(identity.invitationToken.view(), byName["token"]);
        EXPECT_TRUE(transport::validInvitationToken(byName["token"]));

        child.sendSignal(SIGTERM);
        const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
        EXPECT_TRUE(status.has_value()) << "still running after SIGTERM";
        if (status) {
            EXPECT_TRUE(status->succeeded()) << status->exitCode << " " << status->signal;
        }
        return byName;
    }

    fs::path home_;
    // Added to the service's environment.
    std::vector<std::string> extraEnvironment_;
    std::string output_;
    // Output read but not yet looked at, by child process.
    std::map<pid_t, std::string> unread_;
};

TEST_F(ServiceProgramTest, ShowsAStoredInvitationStopsCleanlyAndKeepsItsIdentity) {
    const auto first = runUntilInvitationThenStop();
    ASSERT_FALSE(HasFailure());
    output_.clear();
    const auto second = runUntilInvitationThenStop();
    EXPECT_EQ(second.at("pin"), first.at("pin"));
    EXPECT_NE(second.at("token"), first.at("token"));
}

TEST_F(ServiceProgramTest, SigintStopsItToo) {
    process::Child child = start({"--port=0"});
    ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
    child.sendSignal(SIGINT);
    const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded());
}

// Reads standard error to its end (the child has ended).
std::string readAll(files::FileDescriptor& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

TEST_F(ServiceProgramTest, FailuresPrintOneErrorLineAndExitOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string storedIdentity;  // written before the start when not empty
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--port", "65536"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port", "-1"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port", "12a"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--verbose"},
         "",
         "error: unknown argument \"--verbose\" (usage: corvane-service [--port N] "
         "[--background])\n"},
        {{"--port", "0"}, "{\"version\":2}", "error: host identity is invalid\n"},
        // A whole record with more after a zero byte.
        {{"--port", "0"},
         [] {
             const SecureBuffer record = transport::generateIdentity();
             std::string text(reinterpret_cast<const char*>(record.view().data()),
                              record.view().size());
             return text + std::string("\0garbage", 8);
         }(),
         "error: host identity is invalid\n"},
    };
    for (const Case& c : cases) {
        if (!c.storedIdentity.empty()) {
            files::createFolders(identityPath().parent_path());
            files::writeFileAtomically(identityPath(), c.storedIdentity);
        }
        process::Child child = start(c.arguments);
        const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->exitCode, 1);
        const std::string errors = readAll(child.errorOutput());
        EXPECT_TRUE(errors.ends_with(c.error)) << errors << "expected: " << c.error;
        EXPECT_EQ(readAll(child.output()), "");
        if (!c.storedIdentity.empty()) {
            // A record that cannot be used is never replaced.
            const Bytes kept = files::readFileBounded(identityPath(), 1 << 20);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.storedIdentity);
        }
    }
}

TEST_F(ServiceProgramTest, ASecondHostOnTheSameDataFolderIsRefusedUntilTheFirstDies) {
    process::Child first = start({"--port", "0"});
    ASSERT_FALSE(readLineStartingWith(first, "corvane://").empty()) << output_;

    process::Child second = start({"--port", "0"});
    const auto refused = second.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->exitCode, 1);
    const std::string errors = readAll(second.errorOutput());
    EXPECT_TRUE(
        errors.ends_with("error: another Corvane host is already running on the data "
                         "folder " +
                         dataFolder().string() + "\n"))
        << errors;
    EXPECT_EQ(linesWith(errors, "error:").size(), 1u) << errors;

    // A host that dies leaves no lock behind.
    first.sendSignal(SIGKILL);
    ASSERT_TRUE(first.waitUntil(std::chrono::steady_clock::now() + stopLimit).has_value());
    process::Child third = start({"--port", "0"});
    ASSERT_FALSE(readLineStartingWith(third, "corvane://").empty()) << output_;
    third.sendSignal(SIGTERM);
    const auto stopped = third.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->succeeded());
}

TEST_F(ServiceProgramTest, AStartRemovesWhatAnInterruptedSaveLeft) {
    files::createFolders(dataFolder());
    const fs::path leftover = dataFolder() / ".host-identity.json.0123456789ab.tmp";
    const fs::path unrelated = dataFolder() / ".notes.json.0123456789ab.tmp";
    for (const fs::path& path : {leftover, unrelated})
        files::writeFileAtomically(path, std::string_view("{\"half\":"));
    process::Child child = start({"--port", "0"});
    ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
    child.sendSignal(SIGTERM);
    ASSERT_TRUE(child.waitUntil(std::chrono::steady_clock::now() + stopLimit).has_value());
}

TEST_F(ServiceProgramTest, WithoutIPv6ItListensOnIPv4AndAPhoneSignsIn) {
    auto service = startForked(withoutIPv6);
    const std::string listening = readLineStartingWith(*service, "Corvane host listening");
    if (listening.empty()) {
        const auto status = service->waitFor(stopLimit);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == ForkedService::notPrepared)
            GTEST_SKIP() << "seccomp filters are unavailable";
        FAIL() << "no start-up line in:\n" << output_ << readAllFrom(service->errors());
    }
    EXPECT_TRUE(listening.ends_with("(all interfaces, IPv4 only).")) << output_;
    auto invitation = invitationFrom(*service);
    transport::test::TestPhone phone;
    EXPECT_EQ(signIn(static_cast<std::uint16_t>(std::stoi(invitation["port"])), phone,
                     invitation["pin"], invitation["token"]),
              "authenticate-ok");
    service->sendSignal(SIGTERM);
    const auto status = service->waitFor(stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ServiceProgramTest, FoldersOthersCouldWriteAreMadePrivateAndAForeignOneIsRefused) {
    fs::create_directories(dataFolder());
    fs::permissions(dataFolder(), fs::perms::all);
    process::Child child = start({"--port", "0"});
    ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
    EXPECT_EQ(modeOf(dataFolder()), 0700u);
    child.sendSignal(SIGTERM);
    ASSERT_TRUE(child.waitUntil(std::chrono::steady_clock::now() + stopLimit).has_value());
    if (logsToStandardError()) {
        const auto notices = linesWith(readAll(child.errorOutput()), "writable by other users");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(dataFolder().string()), std::string::npos) << notices[0];
    }

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    fs::permissions(dataFolder(), fs::perms::all);
    ASSERT_EQ(chown(dataFolder().c_str(), 65534, 65534), 0);
    process::Child refused = start({"--port", "0"});
    const auto status = refused.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exitCode, 1);
    const std::string errors = readAll(refused.errorOutput());
    EXPECT_TRUE(errors.ends_with("error: Could not check the folder " + dataFolder().string() +
                                 ": it belongs to another user.\n"))
        << errors;
    EXPECT_EQ(modeOf(dataFolder()), 0777u);
}

// Makes the data folder a 64 KiB tmpfs in a mount namespace of the child's own. Runs in the
// forked child.
std::function<bool()> onSmallTmpfs(const fs::path& folder) {
    return [path = folder.string()] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") ==
                   0;
    };
}

TEST_F(ServiceProgramTest, APhoneIsToldWhyWhileTheIdentityCannotBeSaved) {
    struct Case {
        const char* name;
        bool onTmpfs;
        const char* sentence;
    };
    for (const Case c :
         {Case{"a folder in the file's place", false,
               "save-failed: The computer could not save this sign-in. Try again."},
          Case{"a full disk", true,
               "disk-full: The computer's disk is full: Corvane could not save this sign-in. Make "
               "room on the computer's disk, then connect again."}}) {
        SCOPED_TRACE(c.name);
        if (c.onTmpfs && geteuid() != 0) {
            std::printf("skipping the full disk: mounting a tmpfs needs root\n");
            continue;
        }
        fs::remove_all(dataHome());
        fs::create_directories(dataFolder());
        output_.clear();
        auto service = startForked(c.onTmpfs ? onSmallTmpfs(dataFolder()) : [] { return true; });
        auto invitation = invitationFrom(*service);
        ASSERT_FALSE(invitation["token"].empty());
        const auto port = static_cast<std::uint16_t>(std::stoi(invitation["port"]));

        // The identity file as the service sees it, through its own mount namespace.
        const fs::path seen = fs::path("/proc") / std::to_string(service->pid()) / "root" /
                              identityPath().relative_path();
        const fs::path filler = seen.parent_path() / "filler";
        if (c.onTmpfs) {
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        } else {
            fs::remove(seen);
            fs::create_directory(seen);
        }

        transport::test::TestPhone phone;
        EXPECT_EQ(signIn(port, phone, invitation["pin"], invitation["token"]), c.sentence);
        // The service goes on trying at every poll meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));

        if (c.onTmpfs)
            fs::remove(filler);
        else
            fs::remove(seen);
        // The pairing was kept in memory: the phone signs in without the invitation.
        EXPECT_EQ(signIn(port, phone, invitation["pin"]), "authenticate-ok");
        service->sendSignal(SIGTERM);
        const auto status = service->waitFor(stopLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        if (!logsToStandardError()) continue;

        // Told once, with the folder when the disk is full, however many revisions failed.
        const std::string errors = readAllFrom(service->errors());
        const std::vector<std::string> failures = linesWith(errors, "could not be saved");
        ASSERT_EQ(failures.size(), 1u) << errors;
        if (c.onTmpfs) {
            EXPECT_NE(failures[0].find("the disk of " + dataFolder().string() + " is full"),
                      std::string::npos)
                << failures[0];
        }
        EXPECT_EQ(linesWith(errors, "saving works again").size(), 1u) << errors;
    }
}

// A save of the identity held up, as on a loaded disk, past the host's wait for it (a test
// build's hold, released when the phone has heard the answer): the phone is told that the Mac is
// busy, never that it was refused or removed, signs in again and gets in; the host's log names
// the wait that ran out and the slow save. A paired phone coming back waits for a save too.
using SlowIdentitySaveEndToEnd = ServiceProgramTest;

// Every sync of the service made 5.75 s slower, so that a save of the identity (the file, then
// its folder) takes about 12 s: a phone pairing signs in at its first try, within its own 15 s.
TEST_F(SlowIdentitySaveEndToEnd, ASaveOfTwelveSecondsLetsAPhoneInWithinItsOwnLimit) {
    const fs::path delay = home_ / "sync-delay";
    { std::ofstream(delay) << 0; }
    extraEnvironment_.push_back("CORVANE_TEST_SYNC_DELAY_MS=" + delay.string());
    process::Child child = start({"--port", "0"});
    const std::string url = readLineStartingWith(child, "corvane://");
    ASSERT_FALSE(url.empty()) << output_;
    const auto items = queryItems(url);
    std::map<std::string, std::string> invitation(items.begin(), items.end());
    const auto port = static_cast<std::uint16_t>(std::stoi(invitation["port"]));

    { std::ofstream(delay, std::ios::trunc) << 5750; }
    transport::test::TestPhone phone;
    std::vector<std::string> answers;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        testing::phoneSignsIn(port, invitation["pin"], invitation["token"], phone,
                              [&](const std::string& sentence) { answers.push_back(sentence); }));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(answers.empty()) << answers.front();
    EXPECT_LT(took.count(), 15.0);
    EXPECT_GT(took.count(), 11.0) << "the save was not slowed";
    transport_bridge::decodeOperation(CorvaneStopClientSession(invitation["pin"].c_str()));
    { std::ofstream(delay, std::ios::trunc) << 0; }
    child.sendSignal(SIGTERM);
    const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded());
}

// A phone that signs in while the identity save is held past the host's wait: a pairing, or a
// phone paired before coming back. Each runs against a service of its own, in a suite of its
// own, so that the two real-time waits of 13 s run side by side.
class HeldIdentitySave : public ServiceProgramTest {
  protected:
    void signsInWhileTheSaveIsHeld(bool paired) {
        const fs::path hold = home_ / "hold-identity-save";
        extraEnvironment_.push_back("CORVANE_TEST_HOLD_IDENTITY_SAVE=" + hold.string());
        process::Child child = start({"--port", "0"});
        const std::string url = readLineStartingWith(child, "corvane://");
        ASSERT_FALSE(url.empty()) << output_;
        const auto items = queryItems(url);
        std::map<std::string, std::string> invitation(items.begin(), items.end());
        const auto port = static_cast<std::uint16_t>(std::stoi(invitation["port"]));
        const std::string& pin = invitation["pin"];

        transport::test::TestPhone phone;
        if (paired) {
            // Paired while saves are quick; the next invitation is open and saved before the
            // phone comes back.
            ASSERT_TRUE(testing::phoneSignsIn(port, pin, invitation["token"], phone));
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin.c_str()));
            ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
        }
        { std::ofstream(hold) << "held"; }
        std::vector<std::string> answers;
        const bool signedIn =
            testing::phoneSignsIn(port, pin, paired ? std::string() : invitation["token"], phone,
                                  [&](const std::string& sentence) {
                                      answers.push_back(sentence);
                                      fs::remove(hold);
                                  });
        EXPECT_TRUE(signedIn);
        ASSERT_FALSE(answers.empty()) << "the phone was never told the Mac is busy";
        for (const std::string& answer : answers) {
            EXPECT_EQ(answer,
                      "The computer's disk is slow: it did not finish saving this sign-in in "
                      "time. Try again.");
            EXPECT_EQ(answer.find("removed"), std::string::npos) << answer;
        }
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin.c_str()));
        if (!paired) {
            ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
        }
        child.sendSignal(SIGTERM);
        const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->succeeded());
        if (!logsToStandardError()) return;

        // The first sign-in ended when its wait for the held save ran out, and the held save is
        // logged with how long it took.
        const std::string errors = readAll(child.errorOutput());
        EXPECT_GE(
            linesWith(errors, "ended unsaved: the identity save did not finish within 13 s").size(),
            1u)
            << errors;
        const std::regex slow("saving host identity revision [0-9]+ took ([0-9]+)\\.[0-9] s");
        std::size_t heldSaves = 0;
        for (const std::string& line : linesWith(errors, "saving host identity revision")) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(line, match, slow)) << line;
            if (std::stoi(match[1]) >= 13) ++heldSaves;
        }
        EXPECT_EQ(heldSaves, 1u) << errors;
    }
};

using SlowIdentitySavePairingEndToEnd = HeldIdentitySave;
using SlowIdentitySaveReturnEndToEnd = HeldIdentitySave;

TEST_F(SlowIdentitySavePairingEndToEnd,
       APhoneWaitingForASlowSaveIsToldBusyAndGetsInWhenItTriesAgain) {
    signsInWhileTheSaveIsHeld(false);
}

TEST_F(SlowIdentitySaveReturnEndToEnd,
       APairedPhoneComingBackWaitsForASlowSaveAndGetsInWhenItTriesAgain) {
    signsInWhileTheSaveIsHeld(true);
}

TEST_F(ServiceProgramTest, SighupStopsItWithItsFinalSave) {
    process::Child child = start({"--port", "0"});
    ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
    const std::string pin = transport::parseIdentity([&] {
                                const Bytes stored =
                                    files::readFileBounded(identityPath(), 1 << 20);
                                return std::string(stored.begin(), stored.end());
                            }())
                                .publicKeyPin;
    // Only the save at the stop can bring the record back.
    fs::remove(identityPath());
    child.sendSignal(SIGHUP);
    const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->exitCode << " " << status->signal;
    ASSERT_TRUE(fs::exists(identityPath()));
    const Bytes stored = files::readFileBounded(identityPath(), 1 << 20);
    EXPECT_EQ(transport::parseIdentity(std::string(stored.begin(), stored.end())).publicKeyPin,
              pin);
}

TEST_F(ServiceProgramTest, PhonesBelowTheMinimumLevelOfTheUserDefaultsAreRefusedAsTooOld) {
    struct Case {
        std::optional<std::string> defaults;  // the defaults file, when there is one
        std::string outcome;
    };
    const std::vector<Case> cases{
        {R"({"MinimumIPhoneLevel":2})", "authenticate-rejected client-too-old minimum 2"},
        {R"({"MinimumIPhoneLevel":-3})", "authenticate-ok"},
        {std::nullopt, "authenticate-ok"},
    };
    const fs::path defaultsPath = home_ / ".config" / "Corvane" / "defaults.json";
    for (const Case& c : cases) {
        fs::remove(defaultsPath);
        if (c.defaults) {
            files::createFolders(defaultsPath.parent_path());
            files::writeFileAtomically(defaultsPath, *c.defaults);
        }
        process::Child child = start({"--port", "0"});
        const std::string url = readLineStartingWith(child, "corvane://");
        ASSERT_FALSE(url.empty()) << output_;
        // The phone reads the invitation the service prints where it names a private address.
        if (chooseInvitationAddress().isPrivate)
            EXPECT_EQ(core::HostPairingConfiguration(url).pairingToken().view(),
                      queryItems(url).back().second);
        else
            EXPECT_THROW(core::HostPairingConfiguration{url}, core::HostPairingConfigurationError);
        auto items = queryItems(url);
        std::map<std::string, std::string> invitation(items.begin(), items.end());

        // A phone of this client's level, paired through the invitation.
        transport::test::TestPhone phone;
        auto request = json::decode<transport::AuthenticateRequest>(
            phone.request(invitation["pin"], transport::test::nonceAt(transport::test::unixMs()),
                          invitation["token"]));
        request.clientCompatibility = core::AppCompatibility::iPhoneLevel;
        request.clientVersion = "1.0 (1)";
        auto connection =
            transport::test::dialHost(static_cast<std::uint16_t>(std::stoi(invitation["port"])));
        ASSERT_TRUE(connection);
        const std::string reply =
            transport::test::sendFirstRequest(*connection, json::encode(request));
        const auto document = json::MutableValue::parse(reply);
        std::string outcome = *document.find("type")->string();
        if (const json::MutableValue* reason = document.find("reason"))
            outcome += " " + *reason->string() + " minimum " +
                       *document.find("minimumClientCompatibility")->numberText();
        EXPECT_EQ(outcome, c.outcome) << (c.defaults ? *c.defaults : "no defaults");

        child.sendSignal(SIGTERM);
        ASSERT_TRUE(child.waitUntil(std::chrono::steady_clock::now() + stopLimit).has_value());
    }
}

}  // namespace
}  // namespace corvane::service
