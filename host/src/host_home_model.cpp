/*
 * Keeps the app's picture of the background service in published values and carries the user's
 * actions to that service. Nearly all data arrives as a Snapshot: a monitor loop, a retry or an
 * action fetches one, apply() spreads it over the values, and applyOffline() puts most of them
 * back when the service cannot be used. Work runs as coroutines on the main executor and is kept
 * apart by flags that are tested and raised before the first wait. refresh() gives way to a
 * running retry, preparation or access operation. Results of polling also go to observeHelper(),
 * which drives the service's update and recovery.
 */
#include "corvane/host/host_home_model.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/url.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using core::ConnectionPhase;
using core::EndpointStatus;
using service_protocol::ServicePhase;

// What a reveal that nothing could show says, naming the item so that it can be found anyway.
std::optional<std::string> noFileManager(const std::filesystem::path& item) {
    // The text comes back as an optional so that it can be assigned straight to
    // revealErrorMessage.
    return hostText(
        "No file manager could show %@: none answers on the session bus, and "
        "xdg-open is missing or failed.",
        {item.string()});
}

// Characters of the public key pin that are shown; apply() shows a shorter pin whole.
constexpr std::size_t pinDisplayLength = 12;
// The base address alone opens the general page; privacyPaneURL() appends a question mark and an
// anchor for one pane.
constexpr std::string_view privacySettingsAddress =
    "x-apple.systempreferences:com.apple.preference.security";
// When this is among the app's arguments, the default HelperRecovery is created disabled, even in
// the installed copy.
constexpr std::string_view noRecoveryArgument = "--corvane-no-recovery";

// Tells whether a switch counts as on when only its state is known. permissionRequired counts as
// on, because the wish was expressed and just the grant is outstanding. It takes any of the
// sharing state enums, so each enum passed here must have both names.
bool requestedFromState(auto state) {
    using State = decltype(state);
    return state == State::permissionRequired || state == State::ready;
}

// The client used when the options bring none. It talks to this user's control socket and accepts
// as its peer only the service program at its installed path.
std::shared_ptr<CorvaneServiceClient> defaultClient(const asio::any_io_executor& main) {
    return std::make_shared<CorvaneServiceClient>(
        main,
        CorvaneServiceClient::Options{
            local_ipc::controlSocketPath(),
            local_ipc::acceptExecutables({programs::programPath(programs::Program::service)})});
}

}  // namespace

// Turns a cadence into the waiting time that monitor() uses between two refreshes.
std::chrono::nanoseconds RefreshIntervals::of(RefreshCadence cadence) const {
    switch (cadence) {
        case RefreshCadence::fast:
            return fast;
        case RefreshCadence::normal:
            return normal;
        case RefreshCadence::background:
            return background;
    }
    // Reached only by a value outside the enum; it polls at the fast interval then.
    return fast;
}

// Builds the model in two steps, because start() needs weak_from_this(), which yields nothing
// while the constructor runs and no shared_ptr owns the object yet. startMonitoring is read first,
// since the options are moved into the constructor.
std::shared_ptr<HostHomeModel> HostHomeModel::create(asio::any_io_executor main, Options options) {
    const bool startMonitoring = options.startMonitoring;
    std::shared_ptr<HostHomeModel> model(new HostHomeModel(main, std::move(options)));
    model->start(startMonitoring);
    return model;
}

// Fills in a default for most options left empty, so a caller can replace single parts.
// loadIdentity, serviceManager and folderChooser have no default: they may stay empty, and the
// methods that use them test for that.
HostHomeModel::HostHomeModel(asio::any_io_executor main, Options options)
    : status(EndpointStatus{ConnectionPhase::connecting, hostText("Connecting to Corvane service"),
                            hostText("The signed per-user service owns the authenticated host.")}),
      screenSharingDetail(hostText("Screen sharing is off. Connectivity remains available.")),
      motionEncodingDetail(hostText("Checking the Mac's low-latency hardware HEVC encoder.")),
      remoteInputDetail(hostText("Typing and clicking in shared screens and windows are off.")),
      clipboardSharingDetail(
          hostText("Authenticated iPhones can explicitly fetch or send plain text.")),
      main_(main),
      serviceClient_(options.serviceClient ? std::move(options.serviceClient)
                                           : defaultClient(main)),
      identityVault_(
          options.keychain ? std::move(*options.keychain)
                           : core::HostIdentityStore(CORVANE_HOST_IDENTITY_SERVICE,
                                                     CORVANE_HOST_IDENTITY_ACCESS_GROUP,
                                                     core::HostIdentityStore::Operations::system()),
          options.generateIdentity
              ? std::move(options.generateIdentity)
              : HostIdentityVault::Generate([] {
                    return transport_bridge::TransportController::shared().generateHostIdentity();
                })),
      loadIdentity_(std::move(options.loadIdentity)),
      serviceManager_(std::move(options.serviceManager)),
      now_(options.now ? std::move(options.now) : std::function<BootTime()>([main] {
          return executorClock(main).bootNow();
      })),
      connectingLimit_(options.connectingLimit),
      refreshIntervals_(options.refreshIntervals),
      refreshSignal_(std::make_shared<core::WakeSignal>(main)),
      isFixture_(options.isFixture),
      workspace_(options.workspace ? std::move(options.workspace) : std::make_shared<Workspace>()),
      folderChooser_(std::move(options.folderChooser)),
      productFolder_(options.productFolder.empty() ? programs::installPrefix()
                                                   : std::move(options.productFolder)) {
    // The default operations capture the client and not the model. A request that is still running
    // therefore keeps the client alive without keeping the model alive, and the model does not own
    // closures that own it.
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    fetchSnapshot_ = options.fetchSnapshot
                         ? std::move(options.fetchSnapshot)
                         : SnapshotOperation([client] { return client->fetchSnapshot(); });
    retryHost_ = options.retryHost ? std::move(options.retryHost)
                                   : SnapshotOperation([client] { return client->retry(); });
    changeAdvertisedAddress_ = options.setAdvertisedAddress
                                   ? std::move(options.setAdvertisedAddress)
                                   : [client](std::optional<std::string> address) {
                                         return client->setAdvertisedAddress(std::move(address));
                                     };

    // The manager is captured weakly by the restart, registration and readopt closures, which are
    // handed to helpers that may live longer than this model. Without a manager lock() gives null,
    // so each closure has to cope with that case.
    const std::weak_ptr<BackgroundServiceManager> manager = serviceManager_;
    // Answers false, meaning no restart took place, when there is no manager or it is already
    // gone.
    auto restart = [manager]() -> asio::awaitable<bool> {
        const auto held = manager.lock();
        if (!held) co_return false;
        co_return co_await held->restartAndWait();
    };
    // A recovery given in the options is used as it is; the rules for enabling below apply just to
    // the one created here.
    if (options.helperRecovery) {
        helperRecovery_ = std::move(options.helperRecovery);
    } else {
        HelperRecovery::Operations recovery;
        recovery.restart = restart;
        recovery.refreshRegistration = [manager]() -> asio::awaitable<void> {
            if (const auto held = manager.lock()) co_await held->refreshRegistration();
        };
        // Only the installed copy restarts the service, and not when told otherwise.
        recovery.enabled =
            options.isInstalledCopy &&
            std::ranges::find(options.arguments, noRecoveryArgument) == options.arguments.end();
        helperRecovery_ = HelperRecovery::create(main, std::move(recovery));
    }
    if (options.helperUpdate) {
        helperUpdate_ = std::move(options.helperUpdate);
    } else {
        HelperUpdate::Operations update;
        // Without a manager no build of the app is known, and the update helper gets an empty
        // value.
        update.appBuild = serviceManager_ ? serviceManager_->adoptedBuild() : std::nullopt;
        update.restart = restart;
        helperUpdate_ = HelperUpdate::create(main, std::move(update));
    }
    // Called by probeService() before each retry; without a manager it does nothing.
    readopt_ = options.readopt ? std::move(options.readopt) : std::function<void()>([manager] {
        if (const auto held = manager.lock()) held->adoptThisApp();
    });
}

