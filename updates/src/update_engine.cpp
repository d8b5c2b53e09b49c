/*
 * Checks for updates on a timer and installs them by running a separate updater program. A check
 * runs it as a probe; if that finds an update, install() runs it again, and readyToInstall() holds
 * back the answer to its download marker until the app is idle and prepared. isWorking_ keeps work
 * from overlapping within this object, and the file lock keeps out others using the same lock
 * path. Progress is kept in status_ and saved through operations_. Timed checks are scheduled only
 * after start(), and stop() leaves an already prepared installation running.
 */
#include "corvane/updates/update_engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/notify.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/sentences.hpp"
#include "corvane/updates/update_feed.hpp"

namespace corvane::updates {

namespace {

// The longest line of the updater's output that is looked at; longer ones are passed over.
constexpr std::size_t maximumUpdaterLineBytes = 4096;
// How long a terminated updater has to exit before it is killed.
constexpr std::chrono::seconds updaterTerminationGrace{2};

// Judges by the file name of the running executable; if the link cannot be read, the answer is
// false.
bool runsAsService() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && self.filename() == programs::programName(programs::Program::service);
}

// Writes the answer to the updater's input; false when it cannot.
bool writeUpdaterAnswer(process::Child& child, bool install) {
    const std::string_view answer = install ? "INSTALL\n" : "CANCEL\n";
    std::size_t written = 0;
    // A pipe may take only part of the answer, so the loop goes on from what was written and
    // retries when a signal interrupts it.
    while (written < answer.size()) {
        const ssize_t n =
            ::write(child.input().get(), answer.data() + written, answer.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the updater's output line by line until the marker, then answers it through `ready`.
asio::awaitable<void> readUpdaterOutput(std::shared_ptr<process::Child> child,
                                        AppUpdates::ReadyCallback ready) {
    auto executor = co_await asio::this_coro::executor;
    // release() hands the descriptor over to the stream, which closes it when this coroutine ends.
    asio::posix::stream_descriptor output(executor, child->output().release());
    std::string pending;
    bool overlong = false;
    std::array<char, 4096> chunk{};
    for (;;) {
        std::size_t got = 0;
        try {
            got = co_await output.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        } catch (const std::system_error& error) {
            // End of output and cancellation are ordinary endings. After another read error the
            // marker could no longer be seen, so the updater is told to exit instead of waiting
            // for an answer.
            if (error.code() != asio::error::eof && error.code() != asio::error::operation_aborted)
                child->sendSignal(SIGTERM);
            co_return;
        }
        pending.append(chunk.data(), got);
        // One read may bring several lines or only part of one; an unfinished rest stays in
        // pending for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // This is the tail of a line whose start was already dropped, so it must not be
            // compared with the marker.
            if (overlong) {
                overlong = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Without a callback the marker is passed over too, and the output is simply drained
            // to its end.
            if (line != downloadedMarker || !ready) continue;
            const bool install = co_await ready();
            if (!writeUpdaterAnswer(*child, install)) child->sendSignal(SIGTERM);
            co_return;
        }
        // For a 5000-byte line read as 4096 and 904 bytes, pending passes the limit on the second
        // read and is cleared; overlong then discards the rest up to the newline.
        if (pending.size() > maximumUpdaterLineBytes) {
            pending.clear();
            overlong = true;
        }
    }
}

}  // namespace

// One installation attempt's flags.
struct AppUpdates::Attempt {
    bool hostWasRunning = false;
    // Set once prepare() has succeeded; install() then owes a resume() if the updater does not
    // succeed.
    bool prepared = false;
    bool cancelled = false;  // stop() ended the attempt
};

AppUpdates::AppUpdates(asio::any_io_executor executor, std::filesystem::path app,
                       Operations operations, UpdateStatus status, std::filesystem::path lockPath)
    : executor_(std::move(executor)),
      app_(std::move(app)),
      operations_(std::move(operations)),
      lockPath_(std::move(lockPath)),
      status_(std::move(status)) {}

AppUpdates::~AppUpdates() {
    if (schedule_) schedule_->cancel();
    if (task_) task_->cancel();
}

// Fills in the operations the caller left empty. activity, prepare, resume and installed get no
// default here, so the caller must supply them. A given status takes the place of the saved one.
std::shared_ptr<AppUpdates> AppUpdates::create(asio::any_io_executor executor,
                                               std::filesystem::path app, Operations operations,
                                               std::optional<UpdateStatus> status,
                                               std::filesystem::path lockPath) {
    if (!operations.run)
        operations.run = [](std::filesystem::path executable, std::vector<std::string> arguments,
                            ReadyCallback ready) {
            return runUpdater(std::move(executable), std::move(arguments), std::move(ready),
                              UpdatePreferences::logPath());
        };
    if (!operations.isEnabled)
        operations.isEnabled = [] {
            return UpdatePreferences::automaticUpdatesChoice(*UpdatePreferences::defaults()) == 1;
        };
    if (!operations.save) operations.save = [](const UpdateStatus& s) { saveStatus(s); };
    if (!operations.hostIsRunning)
        operations.hostIsRunning = [] {
            return files::lockHolder(files::runtimeFolder() / "host.lock").has_value();
        };
    if (!operations.hasFeed)
        operations.hasFeed = [app] { return feedURLOfFolder(app).has_value(); };
    UpdateStatus initial = status ? std::move(*status) : readStatus();
    return std::shared_ptr<AppUpdates>(new AppUpdates(std::move(executor), std::move(app),
                                                      std::move(operations), std::move(initial),
                                                      std::move(lockPath)));
}

std::filesystem::path AppUpdates::updaterPath(const std::filesystem::path& app) {
    return app / programs::helpersFolder / "corvane-updater";
}

// A probe only looks for an update, so interactive has no effect when probe is set.
std::vector<std::string> AppUpdates::arguments(const std::filesystem::path& app, bool probe,
                                               bool interactive) {
    std::vector<std::string> list{app.string(), "--user-agent-name", "Corvane"};
    if (probe) {
        list.push_back("--probe");
    } else {
        list.push_back("--check-immediately");
        if (interactive) list.push_back("--interactive");
    }
    return list;
}

void AppUpdates::save() {
    operations_.save(status_);
}

WallTime AppUpdates::now() const {
    return executorClock(executor_).wallNow();
}

void AppUpdates::start() {
    // Must be set before scheduleNextCheck(), which does nothing while it is false.
    started_ = true;
    if (!preferenceObserver_)
        preferenceObserver_ =
            notify::observe(UpdatePreferences::changed, executor_, [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self || !self->started_) return;
                // The defaults store sees another process's write at its next read.
                self->wakeInstallation();
                self->scheduleNextCheck(std::chrono::seconds(0));
            });
    scheduleNextCheck(std::chrono::seconds(0));
}

void AppUpdates::stop() {
    if (schedule_) schedule_->cancel();
    schedule_.reset();
    // Once an installation is prepared it is left to finish. Before that, the attempt is flagged,
    // its task cancelled and a waiting readyToInstall() released, so that it sees the flag and
    // answers no.
    if (!installationPrepared_) {
        if (currentAttempt_) currentAttempt_->cancelled = true;
        if (task_) task_->cancel();
        if (waitingToInstall_) {
            // The gate is copied and the member emptied first, so the waiter never finds its old
            // gate still registered when it goes on.
            const Gate<bool> waiting = *waitingToInstall_;
            waitingToInstall_.reset();
            waiting.complete(false);
        }
    }
    preferenceObserver_.reset();
    started_ = false;
}

// Replaces any pending check. With an interval of 24 hours and a last check 20 hours ago, untilDue
// is 4 hours; a larger minimumDelay wins over it. Without a recorded check, only minimumDelay
// counts.
void AppUpdates::scheduleNextCheck(std::chrono::seconds minimumDelay) {
    if (schedule_) schedule_->cancel();
    schedule_.reset();
    if (!started_ || !operations_.isEnabled() || !operations_.hasFeed()) return;
    std::chrono::duration<double> untilDue(0);
    if (status_.lastCheck)
        untilDue = std::chrono::duration<double>(*status_.lastCheck + checkInterval.count() -
                                                 referenceSeconds(now()));
    // A check recorded in the future (a clock set back) waits no longer than one interval.
    untilDue = std::min<std::chrono::duration<double>>(untilDue, checkInterval);
    const auto delay = std::max<std::chrono::duration<double>>(untilDue, minimumDelay);
    // The due time is worked out from wall time but waited for on the boot clock, so setting the
    // wall clock during the wait does not shift it.
    const BootTime due =
        executorClock(executor_).bootNow() +
        std::chrono::duration_cast<BootTime::duration>(std::max(delay, decltype(delay)(0)));
    schedule_ = Task<void>::spawn(executor_, scheduled(weak_from_this(), due));
}

// Holds only a weak pointer while asleep, so a pending check does not keep the object alive. The
// setting is read again afterwards because it may have changed in the meantime.
asio::awaitable<void> AppUpdates::scheduled(std::weak_ptr<AppUpdates> weak, BootTime due) {
    co_await sleepUntil(due);
    auto self = weak.lock();
    if (!self || !self->operations_.isEnabled()) co_return;
    self->request(false, false);
}

void AppUpdates::request(bool checkOnly, bool interactive) {
    if (isWorking_ || !operations_.hasFeed()) return;
    // Set before the task is spawned, so a second request arriving before the task runs is turned
    // away.
    isWorking_ = true;
    task_ = Task<void>::spawn(executor_, checkTask(weak_from_this(), checkOnly, interactive));
}

asio::awaitable<void> AppUpdates::checkTask(std::weak_ptr<AppUpdates> weak, bool checkOnly,
                                            bool interactive) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->check(checkOnly, interactive);
}

// Installs an update that an earlier check found, without probing again. install() does not take
// the lock itself, since check() calls it with the lock already held.
asio::awaitable<void> AppUpdates::installTask(std::weak_ptr<AppUpdates> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->acquireLock()) {
        self->isWorking_ = false;
        self->task_.reset();
        co_return;
    }
    co_await self->install(false);
    self->releaseLock();
    self->finishWork();
}

