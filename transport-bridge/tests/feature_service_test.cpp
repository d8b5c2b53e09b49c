// The Mac side's feature loops and follow driver against the library's real host, with a phone
// signed in through its client exports.
#include "corvane/transport-bridge/feature_service.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "corvane/platform/sync.hpp"
#include "corvane/platform/test_executor.hpp"

#include "fake_exports.hpp"
#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using terminal::TerminalCommand;
using terminal::TerminalReply;
using testing::FakeTransportExports;
using testing::HostWithPhone;
using testing::runOnController;

// The services' executor; it lives until the process ends, as loops may still wait on a receive.
asio::any_io_executor serviceExecutor() {
    struct Thread {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread{[this] { context.run(); }};
    };
    static Thread* const thread = new Thread();
    return thread->context.get_executor();
}

// A test executor that lives until the process ends, as the services' executor does: when a test
// ends, the completion of its last request may still be on its way back from the controller's
// thread, which then copies the executor it returns to.
TestExecutor& lastingTestExecutor() {
    static std::vector<std::unique_ptr<TestExecutor>> executors;
    return *executors.emplace_back(std::make_unique<TestExecutor>());
}

TEST(RetryBackoff, DoublesFromAQuarterSecondToFiveSecondsAndStartsOverAfterASuccess) {
    RetryBackoff backoff;
    const int expected[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
    for (int milliseconds : expected)
        EXPECT_EQ(backoff.next().count(), milliseconds);
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 250);
}

using FeatureService = HostWithPhone;

TEST_F(FeatureService, ATerminalRequestGoesToItsHandlerAndItsReplyToThePhone) {
    runOnController(bridge().setTerminalsAvailable(true));
    FeatureHandlers handlers;
    handlers.terminal = [](TerminalCommand command, std::string controllerID,
                           BootTime) -> asio::awaitable<TerminalReply> {
        TerminalReply reply;
        reply.lease = controllerID;
        reply.error = std::string(json::rawText(command.action));
        co_return reply;
    };
    FeatureChannelService service(serviceExecutor(), std::move(handlers));
    service.start();
    for (int round = 0; round < 2; ++round) {
        const TerminalReply reply = runOnController(
            bridge().terminalCommand(TerminalCommand(TerminalCommand::Action::list), pin_));
        EXPECT_EQ(reply.lease, phone_.clientID);
        EXPECT_EQ(reply.error, "list");
    }
}

