/*
 * Runs one host inside the service process and answers the control requests made about it. A
 * request typically changes the stored settings or calls the running host, then returns a fresh
 * snapshot, which puts together the host's status, the settings, the cached terminal preparation
 * and the state of the installed copy. Two locks share the work: startMutex_ keeps starting and
 * closing apart, and mutex_ guards the host pointer, the settings and the cached lists for short
 * moments. Where both are needed, startMutex_ is taken first. Slow calls into the host are mostly
 * made on a pointer fetched under mutex_ and used after its release, so requests must have ended
 * before close takes the host away.
 */
#include "corvane/service/service_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/invitation_address.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/updates/owned_terminal_servers.hpp"

#ifndef CORVANE_SERVICE_BUILD
// Lets the file compile when the build does not pass the macro; a value that is passed is left
// alone.
#define CORVANE_SERVICE_BUILD ""
#endif

namespace corvane::service {

namespace {

namespace protocol = service_protocol;
using protocol::ServiceSnapshot;

const log::Logger runtimeLogger("net.halberk.corvane", "service");

protocol::HostAccessReadinessItem readyItem(std::string id, std::string title, std::string detail) {
    return {std::move(id), std::move(title), protocol::HostAccessReadinessState::ready,
            std::move(detail)};
}

protocol::HostAccessReadinessItem toolItem(const terminal::TerminalToolStatus& status) {
    using State = terminal::TerminalToolStatus::State;
    // Only ready and missing have a counterpart of their own. Any other tool state is reported as
    // unavailable, so a state added later lands there too.
    const protocol::HostAccessReadinessState state =
        status.state == State::ready     ? protocol::HostAccessReadinessState::ready
        : status.state == State::missing ? protocol::HostAccessReadinessState::actionRequired
                                         : protocol::HostAccessReadinessState::unavailable;
    // A detail given by the status wins; the tool's path stands in only when that detail is empty,
    // and with neither the detail stays empty.
    std::string detail = status.detail;
    if (detail.empty() && status.path) detail = *status.path;
    return {"terminal-tool-" + std::string(json::rawText(status.role)),
            terminal::title(status.role), state, std::move(detail)};
}

protocol::HostAccessReadinessItem folderItem(const std::string& path) {
    // The id holds the full path while the title shows only its last part, so /a/site and /b/site
    // share a title but remain two items.
    return readyItem("folder-" + path,
                     projectFolderTitle(std::filesystem::path(path).filename().string()),
                     projectFolderDetail(path));
}

// Whether the file this program runs from is gone from the product folder: deleted, or moved
// away with its folder (trashed).
bool ownProgramRemoved(const std::filesystem::path& productFolder) {
    const std::filesystem::path expected =
        programs::programPath(programs::Program::service, productFolder);
    struct stat running {};
    struct stat there {};
    // This stat follows the link to the running file itself, which works even after its name has
    // been deleted. If it fails, nothing can be compared and the program counts as still present.
    if (::stat("/proc/self/exe", &running) != 0) return false;
    // Device and inode together identify a file, so a different file now standing at the expected
    // path counts as removal just as a missing one does.
    return ::stat(expected.c_str(), &there) != 0 || there.st_dev != running.st_dev ||
           there.st_ino != running.st_ino;
}

// The adoption record's folder; none for no record.
std::optional<std::string> adoptedFolder(const std::filesystem::path& recordPath) {
    struct Record {
        std::string appPath;
        std::string build;
        std::string state;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("appPath", &Record::appPath),
                              json::field("build", &Record::build),
                              json::field("state", &Record::state)};
        }
    };
    // lstat describes a link itself instead of its target. The mode must be exactly 0600 with the
    // special bits included in the test, so 0640 is refused and so is the stricter 0400.
    struct stat status {};
    // A link, another file kind or a record others could have written reads as no record.
    if (::lstat(recordPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 07777) != 0600)
        return std::nullopt;
    try {
        // The read is bounded, so an oversized file cannot fill memory. A failed read ends in the
        // handler below and counts as no record.
        const Bytes bytes = files::readFileBounded(recordPath, maximumAdoptionRecordBytes);
        const std::optional<Record> record = json::tryDecode<Record>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!record) return std::nullopt;
        return record->appPath;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The public-key pin of an identity document; throws for one that is not valid.
std::string publicKeyPinOf(const SecureBuffer& identity) {
    // The document is passed on as a view of the secure buffer, so no plain copy of the key text
    // is made here.
    return transport::parseIdentity(
               std::string_view(reinterpret_cast<const char*>(identity.view().data()),
                                identity.view().size()))
        .publicKeyPin;
}

}  // namespace