void AppUpdates::finishWork() {
    isWorking_ = false;
    task_.reset();
}

asio::awaitable<std::optional<AppUpdates::Result>> AppUpdates::runOnce(bool probe, bool interactive,
                                                                       ReadyCallback ready) {
    try {
        co_return co_await operations_.run(updaterPath(app_), arguments(app_, probe, interactive),
                                           std::move(ready));
    } catch (const std::exception&) {
        co_return std::nullopt;  // the updater could not be started
    }
}

// Probes for an update and, unless checkOnly is set, installs it under the same lock. Probe code 0
// means an update is available and 4 means there is none; other codes count as a failed check.
asio::awaitable<void> AppUpdates::check(bool checkOnly, bool interactive) {
    if (!acquireLock()) {
        finishWork();
        // Someone else may hold the lock, so the next try waits a full interval, even when no
        // check has been recorded yet.
        scheduleNextCheck(checkInterval);
        co_return;
    }
    status_.message = checkingMessage;
    status_.working = true;
    save();
    const std::optional<Result> result = co_await runOnce(true, false, {});
    // Recorded for failed probes as well, so a failure is retried after the usual interval and not
    // at once.
    status_.lastCheck = referenceSeconds(now());
    status_.working.reset();
    if (!result) {
        status_.message = checkFailedMessage;
        save();
    } else {
        status_.checkedBuild = bundleVersion(app_);
        if (result->code == 0) {
            // A new finding permits one more automatic attempt, which activityChanged() may start
            // later if nothing is installed here.
            installationAttempted_ = false;
            status_.available = true;
            status_.needsAuthorization = false;
            status_.message = availableMessage;
            save();
            if (!checkOnly && (interactive || operations_.isEnabled()))
                co_await install(interactive);
        } else if (result->code == 4) {
            status_.available = false;
            status_.needsAuthorization = false;
            status_.message = upToDateMessage;
            save();
        } else {
            status_.message = checkFailedMessage;
            save();
        }
    }
    releaseLock();
    finishWork();
    // The interval counts from lastCheck: if installing took 10 minutes after the probe, the next
    // check is due in the interval less 10 minutes.
    scheduleNextCheck(std::chrono::seconds(0));
}