TEST_F(FeatureService, ASlowHandlerDoesNotHoldUpTheNextRequest) {
    using namespace std::chrono_literals;
    runOnController(bridge().setTerminalsAvailable(true));
    Gate<std::monostate> releaseSlow;
    std::promise<void> slowStarted;
    FeatureHandlers handlers;
    handlers.terminal = [&](TerminalCommand command, std::string,
                            BootTime) -> asio::awaitable<TerminalReply> {
        TerminalReply reply;
        reply.error = command.id;
        if (command.id == "slow") {
            slowStarted.set_value();
            co_await awaitGate(releaseSlow);
        }
        co_return reply;
    };
    FeatureChannelService service(serviceExecutor(), std::move(handlers));
    service.start();
    auto command = [](std::string id) {
        return TerminalCommand(TerminalCommand::Action::list, std::move(id));
    };

    auto slow = std::async(std::launch::async, [&] {
        return runOnController(bridge().terminalCommand(command("slow"), pin_));
    });
    ASSERT_EQ(slowStarted.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(runOnController(bridge().terminalCommand(command("quick"), pin_)).error, "quick");
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    releaseSlow.complete({});
    EXPECT_EQ(slow.get().error, "slow");
}

// The receive results the fake terminal receive hands out, one per call, and then failures.
std::atomic<int> receiveCalls{0};
const char* const scriptedReceives[] = {
    R"({"ok":false,"error":"The Corvane host session is not running"})",
    R"({"ok":false,"error":"The Corvane host session is not running"})",
    R"({"ok":false,"error":"The Corvane host session is not running"})",
    R"({"ok":true,"terminalRequest":{"requestID":"r1","controllerID":"c1",)"
    R"("command":{"action":"list"}}})",
    R"({"ok":false,"error":"No request yet","errorCode":"receive-idle"})",
};

TEST(FeatureServiceBackoff,
     FailedReceivesWaitFromAQuarterSecondToFiveSecondsAndASuccessStartsOver) {
    using namespace std::chrono_literals;
    FakeTransportExports fake;
    receiveCalls = 0;
    fake.table.receiveTerminalRequest = [] {
        const int call = receiveCalls++;
        if (call < static_cast<int>(std::size(scriptedReceives)))
            return FakeTransportExports::result(scriptedReceives[call]);
        return FakeTransportExports::result(
            R"({"ok":false,"error":"The Corvane host session is not running"})");
    };
    static std::atomic<int> completed{0};
    completed = 0;
    fake.table.completeTerminalRequest = [](const char* id, const uint8_t*, int32_t) {
        if (std::string_view(id) == "r1") ++completed;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    std::vector<std::string> handled;
    FeatureHandlers handlers;
    handlers.terminal = [&](TerminalCommand, std::string controllerID,
                            BootTime) -> asio::awaitable<TerminalReply> {
        handled.push_back(controllerID);
        co_return TerminalReply();
    };
    TestExecutor& test = lastingTestExecutor();
    FeatureChannelService service(test.executor(), std::move(handlers));
    service.start();

    // Each wait is the one timer due; the clock moves past it only once the loop waits on it. The
    // test ends with the loop waiting, so that no receive is left calling the fake table.
    const std::vector<std::chrono::milliseconds> expected{250ms,  500ms,  1000ms, 250ms,  500ms,
                                                          1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
    std::vector<std::chrono::milliseconds> waits;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (test.runReady() > 0) continue;
        const std::optional<MonotonicTime> next = test.clock().nextTimer();
        if (!next) {
            std::this_thread::sleep_for(1ms);  // the receive runs on a pool thread
            continue;
        }
        const auto wait = *next - test.clock().monotonicNow();
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        if (waits.size() == expected.size()) break;
        test.advance(wait);
    }
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(handled, std::vector<std::string>{"c1"});
    while (
        (completed == 0 || FakeTransportExports::released() < FakeTransportExports::handedOut()) &&
        std::chrono::steady_clock::now() < giveUp)
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(completed, 1);
    service.stop();
}

// Three requests in a row, and then failures; the calls made and the requests completed.
std::atomic<int> backToBackReceives{0};
std::atomic<int> backToBackCompleted{0};
const char* const backToBackRequests[] = {
    R"({"ok":true,"terminalRequest":{"requestID":"r1","controllerID":"c1",)"
    R"("command":{"action":"list"}}})",
    R"({"ok":true,"terminalRequest":{"requestID":"r2","controllerID":"c2",)"
    R"("command":{"action":"list"}}})",
    R"({"ok":true,"terminalRequest":{"requestID":"r3","controllerID":"c3",)"
    R"("command":{"action":"list"}}})",
};

TEST(FeatureServiceBackoff, ATakenRequestIsFollowedByTheNextReceiveWithoutAWait) {
    using namespace std::chrono_literals;
    FakeTransportExports fake;
    backToBackReceives = 0;
    backToBackCompleted = 0;
    fake.table.receiveTerminalRequest = [] {
        const int call = backToBackReceives++;
        if (call < static_cast<int>(std::size(backToBackRequests)))
            return FakeTransportExports::result(backToBackRequests[call]);
        return FakeTransportExports::result(
            R"({"ok":false,"error":"The Corvane host session is not running"})");
    };
    fake.table.completeTerminalRequest = [](const char*, const uint8_t*, int32_t) {
        ++backToBackCompleted;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    std::vector<std::string> handled;
    FeatureHandlers handlers;
    handlers.terminal = [&](TerminalCommand, std::string controllerID,
                            BootTime) -> asio::awaitable<TerminalReply> {
        handled.push_back(controllerID);
        co_return TerminalReply();
    };
    TestExecutor& test = lastingTestExecutor();
    FeatureChannelService service(test.executor(), std::move(handlers));
    service.start();

    // The clock never moves, so a wait after a taken request would hold the loop for good; the
    // first wait must be the one after the first failed receive.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!test.clock().nextTimer() && std::chrono::steady_clock::now() < giveUp)
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);  // a receive runs on a pool
    ASSERT_TRUE(test.clock().nextTimer());
    EXPECT_EQ(*test.clock().nextTimer() - test.clock().monotonicNow(), 250ms);
    EXPECT_EQ(backToBackReceives, 4);
    while ((backToBackCompleted < static_cast<int>(handled.size()) ||
            FakeTransportExports::released() < FakeTransportExports::handedOut()) &&
           std::chrono::steady_clock::now() < giveUp)
        if (test.runReady() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handled, (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(backToBackCompleted, 3);
    service.stop();
}

std::atomic<int> finishes{0};

// Sends records until the follow is over, noting how many finishes had been made by then.
class ScriptedFollowEntry final : public TerminalFollowEntry {
  public:
    asio::awaitable<void> follow(TerminalCommand, std::string, Sender send) override {
        terminal::TerminalFollowRecord record;
        record.targetEpoch = "e1";
        try {
            for (;;) {
                co_await send(terminal::TerminalFollowCodec::encode(record));
                ++sent;
            }
        } catch (const TransportBridgeError& error) {
            endedCode = error.code();
            finishesAtEnd = finishes.load();
        }
    }
    int sent = 0;
    std::string endedCode;
    int finishesAtEnd = -1;
};

TEST_F(FeatureService, TheFollowDriverFinishesTheFollowAfterTheFirstEndedSend) {
    FakeTransportExports counting;
    finishes = 0;
    counting.table.finishTerminalFollow = [](const char* id) {
        ++finishes;
        return libraryExports().finishTerminalFollow(id);
    };
    ScriptedFollowEntry entry;
    RemoteTerminalRequest request{"never-announced", phone_.clientID,
                                  TerminalCommand(TerminalCommand::Action::follow)};
    runOnController(FeatureChannelService::driveFollow(bridge(), entry, request));
    EXPECT_EQ(entry.sent, 0);
    EXPECT_EQ(entry.endedCode, "ended");
    EXPECT_EQ(entry.finishesAtEnd, 1);
    EXPECT_GE(finishes, 1);
}

}  // namespace
}  // namespace corvane::transport_bridge
