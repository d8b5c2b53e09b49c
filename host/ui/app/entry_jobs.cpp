/*
 * Picks a maintenance job from the command line and runs it as a coroutine that hands back an
 * EntryOutcome. entryJob chooses, then runEntryJob passes control to one of four coroutines that
 * work on the same EntryServices. A login item or client exception that ends the unregister,
 * refresh or pairing job becomes an error line with exit status 1. The two jobs that change the
 * login item read its status again afterwards, because a call that returned without throwing does
 * not prove the state they report.
 */
#include "app/entry_jobs.hpp"

#include <algorithm>
#include <limits>

#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host::ui {
namespace {

const std::string noInvitationLine =
    "error: the background service has no address or invitation to offer\n";
const std::string notRegisteredLine = "error: background service is not registered\n";
const std::string requiresApprovalLine =
    hostText("error: background service registration requires approval in Login Items settings\n");
const std::string pairingPayloadFailedSentence =
    "Corvane could not create its local pairing QR code.";

bool hasArgument(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// An item waiting for approval counts as registered, so the unregister and refresh jobs act on it
// too.
bool isRegistered(user_service::Status status) {
    return status == user_service::Status::enabled ||
           status == user_service::Status::requiresApproval;
}

// An empty line makes the job fail silently: only the exit status 1 tells the caller.
EntryOutcome failure(std::string line) {
    return EntryOutcome{{}, std::move(line), 1, false};
}

// The login item's failures carry the person's sentence where the original platform gave an
// error domain and code.
EntryOutcome registrationFailure(std::string_view what, const std::exception& error) {
    return failure(std::string("error: ") + std::string(what) + " (" + error.what() + ")\n");
}

// Only an enabled service is asked for its build; in the other states there is nothing to restart
// and the job succeeds at once.
asio::awaitable<EntryOutcome> finishBackgroundUpdate(const std::vector<std::string>& arguments,
                                                     EntryServices& services) {
    const std::shared_ptr<BackgroundServiceManager> manager = services.makeManager();
    manager->adoptThisApp();
    manager->refresh();
    if (manager->state().value() == BackgroundServiceManager::State::enabled) {
        // A service that does not answer counts as running no known build.
        std::optional<std::string> running;
        try {
            running = (co_await services.client->fetchSnapshot()).helperBuild;
        } catch (const CorvaneServiceClientError&) {
        }
        // Compares two optionals: a service that gave no answer differs from a known build and is
        // restarted, while two empty values are equal and leave it running. The restart is awaited
        // only when the builds differ, and its failure ends the job without opening the app, even
        // if reopening was asked for.
        if (running != services.build && !co_await manager->restartAndWait()) co_return failure({});
    }
    co_return EntryOutcome{{}, {}, 0, hasArgument(arguments, reopenAfterUpdateOption)};
}

// Can be repeated: with no item registered it skips the removal and still reports "ok".
asio::awaitable<EntryOutcome> unregisterService(EntryServices& services) {
    if (isRegistered(services.login.status())) {
        try {
            co_await services.login.unregisterItem();
        } catch (const user_service::UserServiceError& error) {
            co_return registrationFailure("unregister failed", error);
        }
    }
    if (isRegistered(services.login.status())) co_return failure({});
    co_return EntryOutcome{"ok\n", {}, 0, false};
}

// Works only on an item that is already registered, so it never adds the service for someone who
// had it off. If the removal throws, the job stops before any registration is tried.
asio::awaitable<EntryOutcome> refreshServiceRegistration(EntryServices& services) {
    if (!isRegistered(services.login.status())) co_return failure(notRegisteredLine);
    services.adopt();
    try {
        co_await services.login.unregisterItem();
    } catch (const user_service::UserServiceError& error) {
        co_return registrationFailure("service registration failed", error);
    }
    // Carries the first attempt's failure out of its handler, since C++ allows no co_await inside
    // a catch block and the retry has to wait.
    bool registered = false;
    try {
        co_await services.login.registerItem();
        registered = true;
    } catch (const user_service::UserServiceError&) {
    }
    if (!registered) {
        // One more attempt after the pause; its failure is the one reported.
        try {
            // The pause sits inside the try as well, so an exception from the wait is reported
            // like a failed registration; hence the wider std::exception below.
            co_await sleepFor(registrationRetryPause);
            co_await services.login.registerItem();
        } catch (const std::exception& error) {
            co_return registrationFailure("service registration failed", error);
        }
    }
    // Registration can return normally and still leave the item waiting for approval. That ends
    // with status 1 although the item stays registered.
    if (services.login.status() != user_service::Status::enabled)
        co_return failure(requiresApprovalLine);
    co_return EntryOutcome{"ok\n", {}, 0, false};
}

asio::awaitable<EntryOutcome> printPairingInvitation(const std::vector<std::string>& arguments,
                                                     EntryServices& services) {
    const std::optional<std::string> override = pairingHostOverride(arguments);
    service_protocol::ServiceSnapshot snapshot;
    try {
        snapshot = co_await services.client->createPairingInvitation();
    } catch (const CorvaneServiceClientError& error) {
        co_return failure(std::string("error: pairing invitation failed (") + error.what() + ")\n");
    }
    // The override replaces the host alone; port, key pin and token still come from the service.
    // An empty override is still a value, so it does not fall back to the snapshot's host but is
    // refused by the check below.
    const std::optional<std::string> host = override ? override : snapshot.host;
    // The port comes from another process: one outside the port range is no address either.
    if (!host || host->empty() || !snapshot.port || *snapshot.port < 0 ||
        *snapshot.port > std::numeric_limits<std::uint16_t>::max() || !snapshot.publicKeyPin ||
        !snapshot.pairingToken)
        co_return failure(noInvitationLine);
    // The cast loses nothing because the range was checked above: 65535 passes, while 65536, which
    // would wrap to 0, has already been refused.
    std::string url = core::pairingInvitationUrl({*host, static_cast<std::uint16_t>(*snapshot.port),
                                                  *snapshot.publicKeyPin, *snapshot.pairingToken});
    if (url.empty())
        co_return failure("error: pairing invitation failed (" + pairingPayloadFailedSentence +
                          ")\n");
    co_return EntryOutcome{std::move(url) + "\n", {}, 0, false};
}

}  // namespace

// The order of these checks decides, not the order on the command line: "--pairing-invitation
// --unregister-service" unregisters.
EntryJob entryJob(const std::vector<std::string>& arguments) {
    if (hasArgument(arguments, finishBackgroundUpdateOption))
        return EntryJob::finishBackgroundUpdate;
    if (hasArgument(arguments, unregisterServiceOption)) return EntryJob::unregisterService;
    if (hasArgument(arguments, refreshServiceRegistrationOption))
        return EntryJob::refreshServiceRegistration;
    if (hasArgument(arguments, pairingInvitationOption)) return EntryJob::pairingInvitation;
    return EntryJob::app;
}

// The next argument is taken even if it looks like an option: "--pairing-host
// --pairing-invitation" yields "--pairing-invitation" as the host, and entryJob still finds the
// pairing job in the same list.
std::optional<std::string> pairingHostOverride(const std::vector<std::string>& arguments) {
    const auto option = std::find(arguments.begin(), arguments.end(), pairingHostOption);
    if (option == arguments.end() || std::next(option) == arguments.end()) return std::nullopt;
    return *std::next(option);
}

// Arguments and services are taken by value so that this coroutine's frame owns them. The job
// coroutines hold only references, which must stay valid across their suspensions.
asio::awaitable<EntryOutcome> runEntryJob(EntryJob job, std::vector<std::string> arguments,
                                          EntryServices services) {
    switch (job) {
        case EntryJob::finishBackgroundUpdate:
            co_return co_await finishBackgroundUpdate(arguments, services);
        case EntryJob::unregisterService:
            co_return co_await unregisterService(services);
        case EntryJob::refreshServiceRegistration:
            co_return co_await refreshServiceRegistration(services);
        case EntryJob::pairingInvitation:
            co_return co_await printPairingInvitation(arguments, services);
        case EntryJob::app:
            break;
    }
    co_return EntryOutcome{{}, {}, 0, true};
}

}  // namespace corvane::host::ui
