// The audio exports of both sides through the C functions, on a phone session signed in to the
// real host over QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using channel_test::Envelope;
using test::within;

// One id serves every operation in these tests. A finished start or renew takes it out of the
// registered operations, so it is begun again before the next call that needs it.
constexpr const char* audioOperationID = "0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F0";

// Only reinterprets the pointer: nothing is copied, so the text must stay alive until the export
// that reads it has returned.
const std::uint8_t* audioBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

class AudioExports : public ClientFixture {
  protected:
    // The C functions take only ids and pins, so the host and the session are put into the process
    // state, where those functions look them up. The source is offered and selected here too,
    // because each start below names "display-1".
    void SetUp() override {
        startHost();
        session_ = pairedSession();
        {
            // The lock covers only the writes to the shared state and is released before the
            // server and the session are called.
            std::lock_guard lock(state().mutex);
            state().host = server_;
            state().clients[pin_].client = session_;
            state().clients[pin_].direct = true;
        }
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
        server_->setSourceCatalog(catalog);
        session_->receiveServerEvent(within(30s));
        session_->selectSource(within(30s), "display-1");
    }

    // The session is stopped while its host still exists. The process state outlives the test, so
    // its reference to the host is dropped as well, but only if it is still this test's host. The
    // base class cleans up last.
    void TearDown() override {
        stopClientSession(pin_);
        {
            std::lock_guard lock(state().mutex);
            if (state().host == server_) state().host.reset();
        }
        ClientFixture::TearDown();
    }

    // Polls for a start that the host has not completed yet: 3000 turns of 10 ms, so about 30 s.
    // On failure it returns an empty id and the test goes on, since ADD_FAILURE does not leave the
    // function.
    std::string pendingAudioID() {
        for (int i = 0; i < 3000; ++i) {
            for (const AudioRequest& request : server_->status().audioRequests)
                if (!request.active) return request.requestID;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no audio start reached the host";
        return {};
    }

    std::shared_ptr<ClientSession> session_;
};

TEST_F(AudioExports, StartSendReceiveAndStop) {
    // The request "x" does not exist, yet the errors are about the size of the data: lengths are
    // judged before the request is looked up.
    const std::string oversized(1025, ' ');
    EXPECT_EQ(Envelope(CorvaneCompleteAudioStart("x", audioBytes(oversized), 1025)).error(),
              "Invalid audio configuration");
    const Bytes tooLong(1001, 0);
    EXPECT_EQ(Envelope(CorvaneSendAudioDatagram("x", tooLong.data(), 1001)).error(),
              "Invalid audio datagram");
    // Too short is a different refusal from too long, and its message starts with a small letter.
    // The comparison is exact.
    const Bytes tooShort(10, 0);
    EXPECT_EQ(Envelope(CorvaneSendAudioDatagram("x", tooShort.data(), 10)).error(),
              "invalid audio datagram");
    EXPECT_EQ(Envelope(CorvaneStartAudio(audioOperationID, "display-1")).error(),
              "The client operation is not registered");

    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    // The start does not return until the host side completes it, so it runs on another thread
    // while this one plays the host.
    auto started = std::async(std::launch::async, [&] {
        return Envelope(CorvaneStartAudio(audioOperationID, "display-1"));
    });
    const std::string id = pendingAudioID();
    // The first value, 77, is the stream id. The datagram sent below has to carry the same one.
    const std::string configuration =
        json::encode(AudioConfiguration{77, "opus", 48000, 1, 960, toBytes("OpusHead")});
    ASSERT_TRUE(Envelope(CorvaneCompleteAudioStart(id.c_str(), audioBytes(configuration),
                                                   static_cast<int32_t>(configuration.size())))
                    .ok());
    Envelope stream = started.get();
    ASSERT_TRUE(stream.ok()) << stream.text();
    EXPECT_EQ(stream.insideString("audioStream", "requestID"), id);
    {
        std::lock_guard lock(state().mutex);
        // Indexing adds an empty entry when the id is missing, so a missing owner shows up as a
        // failed comparison and not as a crash.
        EXPECT_EQ(state().mediaOwners[id], session_);
        EXPECT_FALSE(state().operations.contains(audioOperationID));
    }

    // The stream id is eight bytes, highest first, at offsets 8 to 15. 77 fits in the lowest byte,
    // so only offset 15 is set. Offset 24 is the single byte after the 24-byte header, which makes
    // 25 in all.
    Bytes datagram(25, 0);
    std::copy(audioDatagramMagic.begin(), audioDatagramMagic.end(), datagram.begin());
    datagram[15] = 77;  // stream id
    datagram[24] = 0xab;
    // The receive is registered under "a1" before the datagram is sent. One registration serves
    // one receive, which is why the second call with "a1" below is refused.
    ASSERT_TRUE(Envelope(CorvaneBeginClientReceive(pin_.c_str(), "a1", "audio-datagram")).ok());
    ASSERT_TRUE(Envelope(CorvaneSendAudioDatagram(id.c_str(), datagram.data(), 25)).ok());
    Envelope received(CorvaneReceiveAudioDatagram(pin_.c_str(), "a1"));
    ASSERT_TRUE(received.ok()) << received.text();
    // The member comes back as raw JSON text, so the expected value includes the quotes.
    EXPECT_EQ(received.member("audioDatagram"), "\"" + base64Encode(datagram) + "\"");
    EXPECT_EQ(Envelope(CorvaneReceiveAudioDatagram(pin_.c_str(), "a1")).error(),
              "The audio receive is not registered");

    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    EXPECT_TRUE(Envelope(CorvaneRenewAudio(audioOperationID, id.c_str())).ok());
    EXPECT_TRUE(Envelope(CorvaneStopAudio(pin_.c_str(), id.c_str())).ok());
    EXPECT_TRUE(server_->status().audioRequests.empty());
    // The renewal has a registered operation again, so the refusal can only come from the stream
    // having been stopped.
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    EXPECT_EQ(Envelope(CorvaneRenewAudio(audioOperationID, id.c_str())).error(),
              "ended by the computer. Turn it on again to retry.");
    // Failing a request that is already gone still succeeds.
    EXPECT_TRUE(Envelope(CorvaneFailAudio(id.c_str(), 0)).ok());
}

TEST_F(AudioExports, TheMicrophoneThroughTheExportsOfBothSides) {
    // A refused configuration finishes the operation: its id can be begun again.
    const std::string oversized(1025, ' ');
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    // Nothing at all, and one byte more than the 1024 that the later starts send.
    for (int32_t length : {0, 1025})
        EXPECT_EQ(Envelope(CorvaneStartMicrophone(audioOperationID, "display-1",
                                                  audioBytes(oversized), length))
                      .error(),
                  "Invalid microphone configuration");
    {
        std::lock_guard lock(state().mutex);
        EXPECT_FALSE(state().operations.contains(audioOperationID));
    }
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    std::string configuration =
        json::encode(AudioConfiguration{7, "opus", 48000, 1, 960, toBytes("OpusHead")});
    // Trailing spaces are allowed in JSON, so the padding brings the configuration to exactly 1024
    // bytes without changing its meaning.
    configuration.resize(1024, ' ');
    // The switch is off: the start is refused by the Mac.
    EXPECT_EQ(Envelope(CorvaneStartMicrophone(audioOperationID, "display-1",
                                              audioBytes(configuration), 1024))
                  .error(),
              "Install Corvane Microphone on the computer, then reload audio or restart it.");

    ASSERT_TRUE(Envelope(CorvaneSetMicrophoneAvailable(1)).ok());
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    auto started = std::async(std::launch::async, [&] {
        return Envelope(
            CorvaneStartMicrophone(audioOperationID, "display-1", audioBytes(configuration), 1024));
    });
    // Waits up to about 30 s for the request to show up at the host, which is where its id is
    // learned. The start itself is still blocked on the other thread.
    std::string id;
    for (int i = 0; i < 3000 && id.empty(); ++i) {
        auto requests = server_->status().microphoneRequests;
        if (!requests.empty()) id = requests.front().requestID;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Envelope(CorvaneCompleteMicrophoneStart(id.c_str())).ok());
    Envelope stream = started.get();
    ASSERT_TRUE(stream.ok()) << stream.text();
    // The host answers with a stream id of its own in place of the 7 that was asked for. Packets
    // must carry the answered id.
    const std::uint64_t streamID =
        json::decode<AudioConfiguration>(stream.inside("audioStream", "configuration")).streamID;
    EXPECT_NE(streamID, 7u);
    {
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().mediaOwners[id], session_);
    }

