/*
 * Manages a per-user background service in one of two ways: through the systemd user manager, or
 * through a desktop autostart entry and directly launched processes. chooseUserService probes the
 * manager once and returns the matching UserService. Registration in both writes its files first,
 * then stops copies running from the trash, then starts the service. Both find the service's
 * processes by lock file or by a scan of /proc, and hold each one by a pidfd so that signals and
 * waits stay on the process that was checked. Tools run under a time limit, and a failed run is
 * answered as false.
 */
#include "corvane/platform/user_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/platform/sentences.hpp"

namespace corvane::user_service {
namespace {

namespace fs = std::filesystem;

// A unit file larger than this is not copied.
constexpr std::size_t maximumServiceUnitBytes = 64 * 1024;
// The XDG folders the service must share with the app.
constexpr std::array<std::string_view, 5> serviceSharedFolderVariables = {
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
constexpr std::string_view serviceDropInFileName = "environment.conf";

// The values checked here end up in line-based files (a systemd drop-in, a desktop entry), where
// an embedded newline would begin a new setting. Bytes are read as unsigned, so UTF-8 bytes from
// 0x80 up pass instead of comparing as negative numbers.
void refuseServiceControlCharacters(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            throw UserServiceError(platform::sentences::serviceControlCharacter);
}

// A string value of a desktop entry: a backslash is written doubled.
std::string desktopStringValue(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The first matching entry wins. The test for '=' right after the name keeps "HOME" from matching
// "HOMEPAGE=x". An entry such as "HOME=" yields an empty string, which is distinct from the
// nullopt of a variable that is not set.
std::optional<std::string> valueInEnvironment(const std::vector<std::string>& environment,
                                              std::string_view name) {
    for (const auto& entry : environment)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// Compares the text stored in the link and does not resolve it, so a link that reaches the target
// through another link does not count. An error on either call gives false.
bool isLinkToTarget(const fs::path& path, const fs::path& target) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error)) &&
           fs::read_symlink(path, error) == target;
}

// The link itself is examined, not what it points to, so a dangling link still counts as an entry.
bool registrationEntryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The parent folder has to exist before the file can be written into it. Failures are not handled
// here: the callers turn files::FileError into the sentence that fits their step.
void writeRegistrationFile(const fs::path& path, std::string_view contents) {
    files::createFolders(path.parent_path());
    files::writeFileAtomically(path, contents);
}

// The shared pointer is taken by value, so the coroutine frame owns the child for as long as this
// runs detached, after runTool has already returned.
asio::awaitable<void> stopToolInBackground(std::shared_ptr<process::Child> child) {
    try {
        co_await process::awaitTermination(*child, terminationGrace);
    } catch (const std::exception&) {
        // The child's destructor kills and reaps what is left.
    }
}

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so these system calls are made directly.
files::FileDescriptor openServiceProcess(pid_t pid) {
    // The system call returns -1 on failure, for instance when the process has already gone.
    // ownServiceProcess tests the result before it relies on it.
    return files::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process behind `pidfd` ends within `limit` on the executor's clock.
asio::awaitable<bool> awaitServiceEnd(const files::FileDescriptor& pidfd,
                                      std::chrono::nanoseconds limit) {
    // The stream descriptor closes what it is given, so it gets a duplicate and the caller's pidfd
    // stays open for later use. If no duplicate can be made, the end cannot be observed and the
    // answer is false.
    const int copy = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return false;
    asio::posix::stream_descriptor end(co_await asio::this_coro::executor, copy);
    try {
        // A pidfd becomes readable when its process terminates, so a plain read wait serves as the
        // exit notice, even for a process that is not a child of this one.
        co_await withTimeout(
            end.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable), limit);
    } catch (const std::system_error&) {
        co_return false;
    }
    co_return true;
}

// The real user id of process `pid`, from /proc/<pid>/status.
std::optional<uid_t> realUserOfProcess(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Uid:")) {
            // The line lists the real, effective, saved and filesystem ids in that order, and the
            // scan takes the first. "Uid: 1000 0 0 0" gives 1000. The blank in the format also
            // matches the tab that the kernel writes.
            unsigned long uid = 0;
            if (std::sscanf(line.c_str(), "Uid: %lu", &uid) == 1) return static_cast<uid_t>(uid);
        }
    return std::nullopt;
}

// A process of this user that runs the service's program, pinned by its descriptor.
struct ServiceProcess {
    pid_t pid = 0;
    files::FileDescriptor pidfd;
    bool fromTrash = false;  // its product folder lies in this user's trash
};

// Whether `program` (resolved) is the service's program of a product folder in this user's trash.
bool isTrashedCopyOf(const Definition& definition, const fs::path& program) {
    // Without a relative program path there is no way to tell where the product folder begins, so
    // nothing is treated as a trashed copy.
    if (definition.programInFolder.empty()) return false;
    // Goes up one level for each component of programInFolder. With "bin/tool" and the program
    // /t/App/bin/tool, two steps lead to /t/App.
    fs::path folder = program;
    for (auto part = definition.programInFolder.begin(); part != definition.programInFolder.end();
         ++part)
        folder = folder.parent_path();
    // Joining the parts again must give back the same program. A process that runs
    // /t/App/bin/other also leads to /t/App, but fails this comparison.
    return folder / definition.programInFolder == program && files::liesInTrash(folder);
}

// The process `pid` when it is this user's service program. The descriptor is opened first, so
// the checks and a later signal reach the same process.
std::optional<ServiceProcess> ownServiceProcess(const Definition& definition, pid_t pid) {
    files::FileDescriptor pidfd = openServiceProcess(pid);
    // An empty optional compares unequal to any uid, so a process whose status cannot be read is
    // refused like one of another user.
    if (!pidfd || realUserOfProcess(pid) != ::getuid()) return std::nullopt;
    std::error_code error;
    // The exe link names the program file that the process runs. A program whose file has been
    // deleted no longer resolves, and its process is then passed over.
    const fs::path program = fs::canonical(fmt::format("/proc/{}/exe", pid), error);
    if (error) return std::nullopt;
    const auto& accepted = definition.acceptedPrograms;
    // The comparison is exact and `program` is fully resolved, so an accepted path that still
    // contains a symbolic link would not match.
    if (std::find(accepted.begin(), accepted.end(), program) != accepted.end())
        return ServiceProcess{pid, std::move(pidfd), false};
    if (isTrashedCopyOf(definition, program)) return ServiceProcess{pid, std::move(pidfd), true};
    return std::nullopt;
}

// This user's processes of the service: the holder of its lock file, or, for a service without
// one, every process that runs its program.
std::vector<ServiceProcess> ownServiceProcesses(const Definition& definition) {
    std::vector<ServiceProcess> found;
    if (!definition.lockPath.empty()) {
        // At most one process comes from this branch. A holder that fails the checks of
        // ownServiceProcess yields an empty list, even though the lock is taken.
        if (const auto holder = files::lockHolder(definition.lockPath))
            if (auto own = ownServiceProcess(definition, *holder)) found.push_back(std::move(*own));
        return found;
    }
    std::error_code error;
    // If /proc cannot be opened, the iterator is already at its end and the result is empty.
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        // The whole name must be a positive number: "1234" is taken, while "self" and "12ab" are
        // skipped.
        const auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (problem != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (auto own = ownServiceProcess(definition, pid)) found.push_back(std::move(*own));
    }
    return found;
}

// Whether the service runs: its lock file is held (by anyone), or, without one, a process of this
// user runs its program.
bool serviceRuns(const Definition& definition) {
    // Because the holder is not checked here, this can be true while ownServiceProcesses returns
    // nothing. DirectStartUserService::restart relies on that difference.
    if (!definition.lockPath.empty()) return files::lockHolder(definition.lockPath).has_value();
    return !ownServiceProcesses(definition).empty();
}

// The result is dropped, since a process that has ended in the meantime needs no signal. Sending
// through the pidfd cannot hit another process that was given the same pid.
void sendTerminate(const files::FileDescriptor& pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
}

// Sends SIGTERM to each process and waits, up to `limit` in all, for every one to end.
asio::awaitable<bool> stopServiceProcesses(std::vector<ServiceProcess> processes,
                                           std::chrono::nanoseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    const Clock& clock = executorClock(executor);
    // One deadline covers the whole list. With a limit of 10 s, a first process that takes 4 s
    // leaves 6 s for the second.
    const MonotonicTime deadline = timeAfter(clock.monotonicNow(), limit);
    // All signals go out before the first wait, so the processes shut down side by side and share
    // the limit instead of using it up one after another.
    for (const ServiceProcess& process : processes)
        sendTerminate(process.pidfd);
    bool ended = true;
    for (const ServiceProcess& process : processes) {
        // Once the deadline has passed, the difference is negative and is raised to zero. The loop
        // goes on after a process that did not end, so each one is still looked at.
        const auto left = std::max<std::chrono::nanoseconds>(deadline - clock.monotonicNow(),
                                                             std::chrono::nanoseconds::zero());
        if (!co_await awaitServiceEnd(process.pidfd, left)) ended = false;
    }
    // An empty list arrives here at once with true, which lets callers pass the result of
    // fromTrash without testing it.
    co_return ended;
}

// The processes of `processes` that run from a copy in the trash.
std::vector<ServiceProcess> fromTrash(std::vector<ServiceProcess> processes) {
    std::erase_if(processes, [](const ServiceProcess& process) { return !process.fromTrash; });
    return processes;
}

// The systemd variant. It keeps a copy of the unit file and, beside it, a drop-in with the shared
// folders and the current command. Enabling, starting and stopping are left to the tool. Processes
// that run outside the unit are handled here, because the manager does not know them.
class SystemdUserService final : public UserService {
  public:
    SystemdUserService(Definition definition, Places places, Tool tool)
        : definition_(std::move(definition)), places_(std::move(places)), tool_(std::move(tool)) {}

