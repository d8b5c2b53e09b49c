// The phone's request channels end to end: a paired phone signed in to a real host on 127.0.0.1,
// its session installed for the host's pin, and both halves driven through the exports as the
// apps on either side call them. Both clocks are manual, so the follow's 45 s read limit passes
// only when a test advances the phone's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/transport/client_channels.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/resumption.hpp"

namespace corvane::transport::channel_test {
namespace {

using namespace std::chrono_literals;

// Drives the phone's exports and the host app's exports against each other in one process, over a
// real connection. The fixture publishes a host and a paired session in the process state, where
// the exports find them by pin. A test registers this one operation id, sends a command on another
// thread, and plays the host app on its own thread by receiving the request and completing it. A
// command uses up its operation, while a follow keeps it until it is ended, so the id must be
// registered again before its next use.
constexpr const char* operationID = "7D5C0E52-3A1B-4C6D-9E8F-0123456789AB";

// Built from sessionID, an upper-case UUID, because a follow is refused when its session id has
// another form.
const std::string followCommand =
    R"({"action":"follow","id":")" + std::string(sessionID) + R"(","position":0})";

// Looks in the operation table under the process state's mutex, since exports running on other
// threads change the same table.
bool registered(std::string_view id) {
    std::lock_guard lock(state().mutex);
    return state().operations.contains(id);
}

// Makes the fixture's host and session visible to the exports. They take a pin or an operation id
// and no object, so without the entries in the process state they would find neither the host nor
// the session.
class ClientChannels : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        // The resumption test needs these routes, and they have to be in place before the host
        // starts, because startHost takes the table over.
        addResumptionRoutes(routes);
        startHost(std::move(routes));
        session_ = pairedSession();
        // The lock is taken after the host has started and the phone has paired, so the mutex is
        // not held during that network work.
        std::lock_guard lock(state().mutex);
        state().host = server_;
        state().clients[pin_].client = session_;
        state().clients[pin_].direct = true;
    }

    void TearDown() override {
        // Runs for tests without a follow too. Ending comes first so that a follow left open by a
        // failed test stops before its session is taken away.
        CorvaneEndTerminalFollow(operationID);
        stopClientSession(pin_);
        {
            // The inner block gives the mutex back before the base fixture's teardown runs. The
            // host is removed only if it is still this fixture's own.
            std::lock_guard lock(state().mutex);
            if (state().host == server_) state().host.reset();
        }
        ClientFixture::TearDown();
    }

    // An ASSERT inside a helper returns from the helper and not from the test, so after a failure
    // here the test goes on with no registered operation.
    void begin() {
        Envelope begun(CorvaneBeginClientOperation(pin_.c_str(), operationID));
        ASSERT_TRUE(begun.ok()) << begun.text();
    }
    void terminalsOn() { ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok()); }

    using CommandExport = char* (*)(const char*, const uint8_t*, int32_t, const char*);
    // Runs the export on its own thread, because a command blocks until the host side answers. The
    // returned future must be kept: the destructor of a future from std::async waits for the task,
    // so dropping it would make the call synchronous and could block before the test has played
    // the host app.
    std::future<Envelope> sendAsync(CommandExport export_, std::string command,
                                    std::string hostPin = {}) {
        if (hostPin.empty()) hostPin = pin_;
        // Captures by value, so the command and pin texts live in the task and the pointers handed
        // to the export stay valid for the whole call.
        return std::async(std::launch::async, [=] {
            return Envelope(export_(operationID, reinterpret_cast<const uint8_t*>(command.data()),
                                    static_cast<int32_t>(command.size()), hostPin.c_str()));
        });
    }
    // Waits on the calling thread, so it suits commands that finish without the host app, such as
    // refusals; a command that needs an answer from the same thread would wait for itself.
    Envelope send(CommandExport export_, const std::string& command, std::string hostPin = {}) {
        return sendAsync(export_, command, std::move(hostPin)).get();
    }

    std::shared_ptr<ClientSession> session_;
};

