// The microphone a phone lends the Mac, through the controller on both sides, against the
// library's real host and client on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::failureOf;
using testing::HostWithPhone;
using testing::runOnController;

// One audio datagram of `size` bytes: the magic, four zero bytes, the stream id and the
// sequence number (both big-endian), then the packet.
Bytes microphoneDatagram(std::uint64_t streamID, std::uint64_t sequence, std::size_t size = 120) {
    // The header takes 24 bytes and is written without a check, so size must be at least 24. The
    // default of 120 leaves 96 bytes of 0x3c as the packet.
    Bytes datagram(size, 0x3c);
    const char magic[] = {'C', 'V', 'A', '1'};
    for (int i = 0; i < 4; ++i) {
        datagram[i] = static_cast<std::uint8_t>(magic[i]);
        datagram[4 + i] = 0;
    }
    // One loop writes both words, most significant byte first: sequence 2 leaves zeros at 16 to 22
    // and a 2 at index 23.
    for (int i = 0; i < 8; ++i) {
        datagram[8 + i] = static_cast<std::uint8_t>(streamID >> (56 - 8 * i));
        datagram[16 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    }
    return datagram;
}

class Microphone : public HostWithPhone {
  protected:
    // The order matters. The base class brings up the host and the phone's pin, the catalog has to
    // offer the display before the phone can select it, and the microphone is made available last,
    // before any test starts a stream.
    void SetUp() override {
        HostWithPhone::SetUp();
        RemoteSourceCatalog catalog;
        catalog.availability = RemoteCaptureAvailability::ready;
        RemoteSourceDescriptor display;
        display.id = "display-1";
        display.pixelWidth = 2560;
        display.pixelHeight = 1600;
        display.pointPixelScale = 2;
        display.title = "Display";
        catalog.sources = {display};
        runOnController(bridge().setSourceCatalog(catalog));
        decodeOperation(CorvaneSelectSource("display-1", pin_.c_str()));
        TransportController::setMicrophoneAvailable(true);
    }

    // The 7 is only the id the phone puts in its request; the tests take the id for their packets
    // from the stream that comes back.
    static PixelAudioConfiguration phoneConfiguration(Bytes cookie = toBytes("OpusHead")) {
        return PixelAudioConfiguration::opus(7, std::move(cookie));
    }

    // A stream the phone started and the Mac completed from its host status.
    RemoteAudioStream startedStream() {
        // Starting waits for the Mac's answer, so it runs on its own thread while this one acts as
        // the Mac.
        auto starting = std::async(std::launch::async, [this] {
            return runOnController(
                bridge().startMicrophone("display-1", pin_, phoneConfiguration()));
        });
        std::string pending;
        // Looks for a first request that is not active yet. A missing list and an empty one both
        // mean that nothing has arrived, and then the loop waits up to 200 ms for a change and
        // reads the status again.
        while (pending.empty()) {
            const HostTransportStatus status = runOnController(bridge().hostStatus());
            if (status.microphoneRequests && !status.microphoneRequests->empty() &&
                !status.microphoneRequests->front().active) {
                pending = status.microphoneRequests->front().requestID;
            } else {
                runOnController(bridge().waitForHostStatusChange(std::chrono::milliseconds(200)));
            }
        }
        // This answer lets the waiting start return, and the stream it returns must carry the id
        // that was completed.
        TransportController::completeMicrophoneStart(pending);
        RemoteAudioStream stream = starting.get();
        EXPECT_EQ(stream.requestID, pending);
        return stream;
    }

    // Passes 0 as the epoch, so the caller need not name the stream's own id to read from it.
    std::optional<Bytes> received(const RemoteAudioStream& stream) {
        return runOnController(bridge().receiveMicrophoneDatagram(stream.requestID, 0));
    }
};

TEST_F(Microphone, ACookieOutOfRangeIsRefusedBeforeAnyStart) {
    // An empty cookie and one of 257 bytes are refused with the same sentence.
    for (std::size_t size : {std::size_t{0}, std::size_t{257}}) {
        EXPECT_EQ(failureOf(bridge().startMicrophone("display-1", pin_,
                                                     phoneConfiguration(Bytes(size, 1)))),
                  "microphone format or datagrams are unavailable")
            << size;
    }
    // The host's status must show no request, so the refusal came before the host heard of a
    // start.
    const HostTransportStatus status = runOnController(bridge().hostStatus());
    EXPECT_TRUE(!status.microphoneRequests || status.microphoneRequests->empty());
}

TEST_F(Microphone, PacketsOfTheMacsStreamReachTheMacOnceEach) {
    const RemoteAudioStream stream = startedStream();
    const std::uint64_t streamID = stream.configuration.streamID;
    // The id has to be nonzero because 0 is the value that receiving and failing accept for any
    // epoch.
    EXPECT_NE(streamID, 0u);
    // A datagram of 1000 bytes, header included, is accepted, while the 1001 bytes tried next are
    // refused at the sender.
    const Bytes full = microphoneDatagram(streamID, 1, 1000);
    TransportController::sendMicrophoneDatagram(stream.requestID, pin_, full);
    EXPECT_EQ(received(stream), full);
    try {
        TransportController::sendMicrophoneDatagram(stream.requestID, pin_,
                                                    microphoneDatagram(streamID, 2, 1001));
        // Reached only if the send did not throw; it records the failure and leaves the test.
        FAIL() << "sent";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error.message(), "Invalid microphone packet");
    }
    // The repeated sequence number is dropped without an error; the next one comes through.
    TransportController::sendMicrophoneDatagram(stream.requestID, pin_,
                                                microphoneDatagram(streamID, 1, 100));
    // Sequence 2 was already used by the refused datagram, so its arrival shows that a refusal
    // does not use up the number. Had the repeated 1 been queued, it would have been received
    // first.
    const Bytes next = microphoneDatagram(streamID, 2, 100);
    TransportController::sendMicrophoneDatagram(stream.requestID, pin_, next);
    EXPECT_EQ(received(stream), next);
}

