/*
 * Moves the running app's folder into an Applications folder and then starts the installed copy in
 * its place. moveToApplications() copies into an incoming folder beside the destination and checks
 * that copy; only then does it stop the old service, trash the old version and move the new one
 * in. A failure before that swap therefore leaves the installed version as it was. relaunch()
 * passes on the instance lock: this process lets go of it, starts the new program and quits once
 * the lock is held again, or takes it back and reports a failure.
 */
#include "corvane/host/application_location.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "corvane/host/host_words.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

const log::Logger locationLogger("net.halberk.corvane.host", "location");

// Kinds whose text has no "%@" ignore `path`, so their callers leave it out or pass an empty one.
std::string locationSentence(ApplicationLocationError::Kind kind, const std::string& path) {
    using Kind = ApplicationLocationError::Kind;
    switch (kind) {
        case Kind::copyFailed:
            return hostText(
                "Corvane could not be copied to %@. The installed version was left "
                "as it was.",
                {path});
        case Kind::notCorvane:
            return hostText("The copy in %@ is not a Corvane app, so nothing was replaced.",
                            {path});
        case Kind::existingIsNotCorvane:
            return hostText(
                "%@ is not Corvane, so it was not replaced. Remove or rename it in "
                "Finder.",
                {path});
        case Kind::replacementFailed:
            return hostText(
                "Corvane could not replace the installed version in %@. The installed "
                "version was left as it was.",
                {path});
        case Kind::noWritableApplicationsFolder:
            return hostText(
                "Corvane could not be moved because no Applications folder is "
                "writable; drag it there in Finder.");
        case Kind::signatureInvalid:
            return hostText(
                "The copy of Corvane failed its signature check, so nothing was "
                "replaced.");
        case Kind::relaunchFailed:
            return hostText(
                "Corvane was copied to Applications but could not be opened. Open it "
                "from the Applications folder.");
        case Kind::serviceStillRunning:
            return hostText(
                "Corvane could not replace the installed version in %@ because its background "
                "service did not stop. The installed version was left as it was.",
                {path});
    }
    return {};
}

// stat() follows links, so an Applications folder that is itself a link is accepted. AT_EACCESS
// asks for the effective user, whose rights apply to the later writes; plain access() would ask
// for the real one.
bool isWritableFolder(const fs::path& folder) {
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

// Uses lstat, so a link that leads nowhere still counts as an entry and its place is not taken for
// free.
bool locationEntryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool isRealFolder(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // removes a link itself, never what it names
}

// Whether `folder` is a real folder (not a link) whose identifier is `expected`.
bool carriesIdentifier(const fs::path& folder, const std::optional<std::string>& expected,
                       const ApplicationLocation::FolderChecks& checks) {
    // Without an expected identifier nothing matches, so no folder is copied or replaced on the
    // strength of two missing identifiers being equal.
    if (!expected || !isRealFolder(folder)) return false;
    const std::optional<std::string> identifier = checks.identifier(folder);
    return identifier && *identifier == *expected;
}

// Whether the process `pid` has ended, asked through a pidfd (it is no child of ours).
class ProcessEnd {
  public:
    explicit ProcessEnd(pid_t pid)
        : descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    bool ended() const {
        if (!descriptor_) return true;  // already gone when we asked
        pollfd entry{descriptor_.get(), POLLIN, 0};
        // A pidfd becomes readable when its process ends. The zero timeout makes this a mere look
        // that never waits; a failed poll() returns -1 and counts as still running.
        return ::poll(&entry, 1, 0) > 0;
    }

  private:
    files::FileDescriptor descriptor_;
};

// Runs `operation` to its end on an event loop of its own, on the calling thread.
template <typename T>
T onOwnLoop(asio::awaitable<T> operation) {
    // Blocks the calling thread until the operation is over: run() returns when the loop has no
    // work left, and get() then hands over the result or throws the operation's exception again.
    // This lets the synchronous move use the service's coroutines.
    asio::io_context loop;
    auto answer = asio::co_spawn(loop, std::move(operation), asio::use_future);
    loop.run();
    return answer.get();
}

// Starts the service again through `handover`, which may fail only into the log: the folders are
// as they will stay, and the app that opens next finds the service as it is.
void startServiceAgain(const ApplicationLocation::ServiceHandover& handover,
                       const fs::path& installed) {
    if (!handover.start) return;
    try {
        handover.start(installed);
    } catch (const std::exception& error) {
        locationLogger.error("the service of {} did not start: {}", installed.string(),
                             error.what());
    }
}

asio::awaitable<void> awaitRelaunch(
    fs::path installed, HostInstanceLock* lock, std::function<void()> quit,
    std::function<void(const ApplicationLocationError&)> onFailure) {
    const fs::path program = programs::programPath(programs::Program::app, installed);
    // Released before the start, because the new program has to take this same lock. `lock` is a
    // plain pointer, so its owner must outlive this coroutine.
    lock->release();
    std::optional<ProcessEnd> started;
    try {
        started.emplace(process::startDetached({program.string()}, process::currentEnvironment()));
    } catch (const process::ProcessError& error) {
        locationLogger.error("could not start {}: {}", program.string(), error.what());
    }
    if (started) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Fixed once before the loop, so that the pauses between looks count towards the limit.
        const MonotonicTime deadline =
            executorClock(executor).monotonicNow() + ApplicationLocation::relaunchLimit;
        while (true) {
            // This process has let go of the lock, so any holder found here is another instance.
            // The lock is looked at before the end and the deadline, so one taken just in time
            // still counts.
            if (HostInstanceLock::heldByAnyProcess(lock->path())) {
                quit();
                co_return;
            }
            if (started->ended() || executorClock(executor).monotonicNow() >= deadline) break;
            co_await sleepFor(ApplicationLocation::relaunchPoll);
        }
        locationLogger.error("{} did not take the instance lock", program.string());
    }
    // Both failures arrive here, a program that did not start and one that never took the lock.
    // This instance goes on running, so it tries to get the lock back before it reports.
    lock->take();
    onFailure(ApplicationLocationError(ApplicationLocationError::Kind::relaunchFailed));
}

}  // namespace

