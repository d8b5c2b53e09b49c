// The edits of a session that type nothing into it (rename, resize, end, reload, delete), the
// agents' hook events, and the removal of an ended session with its tmux server and history.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// Gate for deleteExited: a session in exited or failed state may be removed, and a session in any
// other state is refused.
bool editSessionEnded(TerminalSession::State state) {
    return state == TerminalSession::State::exited || state == TerminalSession::State::failed;
}

ReferenceDate editSecondsAfter(ReferenceDate at, TerminalSessions::Seconds seconds) {
    return ReferenceDate{at.secondsSinceReference + seconds.count()};
}

}  // namespace

asio::awaitable<void> TerminalSessions::noteAgentEvent(std::string id, std::string event,
                                                       std::optional<std::string> eventID) {
    // The pointer lives in the coroutine frame and keeps the service alive until the work on the
    // strand has finished.
    auto self = shared_from_this();
    co_await onStrand(noteAgentEventOnStrand(std::move(id), std::move(event), std::move(eventID)));
}

// An event for a session still being restored is recorded once it is.
asio::awaitable<void> TerminalSessions::noteAgentEventOnStrand(std::string id, std::string event,
                                                               std::optional<std::string> eventID) {
    co_await restoreOf(id);
    recordAgentEvent(id, event, eventID);
}

void TerminalSessions::recordAgentEvent(const std::string& id, const std::string& event,
                                        const std::optional<std::string>& eventID) {
    Runtime* found = runtime(id);
    // An event for a session that is not known here is dropped without an error.
    if (!found) return;
    Runtime& live = *found;
    const ReferenceDate at = now();
    // Taken before any field changes, so that the end of the method can tell whether the event
    // altered the shown activity.
    const Activity before = activity(live, at);

    if (event == "working") {
        // Without an event ID each "working" event gets a random one and so counts as a new turn.
        // With an ID, a repeat of the current one keeps the turn's start time and its notified
        // mark. Two events with ID A therefore leave agentTurnStarted at the time of the first.
        const std::string turn = eventID ? *eventID : Uuid::random().text();
        if (live.agentTurn != turn) {
            live.agentTurn = turn;
            live.agentTurnStarted = at;
            live.notifiedTurn.reset();
        }
        live.lastAttentionAlertAt.reset();
    }
    std::optional<std::string_view> eventIDView;
    if (eventID) eventIDView = *eventID;
    const bool changed = live.session.recordPromptTiming(event, eventIDView, at);
    live.lastAgentEvent = event;
    live.lastAgentEventAt = at;
    ++live.agentEventsRecorded;
    live.session.updatedAt = at;

    if (const Runtime* answerable = interactionRuntime(id, live.session.owner)) {
        if (const std::optional<std::string> conversation = savedConversation(*answerable)) {
            try {
                const std::map<std::string, std::string> record{{"event", event},
                                                                {"conversation", *conversation}};
                TerminalFiles::write(record, sessionFolder(id) / "agent-event.json");
            } catch (const std::exception&) {
                // The event stays recorded on the runtime; the file is written with the next one.
            }
        }
    }
    // Only a change in the prompt timing is worth a write of the session record; the other fields
    // set above do not trigger one on their own.
    if (changed) {
        try {
            persist(live);
        } catch (const std::exception&) {
            // The record on disk catches up with the next write of the session.
        }
    }
    // Activity is computed again with a fresh time, so watchers are also woken when it differs
    // from the value taken at the start although the prompt timing did not change.
    if (changed || activity(live, now()) != before) wakeCatalogWatchers(live.session.owner);
    if (live.session.provider == TerminalProvider::codex) watchCodexTurn(runtimes_.at(id), event);
}

TerminalReply TerminalSessions::renameSession(const TerminalCommand& command, Runtime& runtime) {
    if (!command.name) throw TerminalFailure::invalid();
    // When checkedName throws, the assignment does not happen and the old name stays.
    runtime.session.name = checkedName(*command.name);
    return finish(runtime);
}