// Tells why this copy should stay idle, or none when it may work. The adoption record is looked at
// first: a copy that is both not the adopted one and deleted is reported as "otherCopy", not
// "appRemoved".
std::optional<std::string> helperInertReason(const std::filesystem::path& recordPath,
                                             const std::filesystem::path& productFolder) {
    std::error_code error;
    // Resolves links in the part of the path that exists and accepts a missing remainder, so it
    // still works once the folder is gone. The recorded folder is compared as plain text and so
    // must have been written in this resolved form.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(productFolder, error);
    // If resolving fails, only the spelling is tidied, for example /a/./b to /a/b; links then stay
    // as they are.
    if (error) canonical = productFolder.lexically_normal();
    const std::optional<std::string> adopted = adoptedFolder(recordPath);
    if (adopted && *adopted != canonical.string()) return "otherCopy";
    if (ownProgramRemoved(productFolder)) return "appRemoved";
    return std::nullopt;
}

ServiceRuntime::ServiceRuntime(ServiceRuntimeOptions options,
                               std::shared_ptr<files::FileDescriptor> folderLock)
    : options_(std::move(options)),
      folderLock_(std::move(folderLock)),
      todos_(std::make_shared<TodoService>(todoListPathBeside(options_.identityPath))),
      presentations_(std::make_shared<PresentationService>(options_.identityPath.parent_path() /
                                                           presentationsFolderName)),
      settings_(loadServiceSettings(options_.settingsPath)) {
    // Made last, when the members its callback reads exist. The callback holds a bare `this`, so
    // the updates object must be gone before the runtime is; close sees to that.
    if (runsAppUpdates(options_.productFolder, files::homeFolder(), options_.background))
        updates_ = std::make_unique<ServiceAppUpdates>(ServiceAppUpdates::Options{
            options_.productFolder, [this] { return updateActivity(); }});
}

ServiceRuntime::~ServiceRuntime() {
    try {
        close();
    } catch (const std::exception& error) {
        runtimeLogger.error("host did not stop cleanly: {}", error.what());
    }
}

// Builds the host without holding mutex_, so that snapshot can answer "starting" meanwhile.
// Holding startMutex_ throughout makes a second caller wait and then find the host of the first,
// and keeps close from running in the middle of a start.
void ServiceRuntime::startHost() {
    std::lock_guard start(startMutex_);
    bool terminalsEnabled = true;
    bool clipboardSharing = false;
    {
        std::lock_guard lock(mutex_);
        if (host_) return;
        starting_ = true;
        terminalsEnabled = settings_.terminalAccessRequested;
        clipboardSharing = settings_.clipboardSharingRequested;
    }
    try {
        HostServiceOptions hostOptions;
        hostOptions.folderLock = folderLock_;
        // A host started by hand keeps its invitation open; one in the background does not.
        hostOptions.keepInvitationOpen = !options_.background;
        hostOptions.terminalsEnabled = terminalsEnabled;
        hostOptions.clipboardSharing = clipboardSharing;
        hostOptions.todos = todos_;
        hostOptions.presentations = presentations_;
        hostOptions.microphoneProducer = true;
        auto host = std::make_unique<HostService>(options_.identityPath, options_.port,
                                                  std::move(hostOptions));
        // Has to come before the lock below, because it takes mutex_ itself to store what it read.
        // A failure here counts as a failed start: the host is still a local and is destroyed
        // before anyone could see it.
        readTerminalPreparation(*host, false);
        std::lock_guard lock(mutex_);
        // The switch may have changed while the host started.
        host->setClipboardSharingEnabled(settings_.clipboardSharingRequested);
        // The pointer and the starting flag change under one lock, so a snapshot sees either a
        // start in progress or a host, not a gap between them that would read as a failure.
        host_ = std::move(host);
        starting_ = false;
        startFailure_.reset();
    } catch (const std::exception& error) {
        runtimeLogger.error("the host could not start: {}", error.what());
        // The lock taken inside the try block has been released by unwinding when this handler
        // runs, so it can be taken again here.
        std::lock_guard lock(mutex_);
        starting_ = false;
        // snapshot shows this text as its detail until a later start succeeds and clears it.
        startFailure_ = error.what();
        throw;
    }
    // Sent after host_ is set, so that run, once woken, finds the host.
    hostStarted_.notify();
}

