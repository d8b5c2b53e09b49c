#include "corvane/service/host_service.hpp"
#include "corvane/service/presentation_service.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/core/client_authentication.hpp"
#include "corvane/core/remote_file_store.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/platform/user_service.hpp"
#include "corvane/service/clipboard_uploads.hpp"
#include "corvane/service/codex_hook_trust.hpp"
#include "corvane/service/microphone_producer.hpp"
#include "corvane/service/notification_settings.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/terminal/helper_launch.hpp"
#include "corvane/terminal/native_history.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/transport-bridge/feature_service.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_exports.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/server.hpp"
#include "terminal_replies.hpp"

namespace corvane::service {

namespace {

const log::Logger logger("net.halberk.corvane", "service");

void storeIdentity(const std::filesystem::path& path, const SecureBuffer& json) {
    files::writeFileAtomically(path, json.view());
}

// A save that takes longer is logged with its duration: phones wait for it to sign in.
constexpr std::chrono::seconds slowIdentitySave{1};

#ifdef CORVANE_DEBUG_AUTHENTICATION
// Test builds only: while the file named by the environment's `variable` exists (for at most a
// minute), waits, as work on a loaded disk does. With `marked`, it creates the file's name with
// ".held" added once waiting, so that a test knows the work is held.
void holdWhileNamedFileExists(const char* variable, bool marked = false) {
    using namespace std::chrono_literals;
    const char* held = std::getenv(variable);
    if (held == nullptr || *held == '\0') return;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    std::error_code error;
    if (!std::filesystem::exists(held, error)) return;
    if (marked) std::ofstream(std::string(held) + ".held");
    while (std::filesystem::exists(held, error) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(50ms);
}

// Test builds only: a save of the identity waits while the file named by
// CORVANE_TEST_HOLD_IDENTITY_SAVE exists.
void holdIdentitySaveForTests() {
    holdWhileNamedFileExists("CORVANE_TEST_HOLD_IDENTITY_SAVE");
}

// Test builds only: the service kills itself, as a kill -9 would, when a terminal's create
// reaches the step named by CORVANE_TEST_KILL_AT_CREATE_STEP.
std::function<void(std::string_view)> createStepForTests() {
    const char* named = std::getenv("CORVANE_TEST_KILL_AT_CREATE_STEP");
    if (named == nullptr || *named == '\0') return {};
    return [step = std::string(named)](std::string_view reached) {
        if (reached == step) ::raise(SIGKILL);
    };
}
#endif

// The command-line tool the terminals are given: "corvane-terminal" of this product folder.
std::string terminalHelperPath() {
    return programs::programPath(programs::Program::terminal).string();
}

std::map<std::string, std::string> environmentOfThisProcess() {
    std::map<std::string, std::string> environment;
    for (const std::string& entry : process::currentEnvironment()) {
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0)
            environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return environment;
}

asio::awaitable<terminal::TerminalReply> answerTerminalRequest(
    std::shared_ptr<terminal::TerminalSessions> sessions, terminal::TerminalCommand command,
    std::string controllerID, BootTime received) {
    co_return co_await sessions->handle(std::move(command), std::move(controllerID), received);
}

// The follows of the paired phones: each goes to the session actor with the phone as its owner
// and the instant the request was taken, and ends when the actor's follow does.
class SessionsFollowEntry final : public transport_bridge::TerminalFollowEntry {
  public:
    explicit SessionsFollowEntry(std::shared_ptr<terminal::TerminalSessions> sessions)
        : sessions_(std::move(sessions)) {}

    asio::awaitable<void> follow(terminal::TerminalCommand command, std::string controllerID,
                                 Sender send) override {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const MonotonicTime taken = executorClock(executor).monotonicNow();
        co_await sessions_->follow(std::move(command), std::move(controllerID), taken,
                                   std::move(send));
    }

  private:
    std::shared_ptr<terminal::TerminalSessions> sessions_;
};

}  // namespace

// The terminal sessions and the loops that bring them the phones' requests, on a thread of their
// own: the host's run loop and its exports never wait for a terminal.
struct HostService::Terminals {
    // How long a stop waits for the thread's work to end by itself: the handlers and follows
    // still running, and the loops' outstanding receives, which end with the host's stop (or
    // after at most 5 s while the host runs).
    static constexpr std::chrono::seconds drainLimit{10};
    // The rest of the stop fits within what whoever stops the service waits for.
    static_assert(drainLimit + std::chrono::seconds(5) <= user_service::serviceStopLimit);

