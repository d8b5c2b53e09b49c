// The terminal session service: the one actor that owns every terminal of the account. Each
// terminal runs in a tmux server of its own, reached through one control connection
// (TmuxControlClient); the service keeps each terminal's live state in a `Runtime`, journals its
// output, checks control leases, derives its activity, lets followers wait for changes and
// reports the session counts to the background helper.
//
// Every operation runs on the actor's strand. Between two `co_await`s an operation has the state to
// itself; after each one it checks again what it read before (the runtime's identity, the
// collector generation and the runtime's collector id).
//
// Times the service compares with agent events and records (output, redraw grace, attention) are
// wall-clock instants read from the executor's clock; waits and time limits follow its monotonic
// reading.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/owned_pool_work.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "corvane/terminal/date.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/helper_launch.hpp"
#include "corvane/terminal/history_index.hpp"
#include "corvane/terminal/journal.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/model_catalog.hpp"
#include "corvane/terminal/native_history.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/semantic_item.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/session_records.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/terminal/tmux_control_client.hpp"
#include "corvane/terminal/tool_discovery.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane {
class ElasticThreadPool;
}  // namespace corvane

namespace corvane::terminal {

// How many terminals run, and how many of those an earlier launch of the helper started.
struct TerminalSessionCounts {
    std::int64_t running = 0;
    std::int64_t fromEarlierHelper = 0;
    bool operator==(const TerminalSessionCounts&) const = default;
};

class TerminalSessions final : public Actor, public std::enable_shared_from_this<TerminalSessions> {
  public:
    using Environment = std::map<std::string, std::string>;
    using Seconds = std::chrono::duration<double>;
    using Activity = TerminalSession::Activity;
    using HistoryIndex = terminal::HistoryIndex;
    using StoredReceipt = terminal::StoredReceipt;
    // Told that a session's agent process failed (session id, failure event id); awaited.
    using FailureNotificationHandler =
        std::function<asio::awaitable<void>(std::string sessionID, std::string failureEventID)>;
    // Told that the session counts changed; reads them itself. Started and never awaited.
    using SessionCountsHandler = std::function<asio::awaitable<void>()>;

    // Output younger than this counts as working.
    static constexpr Seconds activityWindow{60.0};
    // Output within this time after an attention event keeps the session waiting.
    static constexpr Seconds attentionResumeGrace{5.0};
    // Output within this time after a layout change is a redraw, not activity.
    static constexpr Seconds redrawGrace{2.0};
    // At most one attention alert per session in this time.
    static constexpr Seconds attentionCoalescing{30.0};
    // The largest data of one output event, in bytes.
    static constexpr std::size_t outputChunkBytes = 128 * 1024;
    // Codex model cache files larger than this give an empty catalog, in bytes.
    static constexpr std::uint64_t codexModelCacheLimit = 8 * 1024 * 1024;
    // How long the login shell may take to tell its PATH.
    static constexpr std::chrono::seconds loginEnvironmentTimeout{5};
    // How long quarantine waits for "kill-server" before killing it.
    static constexpr std::chrono::seconds killServerLimit{15};
    // How long one short tmux command on a session's server may take.
    static constexpr std::chrono::seconds runTmuxLimit{5};
    // A tmux command still running at its limit gets SIGTERM, and SIGKILL this much later.
    static constexpr std::chrono::milliseconds tmuxTerminationGrace{100};

