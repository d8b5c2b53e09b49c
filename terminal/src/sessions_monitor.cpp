// The process monitor of each running terminal (its exit, the Mac taking control, the conversation
// its agent reports), recovery of a lost control connection with the pane's screen rebuilt from
// tmux, shutdown of the service, and the sessions an earlier helper launch started.
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tmux_pane_replies.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// Runs `task` to its end, whatever it throws, then completes `ended`.
asio::awaitable<void> runToGate(asio::awaitable<void> task, Gate<std::monostate> ended) {
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // The task's own failure: it has left what it could not do.
    }
    ended.complete({});
}

// Runs the tasks on `executor` beside each other and returns once every one has ended.
asio::awaitable<void> allBesideEachOther(asio::any_io_executor executor,
                                         std::vector<asio::awaitable<void>> tasks) {
    std::vector<Gate<std::monostate>> ended;
    for (asio::awaitable<void>& task : tasks) {
        const Gate<std::monostate> gate;
        asio::co_spawn(executor, runToGate(std::move(task), gate), asio::detached);
        ended.push_back(gate);
    }
    for (const Gate<std::monostate>& gate : ended)
        co_await awaitGate(gate);
}

constexpr std::string_view hostController = "mac";
constexpr std::int32_t commandNotFoundStatus = 127;
// Far more than any kernel keeps of a command line.
constexpr std::size_t commandLineLimit = 4 * 1024 * 1024;

TerminalHelperReloadOutcome skippedReload(std::string_view reason) {
    return {TerminalHelperReloadOutcome::Skipped{std::string(reason)}};
}

TerminalHelperReloadOutcome failedReload(std::string_view sentence) {
    return {TerminalHelperReloadOutcome::Failed{std::string(sentence)}};
}

bool receiptPending(const StoredReceipts& receipts) {
    for (const auto& [id, stored] : receipts)
        if (stored.receipt.state == TerminalReceipt::State::pending) return true;
    return false;
}

}  // namespace

asio::awaitable<void> TerminalSessions::noteFailureNotification(std::string id,
                                                                std::string eventID) {
    return onActor([this, id = std::move(id), eventID = std::move(eventID)]() mutable {
        if (Runtime* found = runtime(id)) found->notifiedFailureEventID = std::move(eventID);
    });
}

asio::awaitable<std::map<std::string, TerminalHelperReloadOutcome>>
TerminalSessions::reloadSessionsFromEarlierHelper() {
    auto self = shared_from_this();
    std::map<std::string, TerminalHelperReloadOutcome> outcomes;
    for (std::string& id : co_await sessionsFromEarlierHelper())
        outcomes[id] = co_await onStrand(reloadFromEarlierHelper(id));
    co_return outcomes;
}

asio::awaitable<TerminalHelperReloadOutcome> TerminalSessions::reloadFromEarlierHelper(
    std::string id) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end() || !found->second->fromEarlierHelper ||
        found->second->session.state != TerminalSession::State::running)
        co_return skippedReload(reloadNoLongerRunning);
    std::shared_ptr<Runtime> runtime = found->second;
    if (runtime->session.provider == TerminalProvider::shell)
        co_return skippedReload(reloadOfShell);

    std::optional<std::string> unresumable;
    try {
        co_await resumableConversation(runtime);
    } catch (const TerminalFailure& failure) {
        unresumable = failure.errorDescription();
    } catch (const std::exception&) {
        unresumable = TerminalFailure::storage().errorDescription();
    }
    if (unresumable) co_return skippedReload(*unresumable);
    if (this->runtime(id) != runtime.get() ||
        runtime->session.state != TerminalSession::State::running)
        co_return skippedReload(reloadNoLongerRunning);
    if (mutations_.contains(id) || runtime->recoveringCollector)
        co_return failedReload(TerminalFailure::operationStillCompleting);
    if (receiptPending(runtime->receipts)) co_return failedReload(inputStillConfirming);

    mutations_.insert(id);
    TerminalHelperReloadOutcome outcome{TerminalHelperReloadOutcome::Reloaded{}};
    try {
        std::map<TerminalToolRole, std::string> tools = TerminalToolPreparation::preflight(
            runtime->session.provider, root_, environment_, shell_, tmux_);
        co_await restartProvider(runtime, std::move(tools), std::nullopt, true);
    } catch (const TerminalFailure& failure) {
        outcome = failure.kind() == TerminalFailure::Kind::stale
                      ? skippedReload(reloadUnderHostControl)
                      : failedReload(failure.errorDescription());
    } catch (const std::exception&) {
        outcome = failedReload(TerminalFailure::storage().errorDescription());
    }
    mutations_.erase(id);
    co_return outcome;
}

