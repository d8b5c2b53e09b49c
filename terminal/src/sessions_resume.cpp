// Starting an agent again with its saved conversation: resuming an ended agent session on a fresh
// server of its own, reloading a running one (in its pane or on a new server) and restarting an
// idle one whose program was updated.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "corvane/platform/shell.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

constexpr std::size_t resumeVersionLimit = 4096;

// A dim line of its own in the terminal.
std::string resumeBanner(std::string_view text) {
    // Carriage return and line feed stand on both sides, so the text starts on a fresh line even
    // when the cursor was left in the middle of one. Code 2 turns dim on and code 0 ends it, so
    // later output is not dimmed.
    return "\r\n\x1b[2m" + std::string(text) + "\x1b[0m\r\n";
}

bool resumeSplitsControlLine(std::string_view text) {
    // The length 3 is given because the literal starts with a NUL: without it the set would be
    // read as empty and nothing would ever be found.
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The probe in resumeEnded attaches only to ask one question. What the old pane prints meanwhile
// is dropped here and does not reach the session's journal.
asio::awaitable<void> resumeIgnoreOutput(Bytes) {
    co_return;
}
asio::awaitable<void> resumeIgnoreNotification(std::string) {
    co_return;
}

std::string failureText(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const TerminalFailure*>(&error))
        return failure->errorDescription();
    // Only a TerminalFailure carries a text meant for the user; the wording of any other exception
    // is replaced by the general storage failure.
    return TerminalFailure::storage().errorDescription();
}

TerminalSessions::Seconds secondsBetween(ReferenceDate from, ReferenceDate to) {
    return TerminalSessions::Seconds(to.secondsSinceReference - from.secondsSinceReference);
}

}  // namespace

// Asked again after suspensions, since the service may have been turned off, the owner revoked or
// the session deleted meanwhile. The pointers are compared because another runtime may by then
// stand under the same id; `contains` comes first so that `at` cannot throw.
bool TerminalSessions::mayResume(const std::shared_ptr<Runtime>& runtime) const {
    return enabled_ && !revoked_.contains(runtime->session.owner) &&
           this->runtimes_.contains(runtime->session.id) &&
           runtimes_.at(runtime->session.id) == runtime;
}

