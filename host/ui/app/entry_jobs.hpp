// The program's maintenance jobs, run before any window exists: finishing an update installed in
// the background, removing the background service's login item, registering it afresh, and
// printing a pairing invitation. The first option the arguments hold (in that order) picks the
// job; without one the app starts. Each job reports what to print and the exit status; nothing
// here writes to the terminal or the log, since the invitation's address carries its token.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/host/service_client.hpp"

namespace corvane::host::ui {

enum class EntryJob {
    finishBackgroundUpdate,
    unregisterService,
    refreshServiceRegistration,
    pairingInvitation,
    app,
};

// The options, matched as whole arguments.
inline constexpr std::string_view finishBackgroundUpdateOption = "--finish-background-update";
inline constexpr std::string_view reopenAfterUpdateOption = "--reopen-after-update";
inline constexpr std::string_view unregisterServiceOption = "--unregister-service";
inline constexpr std::string_view refreshServiceRegistrationOption =
    "--refresh-service-registration";
inline constexpr std::string_view pairingInvitationOption = "--pairing-invitation";
inline constexpr std::string_view pairingHostOption = "--pairing-host";

// The pause before the one repeated registration of a refresh.
inline constexpr std::chrono::seconds registrationRetryPause{1};

// The job the arguments ask for (the program's own path among them).
EntryJob entryJob(const std::vector<std::string>& arguments);
// The argument after the first "--pairing-host", taken as it is; none when there is no such
// option or it is the last argument.
std::optional<std::string> pairingHostOverride(const std::vector<std::string>& arguments);

// What a job leaves: lines for standard output and standard error (each with its newline), the
// exit status, and whether the process goes on as the app.
struct EntryOutcome {
    std::string output;
    std::string error;
    int exitStatus = 0;
    bool startsApp = false;
    bool operator==(const EntryOutcome&) const = default;
};

// What the jobs reach: the service's login item, the adoption record, the service manager of the
// finish job (over the same login item) and the control socket's client.
struct EntryServices {
    LoginItemControls login;
    // Writes the adoption record; its outcome is not looked at.
    std::function<void()> adopt;
    std::function<std::shared_ptr<BackgroundServiceManager>()> makeManager;
    std::shared_ptr<CorvaneServiceClient> client;
    // This copy's build.
    std::optional<std::string> build;
};

// Runs `job` (not `app`) to its end on the awaiting executor, whose clock times the pause.
asio::awaitable<EntryOutcome> runEntryJob(EntryJob job, std::vector<std::string> arguments,
                                          EntryServices services);

}  // namespace corvane::host::ui
