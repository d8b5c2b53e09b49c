// The connecting side's receives, audio and session stop, through the controller against the
// library's real host and client on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "fake_exports.hpp"
#include "phone_watching_host.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::runOnController;
using Clock = std::chrono::steady_clock;

const std::string alreadyReceiving = "A client receive of that kind is already in progress";

// Counts the library's registrations, which it passes on, so that a test can wait for one.
struct CountedBegins : testing::FakeTransportExports {
    CountedBegins() {
        begun() = 0;
        table.beginClientReceive = [](const char* pin, const char* id, const char* kind) {
            char* answer = libraryExports().beginClientReceive(pin, id, kind);
            // Counted after the library has answered, so whoever sees the new count knows that the
            // registration was already made. The notification is needed because a thread blocked
            // in wait() is otherwise not woken.
            ++begun();
            begun().notify_all();
            return answer;
        };
    }
    static std::atomic<int>& begun() {
        static std::atomic<int> count{0};
        return count;
    }
    // Waits until more than `seen` registrations were made.
    static void awaitBegunAfter(int seen) {
        for (int now = begun(); now <= seen; now = begun())
            begun().wait(now);
    }
};

class ClientReceives : public testing::PhoneWatchingHost {
  protected:
    // Every receive method once, with `task`; whether each yielded a value.
    std::vector<bool> receiveEachKind(const std::stop_token& task) {
        // A braced list is evaluated from left to right, so the six receives run one after
        // another, and one that waited would delay the rest.
        return {
            runOnController(bridge().receiveMotionDatagram(pin_, task)).has_value(),
            runOnController(bridge().receiveLosslessTileBatch(pin_, task)).has_value(),
            runOnController(bridge().receiveMediaDirective(pin_, task)).has_value(),
            runOnController(bridge().receiveAudioDatagram(pin_, task)).has_value(),
            runOnController(bridge().receiveServerEventIfAny(pin_, task)).has_value(),
            runOnController(bridge().receiveInputAckIfAny(pin_, task)).has_value(),
        };
    }

    CountedBegins begins_;
};

TEST_F(ClientReceives, AnIdleWaitYieldsNothingAndASecondReceiveOfItsKindIsRefused) {
    const auto start = Clock::now();
    // Taken before the thread starts, as awaitBegunAfter() requires.
    const int seen = CountedBegins::begun();
    auto first = std::async(std::launch::async, [this] {
        return runOnController(bridge().receiveServerEventIfAny(pin_));
    });
    // Without this wait the receive below could register first, and the one on the thread would be
    // refused instead.
    CountedBegins::awaitBegunAfter(seen);
    EXPECT_EQ(failureOf(bridge().receiveServerEventIfAny(pin_)), alreadyReceiving);
    // Another kind runs beside it.
    EXPECT_EQ(runOnController(bridge().receiveMotionDatagram(pin_, std::stop_token())),
              std::nullopt);
    EXPECT_EQ(first.get(), std::nullopt);
    // Half a second of slack under the 5 s wait; the test shows that the library really waited,
    // not how precisely.
    EXPECT_GE(Clock::now() - start, 4500ms) << "the library waits 5 s from the registration";

    // The required form turns the idle wait into invalidResponse.
    EXPECT_EQ(failureOf(bridge().receiveServerEvent(pin_)),
              TransportBridgeError::invalidResponse().what());
}

TEST_F(ClientReceives, AReceiveOfACancelledTaskRegistersEndsAtOnceAndFreesItsKind) {
    std::stop_source stopped;
    stopped.request_stop();
    const auto start = Clock::now();
    // Twice each: the first receive of each kind must have left its kind free.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(receiveEachKind(stopped.get_token()), std::vector<bool>(6, false)) << round;
    }
    // Twelve receives together must stay under 4 s. A single one that waited out its 5 s would
    // already break this bound.
    EXPECT_LT(Clock::now() - start, 4s) << "a cancelled receive must not wait out its time";
    // The registration is made although the task was cancelled: it is what refuses this pin.
    EXPECT_EQ(failureOf(bridge().receiveAudioDatagram("no-such-pin", stopped.get_token())),
              "A Corvane client session is not running");
}

TEST_F(ClientReceives, AReceiveReleasedWithoutItsWaitFreesItsKind) {
    for (ClientReceiveKind kind :
         {ClientReceiveKind::motionDatagram, ClientReceiveKind::losslessTile,
          ClientReceiveKind::mediaDirective, ClientReceiveKind::audioDatagram,
          ClientReceiveKind::serverEvent, ClientReceiveKind::inputAck}) {
        // The returned object is a temporary, destroyed at the end of the statement without its
        // wait being run. The second begin succeeds only if that destruction has released the
        // kind.
        ClientReceive::begin(pin_, kind);
        EXPECT_NO_THROW(ClientReceive::begin(pin_, kind)) << clientReceiveKindText(kind);
    }
}

TEST_F(ClientReceives, TheHostsInputSwitchIsTheConnectionsFirstEvent) {
    // Switched before a receive is registered, so the change must not be lost for want of somebody
    // waiting.
    runOnController(bridge().setInputAvailable(true));
    const RemoteServerEvent event = runOnController(bridge().receiveServerEvent(pin_));
    EXPECT_EQ(event.kind, RemoteServerEventKind::inputAvailabilityChanged);
    EXPECT_EQ(event.revision, 1u);
    EXPECT_EQ(event.inputAvailable, true);
}

