// Test-only access to the session service: a service on a test executor whose folders are
// temporary, runtimes registered around tmux servers the test starts (or around a client that
// never started, for the pure rules), and the service's internal operations called directly.
//
// The test executor runs only when the test drives it, on the test's own thread, so between two
// drives the test may read and change runtimes as the actor would.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "temp_folder.hpp"
#include "tmux_server.hpp"

namespace corvane::terminal {

// Members that forward to a plain function of the service act at once. Coroutines make progress
// only while the executor is driven: a member that returns a future leaves the driving to the
// test, which can change runtimes in the meantime, and one that returns the result has already
// driven the operation to its end.
struct TerminalSessionsTestAccess {
    using Runtime = TerminalSessions::Runtime;

    // Members are destroyed in reverse order, so the tmux servers go first, then this reference to
    // the service, then the executor, and the folder last. Moving the folder or the executor below
    // the service would take them away while the service may still use them.
    testing::TempFolder folder;
    TestExecutor test;
    std::shared_ptr<TerminalSessions> service;
    // In the order of the registerWithTmux calls. Held by pointer so that a reference to a server
    // stays good when the vector grows.
    std::vector<std::unique_ptr<testing::TmuxServer>> servers;

    // A service whose data, configuration and runtime folders lie in the temporary folder.
    explicit TerminalSessionsTestAccess(
        std::function<void(TerminalSessions::Configuration&)> configure = {}) {
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::unsetenv("TMUX");
        // The variables above belong to the whole process and overwrite what was there, so they
        // must be set before the service is created, and a later fixture in the same process
        // points them at its own folder. TMUX is removed because tmux takes a set value to mean
        // that it runs inside another session.
        TerminalSessions::Configuration configuration;
        configuration.root = folder / "Terminals";
        configuration.tmux = testing::tmuxProgram;
        configuration.shell = "/bin/sh";
        // A program that exits with success at once, so starting the helper has no effect of its
        // own.
        configuration.helper = "/usr/bin/true";
        configuration.environment = {{"PATH", "/usr/bin:/bin"}};
        configuration.helperLaunch = TerminalHelperLaunch::current();
        // Runs after the defaults are filled in, so a test can replace any of them. The check is
        // needed because calling an empty std::function throws.
        if (configure) configure(configuration);
        // Creation is a coroutine, so it is driven to its end here; a test never sees a fixture
        // without a service.
        service = drive(TerminalSessions::create(test.executor(), std::move(configuration)));
    }

    // A session record of the owner, running, 80 by 24.
    static TerminalSession sessionRecord(std::string owner = "owner-a") {
        // The random id keeps several records of one test apart. The creation time is the manual
        // clock's fixed start, so records are equally old unless the test changes createdAt, which
        // matters where sessions are listed by age.
        TerminalSession session = TerminalSession::make(
            Uuid::random().text(), std::move(owner), "Shell", TerminalProvider::shell, "/",
            TerminalSize{80, 24}, ReferenceDate::fromSystemTime(ManualClock::defaultWallStart));
        session.state = TerminalSession::State::running;
        return session;
    }

    std::filesystem::path sessionFolder(const std::string& id) const {
        return service->sessionFolder(id);
    }

    // A runtime whose client never started: enough for the rules that only read its fields.
    Runtime& addRuntime(TerminalSession session) {
        // The folder is made first because the runtime is given its path.
        TerminalFiles::directory(sessionFolder(session.id));
        auto client = TmuxControlClient::create(test.executor());
        auto runtime =
            std::make_shared<Runtime>(session, client, sessionFolder(session.id), test.clock());
        // The record came in by value, so later changes must go through the returned runtime's
        // session, not the caller's copy. The map entry keeps the runtime alive: once it is
        // removed or replaced, the returned reference dangles unless something else holds the
        // shared pointer. An entry with the same id is replaced without waking its waiters.
        service->runtimes_[session.id] = runtime;
        return *runtime;
    }