TEST_F(ClientChannels, ATerminalCommandReachesTheHostAppAndItsReplyComesBack) {
    terminalsOn();
    begin();
    // The name is an object and not a string, which shows that a member's raw value reaches the
    // host app unchanged.
    auto sent =
        sendAsync(CorvaneTerminalCommand, R"({"action":"rename","id":")" + std::string(sessionID) +
                                              R"(","name":{"text":"build"}})");
    Envelope request(CorvaneReceiveTerminalRequest());
    ASSERT_TRUE(request.ok()) << request.text();
    EXPECT_EQ(
        request.inside("terminalRequest", "command"),
        R"({"action":"rename","id":")" + std::string(sessionID) + R"(","name":{"text":"build"}})");
    EXPECT_FALSE(request.insideString("terminalRequest", "controllerID").empty());
    const std::string id = request.insideString("terminalRequest", "requestID");
    // The request id ties the answer to the waiting command. Only after this call can the phone's
    // side return, so the future is read afterwards.
    EXPECT_TRUE(
        complete(CorvaneCompleteTerminalRequest, id, R"({"accepted":true,"n":[1,2]})").ok());

    Envelope reply = sent.get();
    ASSERT_TRUE(reply.ok()) << reply.text();
    EXPECT_EQ(reply.member("terminalReply"), R"({"accepted":true,"n":[1,2]})");
    // A successful command removes its operation as well, without a separate call to end it.
    EXPECT_FALSE(registered(operationID));
}

TEST_F(ClientChannels, EveryCommandRefusalFinishesItsOperation) {
    struct Case {
        const char* name;
        CommandExport export_;
        std::string command;
        std::string hostPin;  // empty: the host's
        std::string error;
        std::string errorCode;
    };
    // A well-formed pin of 32 bytes that belongs to no host here, so the refusal is about the
    // computer and not about the pin's form.
    const std::string wrongPin = base64UrlEncode(Bytes(32, 7));
    const std::string rename = R"({"action":"rename","id":")" + std::string(sessionID) + R"("})";
    const std::vector<Case> cases{
        {"terminal, empty", CorvaneTerminalCommand, "", "", "Terminal command is too large", ""},
        {"terminal, not JSON", CorvaneTerminalCommand, "{", "", "Terminal command is invalid", ""},
        {"terminal, lower-case id", CorvaneTerminalCommand,
         R"({"action":"rename","id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})", "",
         "terminal command is invalid", ""},
        {"terminal, member of another action", CorvaneTerminalCommand,
         R"({"action":"rename","id":")" + std::string(sessionID) + R"(","lease":1})", "",
         "terminal command is invalid", ""},
        {"terminal, another computer", CorvaneTerminalCommand, rename, wrongPin,
         "terminal belongs to a different computer", ""},
        {"terminals off", CorvaneTerminalCommand, rename, "", "", ""},
        {"follow, empty", CorvaneBeginTerminalFollow, "", "", "Terminal command is too large", ""},
        {"follow, not JSON", CorvaneBeginTerminalFollow, "[", "", "Terminal command is invalid",
         ""},
        {"follow, not a follow", CorvaneBeginTerminalFollow, rename, "",
         "terminal follow is invalid", ""},
        {"follow, another computer", CorvaneBeginTerminalFollow, followCommand, wrongPin,
         "terminal belongs to a different computer", ""},
        {"todo, empty", CorvaneTodoCommand, "", "", "Todo command is too large", ""},
        {"todo, too large", CorvaneTodoCommand, std::string(1'048'577, ' '), "",
         "Todo command is too large", ""},
        {"todo, not JSON", CorvaneTodoCommand, "nope", "", "Todo command is invalid", ""},
        {"todo, unknown action", CorvaneTodoCommand, R"({"action":"purge"})", "",
         "todo command is invalid", ""},
        {"todo, member of another action", CorvaneTodoCommand, R"({"action":"watch","records":[]})",
         "", "todo command is invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered anew for each row, because the row before has used the operation up; the
        // check at the end of the loop holds that rule for refusals too.
        begin();
        Envelope result = send(c.export_, c.command, c.hostPin);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.text();
            EXPECT_EQ(result.member("terminalReply"), terminalsOffRefusal);
        } else {
            EXPECT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(result.errorCode(), c.errorCode);
        }
        EXPECT_FALSE(registered(operationID));
    }

    // Without a registered operation.
    EXPECT_EQ(send(CorvaneTerminalCommand, rename).error(), errOperationNotRegistered);
    EXPECT_EQ(send(CorvaneTodoCommand, R"({"action":"summary"})").error(),
              errOperationNotRegistered);
    // A follow tells a missing operation differently from the other commands: it reports a
    // cancellation, with the code "canceled".
    Envelope follow = send(CorvaneBeginTerminalFollow, followCommand);
    EXPECT_EQ(follow.errorCode(), "canceled");
    EXPECT_EQ(follow.error(), errOperationCancelled);
}

