// Session activity (working, waiting, idle), the copy of a session devices see, waiting for a
// change, attention alerts, the turn and session queries of the helper's notifications, and the
// Codex model catalog.
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

// Negative when later in fact lies before earlier, which makes the comparisons below count it as
// within their limit.
double activitySecondsBetween(ReferenceDate earlier, ReferenceDate later) {
    return later.secondsSinceReference - earlier.secondsSinceReference;
}

bool agentEventEndsTurn(const std::string& event) {
    return event == "stop" || event == "failure" || event == "process_failure";
}

bool sessionStateIsLive(TerminalSession::State state) {
    return state == TerminalSession::State::starting || state == TerminalSession::State::running;
}

}  // namespace

// Decides in order of trust: a session that is not live is idle, then a native report at least as
// new as the last agent event, then the event itself, then the age of the last output. The order
// matters, since an agent that has stopped may have printed a moment ago and would otherwise still
// look as if it were working.
TerminalSessions::Activity TerminalSessions::activity(
    TerminalSession::State state, const std::optional<std::string>& lastAgentEvent,
    std::optional<ReferenceDate> agentEventAt, ReferenceDate lastOutputAt, ReferenceDate now,
    Seconds window, const std::optional<TerminalNativeActivity>& native) {
    if (!sessionStateIsLive(state)) return Activity::idle;
    if (native && (!agentEventAt || native->at >= *agentEventAt))
        return native->working ? Activity::working : Activity::idle;
    if (lastAgentEvent && agentEventEndsTurn(*lastAgentEvent)) return Activity::idle;
    // Output soon after the attention event may still belong to the question itself, so the
    // session goes on waiting. Were the grace 2 seconds and the event at 100, output at 101.5
    // would leave it waiting, while output at 103 passes on to the output check below.
    if (lastAgentEvent == "attention" &&
        (!agentEventAt ||
         activitySecondsBetween(*agentEventAt, lastOutputAt) <= attentionResumeGrace.count()))
        return Activity::waiting;
    // The comparison is strict: at exactly the window's length the session is already idle, which
    // is the moment nextActivityChange computes.
    return activitySecondsBetween(lastOutputAt, now) < window.count() ? Activity::working
                                                                      : Activity::idle;
}

TerminalSessions::Activity TerminalSessions::activity(const Runtime& runtime,
                                                      ReferenceDate now) const {
    // A native report counts only while someone follows it and it is ready. Otherwise nothing is
    // passed on, and agent events and output decide.
    const bool nativeCounts = runtime.nativeFollowers > 0 && runtime.nativeReady;
    return activity(runtime.session.state, runtime.lastAgentEvent, runtime.lastAgentEventAt,
                    runtime.lastOutputAt, now, workingWindow_,
                    nativeCounts ? runtime.nativeActivity : std::nullopt);
}

// Works on a copy, so the stored record keeps its own prompt times. For example, with a prompt
// recorded at 10:00 and a native report of a prompt at 10:05 that was idle at 10:07, the copy says
// started 10:05 and finished 10:07.
TerminalSession TerminalSessions::presented(const TerminalSession& session,
                                            ReferenceDate now) const {
    TerminalSession copy = session;
    auto found = runtimes_.find(session.id);
    if (found == runtimes_.end()) {
        // Without a runtime nothing can tell the activity, so a value left in the record is not
        // shown.
        copy.activity.reset();
        return copy;
    }
    const Runtime& runtime = *found->second;
    copy.activity = activity(runtime, now);
    const auto& native = runtime.nativeActivity;
    if (!runtime.nativeReady || runtime.nativeFollowers <= 0 || !native || !native->promptStartedAt)
        return copy;
    // The later of the two prompt starts wins. From here on promptStartedAt is set, which the
    // dereference below relies on.
    if (!copy.promptStartedAt || *copy.promptStartedAt <= *native->promptStartedAt)
        copy.promptStartedAt = native->promptStartedAt;
    // An agent event newer than the native report leaves the finish time as the record has it.
    if (runtime.lastAgentEventAt && native->at < *runtime.lastAgentEventAt) return copy;
    // A report from before the current prompt says nothing about whether that prompt has finished.
    if (native->at >= *copy.promptStartedAt) {
        if (native->working)
            copy.promptFinishedAt.reset();
        else
            copy.promptFinishedAt = native->at;
    }
    return copy;
}