TEST_F(ClientReceives, AWaitingReceiveEndsAtOnceOnAStopOfItsTaskOrOfTheSession) {
    // The task's stop has to come first: the second round ends the session, which the first still
    // needs.
    for (const bool stopSession : {false, true}) {
        std::stop_source task;
        const auto start = Clock::now();
        const int seen = CountedBegins::begun();
        auto waiting = std::async(std::launch::async, [&] {
            return runOnController(bridge().receiveServerEventIfAny(pin_, task.get_token()));
        });
        CountedBegins::awaitBegunAfter(seen);
        if (stopSession) {
            runOnController(bridge().stopClientSession(pin_));
        } else {
            task.request_stop();
        }
        // Both kinds of stop end the wait with an empty result, not an error; the time bound tells
        // this from an ordinary idle wait.
        EXPECT_EQ(waiting.get(), std::nullopt);
        EXPECT_LT(Clock::now() - start, 4s) << stopSession;
    }
    // With the session gone, a new receive is refused at registration, unlike the one that was
    // already waiting.
    EXPECT_EQ(failureOf(bridge().receiveServerEventIfAny(pin_)),
              "A Corvane client session is not running");
    // Stopping a session that no longer runs succeeds.
    EXPECT_EQ(failureOf(bridge().stopClientSession(pin_)), "no error");
}

class ClientAudio : public testing::PhoneWatchingHost {
  protected:
    // A status without a request list counts the same as one with an empty list.
    static std::vector<RemoteAudioRequest> audioRequests() {
        return runOnController(bridge().hostStatus())
            .audioRequests.value_or(std::vector<RemoteAudioRequest>());
    }
    // A start is pending while the host lists it but has not made it active. Returns its id, or an
    // empty string if the status has no list.
    static std::string pendingAudioStart() {
        const HostTransportStatus status = hostStatusOnce([](const HostTransportStatus& s) {
            return s.audioRequests && !s.audioRequests->empty() && !s.audioRequests->front().active;
        });
        return status.audioRequests ? status.audioRequests->front().requestID : std::string();
    }
};

TEST_F(ClientAudio, AStartTheHostAnswersStreamsAndStops) {
    watchDisplay();
    // The start returns only after the host has completed it, so it runs on its own thread while
    // the test plays the host.
    auto starting = std::async(
        std::launch::async, [this] { return runOnController(bridge().startAudio(display, pin_)); });
    // The id has to come from the host's status, as the phone's call has not returned yet.
    const std::string requestID = pendingAudioStart();
    runOnController(
        bridge().completeAudioStart(requestID, PixelAudioConfiguration::opus(7, Bytes(19, 3))));
    const RemoteAudioStream stream = starting.get();
    EXPECT_EQ(stream.requestID, requestID);
    EXPECT_EQ(stream.configuration.streamID, 7u);

    runOnController(bridge().renewAudio(stream.requestID, pin_));
    // The magic, four zero bytes, the stream id and the sequence number (big-endian), a packet.
    Bytes datagram = toBytes("CVA1");
    // The resize fills only the new bytes, so the four magic bytes stay. Clearing bytes 4 to 23
    // then leaves a 24-byte header and 176 bytes of 0x11 as the packet.
    datagram.resize(200, 0x11);
    std::fill(datagram.begin() + 4, datagram.begin() + 24, 0);
    // The id takes bytes 8 to 15 with the lowest last, so a value below 256 needs byte 15 alone.
    // In the same way byte 23 is the lowest of the sequence number in bytes 16 to 23.
    datagram[15] = static_cast<std::uint8_t>(stream.configuration.streamID);  // 7
    datagram[23] = 1;
    runOnController(bridge().sendAudioDatagram(stream.requestID, datagram));
    EXPECT_EQ(runOnController(bridge().receiveAudioDatagram(pin_)), datagram);

    runOnController(bridge().stopAudio(stream.requestID, pin_));
    hostStatusOnce(
        [](const HostTransportStatus& s) { return !s.audioRequests || s.audioRequests->empty(); });
}

TEST_F(ClientAudio, AStartCancelledWhileTheHostHoldsItEndsAsCancelled) {
    watchDisplay();
    std::stop_source task;
    auto starting = std::async(std::launch::async, [&] {
        return failureOf(bridge().startAudio(display, pin_, task.get_token()));
    });
    // The stop must wait until the host holds the request; earlier, it could end the start before
    // the host had heard of it.
    EXPECT_FALSE(pendingAudioStart().empty());
    task.request_stop();
    // failureOf yields text, so the cancellation is recognised by its message.
    EXPECT_EQ(starting.get(), TransportCancellation().what());
    // Cancelling on the phone has to withdraw the request at the host as well, or the host would
    // go on listing a start that nobody awaits.
    hostStatusOnce(
        [](const HostTransportStatus& s) { return !s.audioRequests || s.audioRequests->empty(); });
    // Asks for a fresh status, so the list must also have stayed empty.
    EXPECT_TRUE(audioRequests().empty());
}

}  // namespace
}  // namespace corvane::transport_bridge