    Status status() const override {
        const fs::path configUnits = places_.configHome / "systemd/user";
        // Masking a unit links its name to /dev/null. This is tested first because a masked unit
        // can still have its link under default.target.wants and would otherwise be reported as
        // enabled.
        if (isLinkToTarget(configUnits / definition_.unitName, "/dev/null"))
            return Status::requiresApproval;
        // Enabling leaves a link here for a unit wanted by default.target, so the state can be
        // read from disk without running the tool.
        if (registrationEntryExists(configUnits / "default.target.wants" / definition_.unitName))
            return Status::enabled;
        return Status::notRegistered;
    }

    // Throws UserServiceError with the sentence for the step that failed. The values are checked
    // and the unit template is read before anything is written, so bad input leaves the existing
    // registration as it was.
    asio::awaitable<void> registerService() override {
        std::string dropIn = "[Service]\n";
        // Variables that are not set are left out of the drop-in. The quotes enclose the whole
        // assignment, as in "XDG_DATA_HOME=/home/u/my data", because a blank would otherwise split
        // it in two.
        for (std::string_view name : serviceSharedFolderVariables)
            if (auto value = valueInEnvironment(places_.environment, name)) {
                refuseServiceControlCharacters(*value);
                dropIn += "Environment=" + systemdQuoted(fmt::format("{}={}", name, *value)) + "\n";
            }
        // The program of the folder registering it, wherever that folder lies now: the unit file
        // names the folder it was installed into, which a move leaves behind.
        if (!definition_.command.empty()) {
            std::string command;
            for (const std::string& argument : definition_.command)
                command += (command.empty() ? "" : " ") + systemdQuoted(argument);
            // The empty ExecStart= clears the command that the unit file brings along. Without it
            // the line after it would add a second command, which systemd accepts only for oneshot
            // services.
            dropIn += "ExecStart=\nExecStart=" + command + "\n";
        }
        Bytes unit;
        try {
            unit = files::readFileBounded(definition_.unitTemplate, maximumServiceUnitBytes);
        } catch (const files::FileError&) {
            throw UserServiceError(platform::sentences::serviceMissingUnit);
        }
        try {
            writeRegistrationFile(
                unitCopy(),
                std::string_view(reinterpret_cast<const char*>(unit.data()), unit.size()));
            writeRegistrationFile(dropInPath(), dropIn);
        } catch (const files::FileError&) {
            throw UserServiceError(platform::sentences::serviceCannotRegister);
        }
        // A copy still running from the trash would keep the new one from starting.
        if (!co_await stopServiceProcesses(fromTrash(ownServiceProcesses(definition_)),
                                           serviceStopLimit))
            throw UserServiceError(platform::sentences::serviceCannotStart);
        // enable also makes the manager reload its configuration, so it sees the files just
        // written, and --now starts the unit in the same call.
        std::vector<std::string> arguments{"--user", "enable", "--now", definition_.unitName};
        if (!co_await runTool(tool_, std::move(arguments), changeLimit))
            throw UserServiceError(platform::sentences::serviceCannotRegister);
    }