TEST_F(ClientChannels, ATodoCommandRoundTripsWithoutTheTerminalsSwitch) {
    begin();
    auto sent = sendAsync(CorvaneTodoCommand,
                          R"({"action":"summary","generation":7,"expectedListID":"L"})");
    Envelope request(CorvaneReceiveTodoRequest());
    ASSERT_TRUE(request.ok()) << request.text();
    // The members arrive in another order than the phone sent them, with expectedListID before
    // generation, so this comparison depends on the order in which the command is encoded.
    EXPECT_EQ(request.inside("todoRequest", "command"),
              R"({"action":"summary","expectedListID":"L","generation":7})");
    EXPECT_TRUE(complete(CorvaneCompleteTodoRequest,
                         request.insideString("todoRequest", "requestID"), R"(["done"])")
                    .ok());
    Envelope reply = sent.get();
    ASSERT_TRUE(reply.ok()) << reply.text();
    // The reply is an array here, so the host app's answer need not be an object.
    EXPECT_EQ(reply.member("todoReply"), R"(["done"])");
    EXPECT_FALSE(registered(operationID));
}

TEST_F(ClientChannels, CancellingTheOperationEndsAWaitingCommandWithCanceled) {
    struct Case {
        const char* name;
        CommandExport export_;
        std::string command;
        std::function<Envelope()> receive;
    };
    const std::vector<Case> cases{
        {"terminal", CorvaneTerminalCommand, R"({"action":"list"})",
         [] { return Envelope(CorvaneReceiveTerminalRequest()); }},
        {"todo", CorvaneTodoCommand, R"({"action":"watch","generation":1})",
         [] { return Envelope(CorvaneReceiveTodoRequest()); }},
    };
    terminalsOn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        auto sent = sendAsync(c.export_, c.command);
        // Taking the request first proves that the command has reached the host app and is waiting
        // there; cancelling earlier could hit it before it was sent.
        ASSERT_TRUE(c.receive().ok());  // the host app holds it and does not answer
        CorvaneCancelClientOperation(operationID);
        // Bounded, so a cancel that does not wake the command shows up as a failure at this line
        // instead of at a get() without a limit.
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
        Envelope result = sent.get();
        EXPECT_EQ(result.errorCode(), "canceled");
        EXPECT_EQ(result.error(), errOperationCancelled);
        EXPECT_FALSE(registered(operationID));
    }
}

