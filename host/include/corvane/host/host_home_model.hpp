// The host app's main model: a mirror of the background service's snapshot in published values,
// refreshed by one monitoring coroutine at the current cadence, the pairing QR code of the open
// invitation, the host identity handed to a service that asks for it, and the owner's actions on
// the service. Everything runs on the app's one main executor.
//
// Published values are assigned only when they change, so a repeated snapshot notifies nobody;
// every assignment also tells the model's one change stream (`changes`), which relays the helper
// recovery and update watchers too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/connection_phase.hpp"
#include "corvane/core/host_identity_store.hpp"
#include "corvane/core/wake_signal.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/folder_chooser.hpp"
#include "corvane/host/helper_recovery.hpp"
#include "corvane/host/helper_update.hpp"
#include "corvane/host/host_identity_vault.hpp"
#include "corvane/host/pairing_image.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/workspace.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host {

enum class RefreshCadence { fast, normal, background };

struct RefreshIntervals {
    std::chrono::nanoseconds fast = std::chrono::seconds(1);
    std::chrono::nanoseconds normal = std::chrono::seconds(10);
    std::chrono::nanoseconds background = std::chrono::seconds(30);
    friend bool operator==(const RefreshIntervals&, const RefreshIntervals&) = default;
    std::chrono::nanoseconds of(RefreshCadence cadence) const;
};

class HostHomeModel : public std::enable_shared_from_this<HostHomeModel> {
  public:
    using Snapshot = service_protocol::ServiceSnapshot;
    using SnapshotOperation = std::function<asio::awaitable<Snapshot>()>;

    struct Options {
        bool startMonitoring = true;
        // The three operations of the refresh and the retry; by default the client's requests.
        SnapshotOperation fetchSnapshot;
        SnapshotOperation retryHost;
        std::function<asio::awaitable<Snapshot>(std::optional<std::string>)> setAdvertisedAddress;
        // When set, the identity source of provisioning instead of the vault.
        std::function<asio::awaitable<SecureBuffer>()> loadIdentity;
        // The client of every other request; by default one with the standard options.
        std::shared_ptr<CorvaneServiceClient> serviceClient;
        // The identity's keychain; by default the system one with the product's item.
        std::optional<core::HostIdentityStore> keychain;
        // Makes a new identity; by default the transport library's generator.
        std::function<asio::awaitable<SecureBuffer>()> generateIdentity;
        std::shared_ptr<BackgroundServiceManager> serviceManager;
        std::shared_ptr<HelperRecovery> helperRecovery;  // built here when absent
        std::shared_ptr<HelperUpdate> helperUpdate;      // built here when absent
        std::function<void()> readopt;                   // built here when absent
        std::function<BootTime()> now;                   // the main executor's boot reading
        std::chrono::nanoseconds connectingLimit = std::chrono::seconds(30);
        RefreshIntervals refreshIntervals;
        bool isFixture = false;
        // Whether this copy runs from its installed place, and its process arguments; recovery
        // restarts the service only for an installed copy without "--corvane-no-recovery".
        bool isInstalledCopy = false;
        std::vector<std::string> arguments;
        // The desktop's handlers of addresses and files; by default over this environment.
        std::shared_ptr<Workspace> workspace;
        // The panel of a project folder; without one, no folder can be chosen.
        std::shared_ptr<FolderChooser> folderChooser;
        // The product folder this copy runs from; by default the one of this program.
        std::filesystem::path productFolder;
    };

    static std::shared_ptr<HostHomeModel> create(asio::any_io_executor main, Options options);
    ~HostHomeModel();
    HostHomeModel(const HostHomeModel&) = delete;
    HostHomeModel& operator=(const HostHomeModel&) = delete;

