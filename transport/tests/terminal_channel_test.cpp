// The terminal request channel end to end: a paired test phone sends commands over real QUIC on
// 127.0.0.1, the test plays the host app through the receive and complete exports.
#include <algorithm>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channel_test_client.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/quic/test_paths.hpp"
#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/host_channels.hpp"

namespace corvane::transport::channel_test {
namespace {

std::string inputCommand() {
    return R"({"action":"input","id":")" + std::string(sessionID) +
           R"(","epoch":3,"lease":"L-1","data":"aGk=","submit":true,"paste":{"a":[1,2]}})";
}

class TerminalChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_.pair(phone_);
        connection_ = host_.connect(phone_);
        ASSERT_TRUE(connection_);
        ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
    }

    SentCommand sendTerminal(std::string_view command) {
        return ChannelHost::send(*connection_, "CVT1", command);
    }

    // Runs `receive` (which calls CorvaneReceiveTerminalRequest) on a thread of its own, and
    // returns once it waits for a request: the host's loop then hands the phone's next command
    // straight to it.
    template <class Receive>
    auto waitingReceive(Receive receive) {
        auto waiting = std::async(std::launch::async, std::move(receive));
        EXPECT_TRUE(eventually([&] { return host_.channels().terminalRequests.receiveWaits(); }));
        return waiting;
    }
    std::future<std::string> waitingReceive() {
        return waitingReceive([] { return Envelope(CorvaneReceiveTerminalRequest()).text(); });
    }

    ChannelHost host_;
    TestPhone phone_;
    std::shared_ptr<quic::Connection> connection_;
};

TEST_F(TerminalChannelTest, CommandReachesTheHostAppAndItsReplyComesBack) {
    SentCommand sent = sendTerminal(inputCommand());
    Envelope received(CorvaneReceiveTerminalRequest());
    ASSERT_TRUE(received.ok()) << received.text();
    const std::string id = received.insideString("terminalRequest", "requestID");
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(received.insideString("terminalRequest", "controllerID"), phone_.clientID);
    // Every member arrives as the phone sent it.
    auto command = json::Document::parse(received.inside("terminalRequest", "command"));
    auto expected = json::Document::parse(inputCommand());
    EXPECT_EQ(command.root().dump(), expected.root().dump());

    // Replies outside 1 byte to 4 MiB, or not one JSON value, are refused and leave the request
    // pending.
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, "").error(),
              "Terminal reply is too large");
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, std::string(4'194'305, ' ')).error(),
              "Terminal reply is too large");
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, "{\"a\":").error(),
              "Terminal reply is invalid");
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, "1 2").error(),
              "Terminal reply is invalid");

    EXPECT_TRUE(complete(CorvaneCompleteTerminalRequest, id, R"({"ok":true,"rows":[1]})").ok());
    EXPECT_EQ(sent.reply(), R"({"ok":true,"rows":[1]})");
    Envelope again = complete(CorvaneCompleteTerminalRequest, id, "{}");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "terminal request expired");
    EXPECT_EQ(host_.channels().terminalRequests.pendingCount(), 0u);
}

// Whole, also when the command went straight to a receive that waited for it (the completing
// thread then leaves the write, which waits for the phone, to a task of the host's).
TEST_F(TerminalChannelTest, LargestReplyIsWrittenWhole) {
    for (const bool receiveWaits : {false, true}) {
        SCOPED_TRACE(receiveWaits ? "a receive waits" : "no receive waits");
        std::future<std::string> waiting;
        if (receiveWaits) waiting = waitingReceive();
        SentCommand sent = sendTerminal(R"({"action":"list"})");
        Envelope received(receiveWaits ? Envelope(waiting.get())
                                       : Envelope(CorvaneReceiveTerminalRequest()));
        const std::string id = received.insideString("terminalRequest", "requestID");
        const std::string reply = "\"" + std::string(4'194'302, 'r') + "\"";
        EXPECT_TRUE(complete(CorvaneCompleteTerminalRequest, id, reply).ok());
        EXPECT_EQ(sent.reply(), reply);
    }
}