fs::path HostInstanceLock::defaultPath() {
    return files::runtimeFolder() / std::string(fileName);
}

HostInstanceLock::HostInstanceLock(fs::path path) : path_(std::move(path)) {}

// Calling it again while the lock is held answers true without locking anew. A lock that cannot be
// had gives false instead of an exception; file errors go to the log.
bool HostInstanceLock::take() {
    if (descriptor_) return true;
    try {
        files::createFolders(path_.parent_path());
        if (auto descriptor = files::tryLockExclusively(path_))
            descriptor_ = std::move(*descriptor);
    } catch (const files::FileError& error) {
        locationLogger.error("could not take the instance lock: {}", error.what());
    }
    return held();
}

// The lock is tied to the open descriptor, so closing that is all it takes to let go.
void HostInstanceLock::release() {
    descriptor_.reset();
}

bool HostInstanceLock::heldByAnyProcess(const fs::path& path) {
    return files::lockHolder(path).has_value();
}

// The base builds its sentence first, while `path` is still whole; only then is it moved into the
// member.
ApplicationLocationError::ApplicationLocationError(Kind kind, std::string path)
    : std::runtime_error(locationSentence(kind, path)), kind_(kind), path_(std::move(path)) {}

ApplicationLocation::FolderChecks ApplicationLocation::standardChecks() {
    // The verifier sits behind a shared pointer, so copies of the callback share one. Callers
    // learn only yes or no; the reason for a no goes to the log.
    return {updates::bundleIdentifier,
            [verifier = std::make_shared<const updates::FolderVerifier>()](const fs::path& folder) {
                if (const auto problem = verifier->verify(folder)) {
                    locationLogger.notice("{} does not verify: {}", folder.string(),
                                          problem->sentence());
                    return false;
                }
                return true;
            }};
}

// The order counts: moveToApplications() prefers the earlier folder, the system's, and creates
// only the last one, the user's, when it is missing. The install folders' parents are returned,
// since the app's own folder name is added there.
std::vector<fs::path> ApplicationLocation::applicationsFolders(const fs::path& home) {
    return {fs::path(programs::systemInstallFolder).parent_path(),
            programs::userInstallFolder(home).parent_path()};
}

ApplicationLocation::ServiceHandover ApplicationLocation::serviceHandover(
    user_service::UserService& running,
    std::function<std::unique_ptr<user_service::UserService>(const fs::path&)> serviceOf) {
    // Whether the service was registered when it was stopped, so that it is started again.
    auto registered = std::make_shared<bool>(false);
    ServiceHandover handover;
    // `running` is captured by reference and must outlive the handover. Its status is read before
    // the stop, which might change it.
    handover.stop = [&running, registered] {
        *registered = running.status() == user_service::Status::enabled;
        return onOwnLoop(running.stop());
    };
    handover.start = [registered, serviceOf = std::move(serviceOf)](const fs::path& installed) {
        if (!*registered) return;
        // Made for the folder that is installed now and not taken from `running`, so the
        // registration is made for the copy that is in place after the move.
        const std::unique_ptr<user_service::UserService> service = serviceOf(installed);
        onOwnLoop(service->registerService());
    };
    return handover;
}