    asio::awaitable<void> unregisterService() override {
        // The tool runs while the unit file is still in place, because the manager finds the unit
        // to stop and unlink by its name. If this fails, no file is removed.
        std::vector<std::string> arguments{"--user", "disable", "--now", definition_.unitName};
        if (!co_await runTool(tool_, std::move(arguments), changeLimit))
            throw UserServiceError(platform::sentences::serviceCannotUnregister);
        // Removal is best effort: the unit is already disabled, so errors are collected and not
        // looked at.
        std::error_code error;
        fs::remove(dropInPath(), error);
        // Removing a folder succeeds only when it is empty, so a drop-in folder that holds further
        // files stays.
        fs::remove(dropInPath().parent_path(), error);
        fs::remove(unitCopy(), error);
        // What the unit did not hold (a copy started directly, one left in the trash) ends too.
        for (const ServiceProcess& process : ownServiceProcesses(definition_))
            sendTerminate(process.pidfd);
    }

    // The manager's view alone counts: a copy started outside the unit is not seen here. A tool
    // that cannot run or exceeds probeLimit also gives false.
    asio::awaitable<bool> isRunning() override {
        std::vector<std::string> arguments{"--user", "is-active", "--quiet", definition_.unitName};
        co_return co_await runTool(tool_, std::move(arguments), probeLimit);
    }