// Subscribes to the two helpers, then starts the polling loop. The callbacks hold the model
// weakly, since the model owns the subscriptions and a strong reference would keep it alive for
// good.
void HostHomeModel::start(bool startMonitoring) {
    const std::weak_ptr<HostHomeModel> weak = weak_from_this();
    recoveryObservation_ = helperRecovery_->state().subscribe([weak](const HelperRecoveryState&) {
        if (const auto model = weak.lock()) model->notifyChange();
    });
    updateObservation_ = helperUpdate_->isUpdating().subscribe([weak](const bool&) {
        if (const auto model = weak.lock()) model->notifyChange();
    });
    // The subscriptions above are made in either case, so a model without polling still announces
    // changes of recovery and update.
    if (!startMonitoring) return;
    refreshTask_ = Task<void>::spawn(main_, monitor(weak, refreshSignal_));
}

// The loop holds the model weakly and would end by itself after its current wait; cancelling it
// ends that wait early. The pairing payload contains the invitation token and is wiped before its
// memory is given back.
HostHomeModel::~HostHomeModel() {
    if (refreshTask_) refreshTask_->cancel();
    releasePairingPayload();
}

// Overwrites the payload before dropping it, because freeing a string leaves its characters in
// memory. Once it is empty, the next apply() with a complete invitation draws the code again.
void HostHomeModel::releasePairingPayload() {
    if (renderedPairingPayload_)
        secureZero(renderedPairingPayload_->data(), renderedPairingPayload_->size());
    renderedPairingPayload_.reset();
}

// ----- monitoring -----

asio::awaitable<void> HostHomeModel::monitor(std::weak_ptr<HostHomeModel> weak,
                                             std::shared_ptr<core::WakeSignal> signal) {
    // Refresh, then wait, until the task is cancelled or the model is gone. The function is static
    // and takes the signal as a parameter of its own, so nothing in the loop reaches into the
    // model while it waits.
    for (;;) {
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        // Tested on each round, so that a cancellation that came in during the last refresh or
        // wait starts no further request.
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
        std::chrono::nanoseconds interval{};
        {
            // The strong reference ends with this block, before the wait. Held across the wait, it
            // would put off the model's destruction by up to a whole interval. The interval is
            // read after the refresh, so a cadence changed meanwhile already counts.
            const auto model = weak.lock();
            if (!model) co_return;
            co_await model->refresh();
            interval = model->refreshIntervals_.of(model->cadence_);
        }
        // setRefreshCadence() fires this signal when the interval gets shorter; otherwise the wait
        // lasts for the interval.
        co_await signal->wait(interval);
    }
}

// Changes the polling rhythm. Only a shorter interval wakes the loop: with 2 s for fast and 30 s
// for background, going to fast refreshes at once instead of up to 30 s later, while going back
// lets the current 2 s wait run out first.
void HostHomeModel::setRefreshCadence(RefreshCadence cadence) {
    if (cadence == cadence_) return;
    const bool shorter = refreshIntervals_.of(cadence) < refreshIntervals_.of(cadence_);
    cadence_ = cadence;
    if (shorter) refreshSignal_->fire();
}

// Starts a refresh without waiting for it. It may do nothing, since refresh() returns at once
// while other work is running.
void HostHomeModel::refreshSoon() {
    // The model is a parameter and not a capture: a coroutine's parameters are kept in its frame,
    // whereas captures live in the lambda object, which is gone when this method returns.
    auto body = [](std::shared_ptr<HostHomeModel> model) -> asio::awaitable<void> {
        co_await model->refresh();
    };
    Task<void>::spawn(main_, body(shared_from_this()));
}

// Waits until neither a retry nor a snapshot refresh is running. Callers raise operationInFlight_
// or isPreparingAccess first, which stops refresh() from starting a new one, so the quiet lasts
// while they work.
asio::awaitable<void> HostHomeModel::settlePolls() {
    // The limit covers the wait for a retry, which is looked at every 50 ms. After 25 s the caller
    // gets the same timedOut error as from a slow service.
    const BootTime deadline = now_() + 25s;
    while (isRefreshing.value()) {
        if (now_() >= deadline)
            throw CorvaneServiceClientError(CorvaneServiceClientError::Kind::timedOut);
        co_await sleepFor(50ms);
    }
    if (snapshotRefresh_) {
        // A copy of the task handle, because refresh() clears snapshotRefresh_ when the task ends,
        // which can happen during this wait.
        const Task<void> running = *snapshotRefresh_;
        co_await running.result();
    }
}

// ----- refresh -----

asio::awaitable<void> HostHomeModel::refresh() {
    // One refresh at a time, and none during an uninstall, a retry, a preparation or an access
    // operation, whose own snapshot could otherwise be overwritten by an older one. A caller
    // turned away here returns at once and does not wait for the work that is running.
    if (isUninstalling_ || snapshotRefresh_ || isRefreshing.value() || isPreparingAccess.value() ||
        operationInFlight_)
        co_return;
    // The model lives until this call returns, even when the refresh held its last reference.
    const std::shared_ptr<HostHomeModel> self = shared_from_this();
    auto body = [](std::shared_ptr<HostHomeModel> model) -> asio::awaitable<void> {
        co_await model->refreshSnapshot();
    };
    // The fetch runs as a task of its own, so cancelling one caller, such as the monitor loop,
    // does not break off a provisioning halfway. The mark is set before the first wait, so that
    // the next caller on the main executor sees it.
    const Task<void> running = Task<void>::spawn(main_, body(self));
    snapshotRefresh_ = running;
    try {
        co_await running.result();
    } catch (const std::system_error&) {
        // Only the caller was cancelled; the refresh goes on and clears its own mark below.
        auto finish = [](std::shared_ptr<HostHomeModel> model,
                         Task<void> running) -> asio::awaitable<void> {
            co_await running.result();
            // Without this the mark would stay set after a cancelled caller, and each later
            // refresh() would return at its first test.
            model->snapshotRefresh_.reset();
            model->lastRefreshFinished_ = model->now_();
        };
        Task<void>::spawn(main_, finish(self, running));
        throw;
    }
    snapshotRefresh_.reset();
    // The time is taken when a refresh ends, whether it reached the service or not;
    // refreshIfOlderThan() measures from here.
    lastRefreshFinished_ = now_();
}

// Refreshes unless the last one is recent enough. With an age of 5 s, a refresh that ended 3 s ago
// is good enough, while one that ended exactly 5 s ago is repeated. Before the first refresh has
// ended it always asks for one.
asio::awaitable<void> HostHomeModel::refreshIfOlderThan(std::chrono::nanoseconds age) {
    if (lastRefreshFinished_ && now_() - *lastRefreshFinished_ < age) co_return;
    co_await refresh();
}