    // The agents' history readers block on SQLite, log reads and compression, so they work on
    // threads of their own. Declared first: it goes after everything that holds a reader.
    struct HistoryThreads {
        asio::io_context context{2};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::vector<std::thread> threads;
        HistoryThreads() {
            for (int count = 0; count < 2; ++count)
                threads.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "corvane-history");
                    context.run();
                });
        }
        // Ends the threads once the reads they are running have returned; a reader's later work
        // is dropped.
        void stop() {
            work.reset();
            context.stop();
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
        ~HistoryThreads() { stop(); }
    } history;

    // The remote file store's digests and copies block, so it has a thread of its own, apart from
    // the terminals'.
    struct FileThread {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread{[this] {
            pthread_setname_np(pthread_self(), "corvane-files");
            context.run();
        }};
        // Lets the file work under way end by itself, and ends the thread.
        void finish() {
            work.reset();
            if (thread.joinable()) thread.join();
        }
        ~FileThread() {
            context.stop();
            finish();
        }
    } fileThread;
    std::shared_ptr<core::RemoteFileStore> files;

    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::promise<void> ranOut;
    std::thread thread{[this] {
        context.run();
        ranOut.set_value();
    }};
    std::shared_ptr<terminal::TerminalSessions> sessions;
    std::unique_ptr<transport_bridge::FeatureChannelService> channels;
    std::shared_ptr<TodoService::SyncChannel> todoChannel;
    bool shutDown = false;  // the sessions' shutdown ran
    // Asks Codex once whether it trusts the hooks these terminals pass it (codex_hook_trust.hpp).
    std::thread codexTrustCheck;
    // Written to when the terminals stop: the check above ends Codex's app-server instead of
    // waiting for its answer.
    files::FileDescriptor stopReading;
    files::FileDescriptor stopWriting;

    ~Terminals() { stop(); }

    template <class T>
    T run(asio::awaitable<T> operation) {
        return runBlocking(context.get_executor(), std::move(operation));
    }

    // Takes no new request and closes every session's collector and journal (their tmux servers
    // keep running for the next start). Once is enough.
    void stopServing() {
        if (channels) channels->stop();
        if (sessions && !shutDown) {
            shutDown = true;
            try {
                run(sessions->shutdown());
            } catch (const std::exception& error) {
                logger.error("terminals did not shut down cleanly: {}", error.what());
            }
        }
    }

    // Stops serving and ends the thread once its work has ended: an operation still running on
    // the transport controller resumes on this context, which must then still be there. Work
    // that outlasts drainLimit is abandoned with the context.
    void stop() {
        if (!thread.joinable()) return;
        if (stopWriting) (void)!::write(stopWriting.get(), "x", 1);
        if (codexTrustCheck.joinable()) codexTrustCheck.join();
        stopServing();
        // Waiting watches hold their requests for up to 20 s: they end now.
        if (todoChannel) todoChannel->close();
        work.reset();
        if (ranOut.get_future().wait_for(drainLimit) != std::future_status::ready) {
            logger.error("terminal work still running after {} s is abandoned", drainLimit.count());
            context.stop();
        }
        thread.join();
        // A file or history operation still under way resumes its caller on this context, which
        // is freed before those threads': they end first, while it is still there.
        fileThread.finish();
        history.stop();
        channels.reset();
        sessions.reset();
        files.reset();
    }
};

std::filesystem::path defaultIdentityPath() {
    return files::dataFolder() / identityFileName;
}