    // A copy from the trash could still hold the service's lock, so it has to end before the unit
    // starts again. If it does not end in time, the unit is left untouched.
    asio::awaitable<bool> restart() override {
        if (!co_await stopServiceProcesses(fromTrash(ownServiceProcesses(definition_)),
                                           serviceStopLimit))
            co_return false;
        std::vector<std::string> arguments{"--user", "restart", definition_.unitName};
        co_return co_await runTool(tool_, std::move(arguments), restartLimit);
    }

    asio::awaitable<bool> stop() override {
        std::vector<std::string> arguments{"--user", "stop", definition_.unitName};
        // The unit is stopped first. If its process were signalled directly, a Restart= setting in
        // the unit could make the manager bring it back.
        const bool stopped = co_await runTool(tool_, std::move(arguments), serviceStopLimit);
        // Ends copies that run outside the unit. The result is not needed because serviceRuns
        // below looks at the final state. With both waits, the call can take up to twice
        // serviceStopLimit.
        co_await stopServiceProcesses(ownServiceProcesses(definition_), serviceStopLimit);
        co_return stopped && !serviceRuns(definition_);
    }

  private:
    fs::path unitCopy() const { return unitCopyPath(places_, definition_.unitName); }
    // For a unit "a.service" this is a.service.d/environment.conf next to the unit copy, the place
    // where systemd looks for additions to that unit.
    fs::path dropInPath() const {
        return unitCopy().parent_path() / (definition_.unitName + ".d") /
               std::string(serviceDropInFileName);
    }