    // A runtime around a tmux server of its own, started here with the pane running `command`:
    // "tmux -S <tmp>/s -f /dev/null -C new-session -s cv-<id> -x 80 -y 24 <command>".
    Runtime& registerWithTmux(TerminalSession session, const std::string& command = "cat") {
        auto& server = *servers.emplace_back(std::make_unique<testing::TmuxServer>());
        Runtime& runtime = addRuntime(session);
        // The runtime has to exist by now, because its collectorID goes into the callbacks. The
        // callbacks in turn have to exist before the client starts, so that the pane's first
        // output has somewhere to go.
        auto callbacks = service->collectorCallbacks(session.id, runtime.collectorID);
        // Returning from here means that the client's start has finished, not that the command has
        // printed anything. A test that needs the output waits for it with driveUntil.
        drive(runtime.client->start(
            testing::tmuxProgram, server.newSessionArguments(session.tmuxName(), command),
            server.environment(), std::move(callbacks.output), std::move(callbacks.notification)));
        return runtime;
    }
    // Index 0 is the server of the first registerWithTmux call; addRuntime alone adds none. An
    // index out of range throws.
    testing::TmuxServer& serverOf(std::size_t index) { return *servers.at(index); }

    // Runs the operation on the test executor until it ends, real descriptors included.
    template <typename T>
    T drive(asio::awaitable<T> operation) {
        // Needs no service, which is why the constructor can use it to create one. In contrast,
        // spawn takes the strand from the service.
        return testing::driveUntilReady(test, std::move(operation));
    }
    // Runs ready handlers, real descriptors included, until `done` holds (at most 30 s).
    void driveUntil(const std::function<bool()>& done) {
        // Real time, not the test clock: the wait is for outside processes such as tmux, and the
        // test clock stands still unless a test advances it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            // Zero means that no handler was ready. The short sleep then gives tmux and other
            // threads time to produce something without spinning; after a round that did run
            // handlers, the condition is checked again at once.
            if (test.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (std::chrono::steady_clock::now() > giveUp)
                throw std::runtime_error("the condition did not hold within 30 s");
        }
    }
    // Starts an operation of the actor on its strand without waiting for it.
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> operation) {
        // Nothing runs until the test drives the executor, and an exception of the operation is
        // kept in the future. Calling get() on it before then would block the one thread that
        // could finish the operation.
        return asio::co_spawn(service->strand(), std::move(operation), asio::use_future);
    }

    ReferenceDate now() const { return service->now(); }