// Runs in three stages. The checks up to the last mayResume before `replacingServer` is set change
// nothing in the session's record; then the old tmux session is stopped; then a new server is
// started. A failure in the second stage is passed on with the stored state as it was, one in the
// third marks the session failed.
asio::awaitable<void> TerminalSessions::resumeEnded(std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    // A copy, so that id, directory and provider stay the same across the suspensions below while
    // `live.session` changes.
    const TerminalSession session = live.session;
    if (session.agent && !session.agent->isValid(session.provider))
        throw TerminalFailure::invalid();
    if (!TerminalSession::validID(session.id)) throw TerminalFailure::invalid();
    const std::filesystem::path folder = sessionFolder(session.id);

    std::optional<std::string> conversation;
    try {
        conversation = TerminalFiles::read<std::string>(folder / "conversation.json",
                                                        TerminalFiles::conversationLimit);
    } catch (const files::FileError& error) {
        // Only a missing file falls back to the conversation in the session record. A file that
        // exists but cannot be read stops the resume, so that an older conversation is not taken
        // up unnoticed.
        if (error.kind() != files::FileErrorKind::notFound) throw;
        conversation = session.conversationID;
    }
    if (!conversation || !TerminalSession::validConversationID(*conversation))
        throw TerminalFailure::command(std::string(noSavedConversation));
    // The ended session would become one more running one, so the resume is refused as soon as the
    // running count has reached the maximum, not only beyond it.
    if (countSessions().running >= TerminalPolicy::maximumSessions) throw TerminalFailure::busy();

    TerminalToolPreparation::preflightDirectory(session.directory, root_,
                                                &TerminalToolPreparation::fullDiskAccessProbe);
    validDirectory(session.directory);
    co_await refreshTerminalEnvironment();
    const ToolPaths tools =
        TerminalToolPreparation::preflight(session.provider, root_, environment_, shell_, tmux_);
    const auto tmuxTool = tools.find(TerminalToolRole::tmux);
    if (tmuxTool == tools.end()) throw TerminalFailure::unavailable();
    const std::string tmux = tmuxTool->second;

    // Built while the old server is still untouched: if the launch cannot be prepared, nothing has
    // been stopped yet.
    ProviderLaunch launch = co_await providerLaunch(session.provider, session.directory, session.id,
                                                    tools, conversation, session.agent);

    const std::string socket = TerminalFiles::tmuxSocketPath(session.id, root_);
    const std::string name = session.tmuxName();
    // Three answers: no value means tmux could not tell, and the resume is refused rather than
    // risk a second server; false means there is nothing to stop; true leads to the probe.
    const std::optional<bool> existed = co_await tmuxSessionExists(session.id, name);
    if (!existed) throw TerminalFailure::unavailable();
    if (*existed) {
        auto probe = TmuxControlClient::create(strand().get_inner_executor());
        // A handler cannot contain co_await, so the exception is kept here, the probe is closed on
        // success and failure alike, and only then is it thrown on.
        std::exception_ptr failure;
        std::string paneDead;
        try {
            std::vector<std::string> attachArguments{"-S", socket, "-C", "attach-session",
                                                     "-t", name};
            TmuxControlClient::OutputCallback ignoreOutput = &resumeIgnoreOutput;
            TmuxControlClient::NotificationCallback ignoreNotification = &resumeIgnoreNotification;
            TmuxControlClient::Environment probeEnvironment = environment_;
            probeEnvironment.erase("TMUX");
            probeEnvironment.erase("TMUX_PANE");
            co_await probe->start(tmux, std::move(attachArguments), std::move(probeEnvironment),
                                  std::move(ignoreOutput), std::move(ignoreNotification));
            // tmux can keep a pane whose program has ended, so a session that still exists does
            // not prove that the agent runs. The format gives 1 for such a dead pane.
            std::string askPaneDead = "display-message -p -t " + name + " '#{pane_dead}'";
            const TmuxControlClient::Lines lines = co_await probe->command(std::move(askPaneDead));
            if (!lines.empty()) paneDead = lines.front();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await probe->close();
        if (failure) std::rethrow_exception(failure);
        // An empty answer leaves `paneDead` empty and is refused like "0": only a clear "1" lets
        // the old session be killed.
        if (paneDead != "1") throw TerminalFailure::command(std::string(stillRunningNotResumable));
    }
    // The last check before anything is changed; the waits above let other work run on the strand.
    if (!mayResume(runtime)) throw TerminalFailure::unavailable();

    // Stays set across all the waits of the replacement, and is cleared on both failure paths
    // below as well as at the end. A new early exit must clear it too.
    live.replacingServer = true;
    std::string shortSocket;
    std::exception_ptr preparing;
    try {
        co_await live.client->close();
        const bool dedicated = dedicatedServer(session.id);
        if (*existed) {
            if (dedicated) {
                co_await stopDedicatedServer(session.id, name);
            } else {
                // Without a server of its own, only this session is killed, as kill-server would
                // end the other sessions on that server too.
                std::vector<std::string> killSession{"kill-session", "-t", name};
                if (co_await runTmux(session.id, std::move(killSession)) != 0)
                    throw TerminalFailure::unavailable();
            }
        }
        shortSocket = TerminalFiles::shortTmuxSocketPath(session.id, root_);
        prepareShortSocket(session.id, dedicated, socket, shortSocket);
    } catch (...) {
        preparing = std::current_exception();
    }
    if (preparing) {
        live.replacingServer = false;
        std::rethrow_exception(preparing);
    }

    // Client, collector id, lease and controller change with no suspension between them, so no
    // other work on the strand sees the new client together with the old lease.
    auto client = TmuxControlClient::create(strand().get_inner_executor());
    live.collectorID = Uuid::random();
    live.client = client;
    live.lease.reset();
    live.session.controller.reset();
    std::exception_ptr starting;
    try {
        if (!mayResume(runtime)) throw TerminalFailure::unavailable();
        writeServerFiles(session.id);
        co_await startServer(live, client, tmux, shortSocket, std::move(launch.launch),
                             std::move(launch.args));
        // The session may have been deleted or its owner revoked while the server started.
        // Throwing here leads to the cleanup below, which kills the server just started.
        if (!mayResume(runtime)) throw TerminalFailure::unavailable();
        const ReferenceDate at = now();
        live.session.state = TerminalSession::State::running;
        live.session.exitCode.reset();
        live.session.failure.reset();
        live.session.conversationID = conversation;
        live.session.executable = launch.executable;
        live.fromEarlierHelper = false;
        live.intentionalEnd = false;
        // restartDue measures from these two times, so a session just resumed is not restarted at
        // once for an updated program.
        live.lastRestartAt = at;
        live.lastOutputAt = at;
        live.session.updatedAt = at;
        recordAgentEvent(session.id, "working", std::nullopt);
        appendOutput(asBytes(resumeBanner(resumedBanner(providerTitle(session.provider)))), live);
        // Inside the try on purpose: a record that cannot be stored counts as a failed start and
        // the new server is stopped again.
        persist(live);
    } catch (...) {
        starting = std::current_exception();
    }
    if (starting) {
        co_await client->close();
        std::vector<std::string> killServer{"kill-server"};
        // The exit status is ignored, since the server may never have come up.
        co_await runTmux(session.id, std::move(killServer));
        live.session.state = TerminalSession::State::failed;
        live.session.failure = std::string(resumeFailed);
        try {
            persist(live);
        } catch (const std::exception&) {
            // The listing shows the failure; the record on disk catches up later.
        }
        live.replacingServer = false;
        std::rethrow_exception(starting);
    }
    reportCountsIfChanged();
    monitor(session.id);
    live.replacingServer = false;
}

// Serves a reload asked for by a client (`request` set) and the automatic restart from
// restartIfUpdated (no request). Errors before the pending receipt is stored are thrown in both
// cases. After that, a failed replacement is thrown only without a request; with one it is told in
// the returned receipt.
asio::awaitable<std::optional<TerminalReceipt>> TerminalSessions::restartProvider(
    std::shared_ptr<Runtime> runtime, ToolPaths tools, std::optional<TerminalCommand> request,
    bool newServer) {
    Runtime& live = *runtime;
    const std::string conversation = co_await resumableConversation(runtime);
    // Copied after the wait above, so it holds the session as it is now.
    const TerminalSession session = live.session;
    ProviderLaunch launch = co_await providerLaunch(session.provider, session.directory, session.id,
                                                    tools, conversation, session.agent);
    // The respawn command is one line of the control connection, and tmux reads "-c" as a format.
    std::vector<std::string> words{shell_, "-ilc", launch.launch};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::string paneCommand;
    // Quoting happens twice: each word for the shell that runs the pane's command, then the joined
    // text as one argument for tmux. Quotes do not hide a line break from the control connection,
    // so a word holding one is refused.
    for (const std::string& word : words) {
        if (resumeSplitsControlLine(word)) throw TerminalFailure::invalid();
        if (!paneCommand.empty()) paneCommand += ' ';
        paneCommand += shellQuote(word);
    }
    if (resumeSplitsControlLine(session.directory)) throw TerminalFailure::invalid();
    // The option -k ends the program still running in the pane. The line is used only without
    // `newServer`, but the checks above refuse a line break in either case.
    std::string respawn = "respawn-pane -k -t " + session.tmuxName() + " -c " +
                          shellQuote(literalTmuxFormat(session.directory)) + " " +
                          shellQuote(paneCommand);

    std::string banner;
    if (request || newServer) {
        banner = reloadedBanner(providerTitle(session.provider));
    } else {
        std::optional<std::string> version = co_await agentVersion(launch.executable);
        // Falls back to the name of the folder holding the program: "/opt/agent/1.2.3/agent" gives
        // "1.2.3".
        if (!version) version = std::filesystem::path(launch.executable).parent_path().filename();
        banner = restartedBanner(providerTitle(session.provider), *version);
    }
    // The probes let other work run; a request's lease check below covers the same ground.
    if (!request && (this->runtime(session.id) != runtime.get() ||
                     live.session.state != TerminalSession::State::running))
        throw TerminalFailure::notFound();

    std::optional<StoredReceipt> stored;
    if (request) {
        validateLease(*request, live);
        if (!request->requestID || !request->lease) throw TerminalFailure::invalid();
        StoredReceipt receipt;
        receipt.epoch = live.session.epoch;
        receipt.lease = *request->lease;
        receipt.receipt.id = *request->requestID;
        receipt.receipt.state = TerminalReceipt::State::pending;
        receipt.action = TerminalCommand::Action::reload;
        receipt.recordedAt = now();
        live.receipts[*request->requestID] = receipt;
        // On disk before the agent is touched: after a crash in between, the restore finds the
        // receipt pending and turns it into unknown, so the request is not lost without a trace.
        persistReceipts(live);
        stored = std::move(receipt);
    }
    // Set before the attempt, so a failed automatic restart also waits out `restartSpacing` before
    // the next.
    live.lastRestartAt = now();

    std::exception_ptr failure;
    try {
        if (newServer) {
            std::optional<std::string> lease;
            if (request) lease = request->lease;
            const bool replaced = co_await replaceServer(runtime, tools, std::move(launch.launch),
                                                         launch.args, std::move(lease));
            if (!replaced) {
                if (stored) stored->receipt.state = TerminalReceipt::State::rejected;
                throw TerminalFailure::stale();
            }
        } else {
            std::optional<std::string> lease;
            if (request) lease = request->lease;
            const TmuxControlClient::Lines lines = co_await live.client->replacePaneProcess(
                session.tmuxName(), std::move(respawn), std::move(lease));
            // The marker in the answer means the lease no longer held. That is a definite no, so
            // the receipt becomes rejected, not unknown.
            if (std::find(lines.begin(), lines.end(), TmuxControlClient::staleControlMarker) !=
                lines.end()) {
                if (stored) stored->receipt.state = TerminalReceipt::State::rejected;
                throw TerminalFailure::stale();
            }
        }
        live.session.conversationID = conversation;
        if (request) co_await resetDerivedHistory(runtime);
        live.session.executable = launch.executable;
        live.session.failure.reset();
        const ReferenceDate at = now();
        live.lastOutputAt = at;
        live.session.updatedAt = at;
        recordAgentEvent(session.id, "working", std::nullopt);
        appendOutput(asBytes(resumeBanner(banner)), live);
        persist(live);
        // Set last: if an earlier step throws, even the storing of the record, the agent may
        // already have been replaced, and the receipt ends as unknown.
        if (stored) stored->receipt.state = TerminalReceipt::State::delivered;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!stored) std::rethrow_exception(failure);
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = failureText(error);
        }
        if (stored->receipt.state == TerminalReceipt::State::rejected) {
            stored->receipt.detail = text;
        } else {
            stored->receipt.state = TerminalReceipt::State::unknown;
            stored->receipt.detail = std::string(reloadUnconfirmed) + text;
        }
    }
    if (!stored) co_return std::nullopt;
    live.receipts[stored->receipt.id] = *stored;
    persistReceipts(live);
    co_return stored->receipt;
}