// The threads a terminal command and its reply pass, the host app's among them. A command that a
// waiting receive takes is handed to it on the host's loop, and the thread that completes it
// writes the reply: four thread hand-offs (the network both ways, the host's loop to the host
// app, and the phone's loop to its caller). With no receive waiting, the channel's handler offers
// the command and writes the reply it waited for: two more (to the handler, and from the host app
// back to it). Either way the writer sends the reply itself when the host's loop is lent to it;
// when the loop is still at work (its acknowledgement timer, or a busy machine that took its core
// between handing the command on and lending itself), the reply goes out with the loop's next
// write: one more, and only then.
// Each step's thread as a letter, the first thread seen being "a", for a failure's message.
std::string threadLetters(const std::vector<std::thread::id>& path) {
    std::vector<std::thread::id> seen;
    std::string letters;
    for (const std::thread::id& thread : path) {
        auto found = std::find(seen.begin(), seen.end(), thread);
        if (found == seen.end()) found = seen.insert(seen.end(), thread);
        letters += static_cast<char>('a' + (found - seen.begin()));
    }
    return letters;
}

TEST_F(TerminalChannelTest, ACommandThatAWaitingReceiveTakesPassesFourThreadHandOffs) {
    quic::test::PathRecorder recorder;
    // The phone and the host stop, however the test ends, before the recorder goes.
    struct Closer {
        ChannelHost& host;
        std::shared_ptr<quic::Connection>& connection;
        ~Closer() {
            connection->close(0, "client disconnected");
            host.server->close();
        }
    } closer{host_, connection_};
    // One command, answered by a receive that waits for it or starts once it is pending: the
    // threads of its stream's steps, with the host app's between the host's read of the command
    // and its write of the reply (empty when a step is missing or the reply is wrong). A first
    // exchange takes what is left of the handshake; it has to be answered, whatever steps it took.
    auto exchange = [&](bool receiveWaits, bool warmUp = false) -> std::vector<std::thread::id> {
        const auto answer = [] {
            Envelope received(CorvaneReceiveTerminalRequest());
            (void)complete(CorvaneCompleteTerminalRequest,
                           received.insideString("terminalRequest", "requestID"), R"({"ok":1})");
            return std::this_thread::get_id();
        };
        std::future<std::thread::id> answered;
        if (receiveWaits) answered = waitingReceive(answer);
        // Written and ended in one call, so that the caller's thread sends it.
        SentCommand sent{std::move(connection_->openStream(within(10s)).value())};
        if (sent.stream->writeAndClose(within(10s), asBytes(R"(CVT1{"action":"list"})"))) return {};
        if (!receiveWaits) {
            EXPECT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 1));
            answered = std::async(std::launch::async, answer);
        }
        if (sent.reply() != R"({"ok":1})") return {};
        if (warmUp) return {answered.get()};
        std::vector<std::thread::id> path = recorder.requestPath(sent.stream->id());
        if (path.size() != 9) return {};
        path.insert(path.begin() + 5, answered.get());  // after the host's read, its step 4
        return path;
    };
    ASSERT_FALSE(exchange(true, true).empty());  // after it, nothing of the handshake is left

    struct Case {
        const char* name;
        bool receiveWaits;
        int mostHandOffs;
    };
    for (const Case& c :
         {Case{"a receive waits", true, 4}, Case{"the handler offers it", false, 6}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(recorder.waitUntilClientQuiet());
        const std::vector<std::thread::id> path = exchange(c.receiveWaits);
        ASSERT_EQ(path.size(), 10u);
        EXPECT_EQ(path[1], std::this_thread::get_id()) << "the phone's caller did not send";
        // The host's loop is the thread that read the command off the network.
        const bool loopSentTheReply = path[7] == path[2] && path[6] != path[2];
        EXPECT_LE(quic::test::handOffs(path), c.mostHandOffs + (loopSentTheReply ? 1 : 0))
            << "path, step by step: " << threadLetters(path);
    }
}

