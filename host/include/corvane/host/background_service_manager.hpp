// The host app's one model of the background service's login item, on the main executor: it
// mirrors the registration into `state`, turns remote access on (registers the service) and off
// (unregisters it and waits until it has stopped), registers it again for a new copy of the app,
// restarts it, and writes the adoption record that names the copy it serves.
//
// Changes are kept apart by two flags: a change of registration holds `isChangingRemoteAccess`,
// a restart `isRestarting`; turning on does nothing while either is set, turning off and
// registering again wait until both are clear, and a restart starts only when neither is.
// Every operation runs on the main executor; timers follow its clock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/host/adoption.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host {

// Remote access could not be turned off.
class RemoteAccessError : public std::runtime_error {
  public:
    RemoteAccessError();
};

class BackgroundServiceManager : public std::enable_shared_from_this<BackgroundServiceManager> {
  public:
    enum class State { notRegistered, enabled, requiresApproval, unavailable };

    struct Operations {
        LoginItemControls login;
        // Whether this copy of the app is the installed one.
        std::function<bool()> isInstalled;
        // Writes the adoption record.
        std::function<HelperAdoptionRecordWriter::Outcome()> adoption;
        // Whether the service runs now, and its restart (LaunchdJob).
        std::function<asio::awaitable<bool>()> jobIsLoaded;
        std::function<asio::awaitable<bool>()> kickstart;
        // Whether this copy holds the service program and its unit file.
        std::function<bool()> bundleIsComplete;
        // How long a service told to stop may take to end: as long as its stop can take.
        std::chrono::nanoseconds jobTimeout = user_service::serviceStopLimit;
        std::chrono::nanoseconds jobPollInterval = std::chrono::milliseconds(100);
    };
    // The app's operations: the login item and job of `service` (whose work runs on `worker`),
    // the installed-copy test and adoption of the product folder `prefix`.
    static Operations appOperations(user_service::UserService& service,
                                    asio::any_io_executor worker, std::filesystem::path prefix,
                                    std::filesystem::path home, std::vector<std::string> arguments);

    // With `isFixture`, every operation returns at once without effect.
    static std::shared_ptr<BackgroundServiceManager> create(asio::any_io_executor main,
                                                            Operations operations,
                                                            bool isFixture = false);

    Published<State>& state() noexcept { return state_; }
    Published<std::optional<std::string>>& errorMessage() noexcept { return errorMessage_; }
    Published<std::optional<std::string>>& registrationFailure() noexcept {
        return registrationFailure_;
    }
    Published<bool>& isRestarting() noexcept { return isRestarting_; }
    Published<bool>& isChangingRemoteAccess() noexcept { return isChangingRemoteAccess_; }
    // The build of the last adoption that adopted this copy.
    const std::optional<std::string>& adoptedBuild() const noexcept { return adoptedBuild_; }
    bool lastRestartSucceeded() const noexcept { return lastRestartSucceeded_; }
    bool isFixture() const noexcept { return isFixture_; }

    // Reads the registration into `state`.
    void refresh();
    // Registers the service. It returns at once, holding `isChangingRemoteAccess` until the
    // registration has ended; failures go to `errorMessage` and `registrationFailure`. The task
    // ends with it (nothing to await when nothing was started).
    Task<void> turnOnRemoteAccess();
    // Unregisters the service and waits until it has stopped; throws RemoteAccessError, or
    // std::system_error (operation_aborted) when cancelled while waiting to start.
    asio::awaitable<void> turnOffRemoteAccess();
    // Unregisters and registers the service again; throws its error, or operation_aborted.
    asio::awaitable<void> refreshRegistration();
    // Writes the adoption record.
    void adoptThisApp();
    // Starts a restart when one may start.
    void startRestart(bool reportsFailure);
    // Restarts (or waits for the restart under way) and answers whether it succeeded.
    asio::awaitable<bool> restartAndWait();

    // Whether the product folder `prefix` holds the service's unit file and program.
    static bool bundleIsComplete(const std::filesystem::path& prefix);
    static std::string registrationFailureText(std::string_view description, bool bundleComplete);

  private:
    BackgroundServiceManager(asio::any_io_executor main, Operations operations, bool isFixture);
    asio::awaitable<void> waitUntilIdle();
    asio::awaitable<bool> waitForJobToLeave();
    asio::awaitable<void> registerInBackground();
    asio::awaitable<void> unregisterAndWait();
    static asio::awaitable<void> restartInBackground(std::weak_ptr<BackgroundServiceManager> weak,
                                                     std::function<asio::awaitable<bool>()> job,
                                                     bool reportsFailure);

    asio::any_io_executor main_;
    Operations operations_;
    bool isFixture_;
    Published<State> state_{State::notRegistered};
    Published<std::optional<std::string>> errorMessage_;
    Published<std::optional<std::string>> registrationFailure_;
    Published<bool> isRestarting_{false};
    Published<bool> isChangingRemoteAccess_{false};
    std::optional<std::string> adoptedBuild_;
    bool lastRestartSucceeded_ = false;
};

}  // namespace corvane::host