// Runs the updater for real and turns its exit code into status. The caller must hold the lock.
asio::awaitable<void> AppUpdates::install(bool interactive) {
    if (!interactive && !operations_.isEnabled()) co_return;
    installationAttempted_ = true;
    auto attempt = std::make_shared<Attempt>();
    status_.message = downloadingMessage;
    status_.working = true;
    save();
    std::weak_ptr<AppUpdates> weak = weak_from_this();
    ReadyCallback ready = [weak, attempt, interactive]() -> asio::awaitable<bool> {
        // If the object is gone, the answer is false and the updater is sent CANCEL.
        auto self = weak.lock();
        if (!self) co_return false;
        co_return co_await self->readyToInstall(attempt, interactive);
    };
    currentAttempt_ = attempt;
    const std::optional<Result> result = co_await runOnce(false, interactive, std::move(ready));
    currentAttempt_.reset();
    status_.working.reset();
    if (!result) {
        status_.message = installFailedMessage;
        save();
    } else if (result->code == 0) {
        status_.available = false;
        status_.needsAuthorization = false;
        status_.message = updatedMessage;
        save();
        // Success leaves without calling resume(), so what prepare() did stays in force, and
        // installed() learns whether the host had been running.
        operations_.installed(attempt->hostWasRunning);
        co_return;
    } else if (result->code == 3 || result->code == 5 || result->code == 8) {
        status_.needsAuthorization = true;
        status_.message = approvalMessage;
        save();
    } else if (result->code == 9) {
        // The attempt does not count, so activityChanged() can try again once automatic updates
        // are back on.
        installationAttempted_ = false;
        status_.message = automaticOffMessage;
        save();
    } else {
        status_.needsAuthorization = false;
        status_.message = installFailedMessage;
        save();
    }
    // resume() finishes before installationPrepared_ is cleared, so a stop() arriving meanwhile
    // does not cancel it halfway.
    if (attempt->prepared) co_await operations_.resume();
    installationPrepared_ = false;
}