// While every in-flight slot of a channel is taken, the host answers the next command that it is
// busy without reading it, and the phone reports that apart from every other failure.
TEST_F(ClientChannels, AChannelWithEveryRequestInFlightAnswersBusyAndReadsNothing) {
    // Both switches are needed, since with one off the host would answer its commands with a
    // refusal or with silence and they would not fill the queue.
    terminalsOn();
    ASSERT_TRUE(Envelope(CorvaneSetRecordingsAvailable(1)).ok());
    // Returns a pointer into the caller's string, so the string has to be a named one that
    // outlives the export call.
    auto bytesOf = [](const std::string& text) {
        return reinterpret_cast<const uint8_t*>(text.data());
    };
    auto length = [](const std::string& text) { return static_cast<int32_t>(text.size()); };
    const std::string status = R"({"action":"status","id":")" + std::string(sessionID) + R"("})";
    struct Channel {
        const char* name;
        std::string_view magic;
        std::string filler;  // a command that waits in the channel's queue
        std::size_t slots;
        std::function<std::size_t()> pending;
        std::function<Envelope()> busyCall;  // one more command, through the phone's export
    };
    HostChannels& channels = server_->channels();
    // Follow has its own row but the same magic, queue and 16 slots as terminal, so the two share
    // one limit. Its busy answer also shows up later: beginning succeeds, and the first record
    // received carries the error, after which the follow has to be ended by hand.
    const std::vector<Channel> cases{
        {"terminal", "CVT1", R"({"action":"list"})", 16,
         [&] { return channels.terminalRequests.pendingCount(); },
         [&] {
             begin();
             return send(CorvaneTerminalCommand, R"({"action":"list"})");
         }},
        {"follow", "CVT1", R"({"action":"list"})", 16,
         [&] { return channels.terminalRequests.pendingCount(); },
         [&] {
             begin();
             Envelope begun = send(CorvaneBeginTerminalFollow, followCommand);
             EXPECT_TRUE(begun.ok()) << begun.text();
             Envelope first(CorvaneReceiveTerminalFollowRecord(operationID));
             CorvaneEndTerminalFollow(operationID);
             return first;
         }},
        {"todo", "CVD1", R"({"action":"summary"})", 8,
         [&] { return channels.todoRequests.pendingCount(); },
         [&] {
             begin();
             return send(CorvaneTodoCommand, R"({"action":"summary"})");
         }},
        {"presentation", "CVP1", R"({"action":"decks"})", 8,
         [&] { return channels.presentationRequests.pendingCount(); },
         [&] {
             const std::string decks = R"({"action":"decks"})";
             return Envelope(
                 CorvanePresentationCommand(bytesOf(decks), length(decks), pin_.c_str()));
         }},
        {"recording", "CVR1", status, 2, [&] { return channels.recordingRequests.pendingCount(); },
         [&] {
             return Envelope(
                 CorvaneRecordingCommand(bytesOf(status), length(status), pin_.c_str()));
         }},
    };
    for (const Channel& channel : cases) {
        SCOPED_TRACE(channel.name);
        std::vector<SentCommand> waiting;
        // The fillers are written straight to streams of the session, past the phone's exports, so
        // they need no registered operations and no threads of their own.
        for (std::size_t i = 0; i < channel.slots; ++i)
            waiting.push_back(
                ChannelHost::send(session_->connection(), channel.magic, channel.filler));
        // The extra command must not be sent before the slots are full; with 16 terminal slots,
        // sending it while 15 are pending would queue it instead of getting the busy answer.
        ASSERT_TRUE(eventually([&] { return channel.pending() == channel.slots; }));

        Envelope busy = channel.busyCall();
        EXPECT_FALSE(busy.ok()) << busy.text();
        EXPECT_EQ(busy.errorCode(), hostBusyCode);
        EXPECT_EQ(busy.error(), errHostBusy);
        EXPECT_FALSE(registered(operationID));
        // The count is unchanged, so the refused command did not enter the queue or push a waiting
        // one out.
        EXPECT_EQ(channel.pending(), channel.slots);

        // Nobody takes the waiting ones: they are withdrawn, and the slots come back.
        hostClock_.advance(5s);
        ASSERT_TRUE(eventually([&] { return channel.pending() == 0; }));
        // An empty reply means the host closed the stream without writing. A filler whose stream
        // could not be opened would read "no stream" and fail here.
        for (const SentCommand& sent : waiting)
            EXPECT_EQ(sent.reply(), "");
    }
}

// Adds the steps shared by the follow tests: starting a follow up to the point where the host app
// holds it, reading a record on another thread, and waiting until that read has set its time
// limit.
class ClientFollow : public ClientChannels {
  protected:
    // Begins a follow; the host app takes it. Returns the follow id.
    std::string beginFollow() {
        terminalsOn();
        begin();
        auto begun = sendAsync(CorvaneBeginTerminalFollow, followCommand);
        // The request is taken but not completed, because it stays open as the channel for
        // records. Its request id is what the host app later uses to send records and to finish
        // the follow. EXPECT is used here because ASSERT cannot be used in a function that returns
        // a value.
        Envelope request(CorvaneReceiveTerminalRequest());
        EXPECT_TRUE(request.ok()) << request.text();
        Envelope result = begun.get();
        EXPECT_TRUE(result.ok()) << result.text();
        EXPECT_TRUE(registered(operationID));  // kept until the end
        return request.insideString("terminalRequest", "requestID");
    }
    std::future<Envelope> receiveAsync() {
        return std::async(std::launch::async,
                          [] { return Envelope(CorvaneReceiveTerminalFollowRecord(operationID)); });
    }
    // Waits until the phone's 45 s read limit is the next timer of its clock.
    bool readWaiting() {
        // Tests wait for this before they advance the clock. A clock moved before the read had set
        // its timer would leave the read its full 45 s from the later time, and the expected
        // timeout would not come.
        return eventually([&] {
            return clientClock_.nextTimer() ==
                   clientClock_.monotonicNow() + terminalFollowReadTimeout;
        });
    }
};