asio::awaitable<TerminalReply> TerminalSessions::resizeSession(TerminalCommand command,
                                                               std::shared_ptr<Runtime> runtime) {
    // The reference stays valid across the suspension below because the shared pointer parameter
    // lives in the coroutine frame.
    Runtime& live = *runtime;
    validateLease(command, live);
    // The size is checked before it becomes part of a tmux command. A size of 120 columns and 40
    // rows ends the command with "-x 120 -y 40".
    if (!command.size || !command.size->isValid()) throw TerminalFailure::invalid();
    std::string resize = "resize-window -t " + live.session.tmuxName() + " -x " +
                         std::to_string(command.size->columns) + " -y " +
                         std::to_string(command.size->rows);
    // Awaited before redrawUntil is set: the grace period starts once the client has taken the
    // command, and a failure leaves the old value in place.
    co_await live.client->command(std::move(resize));
    // The size itself changes when tmux reports the new layout; the redraw until then is not
    // activity.
    live.redrawUntil = editSecondsAfter(now(), redrawGrace);
    co_return finish(live);
}

asio::awaitable<TerminalReply> TerminalSessions::endSession(TerminalCommand command,
                                                            std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    validateLease(command, live);
    const std::string id = live.session.id;
    const std::string name = live.session.tmuxName();
    // Set before the first suspension, so that code running on the strand during the respawn
    // already sees the end as intended. It is taken back below when the end cannot be confirmed.
    live.intentionalEnd = true;
    // A coroutine cannot await inside a catch handler, so the failure is kept here and dealt with
    // after the try block.
    std::exception_ptr respawnFailure;
    try {
        // The -k option kills what runs in the pane, and the replacement exits at once, so the
        // pane's process ends without a separate kill.
        std::string respawn = "respawn-pane -k -t " + name + " /usr/bin/true";
        co_await live.client->replacePaneProcess(name, std::move(respawn), std::nullopt);
    } catch (...) {
        respawnFailure = std::current_exception();
    }
    if (respawnFailure) {
        bool ended = false;
        // When the control connection still runs although the respawn failed, no kill is tried
        // from outside: ended stays false and the failure is thrown again.
        if (!co_await live.client->isRunning()) {
            // The control connection is gone: end the tmux session from outside, and count it as
            // ended only when tmux says so or definitely no longer has it.
            std::vector<std::string> kill{"kill-session", "-t", name};
            const std::optional<std::int32_t> killed = co_await runTmux(id, std::move(kill));
            ended = killed == 0;
            // An empty optional means tmux gave no clear answer. It is unequal to false, so doubt
            // counts as "not ended".
            if (!ended) ended = co_await tmuxSessionExists(id, name) == std::optional<bool>(false);
        }
        if (!ended) {
            live.intentionalEnd = false;
            std::rethrow_exception(respawnFailure);
        }
        live.session.historyGap = true;  // output from the end on was not collected
    }
    // Reached only once the end is confirmed, so a failed attempt leaves the state and the lease
    // as they were.
    live.session.state = TerminalSession::State::exited;
    live.lease.reset();
    live.session.updatedAt = now();
    co_return finish(live);
}

asio::awaitable<TerminalReply> TerminalSessions::reloadSession(TerminalCommand command,
                                                               std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    validateLease(command, live);
    if (live.session.provider == TerminalProvider::shell || !command.requestID ||
        !TerminalSession::validID(*command.requestID) || !command.lease)
        throw TerminalFailure::invalid();
    // The request ID makes a reload repeatable: the same ID with the same epoch and lease returns
    // the stored receipt and restarts nothing. The same ID used for another action, epoch or lease
    // is refused.
    if (auto found = live.receipts.find(*command.requestID); found != live.receipts.end()) {
        const StoredReceipt& stored = found->second;
        const bool repetition = stored.action == TerminalCommand::Action::reload &&
                                command.epoch == stored.epoch && *command.lease == stored.lease;
        if (!repetition) throw TerminalFailure::invalid();
        TerminalReply reply = finish(live);
        reply.receipt = stored.receipt;
        co_return reply;
    }
    // One unconfirmed input of any request blocks the reload. This runs after the repetition
    // check, so a repeated reload still gets its own pending receipt.
    for (const auto& [requestID, stored] : live.receipts)
        if (stored.receipt.state == TerminalReceipt::State::pending)
            throw TerminalFailure::command(std::string(inputStillConfirming));
    // Done before the restart, so that a failure here is thrown while the running provider has not
    // been touched.
    ToolPaths tools = TerminalToolPreparation::preflight(live.session.provider, root_, environment_,
                                                         shell_, tmux_);
    const bool newServer = live.fromEarlierHelper;
    const std::optional<TerminalReceipt> receipt =
        co_await restartProvider(runtime, std::move(tools), std::move(command), newServer);
    TerminalReply reply = finish(live);
    reply.receipt = receipt;
    co_return reply;
}