SecureBuffer loadOrCreateIdentity(const std::filesystem::path& path, const Clock& clock) {
    try {
        Bytes stored = files::readFileBounded(path, maximumIdentityFileBytes);
        SecureBuffer json(stored);
        transport::wipe(stored);
        return json;
    } catch (const files::FileError& error) {
        if (error.kind() != files::FileErrorKind::notFound)
            throw transport::Error(identityNotReadDetail(error.what()));
    }
    files::createFolders(path.parent_path());
    SecureBuffer json = transport::generateIdentity(clock);
    storeIdentity(path, json);
    logger.notice("created a new host identity");
    return json;
}

files::FileDescriptor lockIdentityFolder(const std::filesystem::path& identityPath) {
    // Two hosts on one record would each save their own, and the last to stop would erase what
    // the other paired.
    const std::filesystem::path folder = identityPath.parent_path();
    files::createFolders(folder);
    std::optional<files::FileDescriptor> lock =
        files::tryLockExclusively(folder / identityLockFileName);
    if (!lock) throw transport::Error(hostRunsOnDataFolderDetail(folder.string()));
    return std::move(*lock);
}

HostService::HostService(std::filesystem::path identityPath, std::uint16_t port, const Clock& clock)
    : HostService(std::move(identityPath), port, HostServiceOptions{}, clock) {}

HostService::HostService(std::filesystem::path identityPath, std::uint16_t port,
                         HostServiceOptions options, const Clock& clock)
    : identityPath_(std::move(identityPath)),
      lock_(options.folderLock
                ? std::move(options.folderLock)
                : std::make_shared<files::FileDescriptor>(lockIdentityFolder(identityPath_))),
      keepInvitationOpen_(options.keepInvitationOpen),
      invitationCancelled_(!options.keepInvitationOpen) {
    // A save cut short leaves its temporary, private key included; no one else writes it now.
    if (const std::size_t removed = files::removeLeftoverTemporaries(identityPath_))
        logger.notice("removed {} unfinished save(s) of the host identity", removed);
    transport::ServerOptions serverOptions;
    serverOptions.diagnosticsDirectory = transport::hostDiagnosticsDirectory();
    serverOptions.relayCAFile = options.relayCAFile;
    // Phones below the lowest level the user defaults allow are refused as too old.
    serverOptions.minimumClientCompatibility =
        core::AppCompatibility::minimumIPhoneLevel(*UserDefaults::standard());
    // Uploads serve the remote file transfers on "/files/" and the phones' clipboard files;
    // recordings stay off (no grant is given for one) and clipboard uploads are refused while
    // clipboard sharing is off.
    serverOptions.enableFileUploads = true;
    serverOptions.uploadDirectory = (identityPath_.parent_path() / fileUploadsFolderName).string();
    // A phone's answer to a question asked in an agent's terminal is typed into that terminal,
    // and its handoff record goes once the agent has settled it.
    replies_ = std::make_shared<TerminalReplies>(*this);
    transport::ServerComponents components = transport::hostServerComponents();
    components.hooks.terminalAnswerStored = [replies = replies_](const std::string& session) {
        replies->offer(session);
    };
    components.hooks.terminalAnswerSettled = [replies = replies_](const std::string& session,
                                                                  const std::string& response) {
        replies->settle(session, response);
    };
    // The upload server takes the TCP port of the session's UDP number; with any port asked for,
    // another program may hold that TCP port, and a few other numbers are tried.
    for (int attempt = 1;; ++attempt) {
        try {
            server_ = transport::Server::start(loadOrCreateIdentity(identityPath_, clock), port,
                                               serverOptions, components, clock);
            break;
        } catch (const transport::Error& error) {
            if (port != 0 || attempt == 5 ||
                !std::string_view(error.what()).starts_with("file upload listener"))
                throw;
        }
    }
    try {
        // The feature channels reach the host through the library's host exports, which serve
        // the process's one registered host.
        {
            transport::ProcessState& process = transport::state();
            std::lock_guard registering(process.mutex);
            if (process.host) throw transport::Error(std::string(hostRunsInProcessDetail));
            process.host = server_;
        }
        startTerminals(options.terminalsEnabled, options.todos, options.presentations);
        server_->setClipboardAvailable(options.clipboardSharing);
        clipboard_ = std::make_unique<ClipboardUploads>(server_);
        // Pushes go through the relay addresses this build was made with; without any, push is
        // off and nothing needs configuring.
        const transport::NotificationProviderConfig& relay = options.pushRelay;
        if (relay.enabledSandbox || relay.enabledProduction) {
            try {
                server_->configureNotificationProvider(relay);
            } catch (const transport::Error& error) {
                logger.error("the push relay configuration was refused: {}", error.what());
            }
        }
        if (options.microphoneProducer) microphone_ = std::make_unique<MicrophoneProducer>(server_);
    } catch (...) {
        clipboard_.reset();
        replies_->stop();
        terminals_.reset();
        withdrawHost();
        server_->close();
        throw;
    }
}