TEST_F(ClientFollow, RecordsArriveInOrderAndTheFollowEndsCleanly) {
    const std::string id = beginFollow();
    // The middle record is 70,000 bytes long, between two short ones, so a record boundary lost or
    // shifted by the long one would show in the third.
    const std::vector<std::string> records{"one", std::string(70'000, 'x'), "three"};
    // Sending runs beside the reading loop, so the test does not depend on the host holding unread
    // records. The task returns the text of the first failed send, or an empty string when the
    // three were sent.
    auto sender = std::async(std::launch::async, [&] {
        for (const std::string& record : records) {
            Envelope sent(CorvaneSendTerminalFollowRecord(
                id.c_str(), reinterpret_cast<const uint8_t*>(record.data()),
                static_cast<int32_t>(record.size())));
            if (!sent.ok()) return sent.text();
        }
        return std::string();
    });
    for (const std::string& record : records) {
        Envelope received(CorvaneReceiveTerminalFollowRecord(operationID));
        ASSERT_TRUE(received.ok()) << received.text();
        // Records travel as bytes and come out of the export as base64 inside a JSON string: "one"
        // arrives as "b25l" with its quotes.
        EXPECT_EQ(received.member("terminalRecord"), "\"" + base64Encode(asBytes(record)) + "\"");
    }
    EXPECT_EQ(sender.get(), "");

    // Finishing is the host app's side of the end. The phone's reader learns of it as the code
    // "ended", which differs from the empty code of an interruption and from "canceled".
    EXPECT_TRUE(Envelope(CorvaneFinishTerminalFollow(id.c_str())).ok());
    Envelope ended(CorvaneReceiveTerminalFollowRecord(operationID));
    EXPECT_EQ(ended.errorCode(), "ended");
    EXPECT_EQ(ended.error(), "The computer ended the terminal follow");

    // The clean end does not remove the operation; the phone's own call does. A read after that
    // finds no follow and reports "canceled".
    CorvaneEndTerminalFollow(operationID);
    EXPECT_FALSE(registered(operationID));
    Envelope after(CorvaneReceiveTerminalFollowRecord(operationID));
    EXPECT_EQ(after.errorCode(), "canceled");
}

TEST_F(ClientFollow, APhoneWaitingFortyFiveSecondsIsInterrupted) {
    beginFollow();
    auto waiting = receiveAsync();
    ASSERT_TRUE(readWaiting());
    // One millisecond short of the limit the read must still be waiting, which the next line
    // checks for 100 ms of real time; the last millisecond then ends it. The host's clock stands
    // still, so its idle limit plays no part.
    clientClock_.advance(terminalFollowReadTimeout - 1ms);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    clientClock_.advance(1ms);
    Envelope interrupted = waiting.get();
    EXPECT_EQ(interrupted.error(), errTerminalFollowInterrupted);
    EXPECT_EQ(interrupted.errorCode(), "");
    // An interruption leaves the operation registered, so the phone still has to end the follow
    // itself.
    EXPECT_TRUE(registered(operationID));
    CorvaneEndTerminalFollow(operationID);
    EXPECT_FALSE(registered(operationID));
}

TEST_F(ClientFollow, TheHostsIdleEndReachesAReaderAsTheCleanEnd) {
    beginFollow();
    auto waiting = receiveAsync();
    ASSERT_TRUE(readWaiting());
    clientClock_.advance(30s);  // the read is younger than its 45 s when the host gives up
    // The read has used 30 of its 45 s, so its own limit cannot be what ends it. The result must
    // be the host's clean end and not the interruption error.
    hostClock_.advance(terminalFollowIdleTimeout);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    Envelope ended = waiting.get();
    EXPECT_EQ(ended.errorCode(), "ended");
    EXPECT_EQ(ended.error(), "The computer ended the terminal follow");
}

TEST_F(ClientFollow, CancellingOrEndingWhileAReadWaitsStopsTheRead) {
    beginFollow();
    auto waiting = receiveAsync();
    ASSERT_TRUE(readWaiting());
    CorvaneCancelClientOperation(operationID);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().errorCode(), "canceled");
    // Cancelling stops the read, but the follow is still ended explicitly, so that the same
    // operation id can be registered again for the second half.
    CorvaneEndTerminalFollow(operationID);
    EXPECT_FALSE(registered(operationID));

    beginFollow();
    // The future is reused. Its first result was already taken with get(), so the assignment has
    // no running task to wait for.
    waiting = receiveAsync();
    ASSERT_TRUE(readWaiting());
    CorvaneEndTerminalFollow(operationID);  // from another thread, while the read waits
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().errorCode(), "canceled");
    EXPECT_FALSE(registered(operationID));
}