// One poll: fetch, apply and, if the service has no identity yet, provision it. Each return below
// comes after observeHelper(), with the failure text or with nothing, because recovery, update and
// the connecting clock advance only through that call.
asio::awaitable<void> HostHomeModel::refreshSnapshot() {
    Snapshot snapshot;
    try {
        snapshot = co_await fetchSnapshot_();
    } catch (const std::exception& error) {
        // applyOffline() comes before observeHelper(), which reads the values just published, such
        // as the status phase and the helper's build.
        applyOffline(error.what());
        observeHelper(std::string(error.what()));
        co_return;
    }
    const bool needsIdentity = snapshot.phase == ServicePhase::needsProvisioning;
    // A service that needs an identity while the model is still connecting is not shown yet:
    // provisioning follows directly and its reply is applied instead. In any other status the
    // snapshot is applied first, which sets the status back to connecting.
    if (!(needsIdentity && status.value().phase == ConnectionPhase::connecting)) {
        try {
            apply(snapshot);
        } catch (const HostPresentationError& error) {
            // The service did answer, but its pairing code could not be drawn; this is treated
            // like an unreachable service.
            applyOffline(error.what());
            observeHelper(std::string(error.what()));
            co_return;
        }
        if (!needsIdentity) {
            observeHelper(std::nullopt);
            co_return;
        }
    }
    SecureBuffer identity;
    try {
        identity = co_await obtainIdentity();
    } catch (const core::HostIdentityStoreError& error) {
        // One kind of keychain error is no failure of the service: the identity cannot be had
        // until the user has prepared access. Every other kind is shown as offline.
        if (error.kind() != core::HostIdentityStoreError::Kind::preparationRequired) {
            applyOffline(error.what());
            observeHelper(std::string(error.what()));
            co_return;
        }
        try {
            // The snapshot is applied with a status of its own, so that the user reads what to do
            // instead of the service's summary.
            apply(snapshot,
                  EndpointStatus{ConnectionPhase::connecting,
                                 hostText("Identity preparation required"),
                                 hostText("Choose Prepare All Access in Settings before creating a "
                                          "new host identity.")});
        } catch (const HostPresentationError& applyError) {
            applyOffline(applyError.what());
            observeHelper(std::string(applyError.what()));
            co_return;
        }
        // The service answered, so no failure is reported and recovery has no reason to restart
        // it.
        observeHelper(std::nullopt);
        co_return;
    } catch (const std::exception& error) {
        applyOffline(error.what());
        observeHelper(std::string(error.what()));
        co_return;
    }
    Snapshot returned;
    try {
        returned = co_await provisionFrom(std::move(identity));
        // The copy in the keychain is removed only once the service says it is ready. With any
        // other phase it stays, so the next poll can provision the same identity again. If the
        // removal throws, the reply is not applied and the failure is shown.
        if (returned.phase == ServicePhase::ready) identityVault_.keychain().remove();
        apply(returned);
    } catch (const std::exception& error) {
        applyOffline(error.what());
        observeHelper(std::string(error.what()));
        co_return;
    }
    observeHelper(std::nullopt);
}

// Uses the loader from the options when there is one; otherwise the vault loads the stored
// identity or creates a new one.
asio::awaitable<SecureBuffer> HostHomeModel::obtainIdentity() {
    if (loadIdentity_) co_return co_await loadIdentity_();
    co_return co_await identityVault_.loadOrCreate();
}

// The buffer is taken by value, so it lives in this coroutine's frame and the view handed to the
// client stays valid for the whole request.
asio::awaitable<HostHomeModel::Snapshot> HostHomeModel::provisionFrom(SecureBuffer identity) {
    // `identity` is wiped when this frame ends, whatever the request's outcome.
    co_return co_await serviceClient_->provision(identity.view());
}

// Publishes that the service cannot be used and puts back what the last snapshot said. The three
// requested values for screen sharing, remote input and terminals are left alone, so
// capabilityOn() goes on answering with the last known wish for them, while clipboard and agents
// answer off.
void HostHomeModel::applyOffline(const std::string& description) {
    using namespace service_protocol;
    assign(status, EndpointStatus{ConnectionPhase::unavailable,
                                  hostText("Cannot connect to background service"), description});
    // Cleared so that observeHelper(), called next by the poll, does not judge an unreachable
    // service by the build it reported earlier.
    assign(helperBuild, std::optional<std::string>());
    assign(helperInertReason, std::optional<std::string>());
    assign(addressCandidates, std::vector<local_address::Candidate>());
    assign(advertisedAddress, std::optional<std::string>());
    assign(advertisedAddressMissing, false);
    assign(runningTerminalSessions, std::optional<std::int64_t>());
    assign(terminalsFromEarlierHelper, std::optional<std::int64_t>());
    assign(accessReadiness, std::vector<HostAccessReadinessItem>());
    assign(unattendedTerminalsEnabled, false);
    assign(hostFailureDetail, std::optional<std::string>());
    assign(isSavingDegraded, false);
    assign(authenticationClockIssue, std::optional<std::string>());
    assign(authenticationResetPending, false);
    assign(localAddress, std::optional<std::string>());
    assign(port, std::optional<std::int64_t>());
    assign(publicPinDisplay, std::optional<std::string>());
    assign(pairingImage, std::optional<PairingImage>());
    // Goes together with the image. If the payload were kept, the next apply() would take the code
    // for drawn already and publish no image.
    releasePairingPayload();
    assign(clients, std::vector<AuthorizedClientSnapshot>());
    assign(screenSharingState, ScreenSharingState::unavailable);
    assign(screenSharingSourceCount, std::int64_t{0});
    assign(screenSharingDisplayCount, std::optional<std::int64_t>());
    assign(screenSharingWindowCount, std::optional<std::int64_t>());
    assign(screenSharingCatalogStale, false);
    assign(screenSharingDetail,
           hostText("Screen sharing is unavailable while the service is offline."));
    assign(motionEncodingState, MotionEncodingState::unavailable);
    assign(motionEncodingDetail,
           hostText("Motion encoding is unavailable while the service is offline."));
    assign(remoteInputState, RemoteInputState::unavailable);
    assign(remoteInputDetail,
           hostText("Remote control is unavailable while the service is offline."));
    assign(clipboardSharingState, ClipboardSharingState::unavailable);
    assign(clipboardSharingDetail,
           hostText("Clipboard transfer is unavailable while the service is offline."));
}

// Reports the outcome of a poll to the update and recovery helpers. An empty failure means that
// the service answered. During an uninstall it does nothing, so that neither helper restarts a
// service that is being removed.
void HostHomeModel::observeHelper(const std::optional<std::string>& failure) {
    if (isUninstalling_) return;
    // Without a manager a restart counts as possible. With one, its state is read anew and only an
    // enabled service may be restarted.
    bool canRestart = true;
    if (serviceManager_) {
        serviceManager_->refresh();
        canRestart = serviceManager_->state().value() == BackgroundServiceManager::State::enabled;
    }
    // The update looks first, because its observation may begin an update, and the value read on
    // the next step must already include that.
    helperUpdate_->observe(!failure.has_value(), helperBuild.value(), helperInertReason.value(),
                           canRestart);
    // Recovery is told that the service is not enabled while an update restarts it, so the two do
    // not restart it at the same time.
    const bool serviceEnabled = canRestart && !helperUpdate_->isUpdating().value();
    if (failure)
        helperRecovery_->observe(serviceEnabled, false, failure);
    else
        helperRecovery_->reset();
    trackConnecting();
}