// Gives the first moment at which one of the owner's working sessions would go idle if no more
// output came, or nothing when there is no such moment. With a window of 5 seconds and last
// outputs at 10 and 12, asked at 13, the answer is 15.
std::optional<ReferenceDate> TerminalSessions::nextActivityChange(const std::string& owner,
                                                                  ReferenceDate now) const {
    std::optional<ReferenceDate> earliest;
    for (const auto& [id, runtime] : runtimes_) {
        if (runtime->session.owner != owner || activity(*runtime, now) != Activity::working)
            continue;
        const ReferenceDate change{runtime->lastOutputAt.secondsSinceReference +
                                   workingWindow_.count()};
        // A session that is working by its native report may have had its last output long ago.
        // Its computed time is then past and is left out, or the caller would be told to wait for
        // a moment that is already over.
        if (change > now && (!earliest || change < *earliest)) earliest = change;
    }
    return earliest;
}

// Ends the waits that waitForChange registered for this owner, whichever session each one hangs
// on. The counts are reported first, and also when nobody is waiting.
void TerminalSessions::wakeCatalogWatchers(const std::string& owner) {
    reportCountsIfChanged();
    auto found = catalogWatchers_.find(owner);
    if (found == catalogWatchers_.end()) return;
    // The watchers are taken out of the map before any is completed, so a wait that begins
    // afterwards registers for the next change and is not ended by this one.
    std::map<WaiterToken, std::string> watchers = std::move(found->second);
    catalogWatchers_.erase(found);
    for (const auto& [token, id] : watchers) {
        Runtime* watched = runtime(id);
        if (!watched) continue;
        auto reader = watched->readers.find(token);
        if (reader == watched->readers.end()) continue;
        // The copy keeps the reader usable once its map entry is erased.
        Reader waking = reader->second;
        watched->readers.erase(reader);
        waking.complete({});
    }
}

// Waits until a change for the owner, another wake of this runtime's readers, or the end of the
// duration. One token names the wait in both catalogWatchers_ and the runtime's readers, and both
// are filled in before the first suspension, so no change on the strand can slip in between.
asio::awaitable<void> TerminalSessions::waitForChange(std::shared_ptr<Runtime> runtime,
                                                      std::string owner,
                                                      std::chrono::nanoseconds duration) {
    const WaiterToken token = ++nextWaiterToken_;
    const std::string id = runtime->session.id;
    catalogWatchers_[owner][token] = id;
    Reader reader;
    runtime->readers.emplace(token, reader);
    // Ended once the wait is over, so that the timer does not keep the executor busy for the
    // rest of its time; the completion holds the signal until the timer's coroutine has ended.
    auto expiry = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand(), expireLater(weak_from_this(), id, token, reader, duration),
                   asio::bind_cancellation_slot(expiry->slot(), [expiry](std::exception_ptr) {}));

    bool cancelled = false;
    try {
        co_await awaitGate(reader);
    } catch (const std::system_error&) {
        // Only noted here, so that the clean-up below runs for a cancelled wait as well before the
        // error is thrown.
        cancelled = true;  // the caller was cancelled: the reader must not stay behind
    }
    expiry->emit(asio::cancellation_type::terminal);
    // Whoever ended the wait may already have removed these entries; erasing a token that is gone
    // does nothing.
    runtime->readers.erase(token);
    auto watchers = catalogWatchers_.find(owner);
    if (watchers != catalogWatchers_.end()) {
        watchers->second.erase(token);
        if (watchers->second.empty()) catalogWatchers_.erase(watchers);
    }
    if (cancelled) throw std::system_error(asio::error::operation_aborted);
}

