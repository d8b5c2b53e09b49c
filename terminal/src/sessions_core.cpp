#include <unistd.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <functional>
#include <system_error>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/tool_discovery.hpp"

namespace corvane::terminal {
namespace {

// The shell as an absolute path with its links resolved; as given (made absolute) when it cannot
// be resolved, so that session creation reports the missing shell later.
std::string resolvedShell(const std::optional<std::string>& given) {
    const std::string shell = given ? *given : files::userAccount().shell;
    // An empty shell stays empty; session creation then refuses it, since isExecutableFile rejects
    // an empty path.
    if (shell.empty()) return {};
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(shell, error);
    if (error) return shell;
    std::filesystem::path resolved = std::filesystem::canonical(absolute, error);
    return (error ? absolute : resolved).string();
}

}  // namespace

// The record is moved into session first, so the journal is opened with session's epoch and size,
// not the moved-from parameter. The position then comes from the opened journal and replaces
// whatever the record held.
TerminalSessions::Runtime::Runtime(TerminalSession record,
                                   std::shared_ptr<TmuxControlClient> control,
                                   const std::filesystem::path& folder, const Clock& clock)
    : session(std::move(record)), client(std::move(control)) {
    journal = std::make_unique<TerminalJournal>(folder / session.epoch, session.epoch, session.size,
                                                clock);
    session.position = journal->position();
}

TerminalSessions::TerminalSessions(const asio::any_io_executor& executor,
                                   Configuration configuration)
    : Actor(executor),
      root_(std::move(configuration.root)),
      poolWork_(std::make_shared<OwnedPoolWork>(clock())),
      tmuxOverride_(std::move(configuration.tmux)),
      shell_(resolvedShell(configuration.shell)),
      helper_(std::move(configuration.helper)),
      inheritedEnvironment_(std::move(configuration.environment)),
      workingWindow_(configuration.activityWindow),
      helperLaunch_(std::move(configuration.helperLaunch)),
      createStep_(std::move(configuration.createStep)),
      nativeHome_(files::homeFolder()),
      nativeHistory_(configuration.nativeHistory ? std::move(configuration.nativeHistory)
                                                 : placeholderNativeHistoryFactory()),
      agentTurnEnded_(std::move(configuration.agentTurnEnded)),
      environment_(inheritedEnvironment_) {}

// No work of the service on a pool outlives it, nor reads its clock once the clock may be gone.
TerminalSessions::~TerminalSessions() {
    poolWork_->finish();
}

asio::awaitable<std::shared_ptr<TerminalSessions>> TerminalSessions::create(
    asio::any_io_executor executor, Configuration configuration) {
    // Held by a shared_ptr from the start, because other methods call shared_from_this and
    // weak_from_this.
    std::shared_ptr<TerminalSessions> service(
        new TerminalSessions(executor, std::move(configuration)));
    service->environment_ = co_await TerminalToolDiscovery::loginEnvironment(
        service->inheritedEnvironment_, service->shell_, loginEnvironmentTimeout);
    // A configured tmux is taken as it is. Otherwise the login environment is searched, and an
    // empty tmux_ stands for none found, which session creation refuses.
    if (service->tmuxOverride_)
        service->tmux_ = *service->tmuxOverride_;
    else
        service->tmux_ =
            TerminalToolDiscovery::executableOnPath("tmux", service->environment_).value_or("");
    co_return service;
}

const log::Logger& TerminalSessions::timingLog() {
    static const log::Logger logger(std::string(logSubsystem), "terminal-timing");
    return logger;
}

const log::Logger& TerminalSessions::serviceLog() {
    static const log::Logger logger(std::string(logSubsystem), "terminals");
    return logger;
}

ReferenceDate TerminalSessions::now() const {
    return ReferenceDate::fromSystemTime(clock().wallNow());
}

// The pointer is good only until the runtime leaves the map. Code that suspends needs a shared_ptr
// instead, as setEnabledOnStrand takes.
TerminalSessions::Runtime* TerminalSessions::runtime(const std::string& id) {
    auto found = runtimes_.find(id);
    return found == runtimes_.end() ? nullptr : found->second.get();
}

std::shared_ptr<TerminalSessions::Runtime> TerminalSessions::removeRuntime(const std::string& id) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end()) return nullptr;
    // Moved out before the erase, so the runtime outlives its map entry and the caller can still
    // close what it owns.
    std::shared_ptr<Runtime> removed = std::move(found->second);
    runtimes_.erase(found);
    wakeReaders(*removed);  // a waiter of a runtime that is gone would otherwise never resume
    return removed;
}

std::filesystem::path TerminalSessions::sessionFolder(const std::string& id) const {
    return root_ / id;
}

asio::awaitable<void> TerminalSessions::setEnabled(bool enabled) {
    // Keeps the service alive until the work on the strand is done, even if the caller lets go of
    // it.
    auto self = shared_from_this();
    co_await onStrand(setEnabledOnStrand(enabled));
}

asio::awaitable<void> TerminalSessions::restoresFinished() {
    auto self = shared_from_this();
    co_await onStrand(allRestores());
}

