// The host's feature channels and the phone's commands to them, through the controller, against
// the library's real host and client on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::HostWithPhone;
using testing::runOnController;

// A terminal id of the form the library accepts.
constexpr const char* terminalID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Counts the calls of one export through a table that otherwise is the library's.
std::atomic<int> countedCalls{0};

// Tests here play both ends: the phone's command runs on a thread of its own while the test thread
// acts as the Mac, receiving the request and completing it. A command returns once it is answered,
// so sending it on the test thread would leave nobody to answer it.
class FeatureChannels : public HostWithPhone {
  protected:
    void SetUp() override {
        HostWithPhone::SetUp();
        // Terminal commands are switched on for all tests of this fixture; recordings are not, so
        // the recording test does that itself.
        runOnController(bridge().setTerminalsAvailable(true));
    }

    // The command and the stop token are copied into the thread, so the caller's may go away. An
    // error thrown by the command comes out of the future's get(). The future comes from
    // std::async, so destroying it waits for the command to end: a test has to answer or stop the
    // command first.
    std::future<TerminalReply> phoneSends(TerminalCommand command, std::stop_token task = {}) {
        return std::async(std::launch::async, [this, command, task] {
            return runOnController(bridge().terminalCommand(command, pin_, task));
        });
    }

    // Fills the Mac's 16 terminal slots with commands that the Mac has taken and not answered:
    // the taken requests; `holding` gets the phone's waiting replies.
    std::vector<RemoteTerminalRequest> holdEveryTerminalSlot(
        std::vector<std::future<TerminalReply>>& holding) {
        // The futures go to the caller, since dropping them here would block until the commands
        // were answered. All sixteen commands are alike, so the order in which they arrive does
        // not matter.
        for (int i = 0; i < 16; ++i)
            holding.push_back(phoneSends(TerminalCommand(TerminalCommand::Action::list)));
        std::vector<RemoteTerminalRequest> taken;
        // Receiving all sixteen is what proves the slots are occupied; a command that was merely
        // sent might still be on its way. The slots stay occupied until the caller completes the
        // returned requests.
        for (int i = 0; i < 16; ++i)
            taken.push_back(runOnController(bridge().receiveTerminalRequest()));
        return taken;
    }
};