// Tells whether the connecting status has lasted too long. With a limit of 30 s and a start at
// second 100, a call at second 129 gives false and one at second 130 gives true. Any other phase
// forgets the start, so the next connecting status is measured from zero. The value changes only
// when a poll or retryService() comes by here or resets it.
void HostHomeModel::trackConnecting() {
    bool tooLong = false;
    if (status.value().phase == ConnectionPhase::connecting) {
        const BootTime instant = now_();
        // Set on the first observation only; setting it each time would keep the measured time at
        // zero.
        if (!connectingSince_) connectingSince_ = instant;
        tooLong = instant - *connectingSince_ >= connectingLimit_;
    } else {
        connectingSince_.reset();
    }
    assign(connectingTooLong, tooLong);
}

// ----- snapshot application -----

void HostHomeModel::apply(const Snapshot& snapshot,
                          const std::optional<EndpointStatus>& statusOverride) {
    using namespace service_protocol;
    // Publishes the snapshot field by field and draws the pairing code last. An exception from the
    // drawing therefore leaves all other values already updated, and each caller decides what it
    // means: the poll goes offline, applyReply() keeps the text, probeService() ignores it.
    // Optional fields that the service left out get a neutral value or one derived from other
    // fields.
    assign(helperBuild, snapshot.helperBuild);
    assign(helperInertReason, snapshot.helperInertReason);
    assign(addressCandidates,
           snapshot.addressCandidates.value_or(std::vector<local_address::Candidate>()));
    assign(advertisedAddress, snapshot.advertisedAddress);
    // Means that the chosen address is currently not present on this computer. It hides the local
    // address and the pairing code further down.
    const bool addressMissing = snapshot.advertisedAddressMissing.value_or(false);
    assign(advertisedAddressMissing, addressMissing);
    assign(runningTerminalSessions, snapshot.runningTerminalSessions);
    assign(terminalsFromEarlierHelper, snapshot.terminalsFromEarlierHelper);
    assign(accessReadiness,
           snapshot.accessReadiness.value_or(std::vector<HostAccessReadinessItem>()));
    assign(unattendedTerminalsEnabled, snapshot.unattendedTerminalsEnabled.value_or(false));
    assign(authenticationClockIssue, snapshot.authenticationClockIssue);
    assign(isSavingDegraded, snapshot.phase == ServicePhase::degraded);
    // Filled only in the failed phase, with the detail or else the summary. canManageClients()
    // needs it, since the status alone does not show this failure.
    assign(hostFailureDetail,
           snapshot.phase == ServicePhase::failed
               ? std::optional<std::string>(snapshot.detail.value_or(snapshot.summary))
               : std::nullopt);
    if (statusOverride) {
        assign(status, *statusOverride);
    } else {
        // Only these two phases count as connecting. Every other one, failed and degraded
        // included, becomes ready here, because the service can be reached; hostFailureDetail and
        // isSavingDegraded carry the rest.
        const bool starting = snapshot.phase == ServicePhase::starting ||
                              snapshot.phase == ServicePhase::needsProvisioning;
        assign(status,
               EndpointStatus{starting ? ConnectionPhase::connecting : ConnectionPhase::ready,
                              snapshot.summary, snapshot.detail});
    }
    // Hidden while the chosen address is missing, even if the snapshot names a host.
    assign(localAddress, addressMissing ? std::nullopt : snapshot.host);
    assign(port, snapshot.port);
    // A pin of 44 characters is cut to its first 12; min() only matters for a pin shorter than
    // that.
    assign(publicPinDisplay,
           snapshot.publicKeyPin
               ? std::optional<std::string>(snapshot.publicKeyPin->substr(
                     0, std::min(pinDisplayLength, snapshot.publicKeyPin->size())))
               : std::nullopt);
    assign(clients, snapshot.clients);
    assign(screenSharingState, snapshot.screenSharingState);
    // A snapshot without the explicit wish falls back to the state: permissionRequired then still
    // shows the switch as on.
    assign(screenSharingRequested, snapshot.screenSharingRequested.value_or(
                                       requestedFromState(snapshot.screenSharingState)));
    assign(screenSharingSourceCount, snapshot.screenSharingSourceCount);
    assign(screenSharingDisplayCount, snapshot.screenSharingDisplayCount);
    assign(screenSharingWindowCount, snapshot.screenSharingWindowCount);
    assign(screenSharingCatalogStale, snapshot.screenSharingCatalogStale.value_or(false));
    assign(screenSharingDetail, snapshot.screenSharingDetail);
    assign(motionEncodingState, snapshot.motionEncodingState);
    assign(motionEncodingDetail, snapshot.motionEncodingDetail);
    assign(remoteInputState, snapshot.remoteInputState);
    // Kept in a variable because it is also the fallback for terminals: a snapshot that says
    // nothing about terminal access follows remote input.
    const bool inputRequested =
        snapshot.remoteInputRequested.value_or(requestedFromState(snapshot.remoteInputState));
    assign(remoteInputRequested, inputRequested);
    assign(terminalAccessRequested, snapshot.terminalAccessRequested.value_or(inputRequested));
    assign(remoteInputDetail, snapshot.remoteInputDetail);
    assign(clipboardSharingState, snapshot.clipboardSharingState);
    assign(clipboardSharingDetail, snapshot.clipboardSharingDetail);
    assign(hasPairingInvitation, snapshot.pairingToken.has_value());
    // An expiry is shown only for an existing invitation; the service gives it in seconds since
    // the Unix epoch.
    assign(pairingExpiresAt, snapshot.pairingToken && snapshot.invitationExpiresUnix
                                 ? std::optional<WallTime>(WallTime(
                                       std::chrono::seconds(*snapshot.invitationExpiresUnix)))
                                 : std::nullopt);

    // The pairing code: only for a complete invitation at an address that is present, with a
    // port a phone can dial.
    const bool portUsable = snapshot.port && *snapshot.port >= 1 && *snapshot.port <= 65535;
    if (addressMissing || !snapshot.publicKeyPin || !snapshot.host || !portUsable ||
        !snapshot.pairingToken) {
        // No code can be offered, so the old image and its payload go, and no code stays visible
        // for an address or invitation that no longer holds.
        if (pairingImage.value()) assign(pairingImage, std::optional<PairingImage>());
        releasePairingPayload();
        return;
    }
    // The range test above makes the cast exact. Without it a port of 70000 would wrap to 4464 and
    // the phone would dial the wrong one.
    std::string payload =
        core::pairingInvitationUrl({*snapshot.host, static_cast<std::uint16_t>(*snapshot.port),
                                    *snapshot.publicKeyPin, *snapshot.pairingToken});
    // The same payload means the same image, so a poll that changes nothing does not draw the code
    // again. The new string holds the token too and is wiped before it is dropped.
    if (renderedPairingPayload_ == payload) {
        secureZero(payload.data(), payload.size());
        return;
    }
    PairingImage image;
    try {
        image = pairingQrCode(payload);
    } catch (const HostPresentationError&) {
        // The token must not stay behind in memory when drawing fails; the exception then goes on
        // to the caller.
        secureZero(payload.data(), payload.size());
        throw;
    }
    pairingImage.set(std::move(image));
    notifyChange();
    // The old payload is wiped before the new one takes its place, as a plain assignment would not
    // overwrite it. It is stored only after the image was published, so a failed drawing is tried
    // again with the next snapshot.
    releasePairingPayload();
    renderedPairingPayload_ = std::move(payload);
}