asio::awaitable<void> TerminalSessions::setEnabledOnStrand(bool enabled) {
    // Set before any wait, so requests that run meanwhile already see the new state.
    enabled_ = enabled;
    if (!restored_) {
        // Marked before the restore starts, so a second call does not start it again. This happens
        // on the first call even when that call switches the service off.
        restored_ = true;
        restoreStoredSessions();
    }
    if (enabled) co_return;
    // Every restored session loses its lease, the ones still being restored included.
    co_await allRestores();
    if (enabled_) co_return;  // turned on again meanwhile
    // The map as it stands now: a session created meanwhile is not visited, a removed one is.
    std::vector<std::shared_ptr<Runtime>> visiting;
    // The copies keep each runtime alive across the tmux commands below, during which other work
    // on the strand may change the map.
    for (const auto& [id, runtime] : runtimes_)
        visiting.push_back(runtime);
    for (const std::shared_ptr<Runtime>& runtime : visiting) {
        // The lease is dropped here before tmux is told, so validateLease refuses the old one even
        // if the server never answers.
        runtime->lease.reset();
        runtime->session.controller.reset();
        wakeReaders(*runtime);
        const std::string disable =
            "set-option -t " + runtime->session.tmuxName() + " @corvane-controller disabled";
        try {
            co_await runtime->client->command(disable);
        } catch (const std::exception&) {
            // A server that is gone or does not answer keeps no lease that could match.
        }
    }
}

asio::awaitable<void> TerminalSessions::setFailureNotificationHandler(
    FailureNotificationHandler handler) {
    return onActor([this, handler = std::move(handler)]() mutable {
        failureNotificationHandler_ = std::move(handler);
    });
}

asio::awaitable<void> TerminalSessions::setSessionCountsHandler(SessionCountsHandler handler) {
    return onActor([this, handler = std::move(handler)]() mutable {
        sessionCountsHandler_ = std::move(handler);
    });
}

asio::awaitable<void> TerminalSessions::setCodexFirstLine(std::optional<std::string> line) {
    return onActor([this, line = std::move(line)]() mutable { codexFirstLine_ = std::move(line); });
}

asio::awaitable<TerminalSessionCounts> TerminalSessions::sessionCounts() {
    return onActor([this] { return countSessions(); });
}

asio::awaitable<std::int64_t> TerminalSessions::runningSessionCount() {
    return onActor([this] { return countSessions().running; });
}

asio::awaitable<std::vector<std::string>> TerminalSessions::sessionsFromEarlierHelper() {
    auto self = shared_from_this();
    // A session still being restored is not yet known to come from an earlier launch.
    std::function<std::vector<std::string>()> listing = [this] {
        std::vector<std::string> ids;
        for (const auto& [id, runtime] : runtimes_) {
            const auto state = runtime->session.state;
            const bool live = state == TerminalSession::State::starting ||
                              state == TerminalSession::State::running;
            if (live && runtime->fromEarlierHelper) ids.push_back(id);
        }
        // Sorted so that the order does not depend on how the map is walked.
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    co_await restoresFinished();
    co_return co_await onActor(std::move(listing));
}

// Sessions that are still starting count as running too, so a session does not change the count
// when it goes from one to the other.
TerminalSessionCounts TerminalSessions::countSessions() const {
    TerminalSessionCounts counts;
    for (const auto& [id, runtime] : runtimes_) {
        const auto state = runtime->session.state;
        if (state != TerminalSession::State::starting && state != TerminalSession::State::running)
            continue;
        ++counts.running;
        if (runtime->fromEarlierHelper) ++counts.fromEarlierHelper;
    }
    return counts;
}

void TerminalSessions::reportCountsIfChanged() {
    // Stays quiet until the stored sessions are back, since the count would otherwise climb step
    // by step and be reported each time.
    if (!restored_ || restoringSessions_) return;
    const TerminalSessionCounts counts = countSessions();
    if (reportedCounts_ == counts) return;
    // Recorded before the handler is launched, so the same counts are not reported twice while it
    // runs.
    reportedCounts_ = counts;
    // Launched on the executor beneath the strand, so the handler does not hold up the actor. It
    // is given no numbers, only the news that they changed.
    if (sessionCountsHandler_)
        asio::co_spawn(strand().get_inner_executor(), callCountsHandler(sessionCountsHandler_),
                       asio::detached);
}

// Takes the handler by value, so replacing sessionCountsHandler_ while this one runs does not
// affect it.
asio::awaitable<void> TerminalSessions::callCountsHandler(SessionCountsHandler handler) {
    try {
        co_await handler();
    } catch (const std::exception&) {
        // The helper's own failure; the service has nothing to undo.
    }
}

// Every failed condition gives the same stale error, so the caller does not learn which one it
// was. The leases are compared last, once both are known to exist, and in constant time so that
// the duration does not tell how much of a guess was right.
void TerminalSessions::validateLease(const TerminalCommand& command, const Runtime& runtime) const {
    const TerminalSession& session = runtime.session;
    const bool valid = enabled_ && session.state == TerminalSession::State::running &&
                       !revoked_.contains(session.owner) && command.epoch == session.epoch &&
                       command.lease && runtime.lease &&
                       constantTimeEqual(asBytes(*command.lease), asBytes(*runtime.lease));
    if (!valid) throw TerminalFailure::stale();
}

}  // namespace corvane::terminal