    // The actor's internal operations and state.
    void receivedAs(const Runtime& runtime, ByteView data, std::uint64_t generation,
                    Uuid collectorID) {
        // Generation and collector are the caller's choice, so a test can deliver output as a
        // collector that has since been replaced. The plain received() fills in the current ones.
        service->received(data, runtime.session.id, generation, collectorID);
    }
    void received(const Runtime& runtime, ByteView data) {
        receivedAs(runtime, data, service->collectorGeneration_, runtime.collectorID);
    }
    void notifiedAs(const Runtime& runtime, const std::string& line, std::uint64_t generation,
                    Uuid collectorID) {
        // As with receivedAs, the identity is open so that a late notification of an earlier
        // collector can be played.
        service->notified(line, runtime.session.id, generation, collectorID);
    }
    void notified(const Runtime& runtime, const std::string& line) {
        notifiedAs(runtime, line, service->collectorGeneration_, runtime.collectorID);
    }
    TerminalSessions::Activity activity(const Runtime& runtime, ReferenceDate at) const {
        return service->activity(runtime, at);
    }
    TerminalSession presented(const Runtime& runtime, ReferenceDate at) const {
        return service->presented(runtime.session, at);
    }
    // Takes a bare record, so a session without a runtime in the service can be presented too.
    TerminalSession presentedRecord(const TerminalSession& session, ReferenceDate at) const {
        return service->presented(session, at);
    }
    std::optional<std::string> agentEvent(const Runtime& runtime) const {
        return service->agentEvent(runtime);
    }
    std::optional<ReferenceDate> nextActivityChange(const std::string& owner, ReferenceDate at) {
        return service->nextActivityChange(owner, at);
    }
    std::future<void> waitForChange(const std::string& id, std::chrono::nanoseconds duration) {
        std::shared_ptr<Runtime> runtime = service->runtimes_.at(id);
        // Copied before the runtime pointer is moved away. Read inside the call below, the owner
        // might be taken from a pointer already emptied, since the order in which arguments are
        // evaluated is not fixed.
        std::string owner = runtime->session.owner;
        return spawn(service->waitForChange(std::move(runtime), std::move(owner), duration));
    }
    void wakeReaders(Runtime& runtime) { service->wakeReaders(runtime); }
    void wakeCatalogWatchers(const std::string& owner) { service->wakeCatalogWatchers(owner); }
    std::size_t catalogWatcherCount() const { return service->catalogWatchers_.size(); }
    // The result may be the last reference to the runtime. A caller that ignores it must not use
    // references to the runtime afterwards.
    std::shared_ptr<Runtime> removeRuntime(const std::string& id) {
        return service->removeRuntime(id);
    }
    // Takes the runtime out as a careless path would, without waking its waiters.
    void eraseRuntimeWithoutWaking(const std::string& id) { service->runtimes_.erase(id); }
    Runtime* runtime(const std::string& id) { return service->runtime(id); }
    void validateLease(const TerminalCommand& command, const Runtime& runtime) const {
        service->validateLease(command, runtime);
    }
    void persist(Runtime& runtime) { service->persist(runtime); }
    void persistReceipts(Runtime& runtime) { service->persistReceipts(runtime); }
    void journalReceipts(Runtime& runtime) { service->journalReceipts(runtime); }
    void quarantineUnreadable(const std::filesystem::path& folder) {
        std::future<void> done = spawn(service->quarantineUnreadable(folder));
        testing::driveUntilReady(test, done);
    }
    std::vector<TerminalAgentModel> codexModels() { return service->codexModels(); }
    void reportCountsIfChanged() { service->reportCountsIfChanged(); }
    std::optional<TerminalSessionCounts> reportedCounts() const { return service->reportedCounts_; }
    // Sets the flag alone; no restore runs.
    void setRestoring(bool restoring) { service->restoringSessions_ = restoring; }
    bool enabled() const { return service->enabled_; }
    bool restored() const { return service->restored_; }
    // Writes the entry and wakes nobody. An operation that is already waiting sees the change when
    // something else wakes it, so the follow tests call wakeReaders after it.
    void revoke(const std::string& owner) { service->revoked_[owner] = 1; }
    // Sets the flag alone, without the restore of stored sessions that turnOnAndRestore goes
    // through.
    void enable() { service->enabled_ = true; }
    // Turns terminals on and waits for the restore of the stored sessions it starts.
    void turnOnAndRestore() {
        drive(service->setEnabled(true));
        // A second wait is needed because the restore can still be under way when setEnabled
        // returns.
        drive(service->restoresFinished());
    }
    // From here on received() and notified() use the new number, while a value read earlier from
    // collectorGeneration() stands for the previous generation in receivedAs() and notifiedAs().
    void newCollectorGeneration() { ++service->collectorGeneration_; }
    const std::string& tmux() const { return service->tmux_; }

    // Creation and the tmux helpers of a session's server.
    TerminalSession create(TerminalCommand command, std::string owner, std::string id,
                           std::optional<std::string> resume = std::nullopt) {
        std::future<TerminalSession> done = spawn(service->create(
            std::move(command), std::move(owner), std::move(id), std::move(resume)));
        return testing::driveUntilReady(test, done);
    }
    std::optional<std::int32_t> runTmux(const std::string& id, std::vector<std::string> arguments) {
        std::future<std::optional<std::int32_t>> done = startTmux(id, std::move(arguments));
        return testing::driveUntilReady(test, done);
    }
    std::future<std::optional<std::int32_t>> startTmux(const std::string& id,
                                                       std::vector<std::string> arguments) {
        // The future lets a test act while tmux is still running; runTmux is this call driven to
        // its end.
        return spawn(service->runTmux(id, std::move(arguments)));
    }
    std::optional<bool> tmuxSessionExists(const std::string& id, const std::string& name) {
        std::future<std::optional<bool>> done = spawn(service->tmuxSessionExists(id, name));
        return testing::driveUntilReady(test, done);
    }
    std::optional<std::filesystem::path> approvedToolDirectory(
        const std::string& id, const std::map<TerminalToolRole, std::string>& tools) {
        return service->approvedToolDirectory(id, tools);
    }
    std::size_t runtimeCount() const { return service->runtimes_.size(); }

    // Requests as a device sends them.
    TerminalReply handle(TerminalCommand command, std::string owner = "owner-a",
                         std::optional<BootTime> received = std::nullopt) {
        // Goes in through the service's request entry, so the request meets the checks that the
        // direct calls in this struct pass by.
        return drive(service->handle(std::move(command), std::move(owner), received));
    }
    bool slotTaken(const std::string& id) const { return service->mutations_.contains(id); }
    static StoredReceipts receiptsKeptOnAttach(const StoredReceipts& receipts) {
        return TerminalSessions::receiptsKeptOnAttach(receipts);
    }
    const TerminalSessions::Environment& environment() const { return service->environment_; }