// ----- client-list actions -----

bool HostHomeModel::canManageClients() const {
    // Both tests are needed, because apply() gives a failed service the ready phase as well.
    return status.value().phase == ConnectionPhase::ready && !hostFailureDetail.value();
}

// Refused while the service cannot save its state, and while another change of the client list is
// running.
void HostHomeModel::createPairingInvitation() {
    if (!canManageClients() || isSavingDegraded.value() || isUpdatingClients.value() || isFixture_)
        return;
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startClientListAction([client] { return client->createPairingInvitation(); });
}

void HostHomeModel::cancelPairingInvitation() {
    // Unlike creating an invitation, this asks neither for a ready nor for a fully saving service;
    // it is enough that an invitation exists.
    if (!hasPairingInvitation.value() || isUpdatingClients.value() || isFixture_) return;
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startClientListAction([client] { return client->cancelPairingInvitation(); });
}

// The flag goes up here and not in the task, so a second click before the task starts is already
// refused by the callers' tests.
void HostHomeModel::startClientListAction(SnapshotOperation operation) {
    assign(isUpdatingClients, true);
    Task<void>::spawn(main_, runClientListAction(weak_from_this(), std::move(operation)));
}

// Applies a reply if there is one. A pairing code that cannot be drawn becomes the failure text;
// `failure` is otherwise left as the caller set it.
void HostHomeModel::applyReply(const std::optional<Snapshot>& reply,
                               std::optional<std::string>& failure) {
    if (!reply) return;
    try {
        apply(*reply);
    } catch (const HostPresentationError& error) {
        failure = error.what();
    }
}