TEST_F(ClientChannels, RegisteringResumptionConsumesTheOperation) {
    // A fresh key whose public half the grant must name, which shows that the grant was made for
    // this key.
    test::TestKey key;
    begin();
    Envelope granted(CorvaneRegisterResumption(operationID, key.publicKey.c_str(), 600));
    ASSERT_TRUE(granted.ok()) << granted.text();
    EXPECT_NE(granted.member("resumptionGrant").find(key.publicKey), std::string::npos);
    EXPECT_FALSE(registered(operationID));

    begin();
    // A lifetime of 0 withdraws instead of granting: the call succeeds but its result has no
    // resumptionGrant member, which member() reads as an empty string. It uses up the operation
    // just as a grant does, so the call after it is refused.
    Envelope withdrawn(CorvaneRegisterResumption(operationID, key.publicKey.c_str(), 0));
    ASSERT_TRUE(withdrawn.ok()) << withdrawn.text();
    EXPECT_EQ(withdrawn.member("resumptionGrant"), "");
    EXPECT_FALSE(registered(operationID));

    EXPECT_EQ(Envelope(CorvaneRegisterResumption(operationID, key.publicKey.c_str(), 0)).error(),
              errOperationNotRegistered);
}

TEST_F(ClientChannels, PresentationAndRecordingCommandsUseThePinsSession) {
    auto presented = std::async(std::launch::async, [&] {
        const std::string command = R"({"action":"decks"})";
        return Envelope(CorvanePresentationCommand(reinterpret_cast<const uint8_t*>(command.data()),
                                                   static_cast<int32_t>(command.size()),
                                                   pin_.c_str()));
    });
    // Terminals and Files is off: the host answers with its refusal.
    Envelope refused = presented.get();
    ASSERT_TRUE(refused.ok()) << refused.text();
    // The refusal arrives as a successful reply, so a caller has to read the reply itself to see
    // that the switch is off.
    EXPECT_EQ(refused.member("presentationReply"), terminalsOffRefusal);

    // Recordings are off: the host answers nothing, which the phone tells as no answer.
    const std::string status = R"({"action":"status","id":")" + std::string(sessionID) + R"("})";
    Envelope silent(CorvaneRecordingCommand(reinterpret_cast<const uint8_t*>(status.data()),
                                            static_cast<int32_t>(status.size()), pin_.c_str()));
    // Silence from the host becomes an error on the phone, unlike the refusal above, which comes
    // back as a reply.
    EXPECT_EQ(silent.error(), errHostNoAnswer);

    ASSERT_TRUE(Envelope(CorvaneSetRecordingsAvailable(1)).ok());
    // Sent on another thread, because with recordings on the command waits until this thread has
    // received and completed the request.
    auto recorded = std::async(std::launch::async, [&] {
        return Envelope(CorvaneRecordingCommand(reinterpret_cast<const uint8_t*>(status.data()),
                                                static_cast<int32_t>(status.size()), pin_.c_str()));
    });
    Envelope request(CorvaneReceiveRecordingRequest());
    ASSERT_TRUE(request.ok()) << request.text();
    EXPECT_TRUE(complete(CorvaneCompleteRecordingRequest,
                         request.insideString("recordingRequest", "requestID"),
                         R"({"accepted":true,"offset":12})")
                    .ok());
    Envelope reply = recorded.get();
    ASSERT_TRUE(reply.ok()) << reply.text();
    EXPECT_EQ(reply.member("recordingReply"), R"({"accepted":true,"offset":12})");

    // One byte more than 393,216 (384 KiB). The text is blank and so not valid JSON either, but
    // the size is what gets reported.
    const std::string tooLarge(393'217, ' ');
    EXPECT_EQ(Envelope(CorvaneRecordingCommand(reinterpret_cast<const uint8_t*>(tooLarge.data()),
                                               static_cast<int32_t>(tooLarge.size()), pin_.c_str()))
                  .error(),
              "Recording command is too large");
    // A well-formed pin with no session in the process state. These exports find their session by
    // the pin alone and take no operation id, so the error is that no client is running.
    const std::string other = base64UrlEncode(Bytes(32, 9));
    EXPECT_EQ(
        Envelope(CorvanePresentationCommand(reinterpret_cast<const uint8_t*>(status.data()),
                                            static_cast<int32_t>(status.size()), other.c_str()))
            .error(),
        errClientNotRunning);
}

}  // namespace
}  // namespace corvane::transport::channel_test