    // The published state, in the order the windows list it.
    Published<core::EndpointStatus> status;
    Published<std::optional<std::string>> localAddress;
    Published<std::optional<std::int64_t>> port;
    Published<std::optional<std::string>> publicPinDisplay;
    Published<std::optional<PairingImage>> pairingImage;
    Published<std::optional<WallTime>> pairingExpiresAt;
    Published<bool> hasPairingInvitation{false};
    Published<std::vector<service_protocol::AuthorizedClientSnapshot>> clients;
    Published<bool> isUpdatingClients{false};
    Published<service_protocol::ScreenSharingState> screenSharingState{
        service_protocol::ScreenSharingState::disabled};
    Published<bool> screenSharingRequested{false};
    Published<std::int64_t> screenSharingSourceCount{0};
    Published<std::optional<std::int64_t>> screenSharingDisplayCount;
    Published<std::optional<std::int64_t>> screenSharingWindowCount;
    Published<bool> screenSharingCatalogStale{false};
    Published<std::string> screenSharingDetail;
    Published<bool> isUpdatingScreenSharing{false};
    Published<service_protocol::MotionEncodingState> motionEncodingState{
        service_protocol::MotionEncodingState::checking};
    Published<std::string> motionEncodingDetail;
    Published<service_protocol::RemoteInputState> remoteInputState{
        service_protocol::RemoteInputState::disabled};
    Published<bool> remoteInputRequested{false};
    Published<std::string> remoteInputDetail;
    Published<bool> isUpdatingRemoteInput{false};
    Published<bool> terminalAccessRequested{false};
    Published<bool> isUpdatingTerminalAccess{false};
    Published<service_protocol::ClipboardSharingState> clipboardSharingState{
        service_protocol::ClipboardSharingState::ready};
    Published<std::string> clipboardSharingDetail;
    Published<bool> isUpdatingClipboardSharing{false};
    Published<bool> isSavingDegraded{false};
    Published<std::optional<std::string>> authenticationClockIssue;
    Published<bool> authenticationResetPending{false};
    Published<std::optional<service_protocol::AuthorizedClientSnapshot>> clientPendingRevocation;
    Published<std::optional<std::string>> errorMessage;
    Published<std::optional<std::string>> accessErrorMessage;
    // Why the file manager could not show the service (a reveal below failed).
    Published<std::optional<std::string>> revealErrorMessage;
    Published<bool> isRefreshing{false};
    Published<bool> isPreparingAccess{false};
    Published<std::vector<service_protocol::HostAccessReadinessItem>> accessReadiness;
    Published<bool> unattendedTerminalsEnabled{false};
    Published<std::optional<std::string>> hostFailureDetail;
    Published<bool> connectingTooLong{false};
    Published<std::optional<std::string>> helperInertReason;
    Published<std::optional<std::string>> helperBuild;
    Published<std::vector<service_protocol::local_address::Candidate>> addressCandidates;
    Published<std::optional<std::string>> advertisedAddress;
    Published<bool> advertisedAddressMissing{false};
    Published<bool> isUpdatingAddress{false};
    Published<std::optional<std::int64_t>> runningTerminalSessions;
    Published<std::optional<std::int64_t>> terminalsFromEarlierHelper;

    // Counts every change of the model and of the watchers it relays.
    Published<std::uint64_t>& changes() noexcept { return changes_; }

    HelperRecovery& helperRecovery() noexcept { return *helperRecovery_; }
    HelperUpdate& helperUpdate() noexcept { return *helperUpdate_; }
    HostIdentityVault& identityVault() noexcept { return identityVault_; }
    RefreshCadence cadence() const noexcept { return cadence_; }
    const RefreshIntervals& refreshIntervals() const noexcept { return refreshIntervals_; }
    // The refresh under way, if any, and the clock the model times its refreshes with.
    const std::optional<Task<void>>& snapshotRefresh() const noexcept { return snapshotRefresh_; }
    BootTime now() const { return now_(); }
    bool isFixture() const noexcept { return isFixture_; }
    bool isUninstalling() const noexcept { return isUninstalling_; }
    void setUninstalling(bool uninstalling) { isUninstalling_ = uninstalling; }
    bool operationInFlight() const noexcept { return operationInFlight_; }
    const std::optional<std::string>& renderedPairingPayload() const noexcept {
        return renderedPairingPayload_;
    }
    const std::optional<BootTime>& lastRefreshFinished() const noexcept {
        return lastRefreshFinished_;
    }
    // Runs the owner's default readopt operation (records this copy as the service's owner).
    void readopt() const { readopt_(); }

    // Monitoring: the cadence the setup window asks for, a refresh started now, and the wait of
    // access operations until no retry and no refresh runs (timedOut after 25 s of a retry).
    void setRefreshCadence(RefreshCadence cadence);
    void refreshSoon();
    asio::awaitable<void> settlePolls();

    // One refresh; declines at once while one runs, during a retry, an access preparation or
    // operation, or while uninstalling.
    asio::awaitable<void> refresh();
    asio::awaitable<void> refreshIfOlderThan(std::chrono::nanoseconds age);

    // Copies a snapshot into the published values and keeps the QR code in step with the open
    // invitation; throws HostPresentationError at the code step, after everything else is set.
    void apply(const Snapshot& snapshot,
               const std::optional<core::EndpointStatus>& statusOverride = std::nullopt);

    // Actions on the client list: each returns at once and runs in a task of its own while
    // `isUpdatingClients` refuses a second one; a failure is one sentence in `errorMessage`.
    bool canManageClients() const;
    void createPairingInvitation();
    void cancelPairingInvitation();
    void resetAuthenticationHistory();
    // Revokes `clientPendingRevocation`, which the confirmation set.
    void revokePendingClient();

