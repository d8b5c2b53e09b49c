// The host as the background service runs it: the identity kept in a file, the host server, the
// saving of every identity revision, the pairing invitation, and the terminals that paired phones
// run on this computer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/service/notification_settings.hpp"
#include "corvane/service/todo_service.hpp"
#include "corvane/transport/content_commands.hpp"

namespace corvane::transport {
class Server;
}
namespace corvane::terminal {
class TerminalSessions;
}
namespace corvane::core {
struct RemoteFileCommand;
struct RemoteFileReply;
}  // namespace corvane::core

namespace corvane::service {

class ClipboardUploads;
class MicrophoneProducer;
class PresentationService;
class TerminalReplies;

inline constexpr std::string_view identityFileName = "host-identity.json";
// Beside the identity; held locked by the one host that runs on that folder.
inline constexpr std::string_view identityLockFileName = "host-identity.lock";
// Far above the largest valid record (4096 claims and 4096 floors are a few hundred kilobytes).
inline constexpr std::size_t maximumIdentityFileBytes = 4 * 1024 * 1024;
// The terminal sessions' folder, beside the identity.
inline constexpr std::string_view terminalsFolderName = "Terminals";
// The upload server's folder and the remote file store's operations, beside the identity.
inline constexpr std::string_view fileUploadsFolderName = "FileUploads";
inline constexpr std::string_view remoteFilesFolderName = "RemoteFiles";
// How often the run loop reads the status even without a wake-up, so that an invitation whose
// time is up is noticed and renewed.
inline constexpr std::chrono::seconds statusPollInterval{1};

// dataFolder()/"host-identity.json".
std::filesystem::path defaultIdentityPath();

// Takes the lock of the folder holding the identity at `identityPath` (creating the folder), for
// the one host that runs on that folder; throws the sentence to show while another holds it.
files::FileDescriptor lockIdentityFolder(const std::filesystem::path& identityPath);

struct HostServiceOptions {
    // The identity folder's lock, taken by the caller with lockIdentityFolder and kept while
    // this host runs; taken by the host itself when empty.
    std::shared_ptr<files::FileDescriptor> folderLock;
    // Whether the run loop keeps a pairing invitation open; when not, one opens only through
    // createInvitation and is not renewed when its time is up.
    bool keepInvitationOpen = true;
    // Whether the phones' terminals are served from the start (see setTerminalsEnabled).
    bool terminalsEnabled = true;
    // The todo list whose sync commands the phones' todo channel carries; not served without.
    std::shared_ptr<TodoService> todos;
    // The decks and the show relay that the phones' presentation channel reaches; not served
    // without.
    std::shared_ptr<PresentationService> presentations;
    // Whether phones may share their clipboard from the start (see setClipboardSharingEnabled).
    bool clipboardSharing = false;
    // Whether the host feeds the phone's microphone to the audio host (MicrophoneProducer).
    bool microphoneProducer = false;
    // The push relay the host starts with: this build's relay addresses unless given; none
    // leaves push off. Its servers are verified against `relayCAFile`, or the system's trust
    // store when that is empty.
    transport::NotificationProviderConfig pushRelay = builtRelayConfiguration();
    std::string relayCAFile;
};

// The stored identity JSON, or a new identity, stored first (file 0600, folders 0700), when
// there is no file. A file that exists but cannot be read is an error and is left untouched.
SecureBuffer loadOrCreateIdentity(const std::filesystem::path& path, const Clock& clock);

class HostService {
  public:
    // Takes the identity folder's lock unless the options bring it (refused while another host
    // holds it), removes what an interrupted save left there, loads or creates the identity at
    // `identityPath` and starts the host on `port` (0: any), as the process's one host, refusing
    // phones below the minimum level of the user defaults ("MinimumIPhoneLevel"). Then turns
    // Terminals and Files on and serves the phones' terminal requests from the sessions kept in the
    // folder "Terminals" beside the identity. Throws on failure with the sentence to show.
    HostService(std::filesystem::path identityPath, std::uint16_t port,
                const Clock& clock = systemClock());
    HostService(std::filesystem::path identityPath, std::uint16_t port, HostServiceOptions options,
                const Clock& clock = systemClock());
    ~HostService();
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    std::uint16_t port() const;
    // Whether the host takes IPv4 only (a system without IPv6).
    bool ipv4Only() const;
    // The running host, for the components that serve on it.
    transport::Server& server() { return *server_; }