// Runs the request without holding the model, then locks it to show the outcome. If the model is
// gone by then, the reply is dropped, though the service may have carried out the change.
asio::awaitable<void> HostHomeModel::runClientListAction(std::weak_ptr<HostHomeModel> weak,
                                                         SnapshotOperation operation) {
    std::optional<std::string> failure;
    std::optional<Snapshot> reply;
    try {
        reply = co_await operation();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto model = weak.lock();
    if (!model) co_return;
    model->applyReply(reply, failure);
    // Written only on failure, so a success leaves an earlier message standing.
    if (failure) model->assign(model->errorMessage, failure);
    // Last, after the reply is applied, so that the next action starts from the new client list.
    model->assign(model->isUpdatingClients, false);
}

void HostHomeModel::resetAuthenticationHistory() {
    if (!canManageClients() || isSavingDegraded.value() || isUpdatingClients.value() || isFixture_)
        return;
    // Takes the pending confirmation down at once, without waiting for the reply.
    assign(authenticationResetPending, false);
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startClientListAction([client] { return client->resetAuthenticationReplayState(); });
}

void HostHomeModel::revokePendingClient() {
    if (!canManageClients() || !clientPendingRevocation.value() || isUpdatingClients.value() ||
        isFixture_)
        return;
    // The id is copied first, because the next statement clears the record that holds it.
    std::string id = clientPendingRevocation.value()->id;
    assign(clientPendingRevocation, std::optional<service_protocol::AuthorizedClientSnapshot>());
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startClientListAction([client, id] { return client->revokeAuthorizedClient(id); });
}

// ----- sharing switches -----

void HostHomeModel::setScreenSharingEnabled(bool enabled) {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    std::optional<SnapshotOperation> permission;
    // Switching on asks for the system's permission first; switching off needs none and sends the
    // one request.
    if (enabled) permission = [client] { return client->requestScreenRecordingAccess(); };
    // The member pointer names the progress flag that startSwitch() raises and runSwitch() lowers.
    startSwitch(&HostHomeModel::isUpdatingScreenSharing, std::move(permission),
                [client, enabled] { return client->setScreenSharingEnabled(enabled); });
}

void HostHomeModel::setRemoteInputEnabled(bool enabled) {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    std::optional<SnapshotOperation> permission;
    // As with screen sharing, the permission is asked for only on the way to on.
    if (enabled) permission = [client] { return client->requestAccessibilityAccess(); };
    startSwitch(&HostHomeModel::isUpdatingRemoteInput, std::move(permission),
                [client, enabled] { return client->setRemoteInputEnabled(enabled); });
}

void HostHomeModel::setTerminalAccessEnabled(bool enabled) {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startSwitch(&HostHomeModel::isUpdatingTerminalAccess, std::nullopt,
                [client, enabled] { return client->setTerminalAccessEnabled(enabled); });
}

void HostHomeModel::setClipboardSharingEnabled(bool enabled) {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    startSwitch(&HostHomeModel::isUpdatingClipboardSharing, std::nullopt,
                [client, enabled] { return client->setClipboardSharingEnabled(enabled); });
}

// Common start of the sharing switches. Each has its own flag, so two different switches may be
// under way together, while a second change of the same switch is ignored until the first has
// ended.
void HostHomeModel::startSwitch(Published<bool> HostHomeModel::*inFlight,
                                std::optional<SnapshotOperation> permission,
                                SnapshotOperation operation) {
    if (!canManageClients() || (this->*inFlight).value() || isFixture_) return;
    assign(this->*inFlight, true);
    Task<void>::spawn(
        main_, runSwitch(weak_from_this(), inFlight, std::move(permission), std::move(operation)));
}

asio::awaitable<void> HostHomeModel::runSwitch(std::weak_ptr<HostHomeModel> weak,
                                               Published<bool> HostHomeModel::*inFlight,
                                               std::optional<SnapshotOperation> permission,
                                               SnapshotOperation operation) {
    // The model can go between the spawn and this first step; the request is not sent then.
    if (weak.expired()) co_return;
    std::optional<std::string> failure;
    std::optional<Snapshot> reply;
    // Both requests share one try block: if asking for the permission throws, the switch itself is
    // not sent and the error is shown.
    try {
        // The permission's own snapshot is dropped: the switch's reply follows.
        if (permission) co_await (*permission)();
        reply = co_await operation();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto model = weak.lock();
    if (!model) co_return;
    model->applyReply(reply, failure);
    if (failure) model->assign(model->accessErrorMessage, failure);
    // Lowered on success and on failure alike; otherwise startSwitch() would refuse this switch
    // from then on.
    model->assign((*model).*inFlight, false);
}

// ----- address -----

void HostHomeModel::setAdvertisedAddress(std::optional<std::string> address) {
    // Choosing the address that is already in use sends nothing; two empty values count as equal.
    if (!canManageClients() || isUpdatingAddress.value() || isFixture_ ||
        address == advertisedAddress.value())
        return;
    assign(isUpdatingAddress, true);
    Task<void>::spawn(main_, runAddressChange(weak_from_this(), std::move(address)));
}

asio::awaitable<void> HostHomeModel::runAddressChange(std::weak_ptr<HostHomeModel> weak,
                                                      std::optional<std::string> address) {
    // The model is held strongly to the end, unlike in the other actions: `change` refers to a
    // member of it, and scoped() runs as its method.
    std::shared_ptr<HostHomeModel> model = weak.lock();
    if (!model) co_return;
    const auto& change = model->changeAdvertisedAddress_;
    const SnapshotOperation request = [&change, address] { return change(address); };
    // scoped() publishes the errors itself, including the one for another operation still running,
    // so just the flag is left to lower here.
    co_await model->scoped(false, false, request);
    model->assign(model->isUpdatingAddress, false);
}

// ----- retry -----

void HostHomeModel::retryService() {
    // Raising isRefreshing below keeps refresh() away and makes settlePolls() wait until this
    // retry has ended.
    if (isRefreshing.value() || isFixture_ || isUninstalling_) return;
    helperRecovery_->reset();
    // The user's retry starts the connecting clock anew, so the notice that it takes too long
    // disappears until the limit has passed again.
    connectingSince_.reset();
    assign(connectingTooLong, false);
    assign(isRefreshing, true);
    Task<void>::spawn(main_, runRetry(weak_from_this()));
}

asio::awaitable<void> HostHomeModel::runRetry(std::weak_ptr<HostHomeModel> weak) {
    std::shared_ptr<HostHomeModel> model = weak.lock();
    if (!model) co_return;
    // A poll that is already running finishes first, so its older snapshot cannot overwrite the
    // one the probe applies.
    if (model->snapshotRefresh_) {
        const Task<void> running = *model->snapshotRefresh_;
        co_await running.result();
    }
    // A reference of its own keeps the recovery alive through its retry even if the model goes
    // away meanwhile.
    const std::shared_ptr<HelperRecovery> recovery = model->helperRecovery_;
    model.reset();  // the probe holds the model weakly, and so does this task while it waits
    HelperRecovery::Probe probe = [weak] { return probeService(weak); };
    co_await recovery->retry(std::move(probe));
    if (const auto held = weak.lock()) held->assign(held->isRefreshing, false);
}

// One attempt of the retry. An empty result means that the service is usable; a text says why it
// is not.
asio::awaitable<std::optional<std::string>> HostHomeModel::probeService(
    std::weak_ptr<HostHomeModel> weak) {
    SnapshotOperation retryHost;
    {
        // The model is held only for this block. The operation is copied out of it, so that the
        // request can run on after the model is gone.
        const auto model = weak.lock();
        if (!model) co_return hostText("The Mac app is closing.");
        model->readopt_();
        retryHost = model->retryHost_;
    }
    Snapshot snapshot;
    try {
        snapshot = co_await retryHost();
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    }
    if (const auto model = weak.lock()) {
        try {
            model->apply(snapshot);
        } catch (const HostPresentationError&) {
            // The probe answers whether the service is usable; the code's failure is not that.
        }
    }
    // An answer alone is not enough: a service that gives an inert reason counts as not usable,
    // and its detail or else its summary is the text.
    if (!snapshot.helperInertReason) co_return std::nullopt;
    co_return snapshot.detail.value_or(snapshot.summary);
}

// ----- derived values -----

bool HostHomeModel::hasAddressChoice() const {
    // A missing chosen address offers the choice even with a single candidate, so that the user
    // can move away from the address that is gone.
    return addressCandidates.value().size() > 1 || advertisedAddressMissing.value();
}

std::optional<std::string> HostHomeModel::pairingUnavailableReason() const {
    // This test must come first: apply() clears localAddress too when the chosen address is
    // missing, and the more general advice below would then hide the real reason.
    if (advertisedAddressMissing.value() && advertisedAddress.value())
        return localized("Corvane",
                         "Reconnect your VPN or chosen network to use %@. The pairing "
                         "code appears when that address is available again.",
                         {*advertisedAddress.value()});
    if (!localAddress.value())
        return hostText("Connect this Mac to a private network to show the pairing code.");
    return std::nullopt;
}

std::optional<std::string> HostHomeModel::connectionAddressSummary() const {
    if (!localAddress.value()) return std::nullopt;
    return service_protocol::local_address::summary(*localAddress.value(),
                                                    addressCandidates.value());
}

// ----- access operations -----

asio::awaitable<std::optional<HostHomeModel::Snapshot>> HostHomeModel::scoped(
    bool preparing, bool tolerateTimeout, const SnapshotOperation& request) {
    // The common path of the access operations: refuse if busy, raise the marks, let polls end,
    // send the request, apply the reply. The result has a value only if the request succeeded and
    // its reply was applied; errors end up in accessErrorMessage and do not reach the caller.
    if (isFixture_) co_return std::nullopt;
    if (isPreparingAccess.value() || operationInFlight_) {
        assign(accessErrorMessage,
               std::optional<std::string>(hostText("Another preparation is still running.")));
        co_return std::nullopt;
    }
    // The tests above and these marks happen in one turn of the main executor.
    operationInFlight_ = true;
    if (preparing) assign(isPreparingAccess, true);
    assign(accessErrorMessage, std::optional<std::string>());
    std::optional<Snapshot> reply;
    std::optional<std::string> failure;
    try {
        // Comes after the marks are raised, since otherwise the monitor loop could begin a new
        // poll between this wait and the request.
        co_await settlePolls();
        Snapshot snapshot = co_await request();
        apply(snapshot);
        // Set after apply(), so a reply that could not be shown counts as a failure and not as an
        // answer.
        reply = std::move(snapshot);
    } catch (const CorvaneServiceClientError& error) {
        // A tolerated timeout leaves the result empty and shows no message.
        if (!(tolerateTimeout && error.kind() == CorvaneServiceClientError::Kind::timedOut))
            failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) assign(accessErrorMessage, failure);
    // Both marks go down before refreshSoon(), because refresh() does nothing while either is up.
    operationInFlight_ = false;
    if (preparing) assign(isPreparingAccess, false);
    refreshSoon();
    co_return reply;
}

// Sends a permission request and reads from the reply whether the grant is there. No reply, for
// whatever reason, means false; accessErrorMessage tells the reason where one is shown.
asio::awaitable<bool> HostHomeModel::requestPermission(const SnapshotOperation& request,
                                                       bool tolerateTimeout,
                                                       bool (*granted)(const Snapshot&)) {
    const std::optional<Snapshot> reply = co_await scoped(false, tolerateTimeout, request);
    const bool shown = reply && granted(*reply);
    co_return shown;
}

asio::awaitable<bool> HostHomeModel::requestScreenRecordingAccess() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->requestScreenRecordingAccess(); };
    co_return co_await requestPermission(request, false, &screenRecordingGranted);
}

asio::awaitable<bool> HostHomeModel::requestAccessibilityAccess() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->requestAccessibilityAccess(); };
    co_return co_await requestPermission(request, false, &accessibilityGranted);
}

// The one permission request that tolerates a timeout: it then returns false without an error
// message.
asio::awaitable<bool> HostHomeModel::requestClipboardAccess() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->requestClipboardAccess(); };
    co_return co_await requestPermission(request, true, &clipboardGranted);
}

namespace {

using service_protocol::HostAccessReadinessItem;
using service_protocol::HostAccessReadinessState;

// The first item of the id, which alone decides.
const HostAccessReadinessItem* readinessItem(const std::vector<HostAccessReadinessItem>& items,
                                             std::string_view id) {
    // Searches by the id member and gives null when the list has no such item; the pointer is
    // valid only as long as the list.
    const auto found = std::ranges::find(items, id, &HostAccessReadinessItem::id);
    return found == items.end() ? nullptr : &*found;
}

bool itemIn(const std::vector<HostAccessReadinessItem>& items, std::string_view id,
            HostAccessReadinessState state) {
    const HostAccessReadinessItem* item = readinessItem(items, id);
    // An item that is not in the list matches no state.
    return item && item->state == state;
}

}  // namespace

