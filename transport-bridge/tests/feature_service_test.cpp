// The Mac side's feature loops and follow driver against the library's real host, with a phone
// signed in through its client exports.
#include "corvane/transport-bridge/feature_service.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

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

TEST(ReceiveBackoff, DoublesFromAQuarterSecondToFiveSecondsAndStartsOverAfterASuccess) {
    ReceiveBackoff backoff;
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