    Definition definition_;
    Places places_;
    Tool tool_;
};

// The variant without a user manager. The autostart entry covers later logins, while this class
// launches the process itself for the current session. Since no manager keeps track, whether the
// service runs is worked out anew on each call.
class DirectStartUserService final : public UserService {
  public:
    DirectStartUserService(Definition definition, Places places)
        : definition_(std::move(definition)), places_(std::move(places)) {}

    Status status() const override {
        std::error_code error;
        // Links are not followed, so a symbolic link under the entry's name counts as not
        // registered, even if it points to a regular file.
        return fs::is_regular_file(fs::symlink_status(entryPath(), error)) ? Status::enabled
                                                                           : Status::notRegistered;
    }

    asio::awaitable<void> registerService() override {
        std::string exec;
        for (const auto& argument : definition_.command)
            exec += (exec.empty() ? "" : " ") + desktopExecQuoted(argument);
        // Without a label the unit name lends its stem: "a.service" becomes "a".
        const std::string label = definition_.label.empty()
                                      ? fs::path(definition_.unitName).stem().string()
                                      : definition_.label;
        // The label goes into the entry without passing through desktopExecQuoted, which makes
        // this check for the arguments.
        refuseServiceControlCharacters(label);
        const std::string entry =
            fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nNoDisplay=true\n",
                        desktopStringValue(label), exec);
        try {
            writeRegistrationFile(entryPath(), entry);
        } catch (const files::FileError&) {
            throw UserServiceError(platform::sentences::serviceCannotRegister);
        }
        // A copy still running from the trash makes way for this one.
        if (!co_await stopServiceProcesses(fromTrash(ownServiceProcesses(definition_)),
                                           serviceStopLimit))
            throw UserServiceError(platform::sentences::serviceCannotStart);
        // A service that already runs is kept, so registering again does not launch a second one.
        if (!serviceRuns(definition_) && !start())
            throw UserServiceError(platform::sentences::serviceCannotStart);
    }

    // The entry goes first. If that fails, the processes are left running. They are signalled
    // afterwards but not waited for, so one may still be shutting down on return.
    asio::awaitable<void> unregisterService() override {
        try {
            files::removeFile(entryPath());
        } catch (const files::FileError&) {
            throw UserServiceError(platform::sentences::serviceCannotUnregister);
        }
        for (const ServiceProcess& process : ownServiceProcesses(definition_))
            sendTerminate(process.pidfd);
        // Nothing above awaits, so this statement is what makes the function a coroutine.
        co_return;
    }

    asio::awaitable<bool> isRunning() override { co_return serviceRuns(definition_); }

    // A service that does not run is simply started. Otherwise the old processes must have ended
    // before start() is called, so that the new one finds the lock free.
    asio::awaitable<bool> restart() override {
        if (serviceRuns(definition_)) {
            std::vector<ServiceProcess> own = ownServiceProcesses(definition_);
            // A lock held by what is not this user's service program is left alone.
            if (own.empty()) co_return false;
            if (!co_await stopServiceProcesses(std::move(own), serviceStopLimit)) co_return false;
            // Another copy that took the lock in the meantime runs as the service.
            if (serviceRuns(definition_)) co_return true;
        }
        co_return start();
    }

    asio::awaitable<bool> stop() override {
        // The result is not used: the fresh look below decides. A lock held by a process that is
        // not ours therefore gives false, and with nothing running the answer is true at once.
        co_await stopServiceProcesses(ownServiceProcesses(definition_), serviceStopLimit);
        co_return !serviceRuns(definition_);
    }