// Decides the answer to the updater: true sends INSTALL, false sends CANCEL. Each round checks
// cancellation, the setting and idleness afresh, as all of them can change during a wait.
asio::awaitable<bool> AppUpdates::readyToInstall(std::shared_ptr<Attempt> attempt,
                                                 bool interactive) {
    for (;;) {
        const auto cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
        if (attempt->cancelled || cancellation != asio::cancellation_type::none) co_return false;
        if (!interactive && !operations_.isEnabled()) co_return false;
        if (!operations_.activity().isIdle()) {
            co_await waitForWake();
            continue;
        }
        if (!co_await operations_.prepare()) {
            co_await waitForWake();
            continue;
        }
        attempt->prepared = true;
        installationPrepared_ = true;
        attempt->hostWasRunning = operations_.hostIsRunning();
        // The setting may have been switched off while prepare() was awaited. The preparation is
        // undone here and the flag cleared, so install() does not resume a second time.
        if (!interactive && !operations_.isEnabled()) {
            co_await operations_.resume();
            attempt->prepared = false;
            installationPrepared_ = false;
            co_return false;
        }
        status_.message = installingMessage;
        status_.working = true;
        save();
        co_return true;
    }
}

asio::awaitable<void> AppUpdates::waitForWake() {
    // Saves only when something changes, so repeated rounds of waiting do not write the same
    // status again.
    if (status_.message != waitingMessage || status_.working != true) {
        status_.message = waitingMessage;
        status_.working = true;
        save();
    }
    const Gate<bool> wake;
    // Registers the gate where wakeInstallation() and stop() can find it. The value it is
    // completed with is not used; the caller checks the conditions again.
    waitingToInstall_ = wake;
    try {
        co_await awaitGate(wake);
    } catch (const std::system_error&) {
        // Cancelled: the caller's next round sees it.
    }
    // Whoever woke this wait has already emptied the member; after a cancellation it is still set
    // and is cleared here, but only if it is this wait's own gate.
    if (waitingToInstall_ && *waitingToInstall_ == wake) waitingToInstall_.reset();
}