asio::awaitable<bool> HostHomeModel::testScreenSharing() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->testScreenSharing(); };
    const std::optional<Snapshot> reply = co_await scoped(false, false, request);
    // Needs the readiness list with this item ready. A snapshot without the list counts as not
    // captured, since the sharing state says nothing about the test.
    const bool captured =
        reply && reply->accessReadiness &&
        itemIn(*reply->accessReadiness, "screen-capture-test", HostAccessReadinessState::ready);
    co_return captured;
}

asio::awaitable<bool> HostHomeModel::prepareStandardFolders() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->prepareStandardFolders(); };
    // Passes true for `preparing`, so isPreparingAccess is up as well and the other preparations
    // are refused meanwhile.
    const std::optional<Snapshot> reply = co_await scoped(true, false, request);
    // True means that the service answered and the answer is shown, not that each folder can be
    // read; the readiness items tell that.
    co_return reply.has_value();
}

asio::awaitable<bool> HostHomeModel::reloadTerminalsFromEarlierHelper() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] {
        return client->reloadTerminalsFromEarlierHelper();
    };
    // As with the folders, true stands for an applied reply and not for a certain number of
    // terminals reloaded.
    const std::optional<Snapshot> reply = co_await scoped(false, false, request);
    co_return reply.has_value();
}

asio::awaitable<void> HostHomeModel::probeLocalNetwork() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->probeLocalNetwork(); };
    // The reply is dropped because scoped() has applied it already; the outcome is read from the
    // published values.
    co_await scoped(false, false, request);
}

asio::awaitable<void> HostHomeModel::recheckPreparedFolders() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->recheckPreparedFolders(); };
    co_await scoped(false, false, request);
}

asio::awaitable<void> HostHomeModel::refreshTerminalTools() {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->refreshTerminalTools(); };
    co_await scoped(false, false, request);
}

bool HostHomeModel::screenRecordingGranted(const Snapshot& snapshot) {
    // Without a readiness list the sharing state has to do; with one, the list alone decides.
    if (!snapshot.accessReadiness)
        return snapshot.screenSharingState == service_protocol::ScreenSharingState::ready;
    const auto& items = *snapshot.accessReadiness;
    // A grant waiting to be applied is a grant.
    return itemIn(items, "screen-recording", HostAccessReadinessState::ready) ||
           itemIn(items, "screen-recording-apply", HostAccessReadinessState::actionRequired);
}

bool HostHomeModel::accessibilityGranted(const Snapshot& snapshot) {
    if (!snapshot.accessReadiness)
        return snapshot.remoteInputState == service_protocol::RemoteInputState::ready;
    const auto& items = *snapshot.accessReadiness;
    // Both items must be ready: posting events without access to the menus is not yet a full
    // grant.
    return itemIn(items, "event-posting", HostAccessReadinessState::ready) &&
           itemIn(items, "application-menus", HostAccessReadinessState::ready);
}

bool HostHomeModel::clipboardGranted(const Snapshot& snapshot) {
    // There is no fallback to the clipboard state here: without a readiness list the answer is
    // false.
    return snapshot.accessReadiness &&
           itemIn(*snapshot.accessReadiness, "clipboard", HostAccessReadinessState::ready);
}

// ----- setup switches -----

bool HostHomeModel::capabilityOn(SetupCapability capability) const {
    // Reads the wish and not the effect, so a capability still waiting for its permission counts
    // as on.
    switch (capability) {
        case SetupCapability::screenSharing:
            return screenSharingRequested.value();
        case SetupCapability::remoteControl:
            return remoteInputRequested.value();
        case SetupCapability::terminals:
            return terminalAccessRequested.value();
        case SetupCapability::clipboard:
            // apply() gets no separate wish for the clipboard, so it is derived from the state.
            return requestedFromState(clipboardSharingState.value());
        case SetupCapability::agents:
            return unattendedTerminalsEnabled.value();
    }
    return false;
}