template <class T>
std::string failureOfFuture(std::future<T>& future) {
    try {
        future.get();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST_F(FeatureChannels, ATerminalCommandReachesTheHostAndItsReplyReturns) {
    auto sent = phoneSends(TerminalCommand(TerminalCommand::Action::list));
    const RemoteTerminalRequest request = runOnController(bridge().receiveTerminalRequest());
    EXPECT_EQ(request.controllerID, phone_.clientID);
    EXPECT_EQ(request.command.action, TerminalCommand::Action::list);
    TerminalReply reply;
    reply.lease = "L1";
    // This has to come before sent.get(), because the phone's thread is waiting for exactly this
    // reply.
    runOnController(bridge().completeTerminalRequest(request.requestID, reply));
    EXPECT_EQ(sent.get().lease, "L1");
    EXPECT_TRUE(RemoteLiveness::lastSuccess(pin_));
    // A request id is good for one completion: the first one used it up, so the same reply given
    // again is refused.
    EXPECT_EQ(failureOf(bridge().completeTerminalRequest(request.requestID, reply)),
              "terminal request expired");
}

// The library's terminal command and follow receive exports, with their "host-busy" answers
// counted.
struct BusyAnswers : FakeTransportExports {
    // The base constructor has already installed the table, so entries replaced here take effect
    // at once. The count is static and outlives each instance, hence the reset; without it,
    // answers from an earlier test would satisfy reached() too soon.
    BusyAnswers() {
        std::lock_guard lock(counted().mutex);
        counted().answers = 0;
        // The real export still does the work and its answer is handed on unchanged, so the
        // controller's retry runs against true library behaviour.
        table.terminalCommand = [](const char* operation, const uint8_t* command, int32_t length,
                                   const char* pin) {
            return count(libraryExports().terminalCommand(operation, command, length, pin));
        };
        table.receiveTerminalFollowRecord = [](const char* operation) {
            return count(libraryExports().receiveTerminalFollowRecord(operation));
        };
    }
    // Looks for the exact JSON text, so a space after the colon would go uncounted. Null is passed
    // on without a search, as strstr needs a string. The text is only read here; releasing it
    // stays with whoever called the export.
    static char* count(char* result) {
        if (result != nullptr && std::strstr(result, R"("errorCode":"host-busy")")) {
            std::lock_guard lock(counted().mutex);
            ++counted().answers;
            counted().changed.notify_all();
        }
        return result;
    }
    // Waits, 60 s at most, until `count` busy answers were given.
    static bool reached(int count) {
        // The predicate is checked before waiting, so answers given before this call count as
        // well. The total covers both exports and does not tell commands apart. False means the 60
        // s ran out.
        std::unique_lock lock(counted().mutex);
        return counted().changed.wait_for(lock, 60s, [&] { return counted().answers >= count; });
    }

  private:
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int answers = 0;
    };
    // The replaced exports are lambdas without captures and cannot reach an instance, so the count
    // lives in a function static. It also stays valid for a call that is still running when the
    // fake is destroyed.
    static Count& counted() {
        static Count count;
        return count;
    }
};

// While the Mac holds every terminal request it can, a further command is answered busy unread;
// the phone sends it again after a pause until the Mac takes it, and a stop ends the retries.
TEST_F(FeatureChannels, ACommandTheMacWasTooBusyToReadIsSentAgainUntilItIsTaken) {
    BusyAnswers busy;
    std::vector<std::future<TerminalReply>> holding;
    const std::vector<RemoteTerminalRequest> taken = holdEveryTerminalSlot(holding);

    std::stop_source stop;
    // The two commands differ in action, list and attach, so that the request received later shows
    // which of them got through.
    auto stopped = phoneSends(TerminalCommand(TerminalCommand::Action::list), stop.get_token());
    auto retried = phoneSends(TerminalCommand(TerminalCommand::Action::attach, terminalID));
    // Two answers for each: the second comes to a command sent again.
    ASSERT_TRUE(BusyAnswers::reached(4));
    // Stopped while the slots are still full, so this command cannot have been taken by the Mac.
    // Were the slots freed first, a retry might slip in and the receive below could return the
    // list command.
    stop.request_stop();
    EXPECT_THROW(stopped.get(), TransportCancellation);

    TerminalReply held;
    held.lease = "held";
    // Completing the held requests frees the slots; the receive that follows then waits for the
    // next retry of the attach command.
    for (const RemoteTerminalRequest& request : taken)
        runOnController(bridge().completeTerminalRequest(request.requestID, held));
    const RemoteTerminalRequest late = runOnController(bridge().receiveTerminalRequest());
    EXPECT_EQ(late.command.action, TerminalCommand::Action::attach);
    TerminalReply reply;
    reply.lease = "late";
    runOnController(bridge().completeTerminalRequest(late.requestID, reply));
    EXPECT_EQ(retried.get().lease, "late");
    for (auto& waiting : holding)
        EXPECT_EQ(waiting.get().lease, "held");
}

// A reply with accepted set to false becomes an operationFailed error on the phone. Its message is
// the reply's own error text, or the fixed sentence when the reply has none.
TEST_F(FeatureChannels, ARefusingReplyThrowsItsErrorOrTheFixedSentence) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"no such terminal", "no such terminal"},
        {std::nullopt, "The computer could not accept this terminal."}};
    for (const auto& [error, expected] : cases) {
        auto sent = phoneSends(TerminalCommand(TerminalCommand::Action::attach, terminalID));
        const RemoteTerminalRequest request = runOnController(bridge().receiveTerminalRequest());
        TerminalReply reply;
        // Has to be set: a TerminalReply counts as accepted by default, as the other tests rely
        // on.
        reply.accepted = false;
        reply.error = error;
        runOnController(bridge().completeTerminalRequest(request.requestID, reply));
        try {
            sent.get();
            // ADD_FAILURE lets the loop go on to the second case, where FAIL would leave the test.
            ADD_FAILURE() << "the refusal was not thrown";
        } catch (const TransportBridgeError& thrown) {
            EXPECT_EQ(thrown.kind(), TransportBridgeError::Case::operationFailed);
            EXPECT_EQ(thrown.message(), expected);
        }
    }
}