void AppUpdates::wakeInstallation() {
    // Wakes the waiter when the app is idle, and also when automatic updates are off, so that an
    // automatic attempt can answer no instead of waiting for idleness.
    if (!operations_.activity().isIdle() && operations_.isEnabled()) return;
    if (!waitingToInstall_) return;
    const Gate<bool> waiting = *waitingToInstall_;
    waitingToInstall_.reset();
    waiting.complete(true);
}

void AppUpdates::activityChanged() {
    wakeInstallation();
    // installationAttempted_ keeps a failed installation from being repeated at every idle moment;
    // a later probe that finds an update clears it.
    if (!operations_.isEnabled() || !status_.available || status_.needsAuthorization ||
        isWorking_ || installationAttempted_ || !operations_.activity().isIdle())
        return;
    isWorking_ = true;
    task_ = Task<void>::spawn(executor_, installTask(weak_from_this()));
}

bool AppUpdates::acquireLock() {
    try {
        files::createFolders(lockPath_.parent_path());
    } catch (const files::FileError&) {
    }
    try {
        lock_ = files::tryLockExclusively(lockPath_);
    } catch (const files::FileError&) {
        // An error counts the same as a lock held elsewhere: the caller gets false and does no
        // work.
        lock_.reset();
    }
    return lock_.has_value();
}

void AppUpdates::releaseLock() {
    lock_.reset();  // closing the descriptor ends the lock
}

asio::awaitable<AppUpdates::Result> AppUpdates::runUpdater(std::filesystem::path executable,
                                                           std::vector<std::string> arguments,
                                                           ReadyCallback ready,
                                                           std::filesystem::path logPath) {
    auto executor = co_await asio::this_coro::executor;
    files::createFolders(logPath.parent_path());
    process::SpawnOptions options;
    options.environment = process::currentEnvironment();
    // Tells the updater that its marker will be answered, so it is set only when there is a
    // callback to do so.
    if (ready) options.environment.push_back("CORVANE_UPDATER_HANDSHAKE=1");
    if (runsAsService()) options.environment.push_back("CORVANE_UPDATER_SERVICE=1");
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    options.errorOutput = process::Stream::file;
    options.streamFile = logPath;
    options.newSession = true;  // terminating it ends what it started, too
    options.program = executable;
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = std::make_shared<process::Child>(process::Child::spawn(argv, options));
    // Output is read while the exit is awaited, since a full pipe would otherwise block the
    // updater. The child is shared because the reader may still need it to answer or signal.
    Task<void> reader = Task<void>::spawn(executor, readUpdaterOutput(child, std::move(ready)));
    Result result;
    bool cancelled = false;
    try {
        const process::ExitStatus status = co_await process::awaitExit(*child);
        // A death by signal follows the shell's convention: SIGTERM, 15, gives 143, which callers
        // treat as a failure.
        result.code = status.signal == 0 ? status.exitCode : 128 + status.signal;
    } catch (const std::system_error&) {
        // Only noted here, because a catch handler may not contain co_await.
        cancelled = true;
    }
    // Resetting the cancellation state lets the caller's later awaits, such as resume() in
    // install(), run instead of being cancelled at once.
    if (cancelled) {
        // The updater is ended here, without waiting on the engine's clock; the caller goes on
        // to record the outcome.
        co_await asio::this_coro::reset_cancellation_state();
        child->terminate(updaterTerminationGrace);
        result.code = -1;
    }
    // The reader may still be waiting in the callback for the app to become idle, which is
    // pointless once the updater has ended.
    reader.cancel();
    co_return result;
}

}  // namespace corvane::updates