TEST_F(Microphone, CancellingAWaitingReceiveEndsTheStream) {
    const RemoteAudioStream stream = startedStream();
    std::stop_source stop;
    // The receive is given the stream's own id and has no packet to return, so only the stop can
    // end it.
    auto waiting = std::async(std::launch::async, [&] {
        return failureOf(bridge().receiveMicrophoneDatagram(
            stream.requestID, stream.configuration.streamID, stop.get_token()));
    });
    stop.request_stop();
    const std::string outcome = waiting.get();
    // A stop that lands before the call fails with cancellation; one during it ends the stream.
    EXPECT_TRUE(outcome == "microphone request ended" || outcome == TransportCancellation().what())
        << outcome;
    // Whichever way the stop landed, the stream must be over for later receives as well.
    EXPECT_EQ(failureOf(bridge().receiveMicrophoneDatagram(stream.requestID, 0)),
              "microphone request ended");
}

TEST_F(Microphone, OnlyEpochZeroOrTheStreamsOwnEndsIt) {
    const RemoteAudioStream stream = startedStream();
    const std::uint64_t streamID = stream.configuration.streamID;
    // One above the stream's id names another epoch, so this has no effect, and the packet sent
    // next still arrives.
    TransportController::failMicrophone(stream.requestID, streamID + 1);
    const Bytes datagram = microphoneDatagram(streamID, 1);
    TransportController::sendMicrophoneDatagram(stream.requestID, pin_, datagram);
    EXPECT_EQ(received(stream), datagram);
    // Zero matches whatever epoch is running and ends the stream.
    TransportController::failMicrophone(stream.requestID, 0);
    EXPECT_EQ(failureOf(bridge().receiveMicrophoneDatagram(stream.requestID, 0)),
              "microphone request ended");
}

}  // namespace
}  // namespace corvane::transport_bridge