std::vector<std::string> TerminalSessions::processArguments(std::string_view pid) {
    const std::optional<std::int32_t> number = processIDFromText(pid, true);
    if (!number || *number <= 0) return {};
    Bytes commandLine;
    try {
        commandLine = files::readFileBounded("/proc/" + std::to_string(*number) + "/cmdline",
                                             commandLineLimit);
    } catch (const std::exception&) {
        return {};
    }
    // The arguments are NUL-separated; ps shows them joined by spaces.
    std::string text(commandLine.begin(), commandLine.end());
    for (char& character : text)
        if (character == '\0') character = ' ';
    return commandLineWords(text);
}

std::optional<std::filesystem::path> TerminalSessions::processExecutable(std::string_view pid) {
    const std::optional<std::int32_t> number = processIDFromText(pid, false);
    if (!number || *number <= 0) return std::nullopt;
    std::error_code error;
    const std::filesystem::path executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(*number) + "/exe", error);
    if (error || !executable.is_absolute()) return std::nullopt;
    std::filesystem::path resolved = std::filesystem::canonical(executable, error);
    if (error) return std::nullopt;
    return resolved;
}

void TerminalSessions::monitor(const std::string& id) {
    asio::co_spawn(strand(), watchProcess(weak_from_this(), id, collectorGeneration_),
                   asio::detached);
}

// Runs on the actor's strand; holds the actor only while a pass runs.
asio::awaitable<void> TerminalSessions::watchProcess(std::weak_ptr<TerminalSessions> service,
                                                     std::string id, std::uint64_t generation) {
    const Clock& clock = executorClock(co_await asio::this_coro::executor);
    while (true) {
        const MonotonicTime due = timeAfter(clock.monotonicNow(), monitorPeriod);
        try {
            if (!co_await pauseUntil(service, generation, due)) co_return;  // shut down
        } catch (const std::system_error&) {
            co_return;  // cancelled
        }
        std::shared_ptr<TerminalSessions> self = service.lock();
        if (!self || self->collectorGeneration_ != generation) co_return;
        if (!co_await self->refreshProcess(id)) co_return;
    }
}

asio::awaitable<bool> TerminalSessions::pauseUntil(std::weak_ptr<TerminalSessions> service,
                                                   std::uint64_t generation, MonotonicTime when) {
    const Gate<std::monostate> shutDown;
    {
        const std::shared_ptr<TerminalSessions> self = service.lock();
        if (!self || self->collectorGeneration_ != generation) co_return false;
        self->pauses_.push_back(shutDown);
    }
    const Clock& clock = executorClock(co_await asio::this_coro::executor);
    bool whole = false;
    std::exception_ptr cancelled;
    try {
        co_await withTimeout(awaitGate(shutDown), when - clock.monotonicNow());
    } catch (const std::system_error& error) {
        whole = isTimeout(error);
        if (!whole) cancelled = std::current_exception();
    }
    if (const std::shared_ptr<TerminalSessions> self = service.lock())
        std::erase(self->pauses_, shutDown);
    if (cancelled) std::rethrow_exception(cancelled);
    co_return whole;
}