// The lock covers only the reading of the pointer. startHost sets host_ only while it is empty, so
// the pointer stays good until close takes the host; a caller must not hold it beyond that.
HostService* ServiceRuntime::host() {
    std::lock_guard lock(mutex_);
    return host_.get();
}

// Without a host the list is empty, which looks the same as a host with no paired phones.
std::vector<PresentationPhone> ServiceRuntime::pairedPhones() {
    std::vector<PresentationPhone> phones;
    if (HostService* running = host()) {
        for (const transport::AuthorizedClientStatus& client : running->server().status().clients)
            phones.push_back({client.id, client.name});
    }
    return phones;
}

// For requests that make no sense without a host: the refusal goes to the caller in place of a
// null pointer.
HostService& ServiceRuntime::runningHost() {
    HostService* running = host();
    if (running == nullptr) throw ControlRefusal(hostNotRunningSentence);
    return *running;
}

// Waits for a host to exist, then hands control to it until it ends. The loop is there for the
// waiting only: once a host has run, this returns and does not wait for another. If `stop` is done
// before a host appears, it returns without running one.
void ServiceRuntime::run(const Context& stop, const HostService::InvitationCallback& onInvitation) {
    while (!stop.done()) {
        if (HostService* running = host()) {
            running->run(stop, onInvitation);
            return;
        }
        // A wake-up is only a hint; the loop looks at the stop and at the host again after each
        // one.
        hostStarted_.wait(stop);
    }
}

// Releases requests that are held open without taking the host down: host_ stays set, and close is
// still needed afterwards.
void ServiceRuntime::endWaitingRequests() {
    if (HostService* running = host()) running->server().endWaits();
    presentations_->stop();
}

void ServiceRuntime::close() {
    // Waits for a start in progress, so that close does not miss a host that is about to be
    // stored.
    std::lock_guard start(startMutex_);
    std::unique_ptr<ServiceAppUpdates> updates;
    {
        std::lock_guard lock(mutex_);
        // Once moved out, updates_ is empty and requestAppUpdate refuses from here on.
        updates = std::move(updates_);
    }
    // Without the lock: the engine's thread may be reading the activity from the host.
    updates.reset();
    std::unique_ptr<HostService> host;
    {
        std::lock_guard lock(mutex_);
        // From here host() returns null, so new requests are refused or answered without a host
        // while the old one shuts down. It is closed outside mutex_, which leaves snapshot free to
        // answer meanwhile.
        host = std::move(host_);
    }
    // The relay first, so that the phones' long polls end before the host waits for them.
    presentations_->stop();
    if (host) host->close();
    todos_->stop();
}

// Asks the terminals for their tools and prepared folders and keeps the answers for snapshot,
// which then need not ask again. Both are fetched before mutex_ is taken. If either call throws,
// the earlier lists remain as they were.
void ServiceRuntime::readTerminalPreparation(HostService& host, bool refreshEnvironment) {
    using Sessions = terminal::TerminalSessions;
    const auto statuses = host.withTerminals<std::vector<terminal::TerminalToolStatus>>(
        [refreshEnvironment](Sessions& sessions) {
            return sessions.terminalToolStatuses(refreshEnvironment);
        });
    const auto folders = host.withTerminals<std::vector<std::string>>(
        [](Sessions& sessions) { return sessions.preparedDirectoryPaths(); });
    std::vector<protocol::HostAccessReadinessItem> items;
    for (const auto& status : statuses)
        items.push_back(toolItem(status));
    std::lock_guard lock(mutex_);
    // Both lists are replaced under one lock, so a snapshot does not mix new tools with old
    // folders.
    toolItems_ = std::move(items);
    preparedFolders_ = folders;
}