void HostService::startTerminals(bool enabled, const std::shared_ptr<TodoService>& todos,
                                 const std::shared_ptr<PresentationService>& presentations) {
    terminals_ = std::make_unique<Terminals>();
    terminal::TerminalSessions::Configuration configuration;
    configuration.root = identityPath_.parent_path() / terminalsFolderName;
    configuration.helper = terminalHelperPath();
    configuration.environment = environmentOfThisProcess();
    configuration.helperLaunch = terminal::TerminalHelperLaunch::current();
    configuration.nativeHistory =
        terminal::nativeHistoryFactory(terminals_->history.context.get_executor());
#ifdef CORVANE_DEBUG_AUTHENTICATION
    configuration.createStep = createStepForTests();
#endif
    // A turn whose end only the agent's log tells (a Codex turn that ended in an error) has the
    // phone's answers offered after it, as a turn's end reported by a hook has.
    configuration.agentTurnEnded = [this](const std::string& session) {
        if (replies_) replies_->offer(session);
    };
    files::createFolders(configuration.root);
    std::shared_ptr<terminal::TerminalSessions> sessions =
        terminals_->run(terminal::TerminalSessions::create(terminals_->context.get_executor(),
                                                           std::move(configuration)));
    terminals_->sessions = sessions;
    core::RemoteFileStore::Options fileOptions;
#ifdef CORVANE_DEBUG_AUTHENTICATION
    // Test builds only: a download is answered after its copy only once the file named by
    // CORVANE_TEST_HOLD_DOWNLOAD is gone, the files' thread held meanwhile.
    fileOptions.afterDownloadCopy = [](const std::filesystem::path&) {
        holdWhileNamedFileExists("CORVANE_TEST_HOLD_DOWNLOAD", true);
    };
#endif
    auto files = std::make_shared<core::RemoteFileStore>(
        terminals_->fileThread.context.get_executor(),
        identityPath_.parent_path() / remoteFilesFolderName, std::move(fileOptions));
    terminals_->files = files;
    for (const transport::AuthorizedClientStatus& client : server_->status().clients)
        pairedClients_.insert(client.id);
    if (enabled) {
        // Returns once the stored terminals are known: they are restored behind the host's start,
        // and a phone's request for one waits for its restore.
        terminals_->run(sessions->setEnabled(true));
        runBlocking(terminals_->fileThread.context.get_executor(), files->setEnabled(true));
        server_->setTerminalsAvailable(true);
    }

    transport_bridge::FeatureHandlers handlers;
    handlers.terminal = [sessions](terminal::TerminalCommand command, std::string controllerID,
                                   BootTime received) {
        return answerTerminalRequest(sessions, std::move(command), std::move(controllerID),
                                     received);
    };
    handlers.follow = std::make_shared<SessionsFollowEntry>(sessions);
    handlers.remoteFile = [files](core::RemoteFileCommand command, std::string controllerID) {
        return files->handle(std::move(command), std::move(controllerID));
    };
    if (todos) {
        terminals_->todoChannel = todos->openSyncChannel();
        handlers.todo = [channel = terminals_->todoChannel](json::RawValue command, std::string) {
            return channel->answer(std::move(command));
        };
    }
    if (presentations) {
        handlers.presentation = [presentations, sessions](json::RawValue command,
                                                          std::string controllerID) {
            return presentations->answerPhone(std::move(command), std::move(controllerID),
                                              sessions);
        };
    }
    terminals_->channels = std::make_unique<transport_bridge::FeatureChannelService>(
        terminals_->context.get_executor(), std::move(handlers));
    terminals_->channels->start();
    // Off the terminals' thread: Codex's app-server takes seconds. Codex terminals started before
    // it answers open as they would without the check.
    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "create a pipe");
    terminals_->stopReading = files::FileDescriptor(stopPipe[0]);
    terminals_->stopWriting = files::FileDescriptor(stopPipe[1]);
    terminals_->codexTrustCheck = std::thread(
        [executor = terminals_->context.get_executor(), sessions,
         check = CodexHookTrustCheck{files::homeFolder(), environmentOfThisProcess(),
                                     terminalHelperPath(), terminals_->stopReading.get()}] {
            if (checkCodexHookTrust(check, *UserDefaults::standard()) != CodexHookTrust::untrusted)
                return;
            asio::co_spawn(executor,
                           sessions->setCodexFirstLine(std::string(codexHooksUntrustedLine)),
                           asio::detached);
        });
}

