/*
 * Drives the user-service backends against real processes and files: the systemd backend through a
 * shell script in place of systemctl, the direct-start backend through copies of sleep that hold a
 * lock file. A test starts an operation as a coroutine on a TestExecutor, gets a future for it,
 * and runs the executor by hand until the future is ready. Time limits pass when a test calls
 * advance, while waits for real processes are bounded by the steady clock. The last test talks to
 * the real user manager and is skipped where none answers.
 */
#include "corvane/platform/user_service.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::user_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the executor's ready handlers, real descriptor events included, until `result` is ready;
// the 30 s bound only keeps a broken test from hanging.
template <typename T>
T settleUserService(TestExecutor& test, std::future<T>& result) {
    // The bound is measured on the real clock, not on the executor's, because real processes take
    // real time to act.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // The future is polled, never waited for: the handlers that complete it run on this same
    // thread, so a blocking wait would not end.
    while (result.wait_for(0s) != std::future_status::ready) {
        // With no handler ready, a short sleep gives the child processes time to act instead of
        // spinning.
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the operation did not finish within 30 s");
    }
    // get() throws again whatever the coroutine threw, which the tests that expect a
    // UserServiceError rely on. It also uses up the future, so a result can be settled once.
    return result.get();
}

// Runs the executor until `condition` holds, within 30 s.
bool runUserServiceUntil(TestExecutor& test, const std::function<bool()>& condition) {
    // The condition is checked before any handler runs, so one that already holds returns true at
    // once. Running out of time gives false here, not an exception, so that the caller can assert
    // on it.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > giveUp) return false;
    }
    return true;
}

// A file that does not exist reads as empty text, so a test can poll a log before the fake tool
// has created it.
std::string userServiceFileText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ECHILD means that this process has no such child: either it was reaped already or it never was a
// direct child. A child that still runs makes waitpid return 0, which gives false.
bool userServiceToolReaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The pid that a fake tool wrote as its first line, once it has.
std::optional<pid_t> fakeToolPid(const fs::path& log) {
    // The lines are searched for the one that starts with "pid ", since the script logs its
    // arguments before its body runs. From "pid 1234" the part after the fourth character, "1234",
    // is converted.
    std::istringstream lines(userServiceFileText(log));
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("pid ")) return static_cast<pid_t>(std::stol(line.substr(4)));
    return std::nullopt;
}

// Places a home folder and the fake tool's log inside one temporary folder per test, so the
// backend works on files that belong to this test alone.
class UserServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-user-service-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        home = root / "home";
        fs::create_directories(home);
        // Only the path is set. The file appears with the first run of a fake tool, and so its
        // absence proves that no tool ran.
        log = root / "systemctl.log";
    }
    void TearDown() override { fs::remove_all(root); }

    // A fake `systemctl` (there is no user manager here to run the real one): a shell script that
    // logs its arguments, then runs `body`.
    Tool fakeSystemctl(const std::string& body) {
        // The script has one fixed path, so a second call replaces the body for every Tool made
        // before, while the log goes on. A test must be done with one body before it asks for the
        // next.
        const fs::path script = root / "fake-systemctl";
        // "$*" joins the arguments with spaces, which makes one log line per run. The stream is a
        // temporary and closes at the end of this statement; a script still open for writing could
        // not be executed.
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        // PATH is set so that the script finds commands such as sleep, and the log's path reaches
        // it through a variable.
        return {script, {"PATH=/usr/bin:/bin", "FAKE_SYSTEMCTL_LOG=" + log.string()}};
    }

    // A fake tool that writes its pid, ignores SIGTERM (noting each one) and never ends.
    Tool hangingSystemctl() {
        // A shell runs a trap only once its foreground command has ended. With sleep in the
        // background, the signal interrupts wait and the trap runs at once. The trap is set before
        // the pid is written, so whoever has read the pid knows that SIGTERM is already ignored.
        return fakeSystemctl(
            "trap 'echo TERM >> \"$FAKE_SYSTEMCTL_LOG\"' TERM\n"
            "echo \"pid $$\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
            "while :; do sleep 1 & wait $!; done");
    }

    Places places(std::vector<std::string> environment = {}) const {
        return {home, home / ".config", std::move(environment)};
    }

    // Writes the unit file anew on each call, in a product folder outside the home, so that a copy
    // found in the home can only come from a registration.
    Definition definition() const {
        const fs::path unit = root / "product/share/corvane/systemd/example.service";
        fs::create_directories(unit.parent_path());
        std::ofstream(unit) << "[Service]\nExecStart=/bin/true\n";
        return {"example.service", unit, {}, root / "example.lock", {}, {}, "Example service"};
    }

    // Registration puts its copy of the unit in the first folder. The second is where enabling and
    // masking leave their links; the fake tool makes none, so the tests create them by hand.
    fs::path unitFolder() const { return home / ".local/share/systemd/user"; }
    fs::path configUnits() const { return home / ".config/systemd/user"; }

    TestExecutor test;
    fs::path root;
    fs::path home;
    fs::path log;
};

