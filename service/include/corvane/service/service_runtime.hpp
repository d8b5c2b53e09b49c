// The background service's state as its control socket serves it: the host, started after the
// identity folder's lock and the socket and started again on request when it failed; the
// switches kept in the settings file; the terminal tools' readiness and the prepared folders;
// and the status snapshot built from all of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/context.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/service-protocol/snapshot.hpp"
#include "corvane/service/app_updates.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/service/presentation_service.hpp"
#include "corvane/service/service_settings.hpp"

namespace corvane::service {

// A request the service refuses, with the sentence its client shows.
class ControlRefusal : public std::runtime_error {
  public:
    explicit ControlRefusal(std::string_view sentence)
        : std::runtime_error(std::string(sentence)) {}
};

inline constexpr std::string_view adoptionRecordFileName = "helper-adoption.json";
inline constexpr std::size_t maximumAdoptionRecordBytes = 65536;
// The longest folder path prepareFolder takes, in bytes.
inline constexpr std::size_t maximumFolderPathBytes = 4096;

// Why a service of the product folder `productFolder` does not serve, from the adoption record at
// `recordPath`: "otherCopy" when the record names another folder (compared byte for byte), none
// when it names this one or there is no record (a link, another mode than 0600 or a larger file
// read as none); else "appRemoved" when this program's own file is no longer in that folder
// (deleted, or moved away with the folder).
std::optional<std::string> helperInertReason(const std::filesystem::path& recordPath,
                                             const std::filesystem::path& productFolder);

struct ServiceRuntimeOptions {
    std::filesystem::path identityPath;        // dataFolder()/"host-identity.json"
    std::filesystem::path settingsPath;        // dataFolder()/"service-settings.json"
    std::filesystem::path adoptionRecordPath;  // dataFolder()/"helper-adoption.json"
    std::filesystem::path productFolder;       // the folder this program runs from
    std::uint16_t port = 0;
    // Started by the service manager: invitations open only on request, and a host that fails
    // to start is reported and can be retried.
    bool background = false;
};

class ServiceRuntime {
  public:
    // Reads the settings; starts nothing. `folderLock` is the identity folder's lock, taken first.
    ServiceRuntime(ServiceRuntimeOptions options,
                   std::shared_ptr<files::FileDescriptor> folderLock);
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // Starts the host unless it runs; a failure is kept (phase `failed` with its sentence) and
    // rethrown. Reads the terminal tools' readiness and the prepared folders once it runs.
    void startHost();
    // The running host; null while none runs.
    HostService* host();
    // The todo list, kept from construction to close, beside the identity.
    TodoService& todos() { return *todos_; }
    // The decks and the show relay, kept from construction to destruction.
    PresentationService& presentations() { return *presentations_; }
    // The paired phones as agents name them.
    std::vector<PresentationPhone> pairedPhones();
    // Until `stop` ends: waits for a host (startHost, or retry through the socket) and runs it.
    void run(const Context& stop, const HostService::InvitationCallback& onInvitation);
    // Answers every control request that waits at once, and any that comes later without
    // waiting: those on the presentation relay, and the agents' content commands on the host
    // (an interaction response wait with the responses so far, as when its time runs out), so
    // that the control socket's workers are free when it closes.
    void endWaitingRequests();
    // Stops app updates and the host, with its final save. Safe to call more than once.
    void close();

    // The control socket's requests; each answers the snapshot afterwards, or throws
    // ControlRefusal with the sentence to show.
    service_protocol::ServiceSnapshot snapshot();
    // The snapshot without the invitation's secret, for agents.
    service_protocol::ServiceSnapshot agentSnapshot();
    service_protocol::ServiceSnapshot retry();
    service_protocol::ServiceSnapshot createInvitation();
    service_protocol::ServiceSnapshot cancelInvitation();
    service_protocol::ServiceSnapshot revokeClient(const std::string& id);
    service_protocol::ServiceSnapshot resetAuthenticationReplayState();
    service_protocol::ServiceSnapshot provisionIdentity(const SecureBuffer& identity);
    service_protocol::ServiceSnapshot setScreenSharingEnabled(bool enabled);
    service_protocol::ServiceSnapshot setRemoteInputEnabled(bool enabled);
    service_protocol::ServiceSnapshot setClipboardSharingEnabled(bool enabled);
    service_protocol::ServiceSnapshot setTerminalAccessEnabled(bool enabled);
    service_protocol::ServiceSnapshot setUnattendedTerminalsEnabled(bool enabled);
    // "" for the automatic choice, else one of the address candidates.
    service_protocol::ServiceSnapshot setAdvertisedAddress(const std::string& address);
    service_protocol::ServiceSnapshot prepareFolder(const std::string& path);
    service_protocol::ServiceSnapshot recheckPreparedFolders();
    service_protocol::ServiceSnapshot refreshTerminalTools();
    service_protocol::ServiceSnapshot reloadTerminalsFromEarlierHelper();
    // A check (install false) or an installation now (install true) by this service's update
    // engine; refused when this service does not run one.
    service_protocol::ServiceSnapshot requestAppUpdate(bool install);
    // Ends every terminal session of this user before the app is removed: each tmux server of
    // the terminals' socket folders is told to stop.
    service_protocol::ServiceSnapshot prepareUninstall();

  private:
    // The running host, or ControlRefusal(hostNotRunningSentence).
    HostService& runningHost();
    // Applies `change` to a copy of the settings, stores it and keeps it.
    template <class Change>
    void changeSettings(Change change);
    // Reads the terminal tools' readiness (the login environment again when asked) and the
    // prepared folders from the running host's sessions.
    void readTerminalPreparation(HostService& host, bool refreshEnvironment);
    // The update engine's view of the activity: running terminal sessions and connected phones,
    // absent while no host runs or its sessions cannot tell.
    updates::UpdateActivity updateActivity();

    ServiceRuntimeOptions options_;
    std::shared_ptr<files::FileDescriptor> folderLock_;
    std::shared_ptr<TodoService> todos_;
    std::shared_ptr<PresentationService> presentations_;
    Signal hostStarted_;
    std::mutex startMutex_;  // one start at a time
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    std::unique_ptr<HostService> host_;  // destroyed only by close()
    bool starting_ = false;
    std::optional<std::string> startFailure_;
    ServiceSettings settings_;
    std::vector<service_protocol::HostAccessReadinessItem> toolItems_;
    // The update engine of an installed, registered service; guarded by mutex_, stopped first
    // by close() since it reads the host.
    std::unique_ptr<ServiceAppUpdates> updates_;
    std::vector<std::string> preparedFolders_;
};

}  // namespace corvane::service