// Holds the service weakly, so a long timer does not keep it alive. If the service is gone when
// the sleep ends, the reader is completed directly, since its waiter would otherwise stay
// suspended.
asio::awaitable<void> TerminalSessions::expireLater(std::weak_ptr<TerminalSessions> service,
                                                    std::string id, WaiterToken token,
                                                    Reader reader,
                                                    std::chrono::nanoseconds duration) {
    co_await sleptFor(duration);  // an interrupted sleep still ends the wait
    if (auto self = service.lock())
        self->expireReader(id, token, reader);
    else
        reader.complete({});
}

bool TerminalSessions::attentionAlertDue(std::optional<ReferenceDate> last, ReferenceDate now) {
    return !last || activitySecondsBetween(*last, now) >= attentionCoalescing.count();
}

// Checks and records the alert without suspending in between, so of two claims made close together
// on the actor only the first gets true. An id without a runtime gets true, and nothing is
// recorded for it.
bool TerminalSessions::claimAttentionAlertNow(const std::string& id, ReferenceDate now) {
    Runtime* found = runtime(id);
    if (!found) return true;
    if (!attentionAlertDue(found->lastAttentionAlertAt, now)) return false;
    found->lastAttentionAlertAt = now;
    return true;
}

asio::awaitable<bool> TerminalSessions::claimAttentionAlert(std::string id, ReferenceDate now) {
    return onActor([this, id = std::move(id), now] { return claimAttentionAlertNow(id, now); });
}

// An exit code that is not known does not notify, nor does code 0. Shells are left out because
// they commonly end with the status of their last command.
bool TerminalSessions::shouldNotifyFailedExit(TerminalProvider provider,
                                              std::optional<std::int32_t> exit,
                                              bool intentionalEnd) {
    return exit && *exit != 0 && provider != TerminalProvider::shell && !intentionalEnd;
}

// Takes no owner, so it checks the revoked set against the session's own. The session comes back
// as stored, without the activity that presented() would add.
asio::awaitable<std::optional<TerminalSession>> TerminalSessions::notificationSession(
    std::string id) {
    return onActor([this, id = std::move(id)]() -> std::optional<TerminalSession> {
        const Runtime* found = enabled_ ? runtime(id) : nullptr;
        if (!found || revoked_.contains(found->session.owner) ||
            found->session.provider == TerminalProvider::shell)
            return std::nullopt;
        return found->session;
    });
}

// Another owner's session gives the same null as an id that does not exist. The pointer holds only
// while the runtime stays in the map, so the callers copy what they need before they leave the
// actor.
const TerminalSessions::Runtime* TerminalSessions::interactionRuntime(
    const std::string& id, const std::string& owner) const {
    if (!enabled_ || revoked_.contains(owner)) return nullptr;
    auto found = runtimes_.find(id);
    if (found == runtimes_.end() || found->second->session.owner != owner) return nullptr;
    return found->second.get();
}

asio::awaitable<std::optional<TerminalSession>> TerminalSessions::interactionSession(
    std::string id, std::string owner) {
    return onActor(
        [this, id = std::move(id), owner = std::move(owner)]() -> std::optional<TerminalSession> {
            const Runtime* found = interactionRuntime(id, owner);
            if (!found) return std::nullopt;
            return found->session;
        });
}

asio::awaitable<std::optional<std::string>> TerminalSessions::interactionConversation(
    std::string id, std::string owner) {
    return onActor(
        [this, id = std::move(id), owner = std::move(owner)]() -> std::optional<std::string> {
            const Runtime* found = interactionRuntime(id, owner);
            if (!found) return std::nullopt;
            return savedConversation(*found);
        });
}