void HostService::withdrawHost() {
    transport::ProcessState& process = transport::state();
    std::lock_guard withdrawing(process.mutex);
    if (process.host == server_) process.host.reset();
}

HostService::~HostService() {
    try {
        close();
    } catch (const std::exception& error) {
        logger.error("host did not stop cleanly: {}", error.what());
    }
}

std::uint16_t HostService::port() const {
    return server_->port();
}

bool HostService::ipv4Only() const {
    return server_->ipv4Only();
}

bool HostService::persist() {
    // The acknowledged revision is the one the status showed before the export was taken, so the
    // stored record holds at least every change up to it.
    const std::uint64_t revision = server_->status().identityRevision;
    if (revision <= storedRevision_) return true;
    bool saved = false;
    bool diskFull = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        SecureBuffer json = server_->exportIdentity();
#ifdef CORVANE_DEBUG_AUTHENTICATION
        holdIdentitySaveForTests();
#endif
        storeIdentity(identityPath_, json);
        saved = true;
        storedRevision_ = revision;
    } catch (const std::exception& error) {
        diskFull = files::isDiskFull(error);
        // Retried at every poll and at every sign-in: told once until a save works again, or a
        // full disk would fill the log.
        if (failedRevision_ == 0) {
            if (diskFull)
                logger.error(
                    "the disk of {} is full: host identity revision {} could not be "
                    "saved: {}",
                    identityPath_.parent_path().string(), revision, error.what());
            else
                logger.error("host identity revision {} could not be saved: {}", revision,
                             error.what());
        }
        failedRevision_ = revision;
        identitySaveFailing_ = true;
    }
    if (saved && failedRevision_ != 0) {
        logger.notice("host identity revision {} saved; saving works again", revision);
        failedRevision_ = 0;
    }
    if (saved) identitySaveFailing_ = false;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (took > slowIdentitySave)
        logger.notice("saving host identity revision {} took {:.1f} s", revision, took.count());
    server_->acknowledgePersistence(revision, saved      ? transport::PersistenceResult::saved
                                              : diskFull ? transport::PersistenceResult::diskFull
                                                         : transport::PersistenceResult::notSaved);
    return saved;
}

void HostService::run(const Context& ctx, const InvitationCallback& onInvitation) {
    while (!ctx.done()) {
        bool opened = false;
        if (keepInvitationOpen_ && !invitationCancelled_ &&
            !server_->status().invitationAvailable) {
            server_->createInvitation();
            opened = true;
        }
        persist();
        revokeUnpairedClients();
        if (opened) {
            const transport::HostStatus status = server_->status();
            if (status.invitationAvailable)
                onInvitation(status.publicKeyPin, status.invitationToken);
        }
        auto [wait, cancel] = withTimeout(ctx, statusPollInterval);
        server_->statusWake().wait(wait);
    }
}