TEST_F(TerminalChannelTest, UntakenRequestIsWithdrawnAndAnIdleReceiveSaysSo) {
    SentCommand stale = sendTerminal(R"({"action":"list"})");
    ASSERT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 1));
    ASSERT_TRUE(host_.timerDueIn(5s));
    host_.clock.advance(5s);
    EXPECT_EQ(stale.reply(), "");
    ASSERT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 0));

    // A receive that starts afterwards does not see it: after 5 s it answers "receive-idle",
    // while other exports answer at once.
    auto receive = std::async(std::launch::async,
                              [] { return Envelope(CorvaneReceiveTerminalRequest()).text(); });
    ASSERT_TRUE(host_.timerDueIn(5s));
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, "unknown", "{}").error(),
              "terminal request expired");
    EXPECT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
    EXPECT_EQ(receive.wait_for(50ms), std::future_status::timeout);
    host_.clock.advance(5s);
    EXPECT_EQ(receive.get(),
              R"({"ok":false,"error":"No pending request","errorCode":"receive-idle"})");
}

// The host's stop ends a waiting receive at once, and a later one does not wait: the host's feature
// loops end with it instead of waiting out their 5 s.
TEST_F(TerminalChannelTest, TheHostsStopEndsReceivesWithoutWaitingOutTheirLimit) {
    auto receiving = [](char* (*receive)()) {
        return std::async(std::launch::async, [receive] { return Envelope(receive()).text(); });
    };
    // A receive still waiting after 30 s is let go by its limit, so that the failure is reported.
    auto answer = [this](std::future<std::string>& receive) {
        if (receive.wait_for(30s) != std::future_status::ready) host_.clock.advance(5s);
        return receive.get();
    };
    auto waiting = receiving(CorvaneReceiveTerminalRequest);
    ASSERT_TRUE(host_.timerDueIn(5s));
    host_.server->close();
    auto later = receiving(CorvaneReceivePresentationRequest);
    const std::string canceled = R"({"ok":false,"error":"context canceled"})";
    EXPECT_EQ(answer(waiting), canceled);
    EXPECT_EQ(answer(later), canceled);
}

// A request taken but not answered within 25 s of its take, or within 28 s of its offer (the
// phone's 30 s less a margin), is answered that the computer is still working on it, never left
// without a reply; the request expires, and the host logs it with its action and wait.
TEST_F(TerminalChannelTest, TakenRequestUnansweredInTimeIsToldStillWorkingAndExpires) {
    struct Case {
        const char* name;
        bool receiveWaits;  // the command goes straight to a receive that waits for it
        std::chrono::seconds beforeTake;
        std::chrono::seconds afterTake;
    };
    for (const Case c : {Case{"taken at once", false, 0s, 25s}, Case{"taken late", false, 4s, 24s},
                         Case{"taken by a waiting receive", true, 0s, 25s}}) {
        SCOPED_TRACE(c.name);
        log::CaptureSink log;
        std::future<std::string> waiting;
        if (c.receiveWaits) waiting = waitingReceive();
        SentCommand sent = sendTerminal(R"({"action":"models"})");
        ASSERT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 1));
        if (!c.receiveWaits) {
            ASSERT_TRUE(host_.timerDueIn(5s));  // the take's limit, set after the overall one
            host_.clock.advance(c.beforeTake);
        }
        Envelope received(c.receiveWaits ? Envelope(waiting.get())
                                         : Envelope(CorvaneReceiveTerminalRequest()));
        const std::string id = received.insideString("terminalRequest", "requestID");
        ASSERT_TRUE(host_.timerDueIn(c.afterTake));
        host_.clock.advance(c.afterTake);
        EXPECT_EQ(sent.reply(), hostStillWorkingReply);
        EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, "{}").error(),
                  "terminal request expired");
        std::vector<std::string> told;
        for (const log::Entry& entry : log.entries())
            if (entry.message.find("not answered in time") != std::string::npos)
                told.push_back(entry.message);
        EXPECT_EQ(told, std::vector<std::string>{
                            fmt::format("terminal request not answered in time: action=models "
                                        "waitedMS={}",
                                        (c.beforeTake + c.afterTake) / 1ms)});
    }
}

