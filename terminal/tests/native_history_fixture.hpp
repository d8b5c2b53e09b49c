// Test-only access to the transcript operations of the session service, with readers made by
// `FakeNativeHistory`: the agent log reader cannot run here, so a fake records what the service
// asks of its readers, answers their queries as the test says and publishes reports on demand.
#pragma once

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "corvane/terminal/native_history.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {

// A stand-in reader. Everything runs on the test executor's one thread.
class FakeNativeHistory final : public TerminalNativeHistory {
  public:
    // What every fake of one factory shares: the order of starts and stops, and the answers.
    struct Shared {
        std::vector<std::string> events;  // "start <identity>", "stop <identity>"
        std::vector<std::shared_ptr<FakeNativeHistory>> made;
        // A query without its answer set fails as it would from a stopped reader.
        std::function<Manifest(std::int64_t before, bool newer, std::int64_t limit)> manifest;
        std::function<Changes(std::uint64_t since)> changes;
        std::function<Payload(const std::vector<std::string>& items, std::int64_t fromPart)>
            payload;
        std::vector<std::optional<double>> waits;         // the maximum wait of every query
        std::optional<Gate<std::monostate>> queriesHeld;  // queries wait for it when set
    };

    // The shared state is held weakly: it holds the fakes it made.
    FakeNativeHistory(Start start, const std::shared_ptr<Shared>& shared)
        : start(std::move(start)), shared_(shared) {}

    Start start;
    bool started = false;
    bool stopped = false;
    int cancels = 0;
    int suspends = 0;
    int resumes = 0;
    // When set, stop() waits for it.
    std::optional<Gate<std::monostate>> stopHeld;

    void publishSource(std::optional<TerminalTranscriptSource> source) {
        start.sourceChanged(std::move(source));
    }
    void publishActivity(std::optional<TerminalNativeActivity> activity) {
        start.activityChanged(std::move(activity));
    }

    asio::awaitable<Manifest> manifest(std::int64_t before, bool newer, std::int64_t limit,
                                       std::optional<double> wait) override {
        co_await query(wait);
        co_return answer(shared()->manifest)(before, newer, limit);
    }
    asio::awaitable<Manifest> prompts(std::int64_t before, bool newer, std::int64_t limit,
                                      std::optional<double> wait) override {
        co_await query(wait);
        co_return answer(shared()->manifest)(before, newer, limit);
    }
    asio::awaitable<Changes> changes(std::uint64_t since, std::optional<double> wait) override {
        co_await query(wait);
        co_return answer(shared()->changes)(since);
    }
    asio::awaitable<Payload> payload(std::vector<std::string> items, std::int64_t fromPart,
                                     std::optional<double> wait) override {
        co_await query(wait);
        co_return answer(shared()->payload)(items, fromPart);
    }
    asio::awaitable<void> stop() override {
        if (stopHeld) co_await awaitGate(*stopHeld);
        if (!stopped) shared()->events.push_back("stop " + start.identity);
        stopped = true;
    }
    void cancel() override { ++cancels; }
    void suspend() override { ++suspends; }
    void resume() override { ++resumes; }

    void begin() {
        started = true;
        shared()->events.push_back("start " + start.identity);
    }

  private:
    asio::awaitable<void> query(std::optional<double> wait) {
        shared()->waits.push_back(wait);
        if (shared()->queriesHeld) co_await awaitGate(*shared()->queriesHeld);
        if (stopped) throw TerminalFailure::stale();
    }

    template <class Answer>
    static const Answer& answer(const Answer& given) {
        if (!given) throw TerminalFailure::stale();
        return given;
    }

    std::shared_ptr<Shared> shared() const {
        std::shared_ptr<Shared> live = shared_.lock();
        if (!live) throw std::logic_error("the fake reader outlived its test");
        return live;
    }

    std::weak_ptr<Shared> shared_;
};

struct TerminalSessionsNativeTestAccess {
    using Runtime = TerminalSessions::Runtime;
    using Binding = TerminalConversationBindings::Binding;
    using TranscriptRefresh = TerminalSessions::TranscriptRefresh;

    std::shared_ptr<FakeNativeHistory::Shared> fakes =
        std::make_shared<FakeNativeHistory::Shared>();
    TerminalSessionsTestAccess access{[shared = fakes](TerminalSessions::Configuration& c) {
        c.nativeHistory = [shared](TerminalNativeHistory::Start start) {
            auto reader = std::make_shared<FakeNativeHistory>(std::move(start), shared);
            shared->made.push_back(reader);
            if (reader->start.after)
                reader->start.after->onComplete(
                    [weak = std::weak_ptr(reader)](const std::monostate&) {
                        if (auto live = weak.lock()) live->begin();
                    });
            else
                reader->begin();
            return reader;
        };
    }};
    TerminalSessions& service = *access.service;