// Works on a copy and takes it over only after it has been stored, so a failed save leaves memory
// and file in agreement on the old settings. The lock is held through the write, so two changes
// cannot overwrite each other. `change` runs under mutex_ and should touch nothing but the copy it
// is given.
template <class Change>
void ServiceRuntime::changeSettings(Change change) {
    std::lock_guard lock(mutex_);
    ServiceSettings changed = settings_;
    change(changed);
    // Setting a switch to the value it already has writes no file and so cannot fail on a full
    // disk.
    if (changed == settings_) return;
    try {
        storeServiceSettings(options_.settingsPath, changed);
    } catch (const std::exception& error) {
        runtimeLogger.error("the service settings could not be saved: {}", error.what());
        throw ControlRefusal(settingsNotSavedSentence);
    }
    settings_ = std::move(changed);
}

// Copies the shared state in one locked step and builds the answer from the copies, since asking
// the server, the terminals and the network may take time. The caller must not hold mutex_.
ServiceSnapshot ServiceRuntime::snapshot() {
    HostService* running = nullptr;
    bool starting = false;
    std::optional<std::string> failure;
    ServiceSettings settings;
    std::vector<protocol::HostAccessReadinessItem> toolItems;
    std::vector<std::string> folders;
    {
        std::lock_guard lock(mutex_);
        running = host_.get();
        starting = starting_;
        failure = startFailure_;
        settings = settings_;
        toolItems = toolItems_;
        folders = preparedFolders_;
    }
    ServiceSnapshot snapshot;
    // Read anew for each snapshot, because the machine's addresses can change while the service
    // runs.
    const std::vector<protocol::local_address::Candidate> candidates = localAddressCandidates();
    // True only if an address was chosen and the machine still has it. When the chosen one has
    // disappeared, the snapshot falls back to the automatic choice for `host` and sets
    // advertisedAddressMissing; the setting itself is kept, so the address is used again when it
    // returns.
    const bool advertisedAvailable =
        settings.advertisedAddress &&
        std::any_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
            return candidate.address == *settings.advertisedAddress;
        });
    if (running != nullptr) {
        const transport::HostStatus status = running->server().status();
        // A host that exists may still have stopped. That is tested first, so a stopped host reads
        // as failed even if saving its identity is failing too.
        if (!status.running) {
            snapshot.phase = protocol::ServicePhase::failed;
            snapshot.summary = hostStoppedSummary;
        } else if (running->identitySaveFailing()) {
            snapshot.phase = protocol::ServicePhase::degraded;
            snapshot.summary = identityNotSavedSummary;
            snapshot.detail = identityNotSavedDetail;
        } else {
            snapshot.phase = protocol::ServicePhase::ready;
            snapshot.summary = hostReadySummary;
        }
        snapshot.host =
            advertisedAvailable ? *settings.advertisedAddress : chooseInvitationAddress().address;
        snapshot.port = status.port;
        snapshot.publicKeyPin = status.publicKeyPin;
        // The token and its expiry are set together or not at all, so a reader never sees one
        // without the other.
        if (status.invitationAvailable && !status.invitationToken.empty()) {
            snapshot.pairingToken = status.invitationToken;
            snapshot.invitationExpiresUnix = status.invitationExpiresUnix;
        }
        for (const auto& client : status.clients) {
            protocol::AuthorizedClientSnapshot entry{
                client.id,           client.name,      client.fingerprint, client.addedUnix,
                client.lastSeenUnix, client.connected, std::nullopt};
            // An empty title stays absent instead of being reported as a source with no name.
            if (!client.selectedSourceTitle.empty())
                entry.selectedSourceTitle = client.selectedSourceTitle;
            snapshot.clients.push_back(std::move(entry));
        }
        if (!status.authenticationClockIssue.empty())
            snapshot.authenticationClockIssue = status.authenticationClockIssue;
        // Terminals that cannot answer must not cost the caller the whole snapshot. What was set
        // before the exception stays: if the counts succeed and the access mode fails, the counts
        // are still reported.
        try {
            using Sessions = terminal::TerminalSessions;
            const auto counts = running->withTerminals<terminal::TerminalSessionCounts>(
                [](Sessions& sessions) { return sessions.sessionCounts(); });
            snapshot.runningTerminalSessions = counts.running;
            snapshot.terminalsFromEarlierHelper = counts.fromEarlierHelper;
            snapshot.unattendedTerminalsEnabled =
                running->withTerminals<terminal::TerminalProviderAccessMode>(
                    [](Sessions& sessions) { return sessions.providerAccessMode(); }) ==
                terminal::TerminalProviderAccessMode::unattended;
        } catch (const std::exception& error) {
            runtimeLogger.info("terminal counts unavailable: {}", error.what());
        }
    } else if (starting) {
        // Reached only while startHost is building the host, since a stored host takes the branch
        // above.
        snapshot.phase = protocol::ServicePhase::starting;
        snapshot.summary = hostStartingSummary;
    } else {
        // Also the answer before the first start and after close; a detail is present only if a
        // start has failed.
        snapshot.phase = protocol::ServicePhase::failed;
        snapshot.summary = hostNotStartedSummary;
        if (failure) snapshot.detail = *failure;
    }

    // Nothing here captures the screen, posts input or reads the clipboard yet: the switches are
    // kept and reported, the features unavailable.
    snapshot.screenSharingState = protocol::ScreenSharingState::unavailable;
    snapshot.screenSharingDetail = screenSharingUnavailableDetail;
    snapshot.screenSharingRequested = settings.screenSharingRequested;
    snapshot.motionEncodingState = protocol::MotionEncodingState::unavailable;
    snapshot.motionEncodingDetail = motionVideoUnavailableDetail;
    snapshot.remoteInputState = protocol::RemoteInputState::unavailable;
    snapshot.remoteInputDetail = remoteInputUnavailableDetail;
    snapshot.remoteInputRequested = settings.remoteInputRequested;
    // Unlike the other switches, this one tells two cases apart: switched off reads as disabled,
    // switched on as unavailable.
    snapshot.clipboardSharingState = settings.clipboardSharingRequested
                                         ? protocol::ClipboardSharingState::unavailable
                                         : protocol::ClipboardSharingState::disabled;
    snapshot.clipboardSharingDetail = clipboardSharingUnavailableDetail;
    snapshot.terminalAccessRequested = settings.terminalAccessRequested;

    // No grant of this system gates the identity, the files or the local network.
    std::vector<protocol::HostAccessReadinessItem> readiness{
        readyItem("service-identity", std::string(identityItemTitle),
                  std::string(identityReadyDetail)),
        readyItem("full-disk-access", std::string(filesItemTitle),
                  std::string(noGrantNeededDetail)),
        readyItem("local-network", std::string(localNetworkItemTitle),
                  std::string(noGrantNeededDetail)),
    };
    // The order is fixed: the general items, then the tools, then the folders, each in the order
    // in which the terminals listed them.
    readiness.insert(readiness.end(), toolItems.begin(), toolItems.end());
    for (const std::string& folder : folders)
        readiness.push_back(folderItem(folder));
    snapshot.accessReadiness = std::move(readiness);

    if (std::string_view(CORVANE_SERVICE_BUILD).size() > 0)
        snapshot.helperBuild = CORVANE_SERVICE_BUILD;
    if (!options_.productFolder.empty()) snapshot.helperAppPath = options_.productFolder.string();
    // Worked out anew each time from the record and the program file, so a copy that is deleted
    // while it runs shows up in the next snapshot.
    snapshot.helperInertReason =
        helperInertReason(options_.adoptionRecordPath, options_.productFolder);
    snapshot.addressCandidates = candidates;
    snapshot.advertisedAddress = settings.advertisedAddress;
    snapshot.advertisedAddressMissing = settings.advertisedAddress && !advertisedAvailable;
    return snapshot;
}

