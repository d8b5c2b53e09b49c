// The update engine: once a day it asks the updater whether a newer Corvane exists and, with
// automatic updates on, installs it, but only while nobody uses the computer (no running
// terminals, no connected phones, no change of the service's registration under way). A
// downloaded update waits in the updater, which blocks on its standard input, until the engine
// answers "INSTALL". The host app runs one engine while the service is not registered, the
// service runs one while it is; the lock file keeps their updaters from running at once, and
// every step is recorded in the shared status file.
//
// Every operation runs on the engine's executor (its one thread), as do the operations it is
// given. Timers follow the executor's clock, so tests drive them with a manual clock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/file_events.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/updates/update_status.hpp"

namespace corvane::updates {

// The line the updater prints when the update is downloaded, and the answers it waits for.
inline constexpr std::string_view downloadedMarker = "CORVANE_UPDATE_DOWNLOADED";

class AppUpdates : public std::enable_shared_from_this<AppUpdates> {
  public:
    // One day: the time between checks, and the longest wait for the next one.
    static constexpr std::chrono::seconds checkInterval{86'400};

    struct Result {
        int code = -1;  // the updater's exit status; -1 when the wait ended without one
    };
    // Called when the updater reports the download finished: true to install, false to cancel.
    using ReadyCallback = std::function<asio::awaitable<bool>()>;
    // Runs the updater once (an empty callback: no handshake); throws when it cannot start.
    using Run = std::function<asio::awaitable<Result>(
        std::filesystem::path executable, std::vector<std::string> arguments, ReadyCallback ready)>;

    struct Operations {
        std::function<UpdateActivity()> activity;
        // Makes ready for an installation on an idle computer: true to install now.
        std::function<asio::awaitable<bool>()> prepare;
        // Undoes a successful prepare when the installation then does not take place.
        std::function<asio::awaitable<void>()> resume;
        // After a successful installation: whether the host app was running when it was prepared.
        std::function<void(bool hostWasRunning)> installed;
        Run run;                                        // default: runUpdater with the standard log
        std::function<bool()> isEnabled;                // default: the stored choice is 1
        std::function<void(const UpdateStatus&)> save;  // default: saveStatus
        std::function<bool()> hostIsRunning;  // default: somebody holds the host app's lock
        // Whether the build has an update feed; without one nothing is checked or scheduled.
        // Default: the folder's channel has a feed (feedURLOfFolder).
        std::function<bool()> hasFeed;
    };

    // `status` absent: read from the status file. Starts nothing.
    static std::shared_ptr<AppUpdates> create(
        asio::any_io_executor executor, std::filesystem::path app, Operations operations,
        std::optional<UpdateStatus> status = std::nullopt,
        std::filesystem::path lockPath = UpdatePreferences::lockPath());
    ~AppUpdates();

    // Makes the engine responsible for updates here: observes the choice and schedules checks.
    void start();
    // Ends the schedule, and a check or installation not yet prepared.
    void stop();
    // The activity may have changed: wakes a waiting installation, may start one.
    void activityChanged();
    // A check; `checkOnly` never installs, `interactive` installs even with automatic updates
    // off and passes "--interactive" to the updater.
    void request(bool checkOnly, bool interactive);

    const UpdateStatus& status() const { return status_; }
    bool isStarted() const { return started_; }
    bool isWorking() const { return isWorking_; }

    // The updater inside the Corvane folder `app`.
    static std::filesystem::path updaterPath(const std::filesystem::path& app);
    // Its arguments: the folder, "--user-agent-name", "Corvane", then "--probe", or
    // "--check-immediately" with "--interactive" for an interactive installation.
    static std::vector<std::string> arguments(const std::filesystem::path& app, bool probe,
                                              bool interactive);
    // The default run: the updater's standard error goes to the log at `logPath` (emptied or
    // created 0600, never through a link, its folder created 0700), its output is read line by
    // line for the marker, after which the ready callback's answer is written to its input.
    // Cancelled, it terminates the updater and returns -1.
    static asio::awaitable<Result> runUpdater(std::filesystem::path executable,
                                              std::vector<std::string> arguments,
                                              ReadyCallback ready, std::filesystem::path logPath);

  private:
    struct Attempt;
    AppUpdates(asio::any_io_executor executor, std::filesystem::path app, Operations operations,
               UpdateStatus status, std::filesystem::path lockPath);

    void save();
    WallTime now() const;
    void scheduleNextCheck(std::chrono::seconds minimumDelay);
    static asio::awaitable<void> scheduled(std::weak_ptr<AppUpdates> weak, BootTime due);
    static asio::awaitable<void> checkTask(std::weak_ptr<AppUpdates> weak, bool checkOnly,
                                           bool interactive);
    static asio::awaitable<void> installTask(std::weak_ptr<AppUpdates> weak);
    asio::awaitable<void> check(bool checkOnly, bool interactive);
    asio::awaitable<void> install(bool interactive);
    asio::awaitable<bool> readyToInstall(std::shared_ptr<Attempt> attempt, bool interactive);
    asio::awaitable<void> waitForWake();
    void wakeInstallation();
    bool acquireLock();
    void releaseLock();
    void finishWork();
    asio::awaitable<std::optional<Result>> runOnce(bool probe, bool interactive,
                                                   ReadyCallback ready);

    asio::any_io_executor executor_;
    std::filesystem::path app_;
    Operations operations_;
    std::filesystem::path lockPath_;
    UpdateStatus status_;
    std::optional<Task<void>> task_;
    std::optional<Task<void>> schedule_;
    bool started_ = false;
    std::optional<FileWatch> preferenceObserver_;
    std::optional<files::FileDescriptor> lock_;
    bool installationAttempted_ = false;
    std::optional<Gate<bool>> waitingToInstall_;
    std::shared_ptr<Attempt> currentAttempt_;
    bool installationPrepared_ = false;
    bool isWorking_ = false;
};

}  // namespace corvane::updates