    // The fakes' report callbacks hold the actor's strand, which must go before the executor.
    ~TerminalSessionsNativeTestAccess() { fakes->made.clear(); }

    // A running agent session of the owner, registered without a tmux server.
    Runtime& agent(TerminalProvider provider = TerminalProvider::codex,
                   std::string owner = "owner-a") {
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord(std::move(owner));
        session.provider = provider;
        return access.addRuntime(session);
    }
    std::shared_ptr<Runtime> shared(const Runtime& runtime) {
        return service.runtimes_.at(runtime.session.id);
    }
    std::filesystem::path folder(const Runtime& runtime) const {
        return access.sessionFolder(runtime.session.id);
    }
    // Writes "conversation.json".
    void name(const Runtime& runtime, const std::string& conversation) {
        TerminalFiles::write(conversation, folder(runtime) / legacyConversationName);
    }
    // Appends a binding of the conversation under `provider` (the session's when none).
    void bind(const Runtime& runtime, const std::string& conversation,
              std::optional<TerminalProvider> provider = std::nullopt) {
        TerminalSession session = runtime.session;
        if (provider) session.provider = *provider;
        TerminalConversationBindings::record(conversation, session, folder(runtime));
    }
    FakeNativeHistory& fake(const std::shared_ptr<TerminalNativeHistory>& reader) {
        return dynamic_cast<FakeNativeHistory&>(*reader);
    }
    FakeNativeHistory& made(std::size_t index) { return *fakes->made.at(index); }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        std::future<T> done = access.spawn(std::move(operation));
        return testing::driveUntilReady(access.test, done);
    }
    // Runs an operation of the actor and gives the exception it ended with, if any.
    template <typename T>
    std::exception_ptr failureOf(asio::awaitable<T> operation) {
        try {
            run(std::move(operation));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    void settle() {
        while (access.test.runReady() != 0) {
        }
    }
    // Drives the service, blocking work off the strand included, until `done` holds.
    void settleUntil(const std::function<bool()>& done) { access.driveUntil(done); }

    // Runs `work` on the actor's strand, as an operation that does not suspend.
    void onStrand(std::function<void()> work) {
        asio::post(service.strand(), std::move(work));
        settle();
    }
    TerminalNativeHistory::Finished retire(Runtime& runtime,
                                           std::shared_ptr<TerminalNativeHistory> reader,
                                           const std::string& conversation) {
        return service.retire(runtime, std::move(reader), conversation);
    }
    void receivedActivity(const Runtime& runtime, std::optional<TerminalNativeActivity> activity,
                          std::uint64_t generation) {
        service.received(
            {TerminalSessions::TranscriptReport::Kind::activity, std::nullopt, std::move(activity)},
            runtime.session.id, generation);
    }
    std::future<void> spawnBeginTranscript(Runtime& runtime) {
        return access.spawn(service.beginTranscript(shared(runtime)));
    }
    std::future<void> spawnCloseReaders(Runtime& runtime) {
        return access.spawn(service.closeReaders(shared(runtime)));
    }
    void setEnabled(bool enabled) { service.enabled_ = enabled; }
    void beginTranscript(Runtime& runtime) { run(service.beginTranscript(shared(runtime))); }
    void endTranscript(Runtime& runtime) { service.endTranscript(runtime); }
    TranscriptRefresh refresh(Runtime& runtime) {
        return run(service.refreshTranscriptSource(shared(runtime)));
    }
    std::shared_ptr<TerminalNativeHistory> beginDemand(Runtime& runtime,
                                                       const std::string& conversation) {
        return run(service.beginTranscriptDemand(shared(runtime), conversation));
    }
    void endDemand(Runtime& runtime) { service.endTranscriptDemand(runtime); }
    std::future<std::shared_ptr<TerminalNativeHistory>> storedHistoryReader(
        Runtime& runtime, Binding binding, std::function<void()> authorized = [] {}) {
        return access.spawn(service.storedHistoryReader(shared(runtime), std::move(binding),
                                                        std::move(authorized)));
    }
    void closeReaders(Runtime& runtime) { run(service.closeReaders(shared(runtime))); }
    std::future<void> resetDerivedHistory(Runtime& runtime) {
        return access.spawn(service.resetDerivedHistory(shared(runtime)));
    }
    std::future<Bytes> storedHistory(Runtime& runtime, TerminalStoredHistoryQuery query,
                                     std::string owner = "owner-a") {
        return access.spawn(service.storedHistory(shared(runtime), std::move(query), owner));
    }
};

// The failure's kind, or a test failure when it is no TerminalFailure.
inline std::optional<TerminalFailure::Kind> failureKind(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const TerminalFailure& terminal) {
        return terminal.kind();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a terminal failure: " << other.what();
    }
    return std::nullopt;
}

}  // namespace corvane::terminal