    // The settings every terminal's tmux server starts with. tmux 3.3a crashes at start when its
    // configuration sets "window-size manual" directly, so a hook sets it once the session exists.
    static constexpr std::string_view tmuxConfiguration =
        "set -g history-limit 50000\n"
        "set -g status off\n"
        "set -g default-terminal tmux-256color\n"
        "set-hook -g session-created 'set -g window-size manual'\n"
        "set -g remain-on-exit on\n"
        "set -g destroy-unattached off\n"
        "set -g allow-passthrough off\n";
    static constexpr std::string_view shellMissingPrefix = terminal::shellMissingPrefix;
    static constexpr std::string_view shellMissingSuffix = terminal::shellMissingSuffix;
    static constexpr std::string_view tmuxMissing = terminal::tmuxNotInPath;
    static constexpr std::string_view startFailure = terminal::startFailure;
    // The environment entries a session's tmux server must not inherit from the service.
    static constexpr std::array<std::string_view, 5> strippedEnvironment{
        "TMUX", "TMUX_PANE", "CODEX_THREAD_ID", "CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "CLAUDECODE"};

    static constexpr std::string_view earlierHelperNotice = terminal::earlierHelperNotice;
    static constexpr std::string_view logSubsystem = "net.halberk.corvane";

    struct Configuration {
        std::filesystem::path root;
        std::optional<std::string> tmux;   // fixed tmux path: never looked up when given
        std::optional<std::string> shell;  // else the account's login shell
        std::string helper;                // the command-line tool sessions receive
        Environment environment;           // the helper's own environment
        Seconds activityWindow{60.0};
        TerminalHelperLaunch helperLaunch;
        // Makes the agent sessions' conversation readers; none: readers without an index.
        TerminalNativeHistoryFactory nativeHistory;
        // Told each step a create has reached ("files written", "files in place", "server
        // started", "running recorded"), for tests that stop the service at each.
        std::function<void(std::string_view step)> createStep;
        // Told, on the actor, that an agent's turn ended where its hooks told nothing: a Codex
        // turn that its log shows ended in an error, recorded as the event "failure". Must not
        // block.
        std::function<void(const std::string& sessionID)> agentTurnEnded;
    };

    // A caller suspended until its session changes; completed at most once.
    using Reader = Gate<std::monostate>;
    // Names one waiter of waitForChange among all of this service's.
    using WaiterToken = std::uint64_t;

    // Where a live conversation reader's reports go, in order, without blocking the reader.
    class TranscriptReports;

    // The live state of one terminal. Touched only on the actor.
    struct Runtime {
        // Opens the journal of the session's epoch in folder/<epoch> and takes its position;
        // passes on the journal's failure.
        Runtime(TerminalSession session, std::shared_ptr<TmuxControlClient> client,
                const std::filesystem::path& folder, const Clock& clock = systemClock());

        TerminalSession session;
        std::shared_ptr<TmuxControlClient> client;
        Uuid collectorID = Uuid::random();  // identity of the current control connection
        bool recoveringCollector = false;
        std::unique_ptr<TerminalJournal> journal;
        StoredReceipts receipts;
        EncodedReceipts encodedReceipts;  // the text of `receipts` as last written
        // The receipts journal, open for appending, and the bytes of its lines after the header;
        // absent while no journal extends the receipts file as last written.
        files::FileDescriptor receiptsJournal;
        std::optional<std::size_t> receiptsJournalBytes;
        std::set<std::string> changedReceipts;  // request ids changed since they were written
        std::optional<std::string> lease;
        bool intentionalEnd = false;
        std::optional<std::string> lastAgentEvent;
        std::optional<ReferenceDate> lastAgentEventAt;
        // Agent events recorded so far: typing tells from it whether one came while it typed.
        std::uint64_t agentEventsRecorded = 0;
        std::optional<std::string> agentTurn;
        std::optional<ReferenceDate> agentTurnStarted;
        std::optional<std::string> notifiedTurn;
        std::optional<ReferenceDate> lastAttentionAlertAt;
        ReferenceDate lastOutputAt = ReferenceDate::distantPast();
        ReferenceDate redrawUntil = ReferenceDate::distantPast();
        std::optional<ReferenceDate> lastRestartAt;
        std::optional<std::string> notifiedFailureEventID;
        // When the monitor first found the pane dead with no exit status known yet.
        std::optional<MonotonicTime> deadWithoutStatusSince;
        std::map<WaiterToken, Reader> readers;  // by waiter token
        std::optional<HistoryIndex> historyIndex;
        // Transcript source and conversation readers; changed only by the transcript operations.
        std::optional<std::string> nativeIdentity;  // the conversation the live state is for
        std::shared_ptr<TerminalNativeHistory> nativeReader;  // the live reader
        std::shared_ptr<TranscriptReports> nativeReports;     // where its reports go
        std::uint64_t nativeGeneration = 0;  // times the live reader was closed; stamps reports
        std::optional<TerminalTranscriptSource> nativeSource;
        std::optional<TerminalNativeActivity> nativeActivity;
        bool nativeReady = false;  // no live reader to wait for, or it reported its activity
        std::int64_t nativeFollowers = 0;  // follows that count themselves
        std::int64_t nativeDemand = 0;     // stored-history queries using the live reader
        // A Codex turn under way, whose end the live reader looks for in the log (a turn that
        // ends in an error runs no hook), and whether that reader is held for it now.
        bool watchingTurn = false;
        bool turnWatchHeld = false;
        std::shared_ptr<TerminalNativeHistory> storedHistoryReader;  // another conversation's
        std::optional<std::string> storedHistoryIdentity;
        std::map<std::string, TerminalNativeHistory::Finished> retiringReaders;  // latest each
        bool resettingHistory = false;
        bool fromEarlierHelper = false;
        bool replacingServer = false;
        // Records changed after typing whose writing waits for the next flush (or for a write
        // of the same record that comes first), and whether that flush is scheduled.
        bool receiptsDue = false;
        bool recordDue = false;
        bool recordFlushScheduled = false;
        // A timer drops the journal's idle checkpoint transfers: the timer of this number, which
        // waits until `transferExpiryAt`. A read that brings the expiry nearer starts a new one.
        bool transferExpiryScheduled = false;
        std::uint64_t transferExpiryTimer = 0;
        MonotonicTime transferExpiryAt;
        // While a restore builds the new epoch's journal off the actor, the output that comes
        // meanwhile waits here and is journalled once that journal is in place.
        std::optional<std::vector<Bytes>> heldOutput;
        std::size_t heldOutputBytes = 0;
    };

    // Builds the service: resolves the login shell (the account's when none is given, links
    // resolved), the login environment and tmux. Never fails; touches no terminal file.
    static asio::awaitable<std::shared_ptr<TerminalSessions>> create(asio::any_io_executor executor,
                                                                     Configuration configuration);
    ~TerminalSessions();

    // Constants, readable from any thread.
    const std::filesystem::path& root() const noexcept { return root_; }
    const std::string& shellPath() const noexcept { return shell_; }
    const TerminalHelperLaunch& helperLaunch() const noexcept { return helperLaunch_; }

    // The channel for slow requests.
    static const log::Logger& timingLog();

    // Turns terminals on or off. The first call (and the first after a shutdown) starts the
    // restore of the stored sessions and returns without waiting for it: the sessions are restored
    // beside each other, a request for one of them waits for its restore, and a list shows a
    // session still being restored as its record was stored. Turning off waits for the restores,
    // then strips every lease and controller and disables tmux's copy of the lease.
    asio::awaitable<void> setEnabled(bool enabled);
    // Waits until no restore is under way.
    asio::awaitable<void> restoresFinished();
    asio::awaitable<void> setFailureNotificationHandler(FailureNotificationHandler handler);
    asio::awaitable<void> setSessionCountsHandler(SessionCountsHandler handler);
    // The line Codex terminals started from now on show first (why their turns will not show,
    // while Codex does not trust their hooks); none: no such line.
    asio::awaitable<void> setCodexFirstLine(std::optional<std::string> line);
    asio::awaitable<TerminalSessionCounts> sessionCounts();
    asio::awaitable<std::int64_t> runningSessionCount();
    // Live sessions an earlier helper launch started, in ascending id order, once no restore is
    // under way.
    asio::awaitable<std::vector<std::string>> sessionsFromEarlierHelper();

    // The activity rule; first match wins.
    static Activity activity(TerminalSession::State state,
                             const std::optional<std::string>& lastAgentEvent,
                             std::optional<ReferenceDate> agentEventAt, ReferenceDate lastOutputAt,
                             ReferenceDate now, Seconds window,
                             const std::optional<TerminalNativeActivity>& native);

    // True when an attention alert may be sent now for the session, and records it.
    asio::awaitable<bool> claimAttentionAlert(std::string id, ReferenceDate now);
    // True when no alert was sent or the last one is at least 30 s old.
    static bool attentionAlertDue(std::optional<ReferenceDate> last, ReferenceDate now);
    asio::awaitable<std::optional<std::string>> notificationTurn(std::string id, std::string owner);
    asio::awaitable<void> noteExplicitNotification(std::string id, std::string owner,
                                                   std::string turn);
    asio::awaitable<bool> hasExplicitNotification(std::string id);
    asio::awaitable<std::optional<ReferenceDate>> agentTurnStarted(std::string id);
    // True for a non-zero exit of an agent that was not ended on request.
    static bool shouldNotifyFailedExit(TerminalProvider provider, std::optional<std::int32_t> exit,
                                       bool intentionalEnd);
    // The agent session a device may be notified about, while terminals are on.
    asio::awaitable<std::optional<TerminalSession>> notificationSession(std::string id);
    // The session the owner may answer agent interactions for, while terminals are on.
    asio::awaitable<std::optional<TerminalSession>> interactionSession(std::string id,
                                                                       std::string owner);
    // The saved conversation of a session the owner may answer for.
    asio::awaitable<std::optional<std::string>> interactionConversation(std::string id,
                                                                        std::string owner);

    // Re-reads the login environment and, unless tmux was configured, looks tmux up again.
    asio::awaitable<void> refreshTerminalEnvironment();

    // A request slower than this, waiting and running together, is logged.
    static constexpr std::chrono::milliseconds slowRequest{150};
    // Most folders a "directories" reply lists.
    static constexpr std::size_t maximumListedDirectories = 500;
    // Unknown receipts an attach keeps, newest first: each would otherwise stay for good.
    static constexpr std::size_t keptUnknownReceipts = 200;
    // Input: the bytes of one tmux command, the most receipts a runtime stores, and the waits
    // before the split-off Return key and an agent interrupt's follow-up keys.
    static constexpr std::size_t inputChunkBytes = 1024;
    static constexpr std::size_t maximumStoredReceipts = 10'000;
    static constexpr std::chrono::milliseconds submitDelay{150};
    static constexpr std::chrono::milliseconds agentInterruptFollowUpDelay{300};
    // How long the records changed by typing wait before they are written: the echo of a key
    // reaches the screen first, and the records of a burst of keys are written once.
    static constexpr std::chrono::milliseconds recordFlushDelay{250};
    // Receipts journal: a flush writes the receipts whole once the journal holds this many bytes
    // (about the size of a full receipts file), and no append lets it pass the second figure, half
    // the journal's read limit.
    static constexpr std::size_t receiptsJournalCompactionBytes = 64 * 1024;
    static constexpr std::size_t receiptsJournalBytesLimit = 2 * 1024 * 1024;
    static constexpr std::string_view inputHistoryFull = terminal::inputHistoryFull;
    static constexpr std::string_view controlChangedPartway = terminal::controlChangedPartway;
    static constexpr std::string_view controlChangedBeforeReturn =
        terminal::controlChangedBeforeReturn;
    static constexpr std::string_view connectionClosedDuringInput =
        terminal::connectionClosedDuringInput;
    static constexpr std::string_view promptNotInForeground = terminal::promptNotInForeground;

    // The receipt detail of a failure after `typed` bytes were typed.
    static std::string inputFailureDetail(const std::exception& error, std::size_t typed);
    // Throws TerminalFailure::command when the process is not in the foreground of its
    // terminal: another program in front would receive the prompt instead.
    static void requirePromptForeground(std::optional<std::int32_t> pid);

    static constexpr std::string_view unconfirmedDelivery = terminal::unconfirmedDelivery;

    // Answers one request of a paired device; never fails. `received` is when the helper took
    // the request, on the boot clock; absent when unknown.
    asio::awaitable<TerminalReply> handle(TerminalCommand command, std::string owner,
                                          std::optional<BootTime> received = std::nullopt);
    // Ends the owner's control of its sessions; every later request of it is refused.
    asio::awaitable<void> revoke(std::string owner, std::uint64_t revision);
    // Gives access back to the listed owners revoked before `revision`.
    asio::awaitable<void> reconcileAuthorization(std::set<std::string> owners,
                                                 std::uint64_t revision);
    asio::awaitable<void> resetAuthorization();

    // Follow streams: admission, the serve loop, change collection and catch-up.
  public:
    // Delivers one encoded record to the device; fails once its stream can carry no more.
    using FollowSender = std::function<asio::awaitable<void>(Bytes frame)>;
    // The events one record carries, as the journal counts them.
    static constexpr std::int64_t followEventBudgetBytes = 524'288;
    // A changed transcript source is put into a record at most this often.
    static constexpr std::chrono::milliseconds followSourceInterval{500};
    static constexpr std::chrono::milliseconds followShortestWait{1};
    // Added to the wait for the moment a shown activity runs out.
    static constexpr std::chrono::milliseconds followActivityMargin{10};
    static constexpr std::chrono::seconds followKeepAlive{TerminalPolicy::followHeartbeatSeconds};
    // The largest raw checkpoint a catch-up sends; the scroll-back is halved until it fits.
    static constexpr std::int64_t followCheckpointBytes = 33'554'432;
    // Waiting and taking the first record together at least this long is logged.
    static constexpr std::chrono::milliseconds slowFirstFollowRecord{150};
    static constexpr std::string_view repairUnavailable = terminal::repairUnavailable;

    // Streams the session named by the command to the device until the follow ends; a refusal
    // or failure goes out as one error record. `received` is when the request arrived, on the
    // actor's monotonic clock. Never fails.
    asio::awaitable<void> follow(TerminalCommand command, std::string owner,
                                 std::optional<MonotonicTime> received, FollowSender send);

    // Shared between a follow and its send callback, which may run on any thread.
    class FollowTiming {
      public:
        // False only for the first call.
        bool takeFirstRecordMark();

      private:
        std::mutex mutex_;
        bool sent_ = false;
    };

  private:
    friend struct FollowTestAccess;  // defined only in the tests
    struct FollowState;
    // The chunk of a compressed checkpoint that starts at `offset`.
    static TerminalFollowCheckpoint checkpointChunk(const std::string& epoch,
                                                    std::uint64_t position, std::int64_t rawBytes,
                                                    const Bytes& compressed, std::int64_t offset);
    asio::awaitable<void> followOnStrand(TerminalCommand command, std::string owner,
                                         std::optional<MonotonicTime> received, FollowSender send);
    static asio::awaitable<void> sendTimed(std::shared_ptr<FollowTiming> timing,
                                           MonotonicTime start, std::chrono::nanoseconds waited,
                                           const Clock* clock, FollowSender send, Bytes frame);
    // Admission, then the serve loop; fails with the follow's final failure.
    asio::awaitable<void> serveFollow(TerminalCommand command, std::string owner,
                                      FollowSender send);
    asio::awaitable<void> serveAdmitted(FollowState& state);
    // Throws the failure that ends a follow which may no longer be served.
    void checkFollowAccess(const FollowState& state) const;
    void collectChanges(FollowState& state);
    static bool transcriptSettled(const Runtime& runtime,
                                  const std::optional<TerminalTranscriptSource>& lastSentSource);
    // False when the follow ends normally.
    asio::awaitable<bool> catchUp(FollowState& state, TerminalJournal& journal);
    asio::awaitable<void> sendPending(FollowState& state);
    asio::awaitable<void> sendFrame(FollowState& state, Bytes frame);

    // Process monitor, collector recovery, restore and the sessions of an earlier helper launch.
  public:
    static constexpr std::chrono::seconds monitorPeriod{1};
    static constexpr std::string_view applicationNotFound = terminal::applicationNotFound;
    static constexpr std::string_view statusUnavailable = terminal::statusUnavailable;
    static constexpr std::string_view collectorRetry = terminal::collectorRetry;
    static constexpr std::string_view endedWhileDisconnected = terminal::endedWhileDisconnected;
    static constexpr std::string_view resumedAfterGap = terminal::resumedAfterGap;
    static constexpr std::string_view resumedWithoutScreen = terminal::resumedWithoutScreen;
    static constexpr std::string_view serviceRestarted = terminal::serviceRestarted;
    static constexpr std::string_view previousProcessEnded = terminal::previousProcessEnded;
    // The most output a session's restore holds while it builds the new journal; beyond it the
    // output is dropped and the history shows a gap.
    static constexpr std::size_t heldOutputLimit = 16 * 1024 * 1024;

    // Remembers that the user was told of the agent failure `eventID`; nothing is persisted.
    asio::awaitable<void> noteFailureNotification(std::string id, std::string eventID);
    // Restarts, one after another, the agents an earlier helper launch started, so that they get
    // this launch's folder permissions; one outcome per session.
    asio::awaitable<std::map<std::string, TerminalHelperReloadOutcome>>
    reloadSessionsFromEarlierHelper();
    // The words of a process's command line, from /proc; empty when there is none.
    static std::vector<std::string> processArguments(std::string_view pid);
    // The executable of a process with its links resolved, from /proc.
    static std::optional<std::filesystem::path> processExecutable(std::string_view pid);
    // Closes every collector and journal and forgets every session; the tmux servers keep
    // running, and the next setEnabled restores them. Each server is given a bounded wait beside
    // the others (its control client's TmuxControlClient::closeGrace; a tmux command still running
    // is killed), so that one that does not answer holds up neither the stop nor the other
    // terminals; a restore under way ends without judging its session. Journals that took output
    // since their last checkpoint are checkpointed beside each other; the others are not written.
    asio::awaitable<void> shutdown();
    // Deletes "original.sqlite" and its "-wal" and "-shm" files (regular files only) from a
    // session's history folder; true when one of them was deleted.
    static bool removeRetiredCellArchive(const std::filesystem::path& historyFolder);

  private:
    asio::awaitable<TerminalHelperReloadOutcome> reloadFromEarlierHelper(std::string id);
    // Starts the session's monitor: a pass of refreshProcess every monitorPeriod until it gives
    // false or the collector generation changes.
    void monitor(const std::string& id);
    static asio::awaitable<void> watchProcess(std::weak_ptr<TerminalSessions> service,
                                              std::string id, std::uint64_t generation);
    // Waits on the actor's strand until `when` on its clock: true then; false at once or as soon
    // as a shutdown has begun since the collector generation `generation`, or when the service
    // is gone. The service's own timers then hold up no stop.
    static asio::awaitable<bool> pauseUntil(std::weak_ptr<TerminalSessions> service,
                                            std::uint64_t generation, MonotonicTime when);
    // One pass over the pane's status; true while the session should still be watched.
    asio::awaitable<bool> refreshProcess(std::string id);
    asio::awaitable<bool> processEnded(std::shared_ptr<Runtime> runtime,
                                       std::optional<std::int32_t> exitStatus,
                                       std::shared_ptr<TmuxControlClient> queried);
    asio::awaitable<bool> statusFailed(std::shared_ptr<Runtime> runtime,
                                       std::shared_ptr<TmuxControlClient> queried);
    // Attaches a new control client after the one named `collectorID` died; true while the
    // session should still be watched.
    asio::awaitable<bool> recoverCollector(std::string id, Uuid collectorID);
    asio::awaitable<bool> recoverOnNewClient(std::shared_ptr<Runtime> runtime);
    // The bytes that rebuild the pane's screen and modes in an empty emulator.
    asio::awaitable<Bytes> paneRestore(std::shared_ptr<TmuxControlClient> client,
                                       std::string target, bool bracketedPasteWhenUnknown);
    asio::awaitable<void> shutdownOnStrand();
    // Checkpoints the session's journal when it took output since its last checkpoint: the state
    // is captured here, then encoded and written on checkpointEncodingPool.
    asio::awaitable<void> checkpointIfChanged(std::shared_ptr<Runtime> runtime);
    // Restore of the stored sessions, on the first setEnabled after construction or shutdown:
    // each folder named by a session id is marked as restoring, with its record when it could be
    // read, and restored on its own.
    void restoreStoredSessions();
    static asio::awaitable<void> restoreInBackground(std::shared_ptr<TerminalSessions> service,
                                                     std::filesystem::path folder,
                                                     std::optional<TerminalSession> stored);
    // Builds the session of one folder of the root from its stored record (none: the folder is
    // quarantined); true when its retired cell archive was deleted.
    asio::awaitable<bool> restoreSession(std::filesystem::path folder,
                                         std::optional<TerminalSession> stored);
    asio::awaitable<void> reattach(std::shared_ptr<Runtime> runtime, std::filesystem::path folder);
    // Returns once the session is not being restored (at once when it is not).
    asio::awaitable<void> restoreOf(std::string id);
    // Returns once no session is being restored.
    asio::awaitable<void> allRestores();
    // Shows a session that could not be re-attached as ended and closes its control client.
    asio::awaitable<void> endRestoredSession(std::shared_ptr<Runtime> runtime);

  private:
    friend struct TerminalSessionsTestAccess;  // defined only in the tests

    // What a terminal's login shell runs: the command text after "-ilc" (empty for a shell),
    // the arguments after it, and the program that will run.
    struct ProviderLaunch {
        std::string launch;
        std::vector<std::string> args;
        std::string executable;
    };
    using ToolPaths = std::map<TerminalToolRole, std::string>;

    struct CodexModelCache {
        std::chrono::nanoseconds modified{0};  // the file's modification time since the epoch
        std::vector<TerminalAgentModel> models;
    };
    struct CollectorCallbacks {
        TmuxControlClient::OutputCallback output;
        TmuxControlClient::NotificationCallback notification;
    };

    TerminalSessions(const asio::any_io_executor& executor, Configuration configuration);

    // Runs `function` on the strand; the actor lives until it returns. The function is held as a
    // std::function so that no coroutine frame holds a type local to one source file.
    template <class Function>
    asio::awaitable<std::invoke_result_t<Function&>> onActor(Function function) {
        using Result = std::invoke_result_t<Function&>;
        return onActorErased<Result>(std::function<Result()>(std::move(function)));
    }
    template <class Result>
    asio::awaitable<Result> onActorErased(std::function<Result()> function) {
        auto self = shared_from_this();
        co_return co_await onStrand(invokeInCoroutine(std::move(function)));
    }
    template <class Result>
    static asio::awaitable<Result> invokeInCoroutine(std::function<Result()> function) {
        co_return function();
    }

    ReferenceDate now() const;
    // The channel for failed requests and clean-up.
    static const log::Logger& serviceLog();
    Runtime* runtime(const std::string& id);
    // Takes a runtime out of `runtimes`, waking its waiters; the only way a runtime leaves.
    std::shared_ptr<Runtime> removeRuntime(const std::string& id);
    std::filesystem::path sessionFolder(const std::string& id) const;

    // Turning on and off.
    asio::awaitable<void> setEnabledOnStrand(bool enabled);
    TerminalSessionCounts countSessions() const;
    void reportCountsIfChanged();
    static asio::awaitable<void> callCountsHandler(SessionCountsHandler handler);
    // Throws TerminalFailure::stale unless the command may act on the session now.
    void validateLease(const TerminalCommand& command, const Runtime& runtime) const;

    // Records on disk.
    void persist(Runtime& runtime);
    // Writes every receipt to "receipts.json" and starts an empty receipts journal after it.
    void persistReceipts(Runtime& runtime);
    // Writes the receipts of `changedReceipts` as lines of the receipts journal, or writes every
    // receipt with persistReceipts when no journal extends the receipts file or the journal would
    // pass receiptsJournalBytesLimit.
    void journalReceipts(Runtime& runtime);
    // Answers a "read": a new checkpoint transfer is encoded on checkpointEncodingPool.
    asio::awaitable<TerminalReply> readJournal(TerminalCommand command, std::string owner,
                                               std::shared_ptr<Runtime> runtime);
    // Drops the runtime's checkpoint transfers when their idle limit passes, whether or not the
    // session is used again: one timer a runtime while it holds any.
    void expireTransfersLater(const std::shared_ptr<Runtime>& runtime);
    static asio::awaitable<void> expireTransfers(std::weak_ptr<TerminalSessions> service,
                                                 std::weak_ptr<Runtime> runtime,
                                                 std::uint64_t generation, std::uint64_t timer);
    static ElasticThreadPool& checkpointEncodingPool();
    // Marks the session record, and the receipts when `receipts`, as changed, wakes the
    // catalog's watchers, and schedules their writing after recordFlushDelay.
    void persistLater(Runtime& runtime, bool receipts);
    // Writes the records persistLater left due; failures wait for the next write.
    void flushDueRecords(Runtime& runtime);
    static asio::awaitable<void> flushRecordsLater(std::weak_ptr<TerminalSessions> service,
                                                   std::string id);
    asio::awaitable<void> quarantineUnreadable(std::filesystem::path folder);
    asio::awaitable<void> killServer(std::string socket);

    // Output collection.
    CollectorCallbacks collectorCallbacks(const std::string& id, Uuid collectorID);
    static asio::awaitable<void> deliverOutput(std::weak_ptr<TerminalSessions> service,
                                               std::string id, std::uint64_t generation,
                                               Uuid collectorID, Bytes data);
    static asio::awaitable<void> deliverNotification(std::weak_ptr<TerminalSessions> service,
                                                     std::string id, std::uint64_t generation,
                                                     Uuid collectorID, std::string line);
    asio::awaitable<void> receivedOnStrand(Bytes data, std::string id, std::uint64_t generation,
                                           Uuid collectorID);
    asio::awaitable<void> notifiedOnStrand(std::string line, std::string id,
                                           std::uint64_t generation, Uuid collectorID);
    Runtime* currentCollector(const std::string& id, std::uint64_t generation, Uuid collectorID);
    void received(ByteView data, const std::string& id, std::uint64_t generation, Uuid collectorID);
    void notified(const std::string& line, const std::string& id, std::uint64_t generation,
                  Uuid collectorID);
    void appendOutput(ByteView data, Runtime& runtime);
    void append(Runtime& runtime, TerminalEvent::Kind kind, std::optional<Bytes> data,
                std::optional<TerminalSize> size);
    void appendToJournal(Runtime& runtime, TerminalEvent event);
    void wakeReaders(Runtime& runtime);
    void expireReader(const std::string& id, WaiterToken token, Reader reader);

    // Activity and waiting.
    Activity activity(const Runtime& runtime, ReferenceDate now) const;
    TerminalSession presented(const TerminalSession& session, ReferenceDate now) const;
    std::optional<ReferenceDate> nextActivityChange(const std::string& owner,
                                                    ReferenceDate now) const;
    void wakeCatalogWatchers(const std::string& owner);
    asio::awaitable<void> waitForChange(std::shared_ptr<Runtime> runtime, std::string owner,
                                        std::chrono::nanoseconds duration);
    static asio::awaitable<void> expireLater(std::weak_ptr<TerminalSessions> service,
                                             std::string id, WaiterToken token, Reader reader,
                                             std::chrono::nanoseconds duration);
    std::vector<TerminalAgentModel> codexModels();
    std::optional<std::string> agentEvent(const Runtime& runtime) const;
    std::optional<std::string> savedConversation(const Runtime& runtime) const;
    bool claimAttentionAlertNow(const std::string& id, ReferenceDate now);
    const Runtime* interactionRuntime(const std::string& id, const std::string& owner) const;

    // Dispatch of the devices' requests.
    asio::awaitable<TerminalReply> handleOnStrand(TerminalCommand command, std::string owner,
                                                  std::optional<BootTime> received);
    asio::awaitable<TerminalReply> execute(TerminalCommand command, std::string owner);
    asio::awaitable<TerminalReply> executeWithSlot(TerminalCommand command, std::string owner,
                                                   std::shared_ptr<Runtime> runtime);
    asio::awaitable<void> revokeOnStrand(std::string owner, std::uint64_t revision);
    TerminalReply list(const std::string& owner) const;
    TerminalReply directories(const TerminalCommand& command) const;
    TerminalReply history(const TerminalCommand& command, Runtime& runtime);
    static TerminalReply receipt(const TerminalCommand& command, const Runtime& runtime);
    asio::awaitable<TerminalReply> attach(TerminalCommand command, std::string owner,
                                          std::shared_ptr<Runtime> runtime);
    TerminalReply release(const TerminalCommand& command, Runtime& runtime);
    // Input and interrupts, answered with their receipts.
    asio::awaitable<TerminalReply> input(TerminalCommand command, std::shared_ptr<Runtime> runtime);
    // Replies with the receipt; a delivered one makes the session's output count as activity.
    TerminalReply completeInput(Runtime& runtime, TerminalReceipt receipt);
    // Persists the session and replies with it.
    TerminalReply finish(Runtime& runtime);
    // The receipts an attach keeps: pending ones, and the newest unknown ones.
    static StoredReceipts receiptsKeptOnAttach(const StoredReceipts& receipts);

    // Creation and the tmux helpers of a session's server.
    asio::awaitable<TerminalSession> create(TerminalCommand command, std::string owner,
                                            std::string id, std::optional<std::string> resume);
    asio::awaitable<void> undoFailedCreate(std::shared_ptr<Runtime> runtime, std::string socket,
                                           std::string tmux);
    // Tells the configuration's createStep, when there is one.
    void reachedCreateStep(std::string_view step) const;
    // The exit status of "tmux -S <session socket> <arguments>", or nothing when tmux did not run
    // or did not end within runTmuxLimit.
    asio::awaitable<std::optional<std::int32_t>> runTmux(std::string id,
                                                         std::vector<std::string> arguments);
    asio::awaitable<std::optional<bool>> tmuxSessionExists(std::string id, std::string name);
    // Waits up to `limit` for a tmux command's child to end, as process::awaitExit does. Nothing
    // when a shutdown began meanwhile or runs: it kills the commands still running and those
    // that start, whose answers are then of no use.
    asio::awaitable<std::optional<process::ExitStatus>> awaitTmuxCommand(
        process::Child& child, std::chrono::nanoseconds limit);
    // The session's folder of links to the approved tools, made when missing (with `batch`, its
    // folder's sync left to the batch's commit); none when no tool is approved.
    std::optional<std::filesystem::path> approvedToolDirectory(
        const std::string& sessionID, const ToolPaths& tools,
        files::AtomicWriteBatch* batch = nullptr);
    // The files a session's server starts with, put in place by the batch's commit: the shared
    // tmux configuration (only when its text differs) and the session's helper launch record.
    void addServerFiles(const std::string& sessionID, files::AtomicWriteBatch& batch);
    // addServerFiles, committed at once.
    void writeServerFiles(const std::string& sessionID);
    asio::awaitable<void> startServer(Runtime& runtime, std::shared_ptr<TmuxControlClient> client,
                                      std::string tmuxExecutable, std::string socketPath,
                                      std::string launch, std::vector<std::string> launchArguments);
    // The service's environment for a tmux child, without the variables of the tmux it may run in.
    std::vector<std::string> tmuxChildEnvironment() const;

    // Seams of work that comes later; each says what it does until then.
    asio::awaitable<void> closeReaders(std::shared_ptr<Runtime> runtime);
    asio::awaitable<void> resetDerivedHistory(std::shared_ptr<Runtime> runtime);
    asio::awaitable<void> resumeEnded(std::shared_ptr<Runtime> runtime);
    asio::awaitable<void> restartIfUpdated(std::shared_ptr<Runtime> runtime);
    asio::awaitable<Bytes> storedHistory(std::shared_ptr<Runtime> runtime,
                                         TerminalStoredHistoryQuery query, std::string owner);
    // Transcript source and conversation readers of agent sessions; shell sessions have none.
    // A follow counts itself with beginTranscript and endTranscript (exactly once each); a
    // stored-history query borrows the live reader with beginTranscriptDemand and gives it back
    // with endTranscriptDemand, or uses storedHistoryReader for another conversation.
    struct TranscriptReport {
        enum class Kind { source, activity };
        Kind kind = Kind::source;
        std::optional<TerminalTranscriptSource> source;
        std::optional<TerminalNativeActivity> activity;
    };
    struct TranscriptRefresh {
        bool unchanged = false;  // the conversation is the one the live state is for
        bool suspended = false;  // the call waited for the bindings journal: re-check state
    };
    asio::awaitable<void> beginTranscript(std::shared_ptr<Runtime> runtime);
    void endTranscript(Runtime& runtime);
    // Follows "conversation.json": on a change, closes the live reader and makes one for the new
    // conversation when it has a binding of the session's provider. Does nothing without
    // followers or demand, or while the derived history is reset.
    asio::awaitable<TranscriptRefresh> refreshTranscriptSource(std::shared_ptr<Runtime> runtime);
    asio::awaitable<std::shared_ptr<TerminalNativeHistory>> beginTranscriptDemand(
        std::shared_ptr<Runtime> runtime, std::string conversation);
    void endTranscriptDemand(Runtime& runtime);
    // While a Codex turn is under way (from "working" to the turn's end), the live reader reads
    // its log, so that a turn that ends in an error is seen there (received records it).
    void watchCodexTurn(const std::shared_ptr<Runtime>& runtime, const std::string& event);
    asio::awaitable<void> holdReaderForTurn(std::shared_ptr<Runtime> runtime,
                                            std::string conversation);
    asio::awaitable<std::shared_ptr<TerminalNativeHistory>> storedHistoryReader(
        std::shared_ptr<Runtime> runtime, TerminalConversationBindings::Binding binding,
        std::function<void()> authorized);
    std::shared_ptr<TerminalNativeHistory> makeReader(
        Runtime& runtime, const std::string& conversation, std::uint64_t binding,
        TerminalNativeHistory::SourceChanged sourceChanged,
        TerminalNativeHistory::ActivityChanged activityChanged);
    TerminalNativeHistory::Finished retire(Runtime& runtime,
                                           std::shared_ptr<TerminalNativeHistory> reader,
                                           const std::string& conversation);
    void closeTranscriptReader(Runtime& runtime);
    void received(const TranscriptReport& report, const std::string& id, std::uint64_t generation);
    // The reader callbacks that hand its reports on.
    static TerminalNativeHistory::SourceChanged sourceReports(
        std::shared_ptr<TranscriptReports> reports);
    static TerminalNativeHistory::ActivityChanged activityReports(
        std::shared_ptr<TranscriptReports> reports);
    // The session's bindings, read off the strand (the journal's lock blocks); a legacy
    // "conversation.json" is adopted into an empty journal. Passes on the journal's failure.
    asio::awaitable<std::vector<TerminalConversationBindings::Binding>> readBindings(
        const TerminalSession& session);
    // The conversation "conversation.json" of the session names; none when it cannot be read.
    std::optional<std::string> namedConversation(const std::string& id) const;
    // The access check a stored-history query repeats after every wait: terminals on, the owner
    // not revoked and still the session's, the runtime still the registered one, no reset under
    // way, the live reader's generation still `baseline`, the query not cancelled.
    std::function<void()> storedHistoryCheck(std::shared_ptr<Runtime> runtime, std::string owner,
                                             std::shared_ptr<const std::uint64_t> baseline,
                                             asio::cancellation_state cancellation);
    friend struct TerminalSessionsNativeTestAccess;  // defined only in the tests

    static asio::awaitable<void> startRefreshProcess(std::weak_ptr<TerminalSessions> service,
                                                     std::string id);
    static asio::awaitable<void> startRecoverCollector(std::weak_ptr<TerminalSessions> service,
                                                       std::string id, Uuid collectorID);

    // Edits of a session (rename, resize, end, reload, delete), agent hook events and the removal
    // of an ended session with its server and history.
  public:
    // Records an agent hook event on the session: the agent's turn, the prompt timing, the last
    // event and "agent-event.json". Events for sessions the service does not hold are dropped;
    // file failures are ignored.
    asio::awaitable<void> noteAgentEvent(std::string id, std::string event,
                                         std::optional<std::string> eventID = std::nullopt);

    static constexpr std::string_view runningSessionNotDeletable =
        terminal::runningSessionNotDeletable;
    static constexpr std::string_view inputStillConfirming = terminal::inputStillConfirming;

  private:
    asio::awaitable<void> noteAgentEventOnStrand(std::string id, std::string event,
                                                 std::optional<std::string> eventID);
    void recordAgentEvent(const std::string& id, const std::string& event,
                          const std::optional<std::string>& eventID);
    TerminalReply renameSession(const TerminalCommand& command, Runtime& runtime);
    asio::awaitable<TerminalReply> resizeSession(TerminalCommand command,
                                                 std::shared_ptr<Runtime> runtime);
    asio::awaitable<TerminalReply> endSession(TerminalCommand command,
                                              std::shared_ptr<Runtime> runtime);
    asio::awaitable<TerminalReply> reloadSession(TerminalCommand command,
                                                 std::shared_ptr<Runtime> runtime);
    // Removes an ended session: its tmux server, its runtime, its readers, journal and folder.
    asio::awaitable<void> deleteExited(std::shared_ptr<Runtime> runtime, std::string id);
    // Stops the tmux server of a session that has a server of its own; throws
    // TerminalFailure::unavailable when it does not go away.
    asio::awaitable<void> stopDedicatedServer(std::string id, std::string name);
    // Restarts the agent with its saved conversation; answers a request with its receipt.
    asio::awaitable<std::optional<TerminalReceipt>> restartProvider(
        std::shared_ptr<Runtime> runtime, ToolPaths tools, std::optional<TerminalCommand> request,
        bool newServer);

    // Agent launch, server replacement, resume, reload and restart, and the tool and access
    // operations of the background helper.
  public:
    // The readiness of the six terminal tools; re-reads the login environment first when asked.
    asio::awaitable<std::vector<TerminalToolStatus>> terminalToolStatuses(bool refreshEnvironment);
    // Approves the tools found now and answers their statuses; passes on the approval's failure.
    asio::awaitable<std::vector<TerminalToolStatus>> approveTerminalTools();
    asio::awaitable<TerminalProviderAccessMode> providerAccessMode();
    asio::awaitable<void> setProviderAccessMode(TerminalProviderAccessMode mode);
    // Records the folder as prepared for terminals and answers the recorded path.
    asio::awaitable<std::string> prepareDirectoryAccess(std::string path);
    asio::awaitable<std::vector<std::string>> preparedDirectoryPaths();

    static constexpr std::string_view serverSurvived = terminal::serverSurvived;
    static constexpr std::string_view restartFailed = terminal::restartFailed;
    static constexpr std::string_view noSavedConversation = terminal::noSavedConversation;
    static constexpr std::string_view stillRunningNotResumable = terminal::stillRunningNotResumable;
    static constexpr std::string_view resumeFailed = terminal::resumeFailed;
    static constexpr std::string_view reloadUnconfirmed = terminal::reloadUnconfirmed;
    // How long a replaced dedicated server may take to end after "kill-server".
    static constexpr std::chrono::seconds dedicatedStopLimit{5};
    // An updated agent is restarted at most this often, and only after this much quiet: without
    // any agent event, or after its turn stopped or failed.
    static constexpr Seconds restartSpacing{300.0};
    static constexpr Seconds quietWithoutEvent{120.0};
    static constexpr Seconds quietAfterStop{30.0};
    // A server's answer to "display-message -p '#{pid}:#{@corvane-controller}'".
    struct ServerIdentity {
        std::int32_t pid = 0;  // at least 2
        std::string controller;
    };
    // The first line split at its first ":"; nothing without ":" or without a decimal 32-bit
    // process id of at least 2.
    static std::optional<ServerIdentity> serverIdentity(const std::vector<std::string>& lines);

  private:
    // tmux reads "-c" as a format, where "#(…)" runs a command: "##" stands for one "#".
    static std::string literalTmuxFormat(std::string_view text);
    // The command, arguments and program of a terminal's login shell; writes Claude's settings
    // and the tool links (with `batch`, put in place by its commit).
    asio::awaitable<ProviderLaunch> providerLaunch(TerminalProvider provider, std::string directory,
                                                   std::string id, ToolPaths approvedTools,
                                                   std::optional<std::string> resume,
                                                   std::optional<TerminalAgentOptions> agent,
                                                   files::AtomicWriteBatch* batch = nullptr);
    // The program's trimmed "--version" answer; nothing when it gives none.
    asio::awaitable<std::optional<std::string>> agentVersion(std::string executable);
    // Whether the session's "dedicated-tmux.json" holds true (false when missing).
    bool dedicatedServer(const std::string& id) const;
    // Frees the short socket path (only this session's own left-over socket is taken over; else
    // TerminalFailure::storage) and records the server there (its folder and both flags).
    void prepareShortSocket(const std::string& id, bool dedicated, const std::string& currentSocket,
                            const std::string& shortSocket);
    // Replaces the running session's server by a new one of its own running the launch; false
    // when another party controls the session.
    asio::awaitable<bool> replaceServer(std::shared_ptr<Runtime> runtime, ToolPaths tools,
                                        std::string launch,
                                        std::vector<std::string> launchArguments,
                                        std::optional<std::string> lease);
    // Terminals are on, the owner is not revoked and the runtime is still the registered one.
    bool mayResume(const std::shared_ptr<Runtime>& runtime) const;
    // Whether an idle agent session now runs an outdated program and may be restarted.
    bool restartDue(const Runtime& runtime, const std::string& current) const;
    asio::awaitable<std::vector<TerminalToolStatus>> toolStatusesOnStrand(bool refreshEnvironment);
    asio::awaitable<std::vector<TerminalToolStatus>> approveToolsOnStrand();

    // Agent answers, typed prompts and interrupts on behalf of a phone, and the conversation a
    // running agent can be resumed with.
  public:
    // What became of a typed prompt.
    enum class PromptOutcome {
        delivered,     // typed and submitted, its receipt delivered
        needsUser,     // the agent waits for the user: nothing typed
        hostControls,  // the attach gave no lease: the Mac holds control
        unavailable,   // refused before anything was sent, or the session changed meanwhile
        unconfirmed    // the attach or the input failed, or the input was not confirmed
    };
    // The longest answer or prompt, in UTF-8 bytes.
    static constexpr std::size_t maximumPromptBytes = 0xFFFE0;
    static constexpr std::string_view unconfirmedHandoff = terminal::unconfirmedHandoff;
    static constexpr std::string_view conversationNotReported = terminal::conversationNotReported;
    static constexpr std::string_view conversationNotConfirmed = terminal::conversationNotConfirmed;

    // Types the answer to an agent interaction into the agent's prompt, at most once per
    // response. Nothing: not delivered now and nothing typed by this call; a receipt: what
    // happened to this response, now or in an earlier call.
    asio::awaitable<std::optional<TerminalReceipt>> deliverInteraction(std::string id,
                                                                       std::string owner,
                                                                       std::string conversation,
                                                                       std::string responseID,
                                                                       std::string text);
    // Types and submits a prompt; `requestID` must be a canonical upper-case UUID.
    asio::awaitable<PromptOutcome> typePrompt(std::string id, std::string owner, std::string text,
                                              std::string requestID);
    // True when the agent's interrupt was carried out and confirmed.
    asio::awaitable<bool> interruptAgent(std::string id, std::string owner);
    // Removes the handoff file of the response; failures are ignored.
    asio::awaitable<void> acknowledgeInteractionHandoff(std::string id, std::string responseID);

  private:
    // The request id of a response's answer: the first 16 bytes of the SHA-256 of `responseID`
    // as upper-case 8-4-4-4-12 hexadecimal digits, without UUID version bits.
    static std::string interactionRequestID(std::string_view responseID);
    asio::awaitable<std::optional<TerminalReceipt>> deliverInteractionOnStrand(
        std::string id, std::string owner, std::string conversation, std::string responseID,
        std::string text);
    asio::awaitable<std::optional<TerminalReceipt>> typeInteraction(
        std::shared_ptr<Runtime> runtime, std::string owner, std::string conversation,
        std::string requestID, std::string text);
    asio::awaitable<PromptOutcome> typePromptOnStrand(std::string id, std::string owner,
                                                      std::string text, std::string requestID);
    asio::awaitable<bool> interruptAgentOnStrand(std::string id, std::string owner);
    // True when the agent's turn in `conversation` has ended and the owner may answer it.
    bool answerReady(const Runtime& runtime, const std::string& owner,
                     const std::string& conversation) const;
    // The running agent session the owner may type into; none when terminals are off, the owner
    // is revoked, or the session is missing, another's, a shell or not running.
    std::shared_ptr<Runtime> promptRuntime(const std::string& id, const std::string& owner);
    bool isCurrent(const std::shared_ptr<Runtime>& runtime) const;
    // Runs an attach as the owner and gives its lease, absent when the Mac holds control; passes
    // on the attach's failure.
    asio::awaitable<std::optional<std::string>> attachForLease(std::string id, std::string owner);
    // The input of a typed answer or prompt: pasted and submitted.
    static TerminalCommand promptInput(const Runtime& runtime, std::string requestID,
                                       std::string lease, const std::string& text);
    // The conversation with which the running agent session can be resumed; its binding is
    // recorded when the pane's process confirms it. Throws TerminalFailure.
    asio::awaitable<std::string> resumableConversation(std::shared_ptr<Runtime> runtime);

    // Agent programs as launches see them: the probe of a program (tests may set another prober)
    // runs with the login environment on a thread of its own, so the strand is free meanwhile
    // and the caller checks its state again afterwards. Tools and folders are checked and access
    // settings kept by the static TerminalToolPreparation with the service's root.
  private:
    TerminalProviderHooks::Prober agentProber_ = &TerminalProviderHooks::probe;
    asio::awaitable<TerminalProviderHooks::Probe> probeAgent(TerminalProvider provider,
                                                             std::string executable) {
        return TerminalProviderHooks::awaitProbe(agentProber_, provider, std::move(executable),
                                                 environment_);
    }

    // Constants.
    const std::filesystem::path root_;
    // The service's work on thread pools that reads its clock or may wait on it (a bindings lock,
    // a journal built or checkpointed): the destructor waits for it, and ends its waits.
    std::shared_ptr<OwnedPoolWork> poolWork_;
    const std::optional<std::string> tmuxOverride_;
    const std::string shell_;
    const std::string helper_;
    const Environment inheritedEnvironment_;
    const Seconds workingWindow_;
    const TerminalHelperLaunch helperLaunch_;
    const std::function<void(std::string_view)> createStep_;
    const std::filesystem::path nativeHome_;
    const TerminalNativeHistoryFactory nativeHistory_;
    const std::function<void(const std::string&)> agentTurnEnded_;
    std::optional<std::string> codexFirstLine_;

    std::string tmux_;
    Environment environment_;
    std::map<std::string, std::shared_ptr<Runtime>> runtimes_;
    std::set<std::string> mutations_;
    // The creates under way, by id: who asked, and the gate their end completes (with the
    // failure, or null). The same create asked again, as a phone does when the computer told it
    // that it is still working, waits for the first and is answered with its outcome.
    struct CreateUnderWay {
        std::string owner;
        Gate<std::exception_ptr> ended;
    };
    std::map<std::string, CreateUnderWay> createsUnderWay_;
    // Creates whose session is not yet in runtimes_ (its files are being written); they count
    // against the limit of running sessions.
    std::int64_t creatingSessions_ = 0;
    std::set<std::string> deliveringInteractions_;
    bool enabled_ = false;
    std::map<std::string, std::uint64_t> revoked_;
    bool restored_ = false;
    std::uint64_t collectorGeneration_ = 0;
    // The tmux commands being waited for (awaitTmuxCommand), and the pauses (pauseUntil).
    std::set<process::Child*> tmuxCommands_;
    bool shuttingDown_ = false;  // while shutdownOnStrand runs
    std::vector<Gate<std::monostate>> pauses_;
    FailureNotificationHandler failureNotificationHandler_;
    SessionCountsHandler sessionCountsHandler_;
    std::optional<TerminalSessionCounts> reportedCounts_;
    bool restoringSessions_ = false;
    // A session being restored: the gate its restore completes, and its record as stored (none
    // when it could not be read).
    struct RestoringSession {
        Gate<std::monostate> restored;
        std::optional<TerminalSession> stored;
    };
    std::map<std::string, RestoringSession> restoring_;
    std::int64_t restoredArchives_ = 0;
    std::map<std::string, std::map<WaiterToken, std::string>> catalogWatchers_;
    // Waiter tokens only tell this service's waiters apart, so a count serves: no randomness.
    WaiterToken nextWaiterToken_ = 0;
    std::optional<CodexModelCache> codexModelCache_;
};

}  // namespace corvane::terminal