// The invitation's token would let its holder pair, so it is taken out together with its expiry.
// All other fields are the same as in snapshot.
ServiceSnapshot ServiceRuntime::agentSnapshot() {
    ServiceSnapshot snapshot = this->snapshot();
    snapshot.pairingToken.reset();
    snapshot.invitationExpiresUnix.reset();
    return snapshot;
}

// Starts a host only if there is none; one that exists but has stopped is left alone and merely
// reported. A failed start is not thrown to the caller, who reads it from the returned phase and
// detail.
ServiceSnapshot ServiceRuntime::retry() {
    if (host() == nullptr) {
        try {
            startHost();
        } catch (const std::exception&) {
            // Kept as the snapshot's failure.
        }
    }
    return snapshot();
}

// A refusal, such as the one for no running host, passes through with its own sentence. Other
// failures go to the log in full, and the caller gets a general sentence. The requests below that
// call the host mostly follow the same pattern.
ServiceSnapshot ServiceRuntime::createInvitation() {
    try {
        runningHost().createInvitation();
    } catch (const ControlRefusal&) {
        throw;
    } catch (const std::exception& error) {
        runtimeLogger.error("the invitation could not be opened: {}", error.what());
        throw ControlRefusal(invitationNotChangedSentence);
    }
    return snapshot();
}