TEST_F(UserServiceTest, TheToolsExitStatusAloneIsTheAnswer) {
    struct Case {
        std::string body;
        bool answer;
    };
    // Output on either stream changes nothing. A status other than 0 and an end by a signal both
    // count as a refusal.
    for (const Case& item : {Case{"exit 0", true}, Case{"echo noise; echo more >&2; exit 0", true},
                             Case{"exit 3", false}, Case{"kill -9 $$", false}}) {
        const Tool tool = fakeSystemctl(item.body);
        auto answer = asio::co_spawn(test.executor(), runTool(tool, {"--user", "x"}, probeLimit),
                                     asio::use_future);
        EXPECT_EQ(settleUserService(test, answer), item.answer) << item.body;
    }
    // One line per case, the killed one included, since the script logs its arguments before the
    // body runs.
    EXPECT_EQ(userServiceFileText(log), "--user x\n--user x\n--user x\n--user x\n");

    // A tool that cannot be started answers false like one that refuses, and throws nothing.
    const Tool missing{root / "no-such-systemctl", {}};
    auto answer =
        asio::co_spawn(test.executor(), runTool(missing, {"--user"}, probeLimit), asio::use_future);
    EXPECT_FALSE(settleUserService(test, answer));
}

TEST_F(UserServiceTest, AToolPastItsLimitAnswersFalseThenIsKilledAndReaped) {
    const Tool tool = hangingSystemctl();
    auto answer = asio::co_spawn(
        test.executor(), runTool(tool, {"--user", "is-active"}, probeLimit), asio::use_future);
    // The pid in the log shows that the trap is in place. If the limit passed earlier, SIGTERM
    // could still end the shell and the grace period would go untested.
    ASSERT_TRUE(runUserServiceUntil(test, [&] { return fakeToolPid(log).has_value(); }));
    const pid_t pid = *fakeToolPid(log);

    // One millisecond short of the limit there must be no answer yet; the next millisecond brings
    // it.
    test.advance(probeLimit - 1ms);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    test.advance(1ms);
    EXPECT_FALSE(settleUserService(test, answer));  // with no more time passing
    // It ignores SIGTERM, so it is still there until the grace period is over.
    ASSERT_TRUE(runUserServiceUntil(
        test, [&] { return userServiceFileText(log).find("TERM") != std::string::npos; }));
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(userServiceToolReaped(pid));

    // The script's loop has no end and its trap swallows SIGTERM, so after the grace period only
    // SIGKILL can finish it. Being reaped as well means that no zombie stays behind.
    test.advance(terminationGrace);
    EXPECT_TRUE(runUserServiceUntil(test, [&] { return userServiceToolReaped(pid); }));
}