asio::awaitable<bool> TerminalSessions::refreshProcess(std::string id) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end() || found->second->session.state != TerminalSession::State::running)
        co_return false;
    std::shared_ptr<Runtime> runtime = found->second;
    if (runtime->recoveringCollector || runtime->replacingServer) co_return true;

    const std::shared_ptr<TmuxControlClient> queried = runtime->client;
    const std::optional<std::string> keptLease = runtime->lease;
    const std::optional<ReferenceDate> keptRestart = runtime->lastRestartAt;
    TmuxControlClient::Lines reply;
    bool answered = true;
    try {
        reply = co_await queried->command(TmuxPaneStatus::query(runtime->session.tmuxName()));
    } catch (const std::exception&) {
        answered = false;
    }
    if (!answered) co_return co_await statusFailed(runtime, queried);
    if (this->runtime(id) != runtime.get() ||
        runtime->session.state != TerminalSession::State::running)
        co_return false;
    if (runtime->client != queried || runtime->lastRestartAt != keptRestart) co_return true;

    TerminalSession& session = runtime->session;
    bool written = true;
    if (const std::optional<TmuxPaneStatus> status = TmuxPaneStatus::read(reply)) {
        if (status->dead) {
            // tmux can mark a pane dead before it has reaped the program, and now and then never
            // learns the status at all: the passes of one more monitor period read it again
            // before the exit is recorded without one.
            if (!status->exitStatus) {
                const MonotonicTime now = clock().monotonicNow();
                if (!runtime->deadWithoutStatusSince) runtime->deadWithoutStatusSince = now;
                if (now - *runtime->deadWithoutStatusSince < monitorPeriod) co_return true;
            }
            co_return co_await processEnded(runtime, status->exitStatus, queried);
        }
        runtime->deadWithoutStatusSince.reset();
        if (status->controller == hostController && runtime->lease == keptLease &&
            !mutations_.contains(id)) {
            const bool changes = runtime->lease.has_value() || session.controller != hostController;
            runtime->lease.reset();
            session.controller = std::string(hostController);
            if (changes) {
                try {
                    persist(*runtime);
                } catch (const std::exception&) {
                    written = false;
                }
                wakeReaders(*runtime);
            }
        }
    }
    if (!written) co_return co_await statusFailed(runtime, queried);

    std::optional<std::string> conversation;
    try {
        conversation = TerminalFiles::read<std::string>(sessionFolder(id) / "conversation.json",
                                                        TerminalFiles::monitoredConversationLimit);
    } catch (const std::exception&) {
        // No conversation reported yet, or one that cannot be used.
    }
    if (conversation && TerminalSession::validConversationID(*conversation) &&
        conversation != session.conversationID) {
        session.conversationID = std::move(conversation);
        try {
            persist(*runtime);
        } catch (const std::exception&) {
            written = false;
        }
    }
    if (!written) co_return co_await statusFailed(runtime, queried);
    co_return true;
}

asio::awaitable<bool> TerminalSessions::processEnded(std::shared_ptr<Runtime> runtime,
                                                     std::optional<std::int32_t> exitStatus,
                                                     std::shared_ptr<TmuxControlClient> queried) {
    TerminalSession& session = runtime->session;
    session.exitCode = exitStatus;
    const bool failed = exitStatus && *exitStatus != 0 &&
                        session.provider != TerminalProvider::shell && !runtime->intentionalEnd;
    session.state = failed ? TerminalSession::State::failed : TerminalSession::State::exited;
    if (exitStatus == commandNotFoundStatus) session.failure = std::string(applicationNotFound);
    runtime->lease.reset();
    session.controller.reset();
    append(*runtime, TerminalEvent::Kind::exit, std::nullopt, std::nullopt);
    bool written = true;
    try {
        runtime->journal->saveCheckpoint();
        persist(*runtime);
    } catch (const std::exception&) {
        written = false;
    }
    if (!written) co_return co_await statusFailed(runtime, queried);

    if (failed && enabled_ && !revoked_.contains(session.owner) && failureNotificationHandler_) {
        const std::string id = session.id;
        const std::string eventID =
            runtime->notifiedFailureEventID.value_or("process-" + id + "-" + session.epoch);
        FailureNotificationHandler handler = failureNotificationHandler_;
        try {
            co_await handler(id, eventID);
        } catch (const std::exception&) {
            // The helper's own failure; the session's state is recorded already.
        }
    }
    co_return false;
}

asio::awaitable<bool> TerminalSessions::statusFailed(std::shared_ptr<Runtime> runtime,
                                                     std::shared_ptr<TmuxControlClient> queried) {
    const std::string id = runtime->session.id;
    if (this->runtime(id) != runtime.get()) co_return false;
    if (runtime->client != queried) co_return true;
    const bool clientRuns = co_await queried->isRunning();
    if (this->runtime(id) != runtime.get()) co_return false;
    if (runtime->client != queried) co_return true;
    if (clientRuns) {
        runtime->session.failure = std::string(statusUnavailable);
        try {
            persist(*runtime);
        } catch (const std::exception&) {
            // Shown again with the next pass.
        }
        co_return true;
    }
    co_return co_await recoverCollector(id, runtime->collectorID);
}

asio::awaitable<bool> TerminalSessions::recoverCollector(std::string id, Uuid collectorID) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end() || found->second->collectorID != collectorID ||
        found->second->session.state != TerminalSession::State::running)
        co_return false;
    // With terminals off the session is still watched, so that it is recovered once they are on.
    if (!enabled_) co_return true;
    std::shared_ptr<Runtime> runtime = found->second;
    if (runtime->recoveringCollector || runtime->replacingServer) co_return true;
    runtime->recoveringCollector = true;
    bool watching = false;
    try {
        watching = co_await recoverOnNewClient(runtime);
    } catch (const std::exception&) {
        watching = this->runtime(id) == runtime.get();
    }
    runtime->recoveringCollector = false;
    co_return watching;
}