TEST_F(TerminalChannelTest, ReplyIsDroppedWhenTerminalsWereTurnedOffMeanwhile) {
    for (const bool receiveWaits : {false, true}) {
        SCOPED_TRACE(receiveWaits ? "a receive waits" : "no receive waits");
        ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
        std::future<std::string> waiting;
        if (receiveWaits) waiting = waitingReceive();
        SentCommand sent = sendTerminal(R"({"action":"list"})");
        Envelope received(receiveWaits ? Envelope(waiting.get())
                                       : Envelope(CorvaneReceiveTerminalRequest()));
        EXPECT_TRUE(Envelope(CorvaneSetTerminalsAvailable(0)).ok());
        // The completion itself succeeds; the phone gets nothing.
        EXPECT_TRUE(complete(CorvaneCompleteTerminalRequest,
                             received.insideString("terminalRequest", "requestID"), "{}")
                        .ok());
        EXPECT_EQ(sent.reply(), "");
    }
}

// A command handed to a waiting receive, whose phone goes before it is answered, expires: its
// completion is refused, and its slot is free again.
TEST_F(TerminalChannelTest, AHandedOverCommandExpiresWhenItsConnectionEnds) {
    std::future<std::string> waiting = waitingReceive();
    SentCommand sent = sendTerminal(R"({"action":"list"})");
    Envelope received(waiting.get());
    ASSERT_TRUE(received.ok()) << received.text();
    connection_->close(0, "client disconnected");
    ASSERT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 0));
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest,
                       received.insideString("terminalRequest", "requestID"), "{}")
                  .error(),
              "terminal request expired");
    // All sixteen slots are free again.
    EXPECT_TRUE(eventually([&] {
        std::vector<InFlightSlot> slots;
        while (std::optional<InFlightSlot> slot = host_.channels().terminalRequests.takeSlot())
            slots.push_back(std::move(*slot));
        return slots.size() == 16;
    }));
}