fs::path ApplicationLocation::moveToApplications(const fs::path& folder,
                                                 const std::vector<fs::path>& applicationsFolders,
                                                 const std::optional<std::string>& expected,
                                                 const FolderChecks& checks,
                                                 const ServiceHandover& handover) {
    using Kind = ApplicationLocationError::Kind;
    std::optional<fs::path> chosen;
    // A folder that holds an installed copy already is replaced first, so that one user never
    // ends up with two installed copies (and two services' registrations pointing apart).
    for (const fs::path& candidate : applicationsFolders)
        if (!chosen && isWritableFolder(candidate) &&
            carriesIdentifier(candidate / std::string(installedName), expected, checks))
            chosen = candidate;
    // Reached without a choice only when no writable folder holds a copy yet. The first writable
    // folder wins; the last may be created, but only if nothing stands at its path. With a
    // read-only system folder and no user folder, the user folder is made and chosen.
    for (std::size_t index = 0; index < applicationsFolders.size() && !chosen; ++index) {
        const fs::path& candidate = applicationsFolders[index];
        if (isWritableFolder(candidate)) {
            chosen = candidate;
        } else if (index + 1 == applicationsFolders.size() && !locationEntryExists(candidate)) {
            std::error_code error;
            fs::create_directories(candidate, error);
            if (!error) chosen = candidate;
        }
    }
    if (!chosen) throw ApplicationLocationError(Kind::noWritableApplicationsFolder);
    const std::string chosenPath = chosen->string();
    const fs::path destination = *chosen / std::string(installedName);
    // Beside the destination, so that the final move stays within one folder and does not have to
    // copy across file systems.
    const fs::path incoming = *chosen / std::string(incomingName);

    // The running folder is copied and later trashed whole, so it must be Corvane and intact
    // before anything is copied: a copy run from a shared prefix would otherwise take it all.
    if (!carriesIdentifier(folder, expected, checks))
        throw ApplicationLocationError(Kind::notCorvane, chosenPath);
    if (!checks.verifies(folder)) throw ApplicationLocationError(Kind::signatureInvalid);

    // Clears what an interrupted earlier attempt may have left, so that old files do not mix with
    // the new copy.
    removeQuietly(incoming);
    // From here on each error goes through this, which removes the incoming folder and returns the
    // error for the caller to throw. The errors above are thrown directly, as nothing had been
    // copied yet.
    const auto failing = [&](Kind kind, std::string path) {
        removeQuietly(incoming);
        return ApplicationLocationError(kind, std::move(path));
    };
    {
        std::error_code error;
        // Links are copied as links; following them would put other contents into the copy than
        // the source folder has.
        fs::copy(folder, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 error);
        if (error) {
            locationLogger.error("copying {} failed: {}", folder.string(), error.message());
            throw failing(Kind::copyFailed, chosenPath);
        }
    }
    // The source passed these checks, but the copy is what gets installed: it is checked itself,
    // in case the source changed or the copying went wrong in between.
    if (!carriesIdentifier(incoming, expected, checks)) throw failing(Kind::notCorvane, chosenPath);
    if (!checks.verifies(incoming)) throw failing(Kind::signatureInvalid, {});

    bool serviceStopped = false;
    // Any entry counts, a dangling link too. What is not a real folder with our identifier is
    // refused and stays where it is.
    if (locationEntryExists(destination)) {
        if (!carriesIdentifier(destination, expected, checks))
            throw failing(Kind::existingIsNotCorvane, destination.string());
        // The service runs the replaced copy's programs: it ends before they go to the Trash.
        if (handover.stop) {
            // Asked only after the new copy has passed its checks, so a bad copy never costs the
            // user a running service. If the service does not stop, the installed version has not
            // been touched.
            if (!handover.stop()) throw failing(Kind::serviceStillRunning, chosenPath);
            serviceStopped = true;
        }
        try {
            files::moveToTrash(destination);
        } catch (const files::FileError& error) {
            locationLogger.error("trashing the installed copy failed: {}", error.what());
            // The old copy could not be moved away, so its service is started again from the same
            // place.
            if (serviceStopped) startServiceAgain(handover, destination);
            throw failing(Kind::replacementFailed, chosenPath);
        }
    }
    try {
        // Refuses to overwrite: if something has appeared at the destination since the check
        // above, the move fails instead of replacing it.
        files::moveItemNoReplace(incoming, destination);
    } catch (const files::FileError& error) {
        locationLogger.error("moving the copy into place failed: {}", error.what());
        throw failing(Kind::replacementFailed, chosenPath);
    }
    // A first install stopped nothing, so it starts nothing here either; the path is the same as
    // before but now holds the new copy.
    if (serviceStopped) startServiceAgain(handover, destination);
    // When the app was started from the destination itself, `folder` now names the freshly
    // installed copy, which must not be trashed.
    if (pathVariants(folder).front() != pathVariants(destination).front()) {
        try {
            files::moveToTrash(folder);
        } catch (const files::FileError& error) {
            // Only logged, because the installation has succeeded already and a leftover source
            // folder does not undo it.
            locationLogger.notice("the started copy stays where it was: {}", error.what());
        }
    }
    return destination;
}

void ApplicationLocation::relaunch(const asio::any_io_executor& executor, const fs::path& installed,
                                   HostInstanceLock& lock, std::function<void()> quit,
                                   std::function<void(const ApplicationLocationError&)> onFailure) {
    // Returns at once; the waiting goes on in a coroutine on `executor`, where `quit` or
    // `onFailure` is called. The lock is passed by address, so the caller has to keep it alive
    // until one of the two has run.
    asio::co_spawn(executor, awaitRelaunch(installed, &lock, std::move(quit), std::move(onFailure)),
                   asio::detached);
}

}  // namespace corvane::host