asio::awaitable<bool> TerminalSessions::recoverOnNewClient(std::shared_ptr<Runtime> runtime) {
    TerminalSession& session = runtime->session;
    const std::string id = session.id;
    const std::string name = session.tmuxName();
    // The coroutine's helpers are std::functions: g++ refuses a lambda's type in the frame of a
    // coroutine that a unity build includes after another file.
    const std::function<void()> persistQuietly = [this, &runtime] {
        try {
            persist(*runtime);
        } catch (const std::exception&) {
            // The record on disk stays as it was; the runtime shows the state.
        }
    };

    const std::optional<bool> exists = co_await tmuxSessionExists(id, name);
    if (this->runtime(id) != runtime.get()) co_return false;
    if (!exists) {
        session.historyGap = true;
        session.failure = std::string(collectorRetry);
        persistQuietly();
        co_return true;
    }
    if (!*exists) {
        runtime->collectorID = Uuid::random();
        session.state = TerminalSession::State::exited;
        session.controller.reset();
        runtime->lease.reset();
        session.historyGap = true;
        session.failure = std::string(endedWhileDisconnected);
        append(*runtime, TerminalEvent::Kind::exit, std::nullopt, std::nullopt);
        try {
            runtime->journal->saveCheckpoint();
        } catch (const std::exception&) {
            // The events are journalled; only the checkpoint is older.
        }
        persistQuietly();
        co_await runtime->client->close();
        co_return false;
    }

    const std::shared_ptr<TmuxControlClient> fresh =
        TmuxControlClient::create(strand().get_inner_executor());
    runtime->collectorID = Uuid::random();
    const std::shared_ptr<TmuxControlClient> old = std::exchange(runtime->client, fresh);
    co_await old->close();
    const std::uint64_t generation = collectorGeneration_;
    // Whether the recovery may go on; when the runtime itself is still current, whether it is
    // still watched.
    const std::function<bool()> current = [this, &runtime, &id, generation] {
        return collectorGeneration_ == generation && this->runtime(id) == runtime.get();
    };
    bool failedStep = false;
    try {
        const std::string socket = TerminalFiles::tmuxSocketPath(id, root_);
        TmuxControlClient::Environment environment = environment_;
        environment.erase("TMUX");
        environment.erase("TMUX_PANE");
        CollectorCallbacks callbacks = collectorCallbacks(id, runtime->collectorID);
        std::vector<std::string> arguments{"-S", socket, "-C", "attach-session", "-t", name};
        co_await fresh->start(tmux_, std::move(arguments), std::move(environment),
                              std::move(callbacks.output), std::move(callbacks.notification));
    } catch (const std::exception&) {
        failedStep = true;
    }
    if (!failedStep) {
        if (!current() || !enabled_) {
            co_await fresh->close();
            co_return current();
        }
        if (!co_await fresh->isRunning()) co_return true;

        // tmux 3.3a does not report bracketed paste; the screen journalled so far knows it.
        const bool bracketedPaste = runtime->journal->emulator().terminal().bracketedPasteMode;
        std::optional<Bytes> screen;
        try {
            screen = co_await paneRestore(fresh, name, bracketedPaste);
        } catch (const std::exception&) {
            // Collection resumes without the earlier screen.
        }
        if (!current() || !enabled_) {
            co_await fresh->close();
            co_return current();
        }

        const std::string epoch = Uuid::random().text();
        try {
            auto journal = std::make_unique<TerminalJournal>(sessionFolder(id) / epoch, epoch,
                                                             session.size, clock());
            session.epoch = epoch;
            session.position = 0;
            runtime->journal = std::move(journal);
            runtime->historyIndex.reset();  // it describes the earlier epoch
            session.historyGap = true;
            session.failure = std::string(screen ? resumedAfterGap : resumedWithoutScreen);
            session.controller.reset();
            runtime->lease.reset();
            for (auto& [requestID, stored] : runtime->receipts)
                if (stored.receipt.state == TerminalReceipt::State::pending)
                    stored.receipt.state = TerminalReceipt::State::unknown;
            append(*runtime, TerminalEvent::Kind::gap, std::nullopt, std::nullopt);
            if (screen) appendOutput(*screen, *runtime);
            runtime->journal->saveCheckpoint();
            persistReceipts(*runtime);
            persist(*runtime);
            pruneEpochs(sessionFolder(id), epoch);
            co_return true;
        } catch (const std::exception&) {
            failedStep = true;
        }
    }
    co_await fresh->close();
    if (this->runtime(id) != runtime.get()) co_return false;
    session.historyGap = true;
    session.failure = std::string(collectorRetry);
    persistQuietly();
    co_return true;
}