// The invitation opens before the flag clears, and the flag is set before the cancel, so the
// run loop never opens one of its own in between.
void HostService::createInvitation() {
    server_->createInvitation();
    invitationCancelled_ = false;
}

void HostService::cancelInvitation() {
    invitationCancelled_ = true;
    server_->cancelInvitation();
}

std::pair<asio::any_io_executor, std::shared_ptr<terminal::TerminalSessions>>
HostService::terminalsForOperation() const {
    if (!terminals_ || !terminals_->sessions || terminals_->shutDown)
        throw transport::Error(std::string(hostStoppingDetail));
    return {terminals_->context.get_executor(), terminals_->sessions};
}

core::RemoteFileReply HostService::answerRemoteFile(core::RemoteFileCommand command,
                                                    std::string owner) {
    if (!terminals_ || !terminals_->files || terminals_->shutDown)
        throw transport::Error(std::string(hostStoppingDetail));
    {
        std::lock_guard lock(pairedClientsMutex_);
        pairedClients_.insert(owner);
    }
    return runBlocking(terminals_->fileThread.context.get_executor(),
                       terminals_->files->handle(std::move(command), std::move(owner)));
}

void HostService::setTerminalsEnabled(bool enabled) {
    // Off: phones are refused before any request reaches the sessions or the files; on: both are
    // ready before phones are let in.
    if (!enabled) server_->setTerminalsAvailable(false);
    withTerminals<void>(
        [enabled](terminal::TerminalSessions& sessions) { return sessions.setEnabled(enabled); });
    if (terminals_ && terminals_->files)
        runBlocking(terminals_->fileThread.context.get_executor(),
                    terminals_->files->setEnabled(enabled));
    if (enabled) server_->setTerminalsAvailable(true);
}

void HostService::setClipboardSharingEnabled(bool enabled) {
    server_->setClipboardAvailable(enabled);
}

void HostService::revokeUnpairedClients() {
    std::set<std::string> paired;
    for (const transport::AuthorizedClientStatus& client : server_->status().clients)
        paired.insert(client.id);
    std::vector<std::string> left;
    {
        std::lock_guard lock(pairedClientsMutex_);
        for (const std::string& id : pairedClients_)
            if (!paired.contains(id)) left.push_back(id);
        pairedClients_ = std::move(paired);
    }
    if (terminals_ && terminals_->files && !terminals_->shutDown) {
        for (const std::string& id : left)
            runBlocking(terminals_->fileThread.context.get_executor(),
                        terminals_->files->revoke(id));
    }
}

void HostService::noteAgentEvent(const std::string& id, const std::string& event,
                                 const std::string& eventID) {
    if (!terminals_ || !terminals_->sessions || terminals_->shutDown) return;
    terminals_->run(terminals_->sessions->noteAgentEvent(id, event, eventID));
    if (terminal::TerminalSession::endsTurnAtPrompt(event)) replies_->offer(id);
}

void HostService::close() {
    if (!server_ || server_->closing()) return;
    // Phones asking from now on are told that the service stops, not that a switch is off.
    server_->beginStopping();
    // The producer stops its stream and leaves the feed before the server goes; an upload being
    // saved is answered before the loops end.
    microphone_.reset();
    if (clipboard_) clipboard_->stop();
    // Before the sessions stop, which the answer being typed still uses.
    replies_->stop();
    if (terminals_) {
        server_->setTerminalsAvailable(false);
        terminals_->stopServing();
    }
    struct Release {
        HostService& service;
        ~Release() {
            service.withdrawHost();
            service.lock_.reset();
        }
    } release{*this};
    SecureBuffer json;
    try {
        json = server_->stopAndExportIdentity();
    } catch (...) {
        server_->close();
        terminals_.reset();
        throw;
    }
    server_->close();
    // The host's stop ended the feature loops' outstanding receives: the terminal work drains.
    terminals_.reset();
    storeIdentity(identityPath_, json);
}

}  // namespace corvane::service