TEST_F(UserServiceTest, ACancelledRunAnswersFalseAtOnceAndStillEndsTheTool) {
    const Tool tool = hangingSystemctl();
    // The operation keeps a slot of this signal, so the signal has to outlive it.
    asio::cancellation_signal cancel;
    auto answer =
        asio::co_spawn(test.executor(), runTool(tool, {"--user", "restart"}, restartLimit),
                       asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(runUserServiceUntil(test, [&] { return fakeToolPid(log).has_value(); }));
    const pid_t pid = *fakeToolPid(log);
    cancel.emit(asio::cancellation_type::terminal);
    // No time was advanced, so the answer comes from the cancellation and not from restartLimit.
    // It is a plain false, where an exception would have come out of settleUserService.
    EXPECT_FALSE(settleUserService(test, answer));
    // The caller has its answer, yet ending the tool goes on in the background and still needs the
    // grace period to pass.
    test.advance(terminationGrace);
    EXPECT_TRUE(runUserServiceUntil(test, [&] { return userServiceToolReaped(pid); }));
}

TEST_F(UserServiceTest, SystemdRegistrationCopiesTheUnitWithTheAppsFoldersAndEnablesIt) {
    auto service = systemdUserService(definition(),
                                      places({"HOME=/ignored", "XDG_DATA_HOME=/data/it's \"here\"",
                                              "XDG_RUNTIME_DIR=/run/100%", "XDG_SESSION_ID=7"}),
                                      fakeSystemctl("exit 0"));
    // Nothing is in the home folder yet, and the status says so without an earlier registration to
    // ask about.
    EXPECT_EQ(service->status(), Status::notRegistered);

    auto registered = asio::co_spawn(test.executor(), service->registerService(), asio::use_future);
    settleUserService(test, registered);
    EXPECT_EQ(userServiceFileText(unitFolder() / "example.service"),
              "[Service]\nExecStart=/bin/true\n");
    // HOME and XDG_SESSION_ID are left out of the drop-in. Inside the quotes a double quote gets a
    // backslash and the apostrophe stays as it is; the percent sign is doubled because systemd
    // would otherwise expand it as a specifier, so "/run/100%" becomes "/run/100%%".
    EXPECT_EQ(userServiceFileText(unitFolder() / "example.service.d/environment.conf"),
              "[Service]\n"
              "Environment=\"XDG_DATA_HOME=/data/it's \\\"here\\\"\"\n"
              "Environment=\"XDG_RUNTIME_DIR=/run/100%%\"\n");
    EXPECT_EQ(userServiceFileText(log), "--user enable --now example.service\n");

    // The status comes from the files the user manager keeps.
    fs::create_directories(configUnits() / "default.target.wants");
    // This is the link that enabling a unit for default.target leaves behind. Its presence alone
    // turns the status to enabled.
    fs::create_symlink(unitFolder() / "example.service",
                       configUnits() / "default.target.wants/example.service");
    EXPECT_EQ(service->status(), Status::enabled);
    // A link to /dev/null in place of the unit is how systemd masks it. The mask has to outweigh
    // the enabling link, which is still there.
    fs::create_symlink("/dev/null", configUnits() / "example.service");
    EXPECT_EQ(service->status(), Status::requiresApproval);
    fs::remove(configUnits() / "example.service");
    // The log still holds the registration's one line, although the status has been read several
    // times since.
    EXPECT_EQ(userServiceFileText(log), "--user enable --now example.service\n")
        << "a status ran the tool";

    auto running = asio::co_spawn(test.executor(), service->isRunning(), asio::use_future);
    EXPECT_TRUE(settleUserService(test, running));
    auto restarted = asio::co_spawn(test.executor(), service->restart(), asio::use_future);
    EXPECT_TRUE(settleUserService(test, restarted));
    // A stop leaves the registration; nothing holds the lock afterwards.
    auto stopped = asio::co_spawn(test.executor(), service->stop(), asio::use_future);
    EXPECT_TRUE(settleUserService(test, stopped));
    EXPECT_TRUE(files::exists(unitFolder() / "example.service"));
    auto unregistered =
        asio::co_spawn(test.executor(), service->unregisterService(), asio::use_future);
    settleUserService(test, unregistered);
    // The whole log, in order, shows that each operation ran one command and that restart and stop
    // did not disable the unit.
    EXPECT_EQ(userServiceFileText(log),
              "--user enable --now example.service\n--user is-active --quiet example.service\n"
              "--user restart example.service\n--user stop example.service\n"
              "--user disable --now example.service\n");
    // Once the tool has disabled the unit, both the copy and its drop-in folder go; a drop-in left
    // behind would apply to the next unit of that name.
    EXPECT_FALSE(files::exists(unitFolder() / "example.service"));
    EXPECT_FALSE(files::exists(unitFolder() / "example.service.d"));

    // With a command, the drop-in runs it in place of the unit's: the registering folder's
    // program, wherever the unit was installed from.
    Definition moved = definition();
    // The folder's name contains a space, so the command stays in one piece only if each argument
    // is quoted.
    moved.command = {"/home/a b/Applications/Corvane/libexec/corvane/corvane-service",
                     "--background"};
    auto service2 = systemdUserService(moved, places(), fakeSystemctl("exit 0"));
    auto registeredAgain =
        asio::co_spawn(test.executor(), service2->registerService(), asio::use_future);
    settleUserService(test, registeredAgain);
    // The empty ExecStart= clears the command that the unit file brings; without it the second
    // line would be added to that command instead of replacing it. These places carry no
    // environment, so there are no Environment lines.
    EXPECT_EQ(userServiceFileText(unitFolder() / "example.service.d/environment.conf"),
              "[Service]\nExecStart=\nExecStart=\"/home/a b/Applications/Corvane/libexec/corvane/"
              "corvane-service\" \"--background\"\n");
}

TEST_F(UserServiceTest, SystemdRefusalsAreErrorsAndKeepWhatTheyCannotUndo) {
    // The tool refuses: registration and unregistration fail with their sentences.
    auto refused = systemdUserService(definition(), places(), fakeSystemctl("exit 1"));
    auto registered = asio::co_spawn(test.executor(), refused->registerService(), asio::use_future);
    // The failure travels through the future and is thrown again by settleUserService.
    EXPECT_THROW(settleUserService(test, registered), UserServiceError);
    auto unregistered =
        asio::co_spawn(test.executor(), refused->unregisterService(), asio::use_future);
    EXPECT_THROW(settleUserService(test, unregistered), UserServiceError);
    // The refused registration had already copied the unit. Since disabling was refused as well,
    // the file stays, so that the user manager is not left with an enabled unit that has no file.
    EXPECT_TRUE(files::exists(unitFolder() / "example.service")) << "removed while still enabled";

    // A folder that would split the drop-in's line, or a missing unit file: nothing is enabled.
    fs::remove(log);
    // Written as it is, the newline would end the Environment line and turn the rest of the value
    // into an ExecStart setting of its own.
    auto split = systemdUserService(definition(), places({"XDG_DATA_HOME=/a\nExecStart=/evil"}),
                                    fakeSystemctl("exit 0"));
    auto splitting = asio::co_spawn(test.executor(), split->registerService(), asio::use_future);
    EXPECT_THROW(settleUserService(test, splitting), UserServiceError);
    Definition noUnit = definition();
    noUnit.unitTemplate = root / "missing.service";
    auto missing = systemdUserService(noUnit, places(), fakeSystemctl("exit 0"));
    auto missingRun = asio::co_spawn(test.executor(), missing->registerService(), asio::use_future);
    EXPECT_THROW(settleUserService(test, missingRun), UserServiceError);
    // The log was deleted before these two attempts, so its absence shows that both failed before
    // the tool was run.
    EXPECT_FALSE(files::exists(log));
}

TEST_F(UserServiceTest, TheBackendIsSystemdOnlyWhenTheUserManagerAnswers) {
    // The enabling link is made first so that the two backends differ in their status, which is
    // how the test tells the chosen one.
    fs::create_directories(configUnits() / "default.target.wants");
    fs::create_symlink(unitFolder() / "example.service",
                       configUnits() / "default.target.wants/example.service");
    struct Case {
        std::string body;
        Status status;  // systemd reads the link above; direct start has no autostart entry
    };
    for (const Case& item :
         {Case{"exit 0", Status::enabled}, Case{"exit 1", Status::notRegistered}}) {
        auto chosen = asio::co_spawn(
            test.executor(), chooseUserService(definition(), places(), fakeSystemctl(item.body)),
            asio::use_future);
        EXPECT_EQ(settleUserService(test, chosen)->status(), item.status) << item.body;
    }
    auto hanging = asio::co_spawn(test.executor(),
                                  chooseUserService(definition(), places(), hangingSystemctl()),
                                  asio::use_future);
    // The tool has to be running before time moves on. The runs logged by the cases above wrote no
    // pid line, so the pid found here is the hanging tool's.
    ASSERT_TRUE(runUserServiceUntil(test, [&] { return fakeToolPid(log).has_value(); }));
    // A manager that gives no answer within the limit is treated like one that refuses, and direct
    // start is chosen.
    test.advance(probeLimit);
    EXPECT_EQ(settleUserService(test, hanging)->status(), Status::notRegistered);
    // The hanging tool ends only by a kill, so its grace period has to pass before the test is
    // over.
    test.advance(terminationGrace);
}

TEST(UserServiceQuoting, ValuesStayOneWordAndControlCharactersAreRefused) {
    struct Case {
        std::string value;
        std::string systemd;
        std::string desktop;
    };
    // The systemd form escapes quotes and backslashes, doubles percent signs and leaves "$" and
    // backquotes alone. The desktop form is escaped twice, once for the quoted argument and once
    // for the string value around it: a quote becomes \" and then \\", and a single backslash ends
    // up as four.
    for (const Case& item : {
             Case{"/opt/Corvane/libexec/corvane/corvane-service",
                  "\"/opt/Corvane/libexec/corvane/corvane-service\"",
                  "\"/opt/Corvane/libexec/corvane/corvane-service\""},
             Case{"a b", "\"a b\"", "\"a b\""},
             Case{"50%", "\"50%%\"", "\"50%%\""},
             Case{"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\\\"hi\\\\\"\""},
             Case{"back\\slash", "\"back\\\\slash\"", "\"back\\\\\\\\slash\""},
             Case{"$HOME `x`", "\"$HOME `x`\"", "\"\\\\$HOME \\\\`x\\\\`\""},
         }) {
        EXPECT_EQ(systemdQuoted(item.value), item.systemd) << item.value;
        EXPECT_EQ(desktopExecQuoted(item.value), item.desktop) << item.value;
    }
    // The text with a NUL in the middle needs its length of 3 given, or it would stop after the
    // "a". A control character is refused outright, not escaped or dropped.
    for (const std::string& bad :
         std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "tab\there", "\x7f"}) {
        EXPECT_THROW(systemdQuoted(bad), UserServiceError);
        EXPECT_THROW(desktopExecQuoted(bad), UserServiceError);
    }
}