asio::awaitable<Bytes> TerminalSessions::paneRestore(std::shared_ptr<TmuxControlClient> client,
                                                     std::string target,
                                                     bool bracketedPasteWhenUnknown) {
    const TmuxPaneVariables variables =
        TmuxPaneVariables::read(co_await client->command(TmuxPaneVariables::query(target)));
    TmuxPaneCapture capture;
    if (variables.valueOrZero(TmuxPaneVariables::historySize) > 0)
        capture.history = co_await client->command(TmuxPaneCapture::historyCommand(target));
    if (variables.valueOrZero(TmuxPaneVariables::alternateOn) == 1)
        capture.savedScreen = co_await client->command(TmuxPaneCapture::savedScreenCommand(target));
    capture.visible = co_await client->command(TmuxPaneCapture::visibleCommand(target));
    co_return paneRestoreBytes(variables, capture, bracketedPasteWhenUnknown);
}

asio::awaitable<void> TerminalSessions::checkpointIfChanged(std::shared_ptr<Runtime> runtime) {
    TerminalJournal& journal = *runtime->journal;
    if (journal.checkpointCurrent()) co_return;
    // The state is captured here; its encoding and writing, the slow part, run on the pool. The
    // write is a named std::function: g++ frees a lambda's captures made within a co_await early.
    std::shared_ptr<TerminalJournal::CheckpointWrite> checkpoint =
        std::make_shared<TerminalJournal::CheckpointWrite>(journal.beginCheckpoint());
    std::function<void()> write =
        OwnedPoolWork::track<void>(poolWork_, [checkpoint] { checkpoint->write(); });
    try {
        co_await awaitOnPool<void>(checkpointEncodingPool(), std::move(write));
    } catch (const std::exception&) {
        // The journal keeps its earlier checkpoint, with its events on disk above it.
    }
    journal.completeCheckpoint(*checkpoint);
}

asio::awaitable<void> TerminalSessions::shutdown() {
    auto self = shared_from_this();
    co_await onStrand(shutdownOnStrand());
}

asio::awaitable<void> TerminalSessions::shutdownOnStrand() {
    enabled_ = false;
    shuttingDown_ = true;
    // Every collector handler, monitor, restore and tmux command from before does nothing now,
    // and the service's own pauses end.
    ++collectorGeneration_;
    std::vector<Gate<std::monostate>> pauses = std::move(pauses_);
    pauses_.clear();
    for (const Gate<std::monostate>& pause : pauses)
        pause.complete({});
    for (process::Child* command : tmuxCommands_) {
        try {
            command->sendSignal(SIGKILL);
        } catch (const process::ProcessError&) {
            // It has ended by itself.
        }
    }
    // The control clients close beside each other, each within its bounded wait. The restores
    // under way see their tmux round trips fail and end; a session one has not entered yet stays
    // out, so that none comes back after the shutdown.
    std::vector<std::shared_ptr<Runtime>> closing;
    std::vector<asio::awaitable<void>> closes;
    for (const auto& [id, runtime] : runtimes_) {
        closing.push_back(runtime);
        wakeReaders(*runtime);
        closes.push_back(runtime->client->close());
    }
    co_await allBesideEachOther(strand(), std::move(closes));
    co_await allRestores();
    // Journals that took output since their last checkpoint are checkpointed beside each other;
    // the others' checkpoints hold their state already.
    std::vector<asio::awaitable<void>> checkpoints;
    for (const std::shared_ptr<Runtime>& runtime : closing)
        checkpoints.push_back(checkpointIfChanged(runtime));
    co_await allBesideEachOther(strand(), std::move(checkpoints));
    for (const std::shared_ptr<Runtime>& runtime : closing) {
        flushDueRecords(*runtime);
        try {
            persist(*runtime);
        } catch (const std::exception&) {
            // The record on disk stays as it was.
        }
        co_await closeReaders(runtime);
        runtime->journal->close();
    }
    for (const auto& [id, runtime] : runtimes_)
        wakeReaders(*runtime);
    runtimes_.clear();
    // The records written without waiting for the disk are on it before the service stops.
    TerminalFiles::awaitLaterSyncs();
    restored_ = false;
    reportedCounts_.reset();
    shuttingDown_ = false;
}

}  // namespace corvane::terminal