TEST_F(TerminalChannelTest, SeventeenthStreamIsRefusedWhileSixteenWait) {
    std::vector<SentCommand> waiting;
    for (int i = 0; i < 16; ++i)
        waiting.push_back(
            sendTerminal(R"({"action":"directories","directory":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(ChannelHost::pending(host_.channels().terminalRequests, 16));
    // The slots are the terminal queue's own: a presentation still gets through meanwhile.
    SentCommand presentation = ChannelHost::send(*connection_, "CVP1", R"({"action":"decks"})");
    ASSERT_TRUE(ChannelHost::pending(host_.channels().presentationRequests, 1));

    // The seventeenth is told the host is busy, its command unread.
    SentCommand refused = sendTerminal(R"({"action":"list"})");
    EXPECT_EQ(refused.reply(), hostBusyReply);
    EXPECT_EQ(host_.channels().terminalRequests.pendingCount(), 16u);

    // Each of the sixteen gets its own reply.
    for (int i = 0; i < 16; ++i) {
        Envelope received(CorvaneReceiveTerminalRequest());
        ASSERT_TRUE(received.ok());
        const std::string directory =
            json::Document::parse(received.inside("terminalRequest", "command"))
                .root()
                .find("directory")
                ->dump();
        EXPECT_TRUE(complete(CorvaneCompleteTerminalRequest,
                             received.insideString("terminalRequest", "requestID"),
                             "{\"echo\":" + directory + "}")
                        .ok());
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(waiting[i].reply(), "{\"echo\":" + std::to_string(i) + "}");

    Envelope decks(CorvaneReceivePresentationRequest());
    EXPECT_TRUE(complete(CorvaneCompletePresentationRequest,
                         decks.insideString("presentationRequest", "requestID"), "[]")
                    .ok());
    EXPECT_EQ(presentation.reply(), "[]");
}

TEST_F(TerminalChannelTest, InvalidCommandsAreDroppedWithoutReply) {
    const std::vector<std::string> invalid{
        "",
        "not json",
        "[1]",
        R"({"action":"rename","id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","name":"x"})",
        R"({"action":"rename","id":")" + std::string(sessionID) + R"(","lease":1})",
        R"({"action":"input","id":")" + std::string(sessionID) + R"(","data":"not base64"})",
        R"({"action":7})",
    };
    for (const std::string& command : invalid) {
        SCOPED_TRACE(command);
        EXPECT_EQ(sendTerminal(command).reply(), "");
    }
    // Over 4 MiB after the magic.
    EXPECT_EQ(sendTerminal(std::string(4'194'305, ' ')).reply(), "");
    EXPECT_EQ(host_.channels().terminalRequests.pendingCount(), 0u);
    EXPECT_EQ(connection_->end(), std::nullopt);
}

TEST(TerminalChannelSwitch, OffRefusalIsExactForEveryActionAndPresentations) {
    ChannelHost host;
    TestPhone phone;
    host.pair(phone);
    auto connection = host.connect(phone);
    const std::string refusal =
        R"({"accepted":false,"error":"Terminals and Files are off on the computer. Turn them on in Corvane on the computer."})";
    const std::string id(sessionID);
    for (const std::string& command :
         {std::string(R"({"action":"list"})"), R"({"action":"follow","id":")" + id + "\"}",
          R"({"action":"activity","id":")" + id + "\"}"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(ChannelHost::send(*connection, "CVT1", command).reply(), refusal);
    }
    EXPECT_EQ(ChannelHost::send(*connection, "CVP1", R"({"action":"decks"})").reply(), refusal);
    // Todos have no switch.
    SentCommand todo = ChannelHost::send(*connection, "CVD1", R"({"action":"summary"})");
    EXPECT_TRUE(ChannelHost::pending(host.channels().todoRequests, 1));
    EXPECT_EQ(host.channels().terminalRequests.pendingCount(), 0u);
    EXPECT_EQ(host.channels().presentationRequests.pendingCount(), 0u);

    // While the app side stops the host, the refusal says so rather than that the switch is off.
    host.server->beginStopping();
    EXPECT_EQ(ChannelHost::send(*connection, "CVT1", R"({"action":"list"})").reply(),
              serviceStoppingRefusal);
    EXPECT_EQ(ChannelHost::send(*connection, "CVP1", R"({"action":"decks"})").reply(),
              serviceStoppingRefusal);
}

TEST(TerminalChannelActivity, IsAnsweredByTheChannelAndRecordsTheInterestInLowerCase) {
    ChannelHost host;
    TestPhone phone;
    host.pair(phone);
    auto connection = host.connect(phone);
    ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
    const std::string id(sessionID);
    const std::string shortID = id.substr(0, 35);
    const std::string command = R"({"action":"activity","id":")" + id + R"(","epoch":2})";
    EXPECT_EQ(ChannelHost::send(*connection, "CVT1", command).reply(), R"({"accepted":true})");
    // A session id of 35 characters is no terminal command: it is not answered.
    const std::string invalid = R"({"action":"activity","id":")" + shortID + R"(","epoch":2})";
    EXPECT_EQ(ChannelHost::send(*connection, "CVT1", invalid).reply(), "");
    std::string lower = id;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lock(host.server->deliveryMutex());
    EXPECT_TRUE(activityInterestedLocked(*host.server, phone.clientID, lower));
    EXPECT_FALSE(activityInterestedLocked(*host.server, phone.clientID, shortID));
    EXPECT_EQ(host.channels().terminalRequests.pendingCount(), 0u);
}

TEST(TerminalExports, WithoutAHostTheyRefuseAfterCheckingTheirInput) {
    EXPECT_EQ(Envelope(CorvaneReceiveTerminalRequest()).error(),
              "The Corvane host session is not running");
    EXPECT_EQ(Envelope(CorvaneSetTerminalsAvailable(1)).error(),
              "The Corvane host session is not running");
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, "id", "{").error(),
              "Terminal reply is invalid");
    EXPECT_EQ(Envelope(CorvaneCompleteTerminalRequest("id", nullptr, -1)).error(),
              "Terminal reply is too large");
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, "id", "{}").error(),
              "The Corvane host session is not running");
}

}  // namespace
}  // namespace corvane::transport::channel_test
