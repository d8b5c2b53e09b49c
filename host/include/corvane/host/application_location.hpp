// Where the running Corvane folder lies, and the move that makes a copy started from elsewhere (a
// download folder) the installed one: the folder is checked to be Corvane and intact, copied under
// a hidden name beside the installed place, checked again, put in place of an earlier installed
// copy (which goes to the Trash), and then opened while this copy quits. The background service of
// an earlier copy is stopped, and its end awaited, before that copy goes to the Trash; once the
// moved copy lies in its place its own service is registered and started, so that phones and
// agents reach the service of the installed copy as after any restart.
//
// The app's instance lock "host.lock" in the runtime folder is what tells a running app: the
// relaunch hands it to the new copy and takes it back when that copy does not start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host {

using programs::pathVariants;

// The app's instance lock: held by the running app while it runs.
class HostInstanceLock {
  public:
    static constexpr std::string_view fileName = "host.lock";
    // files::runtimeFolder()/"host.lock".
    static std::filesystem::path defaultPath();

    explicit HostInstanceLock(std::filesystem::path path = defaultPath());

    // Takes the lock without waiting (creating the runtime folder 0700); true when this object
    // holds it now.
    bool take();
    void release();
    bool held() const { return static_cast<bool>(descriptor_); }
    const std::filesystem::path& path() const { return path_; }

    // Whether any process holds the lock at `path`, read from /proc/locks without taking it.
    static bool heldByAnyProcess(const std::filesystem::path& path);

  private:
    std::filesystem::path path_;
    files::FileDescriptor descriptor_;
};

class ApplicationLocationError : public std::runtime_error {
  public:
    enum class Kind {
        copyFailed,                    // path: the chosen folder
        notCorvane,                    // path: the chosen folder
        existingIsNotCorvane,          // path: what lies at the destination
        replacementFailed,             // path: the chosen folder
        noWritableApplicationsFolder,  // no path
        signatureInvalid,              // no path
        relaunchFailed,                // no path
        serviceStillRunning,           // path: the chosen folder
    };
    explicit ApplicationLocationError(Kind kind, std::string path = {});
    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }

  private:
    Kind kind_;
    std::string path_;
};

struct ApplicationLocation {
    ApplicationLocation() = delete;

    // The name of the installed folder inside its parent, and of the copy in progress there.
    static constexpr std::string_view installedName = "Corvane";
    static constexpr std::string_view incomingName = ".Corvane-incoming";
    // How long a relaunched copy has to take the instance lock, and how often that is looked at.
    static constexpr std::chrono::seconds relaunchLimit{10};
    static constexpr std::chrono::milliseconds relaunchPoll{100};

    // The two parents of an installed folder, in order of preference: "/opt", then `home`'s
    // "Applications".
    static std::vector<std::filesystem::path> applicationsFolders(
        const std::filesystem::path& home);

    // What the move asks of a Corvane folder: its identifier, and whether its contents verify.
    struct FolderChecks {
        std::function<std::optional<std::string>(const std::filesystem::path&)> identifier;
        std::function<bool(const std::filesystem::path&)> verifies;
    };
    // The identifier of a folder's information file, and the verifier of its signed manifest
    // under the release key.
    static FolderChecks standardChecks();

    // What the move does with the background service when it replaces an installed copy. Both
    // block their caller.
    struct ServiceHandover {
        // Stops this user's running service and waits for it to end: false when it still runs.
        std::function<bool()> stop;
        // Starts the service again as it was before `stop` (registered and started, or neither)
        // from the installed copy at the path given.
        std::function<void(const std::filesystem::path&)> start;
    };
    // The handover of the running app over `running`, this copy's service: `start` registers the
    // service that `serviceOf` makes for the installed folder when `running` was registered at
    // `stop`. Each operation runs on an event loop of its own.
    static ServiceHandover serviceHandover(
        user_service::UserService& running,
        std::function<std::unique_ptr<user_service::UserService>(const std::filesystem::path&)>
            serviceOf);

    // Makes `folder` (the running copy) the installed one, replacing an installed copy in one of
    // `applicationsFolders` that can be written, else in the first usable of them, and returns
    // where it now lies, or throws ApplicationLocationError.
    // Blocks for as long as the checks and the copy take. Symbolic links inside the folder are
    // copied as links, never followed. When an installed copy is replaced, `handover` stops the
    // service before that copy goes to the Trash (serviceStillRunning, nothing replaced, when it
    // does not end) and starts it from the moved copy once that lies in place; when the
    // replacement fails after the stop, it starts it again from the copy left in place.
    static std::filesystem::path moveToApplications(
        const std::filesystem::path& folder,
        const std::vector<std::filesystem::path>& applicationsFolders,
        const std::optional<std::string>& expectedIdentifier, const FolderChecks& checks,
        const ServiceHandover& handover = {});

    // Opens the installed copy at `installed` ("bin/corvane" started detached) after releasing
    // `lock`; once that copy holds the lock (within relaunchLimit) `quit` is called, otherwise
    // the lock is taken again and `onFailure` gets relaunchFailed. Returns at once; the callbacks
    // run on `executor`. `lock` must outlive the wait.
    static void relaunch(const asio::any_io_executor& executor,
                         const std::filesystem::path& installed, HostInstanceLock& lock,
                         std::function<void()> quit,
                         std::function<void(const ApplicationLocationError&)> onFailure);
};

}  // namespace corvane::host