TEST_F(FeatureChannels, ARecordingCommandArrivesTypedAndARefusalThrowsItsErrorOrTheFixedSentence) {
    runOnController(bridge().setRecordingsAvailable(true));
    core::RecordingCommand command;
    command.action = core::RecordingAction::append;
    command.id = terminalID;
    command.offset = 4;
    command.data = Bytes{1, 2, 3};
    // Copies the command into the thread, and can be called again, so the accepted round and both
    // refusals send the same command.
    const auto phoneRecords = [&] {
        return std::async(std::launch::async, [this, command] {
            return runOnController(bridge().recordingCommand(command, pin_));
        });
    };
    // Plays the Mac for one request. Call it after phoneRecords(), or the receive has nothing to
    // wait for. Comparing the whole command checks that action, id, offset and data bytes all
    // survive the trip.
    const auto answer = [&](core::RecordingReply reply) {
        const RemoteRecordingRequest request = runOnController(bridge().receiveRecordingRequest());
        EXPECT_EQ(request.controllerID, phone_.clientID);
        EXPECT_EQ(request.command, command);
        runOnController(bridge().completeRecordingRequest(request.requestID, std::move(reply)));
    };

    auto sent = phoneRecords();
    core::RecordingReply accepted;
    accepted.accepted = true;
    // The command's offset 4 plus its 3 bytes gives 7, but the test checks just that the reply
    // comes back as it was given.
    accepted.offset = 7;
    answer(accepted);
    EXPECT_EQ(sent.get(), accepted);

    const std::pair<std::optional<std::string>, std::string> refusals[] = {
        {"The recording is not open", "The recording is not open"},
        {std::nullopt, "The computer could not accept this recording."}};
    for (const auto& [error, expected] : refusals) {
        auto refused = phoneRecords();
        // Left without accepted: unlike a TerminalReply, a RecordingReply is a refusal until
        // accepted is set to true.
        core::RecordingReply reply;
        reply.error = error;
        answer(reply);
        try {
            refused.get();
            ADD_FAILURE() << "the refusal was not thrown";
        } catch (const TransportBridgeError& thrown) {
            EXPECT_EQ(thrown.kind(), TransportBridgeError::Case::operationFailed);
            EXPECT_EQ(thrown.message(), expected);
        }
    }
}

TEST_F(FeatureChannels, IdleTerminalAndTodoReceivesEndAfterTheirFiveSeconds) {
    // Whether the receive ended as an empty poll.
    const auto idleReceive = [](auto receive) {
        return std::async(std::launch::async, [receive] {
            try {
                runOnController(receive());
                return false;
            } catch (const TransportBridgeError& error) {
                return error.isIdleReceive();
            }
        });
    };
    auto terminal = idleReceive([] { return bridge().receiveTerminalRequest(); });
    auto todo = idleReceive([] { return bridge().receiveTodoRequest(); });
    EXPECT_TRUE(terminal.get());
    EXPECT_TRUE(todo.get());
}

TEST_F(FeatureChannels, TerminalRepliesUpToTheLimitPass) {
    auto sent = phoneSends(TerminalCommand(TerminalCommand::Action::list));
    const RemoteTerminalRequest request = runOnController(bridge().receiveTerminalRequest());
    TerminalReply reply;
    // An empty error, not an absent one, so that the member's name and quotes are already part of
    // the measured base.
    reply.error = "";
    const std::size_t base = json::encode(reply).size();
    // Each x adds one byte to the encoding, as it needs no escape. With a base of 40, say,
    // 4,194,265 of them give 4,194,305 bytes, one over the limit.
    reply.error = std::string(4'194'304 - base + 1, 'x');
    EXPECT_EQ(failureOf(bridge().completeTerminalRequest(request.requestID, reply)),
              "Terminal reply is too large");
    // One byte fewer lands exactly on the limit. The same request id is used again, which shows
    // that the refused completion did not use up the request.
    reply.error->pop_back();
    ASSERT_EQ(json::encode(reply).size(), 4'194'304u);
    runOnController(bridge().completeTerminalRequest(request.requestID, reply));
    EXPECT_EQ(sent.get().error->size(), reply.error->size());
}

// The export table with begin-client-operation and the completes counted.
struct CountingExports : FakeTransportExports {
    // Counts in a global, since the replaced exports cannot capture, and starts it at zero for
    // each test. Calls to the other exports are not counted.
    CountingExports() {
        countedCalls = 0;
        table.beginClientOperation = [](const char* pin, const char* id) {
            ++countedCalls;
            return libraryExports().beginClientOperation(pin, id);
        };
        table.completeTodoRequest = [](const char* id, const uint8_t* bytes, int32_t length) {
            ++countedCalls;
            return libraryExports().completeTodoRequest(id, bytes, length);
        };
    }
};

