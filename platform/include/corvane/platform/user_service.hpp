// A per-user background service that starts at login and that the app registers, unregisters,
// probes and restarts. Two backends stand behind one interface:
//
//   systemd       - where a user manager runs (`systemctl --user show-environment` exits 0
//                   within 5 s): the product folder's unit file is copied into
//                   ~/.local/share/systemd/user/ with a drop-in that carries the app's XDG
//                   folders and the definition's command (the unit's own names the folder it was
//                   installed into), and `systemctl --user` enables, probes and restarts it. Its
//                   status is read from the unit files, without starting a process.
//   direct start  - elsewhere (CI, a session without a user manager): an XDG autostart entry is
//                   the registration, and the service is started as a detached process. It runs
//                   while it holds its lock file; a restart stops the holder (only when it is this
//                   user's service program) and starts a new one, never while another holds it. A
//                   service without a lock file runs while a process of this user runs its
//                   program.
//
// This user's service program is one of the accepted programs, or the program of a product folder
// that was moved to this user's trash while its service ran (an installed copy replaced or
// uninstalled). Either backend stops such a copy before it starts a service of its own, and when
// it is turned off, stopped or restarted, so that no service keeps running from the trash.
//
// Every operation is an awaitable that runs on the executor it is awaited on, so its time limits
// follow that executor's clock; the app awaits them on an executor of their own, off its main
// executor. `systemctl` runs as a short-lived child whose exit status alone counts: within its
// limit, or it answers false at once and is stopped in the background (SIGTERM, SIGKILL 1 s
// later, reaped).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::user_service {

// How long the service's own stop may take once it is told to end: its terminals stop within a
// bounded wait each, and work still running 10 s later is abandoned. Whoever stops the service
// waits for it this long before telling that it still runs.
inline constexpr std::chrono::nanoseconds serviceStopLimit = std::chrono::seconds(15);
// How long each run of the tool may take.
inline constexpr std::chrono::nanoseconds probeLimit =
    std::chrono::seconds(5);  // show-environment, is-active
inline constexpr std::chrono::nanoseconds restartLimit =
    serviceStopLimit +
    std::chrono::seconds(5);  // restart, and a direct restart: a stop and a start
inline constexpr std::chrono::nanoseconds changeLimit =
    std::chrono::seconds(30);  // enable --now, disable --now
// How long a tool stopped at its limit has between SIGTERM and SIGKILL.
inline constexpr std::chrono::nanoseconds terminationGrace = std::chrono::seconds(1);

enum class Status { notRegistered, enabled, requiresApproval, notFound };

// A registration that could not be made or removed; the message is the person's sentence.
class UserServiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The service manager's command-line tool.
struct Tool {
    std::filesystem::path program = "/usr/bin/systemctl";
    std::vector<std::string> environment;  // the tool's whole environment, "NAME=value"
};

// Runs `tool` with `arguments`, its standard output and error on /dev/null: true exactly when it
// exits 0 within `limit`. A tool that cannot start answers false. At the limit, or when the
// awaiting coroutine is cancelled, it answers false at once and the tool is stopped in the
// background.
asio::awaitable<bool> runTool(const Tool& tool, std::vector<std::string> arguments,
                              std::chrono::nanoseconds limit);

// The service, as each backend needs it.
struct Definition {
    std::string unitName;                // "net.halberk.corvane.service.service"
    std::filesystem::path unitTemplate;  // the product folder's unit file (systemd)
    std::vector<std::string> command;    // the program and its arguments (direct start)
    std::filesystem::path lockPath;      // held while the service runs (direct start)
    // The programs a restart may stop (direct start), each a resolved path.
    std::vector<std::filesystem::path> acceptedPrograms;
    // The program's place inside a product folder ("libexec/corvane/corvane-service"), by which
    // a copy running from the trash is known; none: such a copy is not looked for.
    std::filesystem::path programInFolder;
    // What the registration is called where it is listed ("Corvane background service").
    std::string label;
};

// Where the registration lives, and the app's environment it is made from.
struct Places {
    std::filesystem::path home;
    std::filesystem::path configHome;  // ${XDG_CONFIG_HOME:-$HOME/.config}
    std::vector<std::string> environment;
    // This process's home, configuration home and environment.
    static Places ofThisProcess();
};

// Where the backends keep the registration of the unit `unitName` for `places`: the systemd
// backend's copy of the unit file (its drop-in folder "<unitName>.d" beside it), and the
// direct-start backend's autostart entry.
std::filesystem::path unitCopyPath(const Places& places, const std::string& unitName);
std::filesystem::path autostartEntryPath(const Places& places, const std::string& unitName);

class UserService {
  public:
    virtual ~UserService() = default;
    // The registration as the files show it; starts no process.
    virtual Status status() const = 0;
    // Registers and starts the service; throws UserServiceError.
    virtual asio::awaitable<void> registerService() = 0;
    // Stops and unregisters it; throws UserServiceError.
    virtual asio::awaitable<void> unregisterService() = 0;
    // Whether it runs now (within probeLimit, else false).
    virtual asio::awaitable<bool> isRunning() = 0;
    // Stops and starts it again; true when that was accepted within restartLimit.
    virtual asio::awaitable<bool> restart() = 0;
    // Stops it, leaving the registration, and waits up to serviceStopLimit for it to end: true
    // when no service of this user runs then.
    virtual asio::awaitable<bool> stop() = 0;
};

// The systemd backend, running `tool`.
std::unique_ptr<UserService> systemdUserService(Definition definition, Places places, Tool tool);
// The direct-start backend.
std::unique_ptr<UserService> directStartUserService(Definition definition, Places places);
// The systemd backend when `systemctl --user show-environment` exits 0 within probeLimit, else
// direct start.
asio::awaitable<std::unique_ptr<UserService>> chooseUserService(Definition definition,
                                                                Places places, Tool tool);

// Quotes `value` as one word of a systemd unit setting ("…" with C escapes, "%" doubled) or of a
// desktop entry's Exec key ("…" with its escapes, then the value escapes of a string key, "%"
// doubled). Throws UserServiceError for a value with a control character.
std::string systemdQuoted(const std::string& value);
std::string desktopExecQuoted(const std::string& value);

}  // namespace corvane::user_service