    // Offsets 0 to 3 hold the magic, 4 to 23 are cleared for the header, and 24 to 39 keep 0x11 as
    // the 16 bytes of sound.
    Bytes packet(40, 0x11);
    std::copy(audioDatagramMagic.begin(), audioDatagramMagic.end(), packet.begin());
    std::fill(packet.begin() + 4, packet.begin() + 24, 0);
    // Writes the id highest byte first. For an id of 0x0102 the shift is 8 at i = 6, which puts 1
    // at offset 14, and 0 at i = 7, which puts 2 at offset 15.
    for (int i = 0; i < 8; ++i)
        packet[8 + i] = static_cast<std::uint8_t>(streamID >> (56 - 8 * i));
    const Bytes tooLong(1001, 0);
    EXPECT_EQ(
        Envelope(CorvaneSendMicrophoneDatagram(pin_.c_str(), id.c_str(), tooLong.data(), 1001))
            .error(),
        "Invalid microphone packet");
    ASSERT_TRUE(Envelope(CorvaneSendMicrophoneDatagram(pin_.c_str(), id.c_str(), packet.data(),
                                                       static_cast<int32_t>(packet.size())))
                    .ok());
    Envelope received(CorvaneReceiveMicrophoneDatagram(id.c_str()));
    ASSERT_TRUE(received.ok()) << received.text();
    EXPECT_EQ(received.member("audioDatagram"), "\"" + base64Encode(packet) + "\"");

    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), audioOperationID)).ok());
    EXPECT_TRUE(Envelope(CorvaneRenewMicrophone(audioOperationID, id.c_str())).ok());
    // There is no further packet to deliver, so this receive can end only through the failure
    // reported below.
    auto waiting = std::async(
        std::launch::async, [&] { return Envelope(CorvaneReceiveMicrophoneDatagram(id.c_str())); });
    EXPECT_TRUE(Envelope(CorvaneFailMicrophone(id.c_str(), 0)).ok());
    EXPECT_EQ(waiting.get().error(), "microphone request ended");
    // Stopping still succeeds after the host has failed the request, and afterwards the id has no
    // owner left.
    EXPECT_TRUE(Envelope(CorvaneStopMicrophone(pin_.c_str(), id.c_str())).ok());
    {
        std::lock_guard lock(state().mutex);
        EXPECT_FALSE(state().mediaOwners.contains(id));
    }
}

}  // namespace
}  // namespace corvane::transport