TEST_F(FeatureChannels, OversizedCommandsAndTodoRepliesAreRefusedBeforeAnyCall) {
    CountingExports counting;
    TerminalCommand command(TerminalCommand::Action::rename, terminalID);
    command.name = "";
    // The size is measured while the name is still empty, then the name fills the rest, so the
    // encoded command is 4,194,305 bytes: one more than 4,194,304.
    command.name = std::string(4'194'305 - json::encode(command).size(), 'n');
    ASSERT_EQ(json::encode(command).size(), 4'194'305u);
    try {
        runOnController(bridge().terminalCommand(command, pin_));
        FAIL() << "sent";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error.kind(), TransportBridgeError::Case::invalidResponse);
    }
    // The text alone is one byte over 1,048,576, so the encoded reply is larger still.
    todos::TodoSyncReply reply =
        todos::TodoSyncReply::make(std::nullopt, std::string(1'048'577, 'g'), "l");
    try {
        // No request r1 was announced. Getting tooLarge with a count of zero shows that the size
        // is checked before the library is asked about the id.
        runOnController(bridge().completeTodoRequest("r1", reply));
        FAIL() << "completed";
    } catch (const todos::TodoSyncError& error) {
        EXPECT_EQ(error.failure(), todos::TodoSyncFailure::tooLarge);
    }
    EXPECT_EQ(countedCalls, 0);
}

TEST_F(FeatureChannels, CancellingAReadEndsItButAnInputRunsOn) {
    std::stop_source readStop;
    auto read = phoneSends(TerminalCommand(TerminalCommand::Action::read, terminalID),
                           readStop.get_token());
    // Waits until the Mac has taken the read, so the stop meets a command already under way. The
    // request is left unanswered, yet the phone's call must end.
    runOnController(bridge().receiveTerminalRequest());
    readStop.request_stop();
    EXPECT_THROW(read.get(), TransportCancellation);

    std::stop_source inputStop;
    auto input = phoneSends(TerminalCommand(TerminalCommand::Action::input, terminalID),
                            inputStop.get_token());
    const RemoteTerminalRequest request = runOnController(bridge().receiveTerminalRequest());
    // The stop comes before the reply on purpose: if it ended an input as it ends a read, get()
    // would throw instead of returning the lease.
    inputStop.request_stop();
    TerminalReply reply;
    reply.lease = "after the stop";
    runOnController(bridge().completeTerminalRequest(request.requestID, reply));
    EXPECT_EQ(input.get().lease, "after the stop");
}