TEST(LockHolder, NamesTheHolderWithoutTakingTheLock) {
    char name[] = "/tmp/corvane-lock-holder-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    const fs::path path = folder / "held.lock";
    EXPECT_EQ(files::lockHolder(path), std::nullopt);  // no file
    // The returned lock is a temporary and is released at the end of this statement. The file
    // itself stays, which sets up the next check.
    EXPECT_TRUE(files::tryLockExclusively(path).has_value());
    EXPECT_EQ(files::lockHolder(path), std::nullopt);  // a file nobody holds

    // A real holder: util-linux's flock keeps the lock until its command ends.
    process::SpawnOptions options;
    // Both pipes have a job: the output tells when the lock is held, and the input keeps the
    // holder running until the test closes it.
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    // flock starts the shell only after it has taken the lock, so "held" on the output proves that
    // it has. cat then waits until its input ends.
    process::Child holder = process::Child::spawn({"/usr/bin/flock", "--exclusive", path.string(),
                                                   "/bin/sh", "-c", "echo held; cat > /dev/null"},
                                                  options);
    char held[5] = {};
    // This read blocks until the word has arrived, so the lookup below cannot come too early. The
    // fifth byte of the buffer stays a terminating zero.
    ASSERT_EQ(::read(holder.output().get(), held, 4), 4);
    // The holder is flock itself, the process that was spawned, and not the shell that it runs.
    EXPECT_EQ(files::lockHolder(path), holder.pid());
    EXPECT_EQ(files::lockHolder(folder / "other.lock"), std::nullopt);
    EXPECT_FALSE(files::tryLockExclusively(path).has_value()) << "the lookup took the lock";
    // Closing the input ends cat, then the shell, then flock, and with flock the lock goes.
    holder.input().reset();
    EXPECT_TRUE(holder.wait().succeeded());
    EXPECT_EQ(files::lockHolder(path), std::nullopt);
    fs::remove_all(folder);
}