  private:
    fs::path entryPath() const { return autostartEntryPath(places_, definition_.unitName); }

    // True means only that the launch worked, not that the service came up. It receives the stored
    // environment, and with it the folders the app was given.
    bool start() const {
        try {
            process::startDetached(definition_.command, places_.environment);
            return true;
        } catch (const process::ProcessError&) {
            return false;
        }
    }

    Definition definition_;
    Places places_;
};

}  // namespace

// False covers a tool that could not be started, a failing exit status, a run past the limit and a
// cancelled wait. The caller cannot tell these apart.
asio::awaitable<bool> runTool(const Tool& tool, std::vector<std::string> arguments,
                              std::chrono::nanoseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    // The child's argument list begins with the program itself, so callers pass only what follows
    // it.
    arguments.insert(arguments.begin(), tool.program.string());
    process::SpawnOptions options;
    options.environment = tool.environment;
    options.input = process::Stream::inherit;
    std::shared_ptr<process::Child> child;
    try {
        child = std::make_shared<process::Child>(process::Child::spawn(arguments, options));
    } catch (const process::ProcessError&) {
        co_return false;
    }
    std::optional<process::ExitStatus> status;
    try {
        status = co_await process::awaitExit(*child, limit);
    } catch (const std::system_error&) {
        // Cancelled: answered as a run past its limit.
    }
    if (status) co_return status->succeeded();
    // The child still runs at this point. Handing it to a detached coroutine lets the caller have
    // its answer now instead of waiting through terminationGrace as well.
    asio::co_spawn(executor, stopToolInBackground(std::move(child)), asio::detached);
    co_return false;
}

// The folder is fixed below the home folder, whatever XDG_DATA_HOME says.
fs::path unitCopyPath(const Places& places, const std::string& unitName) {
    return places.home / ".local/share/systemd/user" / unitName;
}

// "a.service" gives autostart/a.desktop. status, registerService and unregisterService all depend
// on this name, so changing it would leave earlier entries behind.
fs::path autostartEntryPath(const Places& places, const std::string& unitName) {
    return places.configHome / "autostart" / (fs::path(unitName).stem().string() + ".desktop");
}

Places Places::ofThisProcess() {
    return {files::homeFolder(), files::configFolder().parent_path(),
            process::currentEnvironment()};
}

std::unique_ptr<UserService> systemdUserService(Definition definition, Places places, Tool tool) {
    return std::make_unique<SystemdUserService>(std::move(definition), std::move(places),
                                                std::move(tool));
}

std::unique_ptr<UserService> directStartUserService(Definition definition, Places places) {
    return std::make_unique<DirectStartUserService>(std::move(definition), std::move(places));
}

asio::awaitable<std::unique_ptr<UserService>> chooseUserService(Definition definition,
                                                                Places places, Tool tool) {
    // This request changes nothing and succeeds only when a user manager answers, which is what
    // the systemd variant needs.
    std::vector<std::string> arguments{"--user", "show-environment"};
    if (co_await runTool(tool, std::move(arguments), probeLimit))
        co_return systemdUserService(std::move(definition), std::move(places), std::move(tool));
    co_return directStartUserService(std::move(definition), std::move(places));
}

// systemd expands '%' as a specifier, so it is doubled, while a quote or backslash gets a
// backslash in front. The value 5%"x becomes "5%%\"x" including the outer quotes.
std::string systemdQuoted(const std::string& value) {
    refuseServiceControlCharacters(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::string desktopExecQuoted(const std::string& value) {
    refuseServiceControlCharacters(value);
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the key's value is then escaped
    // as every string value is, which doubles each backslash.
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        // Three added backslashes and the character itself make four: quoting turns one into two,
        // and the value escape doubles those. For '$' the single quoting backslash is doubled,
        // which gives two in front of it.
        if (c == '\\') quoted += "\\\\\\";
        // A single '%' would begin a field code in an Exec line, and a doubled one stands for the
        // character.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace corvane::user_service