// Gives a turn only when savedConversation also finds one, which limits it to running sessions
// that are not shells.
asio::awaitable<std::optional<std::string>> TerminalSessions::notificationTurn(std::string id,
                                                                               std::string owner) {
    return onActor(
        [this, id = std::move(id), owner = std::move(owner)]() -> std::optional<std::string> {
            const Runtime* found = interactionRuntime(id, owner);
            if (!found || !savedConversation(*found)) return std::nullopt;
            return found->agentTurn;
        });
}

// A note for a turn that is no longer the current one is dropped, so a late call cannot mark the
// turn after it as notified.
asio::awaitable<void> TerminalSessions::noteExplicitNotification(std::string id, std::string owner,
                                                                 std::string turn) {
    return onActor([this, id = std::move(id), owner = std::move(owner), turn = std::move(turn)] {
        const Runtime* found = interactionRuntime(id, owner);
        if (!found || !savedConversation(*found) || found->agentTurn != turn) return;
        // Looked up again because interactionRuntime returns a pointer to const; nothing has
        // suspended since, so it is the same runtime.
        runtime(id)->notifiedTurn = turn;
    });
}

asio::awaitable<bool> TerminalSessions::hasExplicitNotification(std::string id) {
    return onActor([this, id = std::move(id)] {
        const Runtime* found = runtime(id);
        // Comparing the two turns means that nothing needs resetting when a turn begins: a new
        // agentTurn no longer equals notifiedTurn, and the answer becomes false by itself.
        return found && found->agentTurn && found->notifiedTurn &&
               *found->agentTurn == *found->notifiedTurn;
    });
}

asio::awaitable<std::optional<ReferenceDate>> TerminalSessions::agentTurnStarted(std::string id) {
    return onActor([this, id = std::move(id)]() -> std::optional<ReferenceDate> {
        const Runtime* found = runtime(id);
        if (!found) return std::nullopt;
        return found->agentTurnStarted;
    });
}

// Reads the file anew on each call. A missing, unreadable or invalid conversation gives nothing
// rather than an error, so callers cannot tell these cases apart.
std::optional<std::string> TerminalSessions::savedConversation(const Runtime& runtime) const {
    const TerminalSession& session = runtime.session;
    if (session.provider == TerminalProvider::shell ||
        session.state != TerminalSession::State::running)
        return std::nullopt;
    try {
        auto conversation = TerminalFiles::read<std::string>(
            sessionFolder(session.id) / "conversation.json", TerminalFiles::conversationLimit);
        if (!TerminalSession::validConversationID(conversation)) return std::nullopt;
        return conversation;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The event held in memory wins; the session's file is read only when the runtime has none.
std::optional<std::string> TerminalSessions::agentEvent(const Runtime& runtime) const {
    if (runtime.lastAgentEvent) return runtime.lastAgentEvent;
    try {
        auto record = TerminalFiles::read<std::map<std::string, std::string>>(
            sessionFolder(runtime.session.id) / "agent-event.json", TerminalFiles::agentEventLimit);
        auto event = record.find("event");
        if (event == record.end()) return std::nullopt;
        return event->second;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the catalog again only when the file's modification time differs from the cached one. The
// test is for equality, so a file put back with an older time is read again too.
std::vector<TerminalAgentModel> TerminalSessions::codexModels() {
    const std::string file = CodexModelCatalog::cacheFile(environment_, nativeHome_.string());
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > codexModelCacheLimit)
        return {};
    // Seconds and nanoseconds are joined into one count, so two writes within the same second can
    // still be told apart: 10 s and 5 ns become 10000000005.
    const std::chrono::nanoseconds modified = std::chrono::seconds(status.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    if (codexModelCache_ && codexModelCache_->modified == modified) return codexModelCache_->models;
    std::vector<TerminalAgentModel> models;
    try {
        models = CodexModelCatalog::models(files::readFileBounded(file, codexModelCacheLimit));
    } catch (const std::exception&) {
        // An unreadable catalog lists no models until the file changes.
    }
    // The empty list of a failed read is stored as well, so a broken file is not parsed on every
    // call.
    codexModelCache_ = CodexModelCache{modified, models};
    return models;
}

}  // namespace corvane::terminal