    // The four sharing switches: each runs in a task of its own while its in-flight flag refuses
    // a second change; turning screen sharing or remote input on asks for the macOS permission
    // first and sends no switch request when that fails. Failures go to `accessErrorMessage`.
    void setScreenSharingEnabled(bool enabled);
    void setRemoteInputEnabled(bool enabled);
    void setTerminalAccessEnabled(bool enabled);
    void setClipboardSharingEnabled(bool enabled);

    // Chooses the address phones are told (none: the service's automatic choice); nothing is
    // sent for the address already chosen.
    void setAdvertisedAddress(std::optional<std::string> address);

    // The owner's retry of the service: waits for a refresh in flight, then runs the recovery's
    // retry with a probe that readopts the service and asks it to retry its host.
    void retryService();
    // The retry's probe: nothing when the service answered and is not inert, else why not.
    static asio::awaitable<std::optional<std::string>> probeService(
        std::weak_ptr<HostHomeModel> weak);

    // Derived values of the settings and setup windows.
    bool hasAddressChoice() const;
    std::optional<std::string> pairingUnavailableReason() const;
    std::optional<std::string> connectionAddressSummary() const;

    // ----- access operations -----
    // Each sends one request to the service through `scoped`: one at a time, apart from the
    // refresh, the reply applied and every failure one sentence in `accessErrorMessage`.

    // The permission requests: false when nothing came back, else whether the reply's readiness
    // shows the grant.
    asio::awaitable<bool> requestScreenRecordingAccess();
    asio::awaitable<bool> requestAccessibilityAccess();
    // A time-out here is no failure: the owner may still be looking at the system's question.
    asio::awaitable<bool> requestClipboardAccess();
    // True when the reply's readiness holds "screen-capture-test" in the state ready.
    asio::awaitable<bool> testScreenSharing();
    // Holds `isPreparingAccess` while it runs; true when the service answered.
    asio::awaitable<bool> prepareStandardFolders();
    // True when the service answered (`terminalsFromEarlierHelper` then shows what is left).
    asio::awaitable<bool> reloadTerminalsFromEarlierHelper();
    asio::awaitable<void> probeLocalNetwork();
    asio::awaitable<void> recheckPreparedFolders();
    asio::awaitable<void> refreshTerminalTools();

    // The grant checks of the permission requests, over one snapshot's readiness items; the
    // first item of an id decides.
    static bool screenRecordingGranted(const Snapshot& snapshot);
    static bool accessibilityGranted(const Snapshot& snapshot);
    static bool clipboardGranted(const Snapshot& snapshot);

    // The setup flow's switches, beside the one-at-a-time operations: switching a capability on
    // unless it already is, and off again; true when it already was on or the service took the
    // switch. Both answer false at once while the clients cannot be managed.
    asio::awaitable<bool> enableInitialDefault(SetupCapability capability);
    asio::awaitable<bool> disableForSetup(SetupCapability capability);
    // Allows agent terminals to run unattended; holds `isPreparingAccess` while it runs and is
    // ignored while a preparation runs.
    void setUnattendedTerminalsEnabled(bool enabled);

    // Asks the service to prepare every access it needs and provisions its identity when it asks
    // for one; the first returns at once (one run at a time), the second runs to the end.
    // Failures go to `accessErrorMessage`; a refresh follows every run.
    void prepareAllAccess();
    asio::awaitable<void> prepareAllAccessAndWait();

    // Asks the service to prepare its identity and provisions it from the keychain when it
    // needs one; true when the service ends in a phase remote access can go on from.
    asio::awaitable<bool> prepareIdentity();

    // The access error shown, which is cleared when there was one.
    std::optional<std::string> takeAccessError();

    // ----- settings actions -----
    // Failures are one sentence in `accessErrorMessage`.

    // The address of the Privacy & Security settings, followed by "?" and `anchor` when given;
    // none when that is no valid address.
    static std::optional<std::string> privacyPaneURL(const std::optional<std::string>& anchor);
    // Opens a privacy settings pane; false, with `failure` shown, when its address is invalid or
    // the desktop refused it; false and nothing shown for a fixture.
    bool openPrivacyPane(const std::optional<std::string>& anchor, const std::string& failure);
    // Shows the folder panel; a folder chosen while no preparation runs is sent to the service,
    // which checks its access to it (holding `isPreparingAccess` until the reply is applied).
    void chooseProjectFolder();
    // Shows the service's folder, or its executable, in the file manager; a failure goes to
    // `revealErrorMessage`.
    void revealBackgroundService();
    void revealBackgroundServiceExecutable();
    // Where they are: the service program of the product folder, and the folder holding it.
    std::filesystem::path backgroundServiceFolder() const;
    std::filesystem::path backgroundServiceExecutable() const;