// Sends one switch request and applies the reply. It tests neither readiness nor other work, which
// its callers do. False covers a failed request as well as a reply that could not be applied, with
// the reason in accessErrorMessage.
asio::awaitable<bool> HostHomeModel::switchCapability(SetupCapability capability, bool enabled) {
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    SnapshotOperation request;
    switch (capability) {
        case SetupCapability::screenSharing:
            request = [client, enabled] { return client->setScreenSharingEnabled(enabled); };
            break;
        case SetupCapability::remoteControl:
            request = [client, enabled] { return client->setRemoteInputEnabled(enabled); };
            break;
        case SetupCapability::terminals:
            request = [client, enabled] { return client->setTerminalAccessEnabled(enabled); };
            break;
        case SetupCapability::clipboard:
            request = [client, enabled] { return client->setClipboardSharingEnabled(enabled); };
            break;
        case SetupCapability::agents:
            request = [client, enabled] { return client->setUnattendedTerminalsEnabled(enabled); };
            break;
    }
    try {
        const Snapshot reply = co_await request();
        apply(reply);
    } catch (const std::exception& error) {
        assign(accessErrorMessage, std::optional<std::string>(error.what()));
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> HostHomeModel::disableForSetup(SetupCapability capability) {
    // Sends the request even if the capability is already off; just a service that is not ready,
    // or a fixture, is refused.
    if (!canManageClients() || isFixture_) co_return false;
    co_return co_await switchCapability(capability, false);
}

asio::awaitable<bool> HostHomeModel::enableInitialDefault(SetupCapability capability) {
    if (!canManageClients()) co_return false;
    // Already on counts as success without a request, so setup can be run again without changing
    // anything.
    if (capabilityOn(capability)) co_return true;
    // Stays null for the capability without a progress flag, which is why each use is tested.
    Published<bool>* flag = nullptr;
    switch (capability) {
        case SetupCapability::screenSharing:
            flag = &isUpdatingScreenSharing;
            break;
        case SetupCapability::remoteControl:
            flag = &isUpdatingRemoteInput;
            break;
        case SetupCapability::terminals:
            flag = &isUpdatingTerminalAccess;
            break;
        case SetupCapability::clipboard:
            flag = &isUpdatingClipboardSharing;
            break;
        case SetupCapability::agents:
            break;  // no progress is shown for it
    }
    if (flag) assign(*flag, true);
    bool switched = false;
    // A fixture raises and lowers the flag but sends nothing and answers false.
    if (!isFixture_) switched = co_await switchCapability(capability, true);
    if (flag) assign(*flag, false);
    co_return switched;
}

// Has no progress flag of its own and borrows isPreparingAccess, which also holds back refresh()
// and the other preparations until the reply is in. runSwitch() lowers it again.
void HostHomeModel::setUnattendedTerminalsEnabled(bool enabled) {
    if (isPreparingAccess.value() || isFixture_) return;
    assign(isPreparingAccess, true);
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    SnapshotOperation request = [client, enabled] {
        return client->setUnattendedTerminalsEnabled(enabled);
    };
    Task<void>::spawn(main_, runSwitch(weak_from_this(), &HostHomeModel::isPreparingAccess,
                                       std::nullopt, std::move(request)));
}

// ----- preparation -----

asio::awaitable<service_protocol::ServicePhase> HostHomeModel::prepareService(
    const SnapshotOperation& request) {
    // Shared by both preparations. Polls must have ended first, since a running refresh may be
    // provisioning the same identity. The callers hold isPreparingAccess, so no new one starts.
    // Errors are passed on to them.
    co_await settlePolls();
    // Before obtainIdentity(), which can otherwise fail because preparation is required, as
    // refreshSnapshot() shows.
    identityVault_.prepareAccess();
    const Snapshot answer = co_await request();
    apply(answer);
    // A service that has its identity needs no second step; its phase is the result.
    if (answer.phase != ServicePhase::needsProvisioning) co_return answer.phase;
    SecureBuffer identity = co_await obtainIdentity();
    const Snapshot returned = co_await provisionFrom(std::move(identity));
    // The service holds the identity now; a failed removal leaves the reply unapplied.
    if (returned.phase == ServicePhase::ready) identityVault_.keychain().remove();
    apply(returned);
    co_return returned.phase;
}

void HostHomeModel::prepareAllAccess() {
    if (isPreparingAccess.value() || isFixture_) return;
    auto body = [](std::shared_ptr<HostHomeModel> model) -> asio::awaitable<void> {
        co_await model->prepareAllAccessAndWait();
    };
    Task<void>::spawn(main_, body(shared_from_this()));
}

asio::awaitable<void> HostHomeModel::prepareAllAccessAndWait() {
    // Tested again, as this can be called directly and, through prepareAllAccess(), starts after
    // that method's own test. It gives up silently, whereas prepareIdentity() leaves a message.
    if (isPreparingAccess.value() || operationInFlight_ || isFixture_) co_return;
    assign(isPreparingAccess, true);
    assign(accessErrorMessage, std::optional<std::string>());
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->prepareAccess(); };
    try {
        co_await prepareService(request);
    } catch (const std::exception& error) {
        assign(accessErrorMessage, std::optional<std::string>(error.what()));
    }
    // Lowered before refreshSoon(), whose refresh() would otherwise return without polling.
    assign(isPreparingAccess, false);
    refreshSoon();
}

asio::awaitable<bool> HostHomeModel::prepareIdentity() {
    if (isFixture_) co_return false;
    // scoped() tests the same two marks, so an access operation and a preparation exclude each
    // other whichever comes first.
    if (isPreparingAccess.value() || operationInFlight_) {
        assign(accessErrorMessage,
               std::optional<std::string>(hostText("Another preparation is still running.")));
        co_return false;
    }
    assign(isPreparingAccess, true);
    assign(accessErrorMessage, std::optional<std::string>());
    const std::shared_ptr<CorvaneServiceClient> client = serviceClient_;
    const SnapshotOperation request = [client] { return client->prepareIdentity(); };
    bool prepared = false;
    try {
        const ServicePhase phase = co_await prepareService(request);
        // Any phase but these two counts as prepared, so a service that is still starting or is
        // degraded does as well: it has its identity.
        prepared = phase != ServicePhase::failed && phase != ServicePhase::needsProvisioning;
    } catch (const std::exception& error) {
        assign(accessErrorMessage, std::optional<std::string>(error.what()));
    }
    assign(isPreparingAccess, false);
    refreshSoon();
    co_return prepared;
}

// Hands the message over and clears it, so that it is shown once. Without a message nothing is
// published.
std::optional<std::string> HostHomeModel::takeAccessError() {
    std::optional<std::string> error = accessErrorMessage.value();
    if (error) assign(accessErrorMessage, std::optional<std::string>());
    return error;
}

// ----- settings actions -----

std::optional<std::string> HostHomeModel::privacyPaneURL(const std::optional<std::string>& anchor) {
    std::string address(privacySettingsAddress);
    // The anchor is appended as it is, without escaping; the parse below refuses a result that is
    // not an address with a scheme.
    if (anchor) address += "?" + *anchor;
    const std::optional<url::Components> parsed = url::parse(address);
    if (!parsed || !parsed->scheme) return std::nullopt;
    return address;
}

bool HostHomeModel::openPrivacyPane(const std::optional<std::string>& anchor,
                                    const std::string& failure) {
    if (isFixture_) return false;
    const std::optional<std::string> address = privacyPaneURL(anchor);
    // An address that cannot be built and one that cannot be opened end alike, with the caller's
    // text as the message.
    if (address && workspace_->openURL(*address)) return true;
    assign(accessErrorMessage, std::optional<std::string>(failure));
    return false;
}

void HostHomeModel::chooseProjectFolder() {
    // Without a folder chooser this does nothing and leaves no message.
    if (isPreparingAccess.value() || isFixture_ || !folderChooser_) return;
    const FolderChooser::Texts texts{
        hostText("Prepare a Project Folder"),
        hostText(
            "Corvane's background service will check access to this folder without reading its "
            "files."),
        hostText("Prepare Folder")};
    const std::weak_ptr<HostHomeModel> weak = weak_from_this();
    // The dialog can outlast the model, so the callback holds it weakly. An empty folder means
    // that nothing was chosen and is no error.
    folderChooser_->choose(texts, [weak](std::optional<std::filesystem::path> folder) {
        const std::shared_ptr<HostHomeModel> model = weak.lock();
        if (!model || !folder) return;
        Task<void>::spawn(model->main_, prepareChosenFolder(weak, std::move(*folder)));
    });
}

asio::awaitable<void> HostHomeModel::prepareChosenFolder(std::weak_ptr<HostHomeModel> weak,
                                                         std::filesystem::path folder) {
    std::shared_ptr<HostHomeModel> model = weak.lock();
    // A choice made while another preparation runs is dropped.
    if (!model || model->isPreparingAccess.value()) co_return;
    model->assign(model->isPreparingAccess, true);
    const std::shared_ptr<CorvaneServiceClient> client = model->serviceClient_;
    // Let go for the length of the request, so that a closing app does not have to wait for the
    // folder check; the client is held on its own.
    model.reset();
    std::optional<std::string> failure;
    std::optional<Snapshot> reply;
    try {
        reply = co_await client->prepareFolder(folder.string());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    model = weak.lock();
    if (!model) co_return;
    // Applying can still set the failure, so the message is written after it.
    if (reply) model->applyReply(reply, failure);
    if (failure) model->assign(model->accessErrorMessage, failure);
    model->assign(model->isPreparingAccess, false);
}

std::filesystem::path HostHomeModel::backgroundServiceExecutable() const {
    return programs::programPath(programs::Program::service, productFolder_);
}

std::filesystem::path HostHomeModel::backgroundServiceFolder() const {
    return backgroundServiceExecutable().parent_path();
}

void HostHomeModel::revealBackgroundService() {
    const std::filesystem::path folder = backgroundServiceFolder();
    std::error_code error;
    // The form with an error code does not throw; a folder that cannot be examined is treated as
    // not found.
    if (std::filesystem::exists(folder, error)) {
        if (!workspace_->reveal(folder)) assign(revealErrorMessage, noFileManager(folder));
        return;
    }
    assign(revealErrorMessage, std::optional<std::string>(
                                   hostText("The bundled background service could not be found.")));
}

void HostHomeModel::revealBackgroundServiceExecutable() {
    const std::filesystem::path executable = backgroundServiceExecutable();
    // This local variable hides the published status of the model within the method.
    struct stat status {};
    // stat() follows symbolic links, so a link to the program is accepted. A folder passes the
    // X_OK test as well, which is why the test for a regular file is needed.
    if (::stat(executable.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(executable.c_str(), X_OK) == 0) {
        if (!workspace_->reveal(executable)) assign(revealErrorMessage, noFileManager(executable));
        return;
    }
    assign(revealErrorMessage, std::optional<std::string>(hostText(
                                   "The background service executable could not be found.")));
}

}  // namespace corvane::host