asio::awaitable<void> TerminalSessions::restartIfUpdated(std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    const TerminalProvider provider = live.session.provider;
    if (provider == TerminalProvider::shell) co_return;
    ToolPaths tools;
    std::string current;
    try {
        tools = TerminalToolPreparation::preflight(provider, root_, environment_, shell_, tmux_);
        const auto program =
            tools.find(provider == TerminalProvider::codex ? TerminalToolRole::codex
                                                           : TerminalToolRole::claude);
        if (program == tools.end()) co_return;
        // Links are resolved, so an update that only points the same link at another version's
        // file gives a different path. A path that cannot be resolved throws, and the restart is
        // skipped silently.
        current = std::filesystem::canonical(program->second).string();
    } catch (const std::exception&) {
        co_return;
    }
    if (!restartDue(live, current)) co_return;
    try {
        co_await restartProvider(runtime, std::move(tools), std::nullopt, false);
    } catch (const std::exception& error) {
        // The old agent may still be running, so the session keeps its state and only shows the
        // notice. It is not written to disk here.
        live.session.failure =
            updatedAgentNotRestarted(providerTitle(provider), failureText(error));
    }
}

bool TerminalSessions::restartDue(const Runtime& runtime, const std::string& current) const {
    const TerminalSession& session = runtime.session;
    if (session.state != TerminalSession::State::running) return false;
    // A pending receipt is a command whose outcome is still open; a restart now could cut it off.
    for (const auto& [requestID, stored] : runtime.receipts)
        if (stored.receipt.state == TerminalReceipt::State::pending) return false;
    if (!session.conversationID || !TerminalSession::validConversationID(*session.conversationID))
        return false;
    // With no known executable there is nothing to compare, so no update is assumed.
    if (!session.executable || *session.executable == current) return false;
    const ReferenceDate at = now();
    if (runtime.lastRestartAt && secondsBetween(*runtime.lastRestartAt, at) <= restartSpacing)
        return false;
    const Seconds quiet = secondsBetween(runtime.lastOutputAt, at);
    if (!runtime.lastAgentEvent) return quiet >= quietWithoutEvent;
    if (TerminalSession::endsTurnAtPrompt(*runtime.lastAgentEvent)) return quiet >= quietAfterStop;
    // The last event does not end a turn, so the agent may still be working, however long it has
    // been quiet.
    return false;
}

}  // namespace corvane::terminal