ServiceSnapshot ServiceRuntime::cancelInvitation() {
    try {
        runningHost().cancelInvitation();
    } catch (const ControlRefusal&) {
        throw;
    } catch (const std::exception& error) {
        runtimeLogger.error("the invitation could not be cancelled: {}", error.what());
        throw ControlRefusal(invitationNotChangedSentence);
    }
    return snapshot();
}

// Any failure other than a refusal is answered as a phone that is not paired.
ServiceSnapshot ServiceRuntime::revokeClient(const std::string& id) {
    try {
        runningHost().server().revokeClient(id);
    } catch (const ControlRefusal&) {
        throw;
    } catch (const std::exception&) {
        throw ControlRefusal(phoneNotPairedSentence);
    }
    return snapshot();
}

ServiceSnapshot ServiceRuntime::resetAuthenticationReplayState() {
    try {
        transport::resetAuthenticationReplayState(runningHost().server());
    } catch (const ControlRefusal&) {
        throw;
    } catch (const std::exception& error) {
        runtimeLogger.error("the sign-in history could not be reset: {}", error.what());
        throw ControlRefusal(signInHistoryNotResetSentence);
    }
    return snapshot();
}

ServiceSnapshot ServiceRuntime::provisionIdentity(const SecureBuffer& identity) {
    // The service makes and keeps its own identity: only that same identity is taken (as a
    // no-op); any other document, valid or not, is refused and nothing is replaced.
    std::string ownPin;
    std::string offeredPin;
    try {
        // A running host is asked for its pin; without one the pin is worked out from the stored
        // identity file, so the request also works when the host could not start.
        if (HostService* running = host()) {
            ownPin = running->server().status().publicKeyPin;
        } else {
            Bytes stored = files::readFileBounded(options_.identityPath, maximumIdentityFileBytes);
            const SecureBuffer text(stored);
            // The plain bytes are wiped before the parsing that follows, because an exception
            // there would otherwise leave the key text behind in memory.
            transport::wipe(stored);
            ownPin = publicKeyPinOf(text);
        }
        // An oversized document is not parsed at all. Its pin stays empty and the comparison below
        // turns it down.
        if (identity.view().size() <= maximumIdentityFileBytes)
            offeredPin = publicKeyPinOf(identity);
    } catch (const std::exception&) {
        throw ControlRefusal(foreignIdentitySentence);
    }
    // The test for an empty own pin is needed: if both pins were empty they would compare as
    // equal, and the offered document would be accepted.
    if (ownPin.empty() || offeredPin != ownPin) throw ControlRefusal(foreignIdentitySentence);
    return snapshot();
}

// Only stores the wish, and no host is needed for that; the snapshot reports it beside a state
// that stays unavailable.
ServiceSnapshot ServiceRuntime::setScreenSharingEnabled(bool enabled) {
    changeSettings([enabled](ServiceSettings& s) { s.screenSharingRequested = enabled; });
    return snapshot();
}

ServiceSnapshot ServiceRuntime::setRemoteInputEnabled(bool enabled) {
    changeSettings([enabled](ServiceSettings& s) { s.remoteInputRequested = enabled; });
    return snapshot();
}