    // Until `ctx` ends: saves each new identity revision (export, store, then acknowledge) and
    // keeps a pairing invitation open (when the options ask for it), unless one was cancelled
    // through `cancelInvitation`,
    // calling `onInvitation` with the host's pin and the token of each invitation it opens once
    // the record holding it has been stored (or failed to be).
    using InvitationCallback =
        std::function<void(std::string_view publicKeyPin, std::string_view token)>;
    void run(const Context& ctx, const InvitationCallback& onInvitation);

    // Stores the record if its revision is newer than the last one stored, then acknowledges
    // that revision (saved or not). True when the record on disk is current. A failure is logged
    // once per revision, and the first save that works again once more; a save that takes over a
    // second is logged with its duration.
    bool persist();
    // Whether the last save of the identity failed (and none has worked since).
    bool identitySaveFailing() const { return identitySaveFailing_; }

    // Opens a new pairing invitation, and lets `run` keep one open again (when it keeps one).
    void createInvitation();
    // Cancels the open invitation; `run` opens none until `createInvitation` is called.
    void cancelInvitation();

    // Records an agent hook event on the terminal session `id` (dropped for sessions it does
    // not hold, or while terminals are not served). Blocks until recorded. At the end of a turn
    // ("stop", or "failure" when it ended in an error) the answers the agent waits for are
    // offered to it, without waiting for them.
    void noteAgentEvent(const std::string& id, const std::string& event,
                        const std::string& eventID);

    // What an agent's content command for the phone `clientID` adds on this host: a question
    // that asks for its answer in the terminal session it names is answered into the
    // conversation of that session's agent, or, without one (a shell, an agent that has not told
    // its conversation), as a result of the agent's calls; and a notification sent for a session
    // is recorded as announcing its agent's current turn.
    transport::ContentCommandSteps agentCommandSteps(const std::string& clientID);

    // Runs an operation of the terminal sessions on their thread and waits for its result;
    // throws transport::Error once the host stops.
    template <class T>
    T withTerminals(
        const std::function<asio::awaitable<T>(terminal::TerminalSessions&)>& operation) {
        auto [executor, sessions] = terminalsForOperation();
        return runBlocking(executor, operation(*sessions));
    }
    // Answers a remote file command as the file store answers the phone `owner`, on the store's
    // thread; throws transport::Error while terminals and files are not set up.
    core::RemoteFileReply answerRemoteFile(core::RemoteFileCommand command, std::string owner);
    // Lets phones share their clipboard or stops them: while on, the files of their clipboard
    // uploads are saved into the download folder (ClipboardUploads); while off, their uploads
    // are refused.
    void setClipboardSharingEnabled(bool enabled);
    // Serves the phones' terminals and files or stops serving them ("Terminals and Files"); the
    // sessions' tmux servers keep running while off.
    void setTerminalsEnabled(bool enabled);

    // Stops serving terminals (their tmux sessions keep running for the next start), stops the
    // host, saving its record one last time, and gives up the folder's lock. Safe to call more
    // than once.
    void close();

  private:
    struct Terminals;
    void startTerminals(bool enabled, const std::shared_ptr<TodoService>& todos,
                        const std::shared_ptr<PresentationService>& presentations);
    // Revokes at the remote file store every phone no longer paired.
    void revokeUnpairedClients();
    std::pair<asio::any_io_executor, std::shared_ptr<terminal::TerminalSessions>>
    terminalsForOperation() const;
    // Takes this host out of the process's registration, if it is there.
    void withdrawHost();

    std::filesystem::path identityPath_;
    std::shared_ptr<files::FileDescriptor> lock_;
    bool keepInvitationOpen_ = true;
    std::atomic<bool> identitySaveFailing_ = false;
    std::shared_ptr<transport::Server> server_;
    std::uint64_t storedRevision_ = 0;
    std::uint64_t failedRevision_ = 0;  // the last revision whose save failed, 0 once one works
    std::atomic<bool> invitationCancelled_ = false;
    // The paired phones as the run loop last saw them, and every phone the file store has served
    // since: one that leaves is revoked at the store, also when it paired and left between two
    // passes of the loop.
    std::mutex pairedClientsMutex_;
    std::set<std::string> pairedClients_;
    std::unique_ptr<Terminals> terminals_;
    // The answers typed into agents' terminals; made before the server, whose hooks reach it.
    std::shared_ptr<TerminalReplies> replies_;
    // The phones' uploads and clipboard requests, answered until the host stops.
    std::unique_ptr<ClipboardUploads> clipboard_;
    // Last, so that it ends before the server it reads from.
    std::unique_ptr<MicrophoneProducer> microphone_;
};

}  // namespace corvane::service