asio::awaitable<void> TerminalSessions::deleteExited(std::shared_ptr<Runtime> runtime,
                                                     std::string id) {
    Runtime& live = *runtime;
    if (!editSessionEnded(live.session.state))
        throw TerminalFailure::command(std::string(runningSessionNotDeletable));
    // The ID becomes a path that is removed with everything in it at the end, so it must be valid
    // before the folder is built from it.
    if (!TerminalSession::validID(id)) throw TerminalFailure::invalid();
    const std::filesystem::path folder = sessionFolder(id);

    const bool dedicated = TerminalFiles::serverFlag(folder / "dedicated-tmux.json");
    const std::string name = live.session.tmuxName();
    std::optional<std::string> socket;
    try {
        socket = TerminalFiles::tmuxSocketPath(id, root_);
    } catch (const std::exception&) {
        // Without a usable socket path no socket of this session is left to remove.
    }
    // A dedicated server is stopped as a whole. Otherwise only this session is killed, through the
    // control connection if it runs and from outside if not. A failure in any branch throws before
    // the runtime or the folder is removed.
    if (dedicated) {
        co_await live.client->close();
        co_await stopDedicatedServer(id, name);
    } else if (co_await live.client->isRunning()) {
        std::string kill = "kill-session -t " + name;
        co_await live.client->command(std::move(kill));
    } else {
        // No answer is not taken as "gone": the deletion stops here, and the session stays listed
        // with its history.
        const std::optional<bool> exists = co_await tmuxSessionExists(id, name);
        if (!exists) throw TerminalFailure::unavailable();
        if (*exists) {
            std::vector<std::string> kill{"kill-session", "-t", name};
            if (co_await runTmux(id, std::move(kill)) != 0) throw TerminalFailure::unavailable();
        }
    }

    wakeReaders(live);
    co_await live.client->close();
    // Another runtime may have taken this ID during the waits above; only the one being deleted is
    // removed from the map.
    if (this->runtime(id) == runtime.get()) removeRuntime(id);
    co_await closeReaders(runtime);
    live.journal->close();
    // tmux leaves its socket file behind when its server ends, and a short path lies outside the
    // session folder.
    struct stat socketStatus {};
    // lstat does not follow a symbolic link, so only a real socket owned by this process's
    // effective user is unlinked, never the target of a link.
    if (socket && ::lstat(socket->c_str(), &socketStatus) == 0 && S_ISSOCK(socketStatus.st_mode) &&
        socketStatus.st_uid == ::geteuid())
        ::unlink(socket->c_str());
    std::filesystem::remove_all(folder);
    wakeCatalogWatchers(live.session.owner);
}

asio::awaitable<void> TerminalSessions::stopDedicatedServer(std::string id, std::string name) {
    const std::string socket = TerminalFiles::tmuxSocketPath(id, root_);
    struct stat status {};
    if (::lstat(socket.c_str(), &status) != 0) {
        if (errno == ENOENT) co_return;  // no server runs
        throw TerminalFailure::storage();
    }
    std::vector<std::string> killServer{"kill-server"};
    // A failed kill-server is still a success when tmux definitely no longer has the session.
    // Anything less certain throws, which keeps deleteExited from removing the folder.
    if (co_await runTmux(id, std::move(killServer)) == 0) co_return;
    if (co_await tmuxSessionExists(id, std::move(name)) == std::optional<bool>(false)) co_return;
    throw TerminalFailure::unavailable();
}

}  // namespace corvane::terminal
