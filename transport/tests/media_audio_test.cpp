// The audio stream: the datagram layout and configuration rules, and a phone session hearing the
// host's audio over QUIC on 127.0.0.1, with the 12 s session lifetime on the host's manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/transport/media.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::within;

// Writes the magic at the front, the reserved word in bytes 4 to 7, the stream id in 8 to 15 and
// the sequence in 16 to 23, with 0x77 as payload from byte 24. The size must at least hold the
// magic.
Bytes audioDatagram(std::size_t size, std::uint64_t streamID, std::uint64_t sequence = 1,
                    std::uint32_t reserved = 0) {
    Bytes datagram(size, 0x77);
    std::copy(audioDatagramMagic.begin(), audioDatagramMagic.end(), datagram.begin());
    // The size test in the loop condition keeps a short datagram from being written past its end.
    for (int i = 0; i < 4 && size >= 8; ++i)
        datagram[4 + i] = static_cast<std::uint8_t>(reserved >> (24 - 8 * i));
    for (int i = 0; i < 8 && size >= 24; ++i) {
        // The highest byte goes first: for stream 41 the shifts from 56 down to 8 give zeros in
        // bytes 8 to 14, and shift 0 puts 0x29 in byte 15.
        datagram[8 + i] = static_cast<std::uint8_t>(streamID >> (56 - 8 * i));
        datagram[16 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    }
    return datagram;
}

// A configuration that passes every rule, so a test can spoil one field at a time. Stream 41 is
// the id the datagrams of the streaming test must carry.
AudioConfiguration opusConfiguration(std::uint64_t streamID = 41) {
    return {streamID, "opus", 48000, 1, 960, toBytes("OpusHead")};
}

TEST(AudioRules, DatagramLayoutAndConfiguration) {
    constexpr std::uint64_t largestSequence = 9'607'679'205'057'058;
    // Both sides of each limit are listed. The header takes 24 bytes, so 24 is too short and 25,
    // with one byte of payload, is the smallest valid size; 1000 is the largest.
    struct Case {
        std::string name;
        Bytes datagram;
        bool valid;
    } cases[] = {
        {"25 bytes", audioDatagram(25, 5), true},
        {"1000 bytes", audioDatagram(1000, 5), true},
        {"24 bytes", audioDatagram(24, 5), false},
        {"1001 bytes", audioDatagram(1001, 5), false},
        {"reserved word set", audioDatagram(100, 5, 1, 1), false},
        {"stream id 0", audioDatagram(100, 0), false},
        {"largest sequence", audioDatagram(100, 5, largestSequence), true},
        {"sequence beyond it", audioDatagram(100, 5, largestSequence + 1), false},
        {"other magic", toBytes(std::string(100, 'C')), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audioDatagramStreamID(c.datagram).has_value(), c.valid) << c.name;

    // Applies one change to a fresh valid configuration, so no case sees the change of another.
    // The parameter is auto because each lambda has its own type.
    const auto configuration = [](auto change) {
        AudioConfiguration c = opusConfiguration();
        change(c);
        return validAudioConfiguration(c);
    };
    // The unchanged configuration has to pass, otherwise the refusals below would prove nothing
    // about the changed field.
    EXPECT_TRUE(configuration([](auto&) {}));
    // The cookie may hold 1 to 256 bytes: 256 passes, while 257 and an empty one are refused.
    EXPECT_TRUE(configuration([](auto& c) { c.magicCookie = Bytes(256, 1); }));
    EXPECT_FALSE(configuration([](auto& c) { c.magicCookie = Bytes(257, 1); }));
    EXPECT_FALSE(configuration([](auto& c) { c.magicCookie.clear(); }));
    EXPECT_FALSE(configuration([](auto& c) { c.sampleRate = 44100; }));
    EXPECT_FALSE(configuration([](auto& c) { c.codec = "aac"; }));
    EXPECT_FALSE(configuration([](auto& c) { c.streamID = 0; }));
}

// Every test starts with display-1 selected and no audio requested. The test plays the host app
// itself by calling the server directly.
class AudioTest : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        session_ = pairedSession();
        SourceDescriptor display{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}};
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {display};
        server_->setSourceCatalog(catalog);
        session_->receiveServerEvent(within(30s));
        session_->selectSource(within(30s), "display-1");
    }

    // Polls in real time, 3000 rounds of 10 ms or about 30 s, and gives back the first request
    // whether it is active or not. An empty result means none appeared, so callers assert on it
    // first.
    std::optional<AudioRequest> awaitAudio() {
        for (int i = 0; i < 3000; ++i) {
            auto requests = server_->status().audioRequests;
            if (!requests.empty()) return requests.front();
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::shared_ptr<ClientSession> session_;
};

TEST_F(AudioTest, AStartedStreamCarriesDatagramsUntilItIsNotRenewed) {
    // The catalog holds no display-2. The call can be made on this thread because the refusal
    // comes without an answer from the host app.
    EXPECT_EQ(failureOf([&] { session_->startAudio(within(30s), "display-2"); }),
              "the computer could not start sound for this source");
    // The start waits for the host app's answer, which this thread gives below, so calling it here
    // directly would block the test.
    auto started = std::async(std::launch::async,
                              [&] { return session_->startAudio(within(30s), "display-1"); });
    auto pending = awaitAudio();
    ASSERT_TRUE(pending);
    // A request that is not yet answered is inactive and has epoch 0; completing it sets the epoch
    // to the configuration's stream id, 41.
    EXPECT_FALSE(pending->active);
    EXPECT_EQ(pending->sourceEpoch, 0u);
    // An empty configuration is refused without ending the request, which is why the same id can
    // still be completed next.
    EXPECT_EQ(failureOf([&] { server_->completeAudioStart(pending->requestID, {}); }),
              "invalid audio configuration");
    server_->completeAudioStart(pending->requestID, opusConfiguration());
    AudioStream stream = started.get();
    EXPECT_EQ(stream.requestID, pending->requestID);
    EXPECT_EQ(stream.configuration, opusConfiguration());
    EXPECT_EQ(
        failureOf([&] { server_->completeAudioStart(stream.requestID, opusConfiguration()); }),
        "audio request is no longer current");
    EXPECT_EQ(server_->status().audioRequests.front().sourceEpoch, 41u);

    // The smallest and the largest valid size. The size doubles as the sequence, so the numbers
    // differ and rise from 25 to 1000.
    for (std::size_t size : {std::size_t{25}, std::size_t{1000}}) {
        const Bytes datagram = audioDatagram(size, 41, size);
        server_->sendAudioDatagram(stream.requestID, datagram);
        EXPECT_EQ(session_->receiveAudioDatagram(within(30s)), datagram);
    }
    EXPECT_EQ(
        failureOf([&] { server_->sendAudioDatagram(stream.requestID, audioDatagram(24, 41)); }),
        "invalid audio datagram");
    // The layout is valid, but stream 42 is not the 41 this session was started with.
    EXPECT_EQ(
        failureOf([&] { server_->sendAudioDatagram(stream.requestID, audioDatagram(50, 42)); }),
        "audio session is not active");

    // Renewed 11 s after the start it lives on; 13 s after that renewal it has ended.
    hostClock_.advance(11s);
    session_->audioControl(within(30s), "renew-audio", stream.requestID);
    // The renewal at 11 s carries the stream to 23 s, and the clock now stands at 24 s. Without it
    // the stream would have ended at 12 s.
    hostClock_.advance(13s);
    EXPECT_EQ(
        failureOf([&] { session_->audioControl(within(30s), "renew-audio", stream.requestID); }),
        "ended by the computer. Turn it on again to retry.");
    EXPECT_TRUE(server_->status().audioRequests.empty());
    // Stopping a request the host does not know succeeds, so a late or repeated stop does no harm;
    // only a malformed identifier is refused.
    session_->audioControl(within(30s), "stop-audio", newRequestID());
    EXPECT_EQ(failureOf([&] { session_->audioControl(within(30s), "stop-audio", "bad"); }),
              "invalid audio request identifier");
}

TEST_F(AudioTest, TheHostAppEndsOrReplacesASession) {
    // Failing with a stream id leaves a pending start alone; with 0 it ends it.
    auto refused = std::async(std::launch::async, [&] {
        return failureOf([&] { session_->startAudio(within(30s), "display-1"); });
    });
    auto pending = awaitAudio();
    ASSERT_TRUE(pending);
    server_->failAudio(pending->requestID, 41);
    // The request is still listed, so the phone is still waiting for its answer.
    EXPECT_EQ(server_->status().audioRequests.size(), 1u);
    server_->failAudio(pending->requestID, 0);
    EXPECT_EQ(refused.get(), "the computer could not start sound for this source");

    // A second start on the connection ends the first.
    auto first = std::async(std::launch::async, [&] {
        return failureOf([&] { session_->startAudio(within(30s), "display-1"); });
    });
    // Waits until the host lists the first start before making the second, which fixes their
    // order.
    auto firstPending = awaitAudio();
    ASSERT_TRUE(firstPending);
    auto second = std::async(std::launch::async, [&] {
        return failureOf([&] { session_->startAudio(within(30s), "display-1"); });
    });
    // Getting this result also waits until the first start is over, so the poll that follows is
    // meant to find the second request; the comparison of ids confirms it.
    EXPECT_EQ(first.get(), "the computer could not start sound for this source");
    auto secondPending = awaitAudio();
    ASSERT_TRUE(secondPending);
    EXPECT_NE(secondPending->requestID, firstPending->requestID);
    server_->completeAudioStart(secondPending->requestID, opusConfiguration(7));
    // failureOf gives this text when nothing was thrown, so the second start went through.
    EXPECT_EQ(second.get(), "no error");
}

}  // namespace
}  // namespace corvane::transport