TEST(StartDetached, TheProgramLeadsItsOwnSessionWithExactlyItsEnvironment) {
    // It returns once the program's exec has begun: the kernel closes the report pipe before it
    // lays out the new program's arguments and environment, so until then /proc shows neither.
    const pid_t pid = process::startDetached({"/bin/sleep", "600"}, {"ONLY=this value"});
    // A process whose session id is its own pid leads that session, so it does not belong to the
    // session of the test.
    EXPECT_EQ(::getsid(pid), pid);
    // waitpid knows no such child, so the program is not a direct child and leaves nothing for
    // this process to reap.
    EXPECT_TRUE(userServiceToolReaped(pid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (userServiceFileText(fmt::format("/proc/{}/cmdline", pid)).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // /proc ends each entry with a NUL. The text has 15 characters, so the length of 16 includes
    // that NUL, which a string built without a length would lose.
    EXPECT_EQ(userServiceFileText(fmt::format("/proc/{}/environ", pid)),
              std::string("ONLY=this value\0", 16));
    // The arguments take 11 and 4 bytes with their NULs, 15 in all. The literal is split because
    // "\0" directly followed by "600" would be read as the octal escape \060 and a "0".
    EXPECT_EQ(userServiceFileText(fmt::format("/proc/{}/cmdline", pid)), std::string("/bin/sleep\0"
                                                                                     "600\0",
                                                                                     15));
    EXPECT_EQ(::kill(pid, SIGKILL), 0);

    // A program that cannot be executed is reported to the caller as an error, although the exec
    // happens in another process. An environment entry without "=" is refused too.
    EXPECT_THROW(process::startDetached({"/no/such/program"}, {}), process::ProcessError);
    EXPECT_THROW(process::startDetached({"/bin/true"}, {"NOEQUALS"}), process::ProcessError);
}

// The direct-start backend over copies of a service whose program is a copy of sleep in a product
// folder of the test's own, started by flock holding the service's lock (with -F the program
// itself holds it). A copy moved to the Trash while it runs is this user's service as much as the
// installed one; a copy in a folder that only looks like the Trash is not.
class ServiceCopiesTest : public ::testing::Test {
  protected:
    // filesFolder is the look-alike: trashed items lie in a folder named "files" inside the Trash,
    // and this copy lies in a folder of that name that belongs to no Trash.
    enum class Place { installed, trash, filesFolder };
    enum class Operation { turnOff, restart, turnOn, stop };

    void SetUp() override {
        char name[] = "/tmp/corvane-service-copies-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        // The paths are later compared with what /proc says about a running program, which has its
        // links resolved, so the root has to be resolved as well.
        root = fs::canonical(name);
        // The variable decides where the Trash is. It is pointed into the test's folder so that
        // the user's own Trash is left alone, and the old value is kept for TearDown.
        if (const char* value = std::getenv("XDG_DATA_HOME")) savedDataHome = value;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        makeCopy(installed());
    }
    void TearDown() override {
        // A killed holder gives up the lock a moment later, and another process waiting for it may
        // take it next, so this goes on until nobody holds it, for at most 100 rounds.
        for (int round = 0; round < 100; ++round) {
            const auto holder = files::lockHolder(lock());
            if (!holder) break;
            ::kill(*holder, SIGKILL);
            std::this_thread::sleep_for(1ms);
        }
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        // The folder goes last, after the loop above has killed the programs that run from it.
        fs::remove_all(root);
    }

    fs::path installed() const { return root / "home/Applications/Corvane"; }
    fs::path lock() const { return root / "service.lock"; }
    static fs::path programIn(const fs::path& folder) {
        return folder / "libexec/corvane/corvane-service";
    }
    // A real copy, not a link, because /proc names the file that was executed and a link would
    // lead to /bin/sleep. copy_file fails if the program is already there, so the folder must be
    // new.
    static void makeCopy(const fs::path& folder) {
        fs::create_directories(programIn(folder).parent_path());
        fs::copy_file("/bin/sleep", programIn(folder));
        fs::permissions(programIn(folder), fs::perms(0755));
    }
    // With -F flock turns into the program instead of starting a child, so the pid stays the same:
    // the pid that spawn returns is the lock's holder.
    std::vector<std::string> startCommand(const fs::path& folder) const {
        return {"/usr/bin/flock", "-F", lock().string(), programIn(folder).string(), "600"};
    }
    // Only the installed program's path is listed as accepted. The trashed copy is at another
    // path, so it has to be recognised by where the program lies in its folder.
    std::unique_ptr<UserService> service() const {
        Definition definition;
        definition.unitName = "example.service";
        definition.command = startCommand(installed());
        definition.lockPath = lock();
        definition.acceptedPrograms = {programIn(installed())};
        definition.programInFolder = "libexec/corvane/corvane-service";
        definition.label = "Example service";
        return directStartUserService(definition, {root / "home", root / "config", {}});
    }
    // The copy `place` names, running and holding the lock.
    process::Child startCopy(Place place) {
        fs::path folder = installed();
        if (place != Place::installed) {
            folder = place == Place::trash ? root / "home/Downloads/Corvane"
                                           : root / "home/files/Corvane";
            // A copy from an earlier case may still be here, and makeCopy needs an empty place.
            fs::remove_all(folder);
            makeCopy(folder);
        }
        process::Child copy = process::Child::spawn(startCommand(folder), {});
        // flock takes the lock before it becomes the program: both have happened.
        EXPECT_TRUE(runUserServiceUntil(test, [&] {
            // The error overload is used because the process may not be readable at that moment;
            // the path is then empty and the check is simply tried again.
            std::error_code error;
            return files::lockHolder(lock()) == copy.pid() &&
                   fs::canonical(fmt::format("/proc/{}/exe", copy.pid()), error) ==
                       programIn(folder);
        }));
        // The move comes after the check above, which expects the program at its first path. The
        // process keeps running through the move, like a program whose folder the user throws
        // away.
        if (place == Place::trash) files::moveToTrash(folder);
        return copy;
    }
    // Runs `operation`; its answer where it gives one.
    std::optional<bool> run(UserService& service, Operation operation) {
        // turnOff and turnOn give no answer and return std::nullopt, which the table lists for
        // them. A refusal in those two would show as an exception from settleUserService.
        switch (operation) {
            case Operation::turnOff: {
                auto done =
                    asio::co_spawn(test.executor(), service.unregisterService(), asio::use_future);
                settleUserService(test, done);
                return std::nullopt;
            }
            case Operation::restart: {
                auto done = asio::co_spawn(test.executor(), service.restart(), asio::use_future);
                return settleUserService(test, done);
            }
            case Operation::turnOn: {
                auto done =
                    asio::co_spawn(test.executor(), service.registerService(), asio::use_future);
                settleUserService(test, done);
                return std::nullopt;
            }
            case Operation::stop: {
                auto done = asio::co_spawn(test.executor(), service.stop(), asio::use_future);
                return settleUserService(test, done);
            }
        }
        return std::nullopt;
    }

    fs::path root;
    std::optional<std::string> savedDataHome;
    TestExecutor test;
};

TEST_F(ServiceCopiesTest, ACopyRunningFromTheTrashIsStoppedByEveryOperationThatReplacesOrEndsIt) {
    struct Case {
        Place place;
        Operation operation;
        bool stopped;                // the copy got SIGTERM and ended
        bool startedFromInstalled;   // a service of the installed copy holds the lock afterwards
        std::optional<bool> answer;  // of a restart or a stop
    };
    // Turning on leaves a running installed copy alone but replaces a trashed one with a service
    // of the installed copy. The look-alike is neither stopped nor replaced, and a restart or a
    // stop answers false since it cannot act on it.
    const Case cases[] = {
        {Place::installed, Operation::turnOff, true, false, std::nullopt},
        {Place::installed, Operation::restart, true, true, true},
        {Place::installed, Operation::turnOn, false, false, std::nullopt},
        {Place::installed, Operation::stop, true, false, true},
        {Place::trash, Operation::turnOff, true, false, std::nullopt},
        {Place::trash, Operation::restart, true, true, true},
        {Place::trash, Operation::turnOn, true, true, std::nullopt},
        {Place::trash, Operation::stop, true, false, true},
        {Place::filesFolder, Operation::turnOff, false, false, std::nullopt},
        {Place::filesFolder, Operation::restart, false, false, false},
        {Place::filesFolder, Operation::turnOn, false, false, std::nullopt},
        {Place::filesFolder, Operation::stop, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = fmt::format("place {} operation {}", static_cast<int>(c.place),
                                             static_cast<int>(c.operation));
        process::Child copy = startCopy(c.place);
        const auto userService = service();
        EXPECT_EQ(run(*userService, c.operation), c.answer) << name;
        if (c.stopped) {
            // The wait is bounded, and a copy that has not ended yields an empty optional, for
            // which a default status is compared. SIGTERM as the cause shows that the copy was
            // asked to end and not killed outright.
            const auto ended = copy.waitUntil(process::SteadyClock::now() + 30s);
            EXPECT_EQ(ended.value_or(process::ExitStatus{}).signal, SIGTERM) << name;
        } else {
            EXPECT_EQ(copy.tryWait(), std::nullopt) << name << ": the copy was stopped";
            // A copy that is left alone must also keep the lock, so nothing else can have started
            // in its place.
            EXPECT_EQ(files::lockHolder(lock()), copy.pid()) << name;
            // The test ends this copy itself; otherwise it would hold the lock in the check below
            // and in the next case.
            copy.terminate(std::chrono::milliseconds(100));
        }
        std::optional<pid_t> holder;
        if (c.startedFromInstalled) {
            // The new holder is flock until it has become the installed copy's program.
            EXPECT_TRUE(runUserServiceUntil(test, [&] {
                // The pid is stored outside the lambda because the new service has to be killed by
                // it afterwards. It must differ from the old copy's pid, so that the copy itself
                // is not taken for the new service.
                holder = files::lockHolder(lock());
                std::error_code error;
                return holder && *holder != copy.pid() &&
                       fs::canonical(fmt::format("/proc/{}/exe", *holder), error) ==
                           programIn(installed());
            })) << name;
        } else {
            EXPECT_EQ(files::lockHolder(lock()), std::nullopt) << name << ": started anew";
        }
        if (holder) {
            ::kill(*holder, SIGKILL);
            // The next case starts with flock waiting for this lock, so it has to be free before
            // the loop goes on.
            EXPECT_TRUE(runUserServiceUntil(test, [&] { return !files::lockHolder(lock()); }));
        }
    }
    // The registration names the service by its label.
    const std::string entry = userServiceFileText(root / "config/autostart/example.desktop");
    // With the newlines around it, the text matches a whole line and not a part of a longer name.
    EXPECT_NE(entry.find("\nName=Example service\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace corvane::user_service

namespace corvane::user_service {
namespace {

// The systemd backend against the real user manager, only where one runs. The user manager reads
// units only from the real home's folders, so this test's unit goes there under a name of its
// own, and everything it made is removed again.
TEST(RealUserSystemd, AUnitIsEnabledProbedRestartedAndRemoved) {
    TestExecutor test;
    // systemctl finds the user manager through variables of the session, so it gets this process's
    // full environment here, unlike the fake tools.
    const Tool tool{"/usr/bin/systemctl", process::currentEnvironment()};
    auto probe =
        asio::co_spawn(test.executor(), runTool(tool, {"--user", "show-environment"}, probeLimit),
                       asio::use_future);
    // The skip leaves the test at this point, before it has created anything that would need
    // removing.
    if (!settleUserService(test, probe))
        GTEST_SKIP() << "no systemd user manager answers `systemctl --user show-environment` here";

    char name[] = "/tmp/corvane-real-systemd-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    // The pid in the name keeps runs at the same time apart and avoids a clash with a unit that
    // the user has.
    const std::string unitName = fmt::format("corvane-test-{}.service", ::getpid());
    // Enabling works from the [Install] section: WantedBy names the target whose folder gets the
    // link, and status() reads that link afterwards.
    std::ofstream(folder / unitName)
        << "[Service]\nExecStart=/bin/sleep 600\n\n[Install]\nWantedBy=default.target\n";
    // Only the name and the unit file are given. With no command set, the unit's own ExecStart is
    // what runs.
    auto service = systemdUserService({unitName, folder / unitName, {}, {}, {}, {}, {}},
                                      Places::ofThisProcess(), tool);

    auto registered = asio::co_spawn(test.executor(), service->registerService(), asio::use_future);
    // This and the checks after it are not fatal, so that a failure still reaches the
    // unregistration below and leaves no unit in the real home.
    EXPECT_NO_THROW(settleUserService(test, registered));
    EXPECT_EQ(service->status(), Status::enabled);
    auto running = asio::co_spawn(test.executor(), service->isRunning(), asio::use_future);
    EXPECT_TRUE(settleUserService(test, running));
    auto restarted = asio::co_spawn(test.executor(), service->restart(), asio::use_future);
    EXPECT_TRUE(settleUserService(test, restarted));

    auto unregistered =
        asio::co_spawn(test.executor(), service->unregisterService(), asio::use_future);
    EXPECT_NO_THROW(settleUserService(test, unregistered));
    EXPECT_EQ(service->status(), Status::notRegistered);
    auto stopped = asio::co_spawn(test.executor(), service->isRunning(), asio::use_future);
    // Unregistering also stops the unit, so the probe that answered true before answers false now.
    EXPECT_FALSE(settleUserService(test, stopped));
    EXPECT_FALSE(files::exists(files::homeFolder() / ".local/share/systemd/user" / unitName));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane::user_service