TEST_F(FeatureChannels, ResumptionAllowancesAreCheckedAndClamped) {
    const std::string key = phone_.publicKey;
    // Zero is a valid allowance, and success is reported as an empty optional. These first calls
    // still use the library's own table, as the fake is installed further down.
    EXPECT_EQ(runOnController(bridge().registerResumption(key, 0, pin_)), std::nullopt);
    for (std::int64_t allowance : {std::int64_t{3601}, std::int64_t{-1}}) {
        EXPECT_EQ(failureOf(bridge().registerResumption(key, allowance, pin_)),
                  "The computer needs a fresh device authorization.")
            << allowance;
    }
    // Static so that the lambda below, which has no captures, can write to it.
    static std::atomic<std::int32_t> sentAllowance{0};
    FakeTransportExports recording;
    recording.table.registerResumption = [](const char* id, const char* publicKey,
                                            int32_t allowance) {
        sentAllowance = allowance;
        return libraryExports().registerResumption(id, publicKey, allowance);
    };
    // 3,000,000,000 does not fit the export's int32_t. It is clamped to 2,147,483,647, which the
    // library refuses as too large; a wrapping conversion would have passed on -1,294,967,296.
    EXPECT_EQ(failureOf(bridge().registerResumption(key, 3'000'000'000, pin_)),
              "The computer needs a fresh device authorization.");
    EXPECT_EQ(sentAllowance, 2147483647);
}

// ---- Follows ------------------------------------------------------------------------------

class TerminalFollows : public FeatureChannels {
  protected:
    // A follow opened by the phone, and its id on the host.
    std::pair<std::unique_ptr<TerminalFollowChannel>, std::string> openedFollow() {
        auto opening = std::async(std::launch::async, [this] {
            return runOnController(bridge().openTerminalFollow(
                TerminalCommand(TerminalCommand::Action::follow, terminalID), pin_));
        });
        const RemoteTerminalRequest request = runOnController(bridge().receiveTerminalRequest());
        EXPECT_EQ(request.command.action, TerminalCommand::Action::follow);
        // The id of the host's request also names the follow, so the tests use it for sending
        // records and for finishing.
        return {opening.get(), request.requestID};
    }

    // Goes through the real codec so the phone can decode it; the epoch is the mark by which tests
    // tell records apart.
    static Bytes recordFor(std::string epoch) {
        terminal::TerminalFollowRecord record;
        record.targetEpoch = std::move(epoch);
        return terminal::TerminalFollowCodec::encode(record);
    }
};

// A follow the Mac was too busy to read is sent again until the Mac takes it, and its records
// then arrive as on any follow.
TEST_F(TerminalFollows, AFollowTheMacWasTooBusyToReadIsSentAgainUntilItIsTaken) {
    BusyAnswers busy;
    std::vector<std::future<TerminalReply>> holding;
    const std::vector<RemoteTerminalRequest> taken = holdEveryTerminalSlot(holding);

    // Opening returns even though the slots are full. The busy answer shows up when the phone
    // reads from the channel, which is why next() has to be running before busy answers are
    // awaited.
    auto channel = runOnController(bridge().openTerminalFollow(
        TerminalCommand(TerminalCommand::Action::follow, terminalID), pin_));
    auto first = std::async(std::launch::async,
                            [&channel = channel] { return runOnController(channel->next()); });
    // Told twice: the second time to the follow sent again.
    ASSERT_TRUE(BusyAnswers::reached(2));

    TerminalReply held;
    for (const RemoteTerminalRequest& request : taken)
        runOnController(bridge().completeTerminalRequest(request.requestID, held));
    const RemoteTerminalRequest follow = runOnController(bridge().receiveTerminalRequest());
    EXPECT_EQ(follow.command.action, TerminalCommand::Action::follow);
    // Sent under the id of the request that got through; the phone's first next(), waiting since
    // before the retries, returns this record.
    runOnController(bridge().sendTerminalFollowRecord(follow.requestID, recordFor("e1")));
    auto record = first.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->targetEpoch, "e1");
    runOnController(bridge().finishTerminalFollow(follow.requestID));
    EXPECT_EQ(runOnController(channel->next()), std::nullopt);
    for (auto& waiting : holding)
        waiting.get();
}

// The wrong action is caught in the controller: the count stays at zero, so not even a client
// operation was begun.
TEST_F(TerminalFollows, AFollowOfAnotherActionIsRefusedBeforeAnyCall) {
    CountingExports counting;
    try {
        runOnController(
            bridge().openTerminalFollow(TerminalCommand(TerminalCommand::Action::read), pin_));
        FAIL() << "opened";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error.kind(), TransportBridgeError::Case::invalidResponse);
    }
    EXPECT_EQ(countedCalls, 0);
}

TEST_F(TerminalFollows, RecordsArriveInOrderUntilTheMacFinishes) {
    auto [channel, followID] = openedFollow();
    // All three records are sent before the phone reads one, so they have to be held for it in
    // order.
    for (const char* epoch : {"e1", "e2", "e3"}) {
        runOnController(bridge().sendTerminalFollowRecord(followID, recordFor(epoch)));
    }
    for (const char* epoch : {"e1", "e2", "e3"}) {
        auto record = runOnController(channel->next());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->targetEpoch, epoch);
    }
    runOnController(bridge().finishTerminalFollow(followID));
    EXPECT_EQ(runOnController(channel->next()), std::nullopt);
    // The end is lasting: a further read gives the empty result again instead of waiting, and
    // closing after it, even twice, does no harm.
    EXPECT_EQ(runOnController(channel->next()), std::nullopt);
    channel->close();
    channel->close();
    // Finishing again, or an id never announced, returns.
    runOnController(bridge().finishTerminalFollow(followID));
    runOnController(bridge().finishTerminalFollow("never-announced"));
}

TEST_F(TerminalFollows, ACancelledReadThrowsCancellationAndSoDoesTheNext) {
    auto [channel, followID] = openedFollow();
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&channel = channel, token = stop.get_token()] {
        return runOnController(channel->next(token));
    });
    // The stop may come before or during the wait in next(); both must end in cancellation.
    stop.request_stop();
    EXPECT_THROW(waiting.get(), TransportCancellation);
    // This read has no stop token, so the cancellation must come from the channel, which stays
    // cancelled after the first one.
    EXPECT_THROW(runOnController(channel->next()), TransportCancellation);
}