    // Agent answers and resumable conversations.
    static std::string interactionRequestID(std::string_view responseID) {
        return TerminalSessions::interactionRequestID(responseID);
    }
    bool deliveringInteraction(const std::string& requestID) const {
        return service->deliveringInteractions_.contains(requestID);
    }
    // Enters the id in the set that slotTaken reads, with no operation behind it. Nothing will
    // take it out again by itself, so the test has to call releaseSlot.
    void takeSlot(const std::string& id) { service->mutations_.insert(id); }
    void releaseSlot(const std::string& id) { service->mutations_.erase(id); }
    std::future<std::string> resumableConversation(const std::string& id) {
        // An unknown id throws from at() here, in the caller, and not later through the future.
        return spawn(service->resumableConversation(service->runtimes_.at(id)));
    }
    std::future<std::vector<TerminalConversationBindings::Binding>> readBindings(
        const std::string& id) {
        return spawn(service->readBindings(service->runtimes_.at(id)->session));
    }

    // The process monitor, collector recovery, pane restore and the restore of stored sessions.
    bool refreshProcess(const std::string& id) {
        std::future<bool> done = spawn(service->refreshProcess(id));
        return testing::driveUntilReady(test, done);
    }
    bool recoverCollector(const std::string& id, Uuid collectorID) {
        // The collector is passed in rather than read from the runtime, so a test can ask with one
        // that the runtime no longer has.
        std::future<bool> done = spawn(service->recoverCollector(id, collectorID));
        return testing::driveUntilReady(test, done);
    }
    Bytes paneRestore(std::shared_ptr<TmuxControlClient> client, const std::string& target,
                      bool bracketedPasteWhenUnknown = false) {
        std::future<Bytes> done =
            spawn(service->paneRestore(std::move(client), target, bracketedPasteWhenUnknown));
        return testing::driveUntilReady(test, done);
    }
    std::uint64_t collectorGeneration() const { return service->collectorGeneration_; }

    // Agent launch, server replacement, resume, reload and restart.
    using ProviderLaunch = TerminalSessions::ProviderLaunch;
    using ToolPaths = TerminalSessions::ToolPaths;
    // Replaces the prober of a service that is already built, so it has to come before the launch
    // that should use it.
    void setAgentProber(TerminalProviderHooks::Prober prober) {
        service->agentProber_ = std::move(prober);
    }
    ProviderLaunch providerLaunch(TerminalProvider provider, const std::string& directory,
                                  const std::string& id, const ToolPaths& tools,
                                  std::optional<std::string> resume = std::nullopt,
                                  std::optional<TerminalAgentOptions> agent = std::nullopt) {
        std::future<ProviderLaunch> done = spawn(service->providerLaunch(
            provider, directory, id, tools, std::move(resume), std::move(agent)));
        return testing::driveUntilReady(test, done);
    }
    std::future<bool> replaceServer(const std::string& id, ToolPaths tools, std::string launch,
                                    std::vector<std::string> arguments,
                                    std::optional<std::string> lease) {
        // The arguments are taken by value and moved on because the operation runs only after this
        // function has returned.
        return spawn(service->replaceServer(service->runtimes_.at(id), std::move(tools),
                                            std::move(launch), std::move(arguments),
                                            std::move(lease)));
    }
    std::future<void> resumeEnded(const std::string& id) {
        return spawn(service->resumeEnded(service->runtimes_.at(id)));
    }
    std::future<std::optional<TerminalReceipt>> restartProvider(
        const std::string& id, ToolPaths tools, std::optional<TerminalCommand> request,
        bool newServer) {
        return spawn(service->restartProvider(service->runtimes_.at(id), std::move(tools),
                                              std::move(request), newServer));
    }
    std::future<void> restartIfUpdated(const std::string& id) {
        return spawn(service->restartIfUpdated(service->runtimes_.at(id)));
    }
    // Clears the flag alone; waiting operations are not woken.
    void disable() { service->enabled_ = false; }
    // Changes the program the service runs from now on. Panes started by registerWithTmux still
    // use testing::tmuxProgram.
    void setTmux(std::string path) { service->tmux_ = std::move(path); }
    std::future<void> deleteExited(const std::string& id) {
        return spawn(service->deleteExited(service->runtimes_.at(id), id));
    }
};

}  // namespace corvane::terminal