ServiceSnapshot ServiceRuntime::setClipboardSharingEnabled(bool enabled) {
    changeSettings([enabled](ServiceSettings& s) { s.clipboardSharingRequested = enabled; });
    {
        // Under the lock, so that the host ends with the switch the settings last stored.
        std::lock_guard lock(mutex_);
        // Passes on the stored setting, not `enabled`. If one call stores on, another then stores
        // off, and the first reaches this line last, the host still ends up off.
        if (host_) host_->setClipboardSharingEnabled(settings_.clipboardSharingRequested);
    }
    return snapshot();
}

// The setting is stored before the host is switched. If the host then fails, the caller gets a
// refusal but the new value stays stored, and the next startHost uses it.
ServiceSnapshot ServiceRuntime::setTerminalAccessEnabled(bool enabled) {
    changeSettings([enabled](ServiceSettings& s) { s.terminalAccessRequested = enabled; });
    if (HostService* running = host()) {
        try {
            running->setTerminalsEnabled(enabled);
        } catch (const std::exception& error) {
            runtimeLogger.error("terminals could not be switched: {}", error.what());
            throw ControlRefusal(terminalsNotSwitchedSentence);
        }
    }
    return snapshot();
}

// This mode is kept by the terminal sessions, not in the service settings, so it needs a running
// host. snapshot reads it back from the sessions.
ServiceSnapshot ServiceRuntime::setUnattendedTerminalsEnabled(bool enabled) {
    const terminal::TerminalProviderAccessMode mode =
        enabled ? terminal::TerminalProviderAccessMode::unattended
                : terminal::TerminalProviderAccessMode::standard;
    try {
        runningHost().withTerminals<void>([mode](terminal::TerminalSessions& sessions) {
            return sessions.setProviderAccessMode(mode);
        });
    } catch (const ControlRefusal&) {
        throw;
    } catch (const std::exception& error) {
        runtimeLogger.error("unattended terminals could not be switched: {}", error.what());
        throw ControlRefusal(settingsNotSavedSentence);
    }
    return snapshot();
}

ServiceSnapshot ServiceRuntime::setAdvertisedAddress(const std::string& address) {
    // An empty address clears the choice and needs no check. Any other must match a current
    // address of this machine exactly, as text.
    if (!address.empty()) {
        const auto candidates = localAddressCandidates();
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const auto& candidate) { return candidate.address == address; }))
            throw ControlRefusal(unknownAddressSentence);
    }
    changeSettings([&](ServiceSettings& s) {
        // The second branch names the optional type because std::nullopt and a plain string have
        // no common type for the conditional.
        s.advertisedAddress = address.empty() ? std::nullopt : std::optional<std::string>(address);
    });
    return snapshot();
}

ServiceSnapshot ServiceRuntime::prepareFolder(const std::string& path) {
    // Testing for empty first makes front() valid. A zero byte is refused because system calls
    // would end the path there: "/a", a zero byte and "b" would open /a.
    if (path.empty() || path.front() != '/' || path.size() > maximumFolderPathBytes ||
        path.find('\0') != std::string::npos)
        throw ControlRefusal(folderPathSentence);
    // Outside the try block, so that the refusal for a missing host is not caught below and given
    // another sentence.
    HostService& running = runningHost();
    try {
        running.withTerminals<std::string>([path](terminal::TerminalSessions& sessions) {
            return sessions.prepareDirectoryAccess(path);
        });
    } catch (const terminal::TerminalFailure& failure) {
        // The terminals' own explanation is shown to the caller, while other exceptions are logged
        // and replaced by a general sentence.
        throw ControlRefusal(failure.what());
    } catch (const std::exception& error) {
        runtimeLogger.error("a folder could not be prepared: {}", error.what());
        throw ControlRefusal(settingsNotSavedSentence);
    }
    // Reads the list back from the terminals instead of adding the path here, so the cache holds
    // the paths as the sessions keep them.
    return recheckPreparedFolders();
}

// The folders are fetched before mutex_ is taken, as in readTerminalPreparation. Without a host
// the cached list is kept and shown as it is.
ServiceSnapshot ServiceRuntime::recheckPreparedFolders() {
    if (HostService* running = host()) {
        const auto folders = running->withTerminals<std::vector<std::string>>(
            [](terminal::TerminalSessions& sessions) { return sessions.preparedDirectoryPaths(); });
        std::lock_guard lock(mutex_);
        preparedFolders_ = folders;
    }
    return snapshot();
}