TEST_F(TerminalFollows, SendsToNoFollowOrOfABadSizeFail) {
    try {
        runOnController(bridge().sendTerminalFollowRecord("never-announced", recordFor("e1")));
        FAIL() << "sent";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error.code(), "ended");
        EXPECT_EQ(error.message(), "terminal follow ended");
    }
    // Uses an open follow, so that the refusals below come from the size and not from a missing
    // follow.
    auto [channel, followID] = openedFollow();
    // One byte over 1,048,576, and an empty record; both are refused with the same kind and
    // message.
    for (std::size_t size : {std::size_t{1'048'577}, std::size_t{0}}) {
        try {
            runOnController(bridge().sendTerminalFollowRecord(followID, Bytes(size, 1)));
            ADD_FAILURE() << "sent " << size;
        } catch (const TransportBridgeError& error) {
            EXPECT_EQ(error.kind(), TransportBridgeError::Case::operationFailed) << size;
            EXPECT_EQ(error.message(), "Terminal record is too large") << size;
        }
    }
}

TEST_F(TerminalFollows, DestroyingTheChannelEndsTheFollow) {
    auto [channel, followID] = openedFollow();
    // Dropped without close(), so the destructor alone has to end the follow.
    channel.reset();
    try {
        // The Mac's writer sees the phone's end and refuses the records from then on.
        for (int i = 0; i < 100; ++i) {
            runOnController(bridge().sendTerminalFollowRecord(followID, recordFor("e1")));
        }
        // Reached when all 100 sends were accepted. The phone's end takes time to reach the host,
        // so some records may pass first; the first refusal leaves the loop by its exception.
        FAIL() << "the follow still takes records";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error.code(), "ended");
    }
}

// ---- Envelopes the library never gives ----------------------------------------------------

TEST(FeatureEnvelopes, AnOkEnvelopeWithoutItsMemberIsAnInvalidResponse) {
    // No host or phone is needed here: the exports under test are replaced by ones that report
    // success but leave out the member the controller needs.
    FakeTransportExports fake;
    fake.table.receiveTerminalRequest = [] {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    // Exports with the same signature share one function; those with other parameters need their
    // own lambda.
    fake.table.receiveTodoRequest = fake.table.receiveTerminalRequest;
    fake.table.receivePresentationRequest = fake.table.receiveTerminalRequest;
    fake.table.receiveRecordingRequest = fake.table.receiveTerminalRequest;
    fake.table.beginClientOperation = [](const char*, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.terminalCommand = [](const char*, const uint8_t*, int32_t, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.todoCommand = fake.table.terminalCommand;
    fake.table.presentationCommand = [](const uint8_t*, int32_t, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.recordingCommand = fake.table.presentationCommand;
    fake.table.startMicrophone = [](const char*, const char*, const uint8_t*, int32_t) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    TransportController& bridge = TransportController::shared();
    // Taken from the error's factory, so the checks follow its wording if that changes.
    const std::string invalid = TransportBridgeError::invalidResponse().what();
    const json::RawValue command{R"({"action":"status"})"};
    const core::RecordingCommand recording;
    const PixelAudioConfiguration configuration = PixelAudioConfiguration::opus(7, Bytes{1, 2});
    EXPECT_EQ(failureOf(bridge.receiveTerminalRequest()), invalid);
    EXPECT_EQ(failureOf(bridge.receiveTodoRequest()), invalid);
    EXPECT_EQ(failureOf(bridge.receivePresentationRequest()), invalid);
    EXPECT_EQ(failureOf(bridge.receiveRecordingRequest()), invalid);
    EXPECT_EQ(failureOf(bridge.terminalCommand(TerminalCommand(), "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.todoCommand(todos::TodoSyncCommand(), "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.presentationCommand(command, "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.recordingCommand(recording, "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.startMicrophone("display-1", "pin", configuration)), invalid);

    // Now the stream is present, but its codec is aac where opus was asked for. The rest of the
    // configuration matches, so the codec alone must make the response invalid.
    fake.table.startMicrophone = [](const char*, const char*, const uint8_t*, int32_t) {
        PixelAudioConfiguration aac = PixelAudioConfiguration::opus(7, Bytes{1, 2});
        aac.codec = "aac";
        TransportOperationResponse response;
        response.ok = true;
        response.audioStream = RemoteAudioStream{"m1", aac};
        return FakeTransportExports::result(json::encode(response));
    };
    EXPECT_EQ(failureOf(bridge.startMicrophone("display-1", "pin", configuration)), invalid);
    // Each text handed out must be released on these failing paths too. Equal counts rule out a
    // leak as well as a surplus release; both started at zero when the fake was built.
    EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
}

}  // namespace
}  // namespace corvane::transport_bridge