  private:
    HostHomeModel(asio::any_io_executor main, Options options);
    static asio::awaitable<void> prepareChosenFolder(std::weak_ptr<HostHomeModel> weak,
                                                     std::filesystem::path folder);
    void start(bool startMonitoring);
    static asio::awaitable<void> monitor(std::weak_ptr<HostHomeModel> weak,
                                         std::shared_ptr<core::WakeSignal> signal);
    asio::awaitable<void> refreshSnapshot();
    void applyOffline(const std::string& description);
    void observeHelper(const std::optional<std::string>& failure);
    void trackConnecting();
    // Wipes the payload text (it holds the invitation token) and forgets it.
    void releasePairingPayload();
    asio::awaitable<Snapshot> provisionFrom(SecureBuffer identity);
    asio::awaitable<SecureBuffer> obtainIdentity();
    // Runs one client-list action exclusively; its failure becomes `errorMessage`.
    void startClientListAction(SnapshotOperation operation);
    // Applies an action's reply; a reply that cannot be shown becomes the failure.
    void applyReply(const std::optional<Snapshot>& reply, std::optional<std::string>& failure);
    static asio::awaitable<void> runClientListAction(std::weak_ptr<HostHomeModel> weak,
                                                     SnapshotOperation operation);
    // Runs one switch change; `permission`, when set, is asked first.
    void startSwitch(Published<bool> HostHomeModel::*inFlight,
                     std::optional<SnapshotOperation> permission, SnapshotOperation operation);
    static asio::awaitable<void> runSwitch(std::weak_ptr<HostHomeModel> weak,
                                           Published<bool> HostHomeModel::*inFlight,
                                           std::optional<SnapshotOperation> permission,
                                           SnapshotOperation operation);
    static asio::awaitable<void> runRetry(std::weak_ptr<HostHomeModel> weak);
    // Runs one request exclusively of the other access operations and the refresh, and applies
    // its reply; nothing for a fixture, when refused as busy or when it failed.
    asio::awaitable<std::optional<Snapshot>> scoped(bool preparing, bool tolerateTimeout,
                                                    const SnapshotOperation& request);
    // The grant a permission request's reply shows.
    asio::awaitable<bool> requestPermission(const SnapshotOperation& request, bool tolerateTimeout,
                                            bool (*granted)(const Snapshot&));
    // Sends the capability's switch request and applies the reply; false, with the failure in
    // `accessErrorMessage`, when either failed.
    asio::awaitable<bool> switchCapability(SetupCapability capability, bool enabled);
    bool capabilityOn(SetupCapability capability) const;
    // Settles the polls, prepares the vault, sends `request`, applies the reply and, when the
    // service still needs its identity, provisions it; the phase the service ended in. Throws.
    asio::awaitable<service_protocol::ServicePhase> prepareService(
        const SnapshotOperation& request);
    static asio::awaitable<void> runAddressChange(std::weak_ptr<HostHomeModel> weak,
                                                  std::optional<std::string> address);

    template <class T>
    void assign(Published<T>& property, T value) {
        if (property.value() == value) return;
        property.set(std::move(value));
        notifyChange();
    }
    void notifyChange() { changes_.set(changes_.value() + 1); }

    asio::any_io_executor main_;
    std::shared_ptr<CorvaneServiceClient> serviceClient_;
    HostIdentityVault identityVault_;
    SnapshotOperation fetchSnapshot_;
    SnapshotOperation retryHost_;
    std::function<asio::awaitable<Snapshot>(std::optional<std::string>)> changeAdvertisedAddress_;
    std::function<asio::awaitable<SecureBuffer>()> loadIdentity_;
    std::optional<Task<void>> refreshTask_;
    std::optional<Task<void>> snapshotRefresh_;
    std::optional<std::string> renderedPairingPayload_;
    std::shared_ptr<BackgroundServiceManager> serviceManager_;
    std::function<BootTime()> now_;
    std::chrono::nanoseconds connectingLimit_;
    std::optional<BootTime> connectingSince_;
    bool operationInFlight_ = false;
    RefreshCadence cadence_ = RefreshCadence::fast;
    RefreshIntervals refreshIntervals_;
    std::shared_ptr<core::WakeSignal> refreshSignal_;
    std::optional<BootTime> lastRefreshFinished_;
    bool isFixture_;
    std::shared_ptr<HelperRecovery> helperRecovery_;
    std::shared_ptr<HelperUpdate> helperUpdate_;
    std::function<void()> readopt_;
    bool isUninstalling_ = false;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<FolderChooser> folderChooser_;
    std::filesystem::path productFolder_;
    Published<std::uint64_t> changes_{0};
    Published<HelperRecoveryState>::Subscription recoveryObservation_;
    Published<bool>::Subscription updateObservation_;
};

}  // namespace corvane::host