ServiceSnapshot ServiceRuntime::refreshTerminalTools() {
    // Unlike the reading at start, this asks the sessions to refresh their environment first. The
    // prepared folders are read again along with the tools.
    readTerminalPreparation(runningHost(), true);
    return snapshot();
}

ServiceSnapshot ServiceRuntime::reloadTerminalsFromEarlierHelper() {
    const auto outcomes =
        runningHost().withTerminals<std::map<std::string, terminal::TerminalHelperReloadOutcome>>(
            [](terminal::TerminalSessions& sessions) {
                return sessions.reloadSessionsFromEarlierHelper();
            });
    // The number is that of the entries returned; what each outcome says is not looked at here.
    runtimeLogger.info("reloaded {} terminal(s) of an earlier service", outcomes.size());
    return snapshot();
}

// Called by the update engine, possibly from its own thread while other requests run. It takes
// mutex_ through host(), so nobody may wait for that thread while holding mutex_. Without a host
// the default activity is returned.
updates::UpdateActivity ServiceRuntime::updateActivity() {
    updates::UpdateActivity activity;
    HostService* running = host();
    if (!running) return activity;
    activity.connectedPhones = static_cast<std::int64_t>(running->server().connectedClientCount());
    try {
        activity.runningTerminals = running->withTerminals<std::int64_t>(
            [](terminal::TerminalSessions& sessions) { return sessions.runningSessionCount(); });
    } catch (const std::exception&) {
        // Terminals that are not set up cannot tell; the count stays absent.
    }
    return activity;
}

ServiceSnapshot ServiceRuntime::requestAppUpdate(bool install) {
    {
        // Held during the request so that close cannot take updates_ away in the middle of it.
        // request must therefore not wait for updateActivity, which needs the same lock. The lock
        // ends before snapshot, which takes it again.
        std::lock_guard lock(mutex_);
        if (!updates_) throw ControlRefusal(updatesNotHereSentence);
        updates_->request(install);
    }
    return snapshot();
}

// Works from the sockets on disk instead of asking the host, so terminal servers are ended even
// when no host is running. If the list cannot be made, the uninstall is refused before any server
// has been touched.
ServiceSnapshot ServiceRuntime::prepareUninstall() {
    std::vector<std::filesystem::path> sockets;
    try {
        const std::filesystem::path terminals =
            options_.identityPath.parent_path() / std::string(terminalsFolderName);
        const updates::OwnedTerminalServers servers{
            updates::terminalSocketRoots(terminal::TerminalFiles::shortSocketDirectories(terminals),
                                         terminals),
            ::getuid()};
        sockets = servers.sockets();
    } catch (const std::exception& error) {
        runtimeLogger.error("the terminal servers could not be listed: {}", error.what());
        throw ControlRefusal(sessionsNotEndedSentence);
    }
    process::RunOptions run;
    // tmux is named without a folder, so it has to be looked up in the search path.
    run.searchPath = true;
    run.environment = process::currentEnvironment();
    // A server that does not stop is only noted here, so that the remaining sockets still get
    // their turn; the refusal follows after the loop.
    bool allEnded = true;
    for (const std::filesystem::path& socket : sockets) {
        const process::RunResult result =
            process::run({"tmux", "-S", socket.string(), "kill-server"}, run);
        // A server that is already gone has nothing left to end.
        std::error_code error;
        // The form with an error code does not throw, so a socket that cannot be examined does not
        // break off the loop.
        if (!result.status.succeeded() && std::filesystem::exists(socket, error)) {
            runtimeLogger.error("the terminal server at {} did not stop", socket.string());
            allEnded = false;
        }
    }
    runtimeLogger.info("ended the terminal servers of {} socket(s) before the uninstall",
                       sockets.size());
    // By now the other servers have been ended already. The request can be repeated: it lists the
    // sockets again and tries those that are left.
    if (!allEnded) throw ControlRefusal(sessionsNotEndedSentence);
    return snapshot();
}

}  // namespace corvane::service
