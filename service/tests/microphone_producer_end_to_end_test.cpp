// The service as the virtual microphone's producer: a private audio stack with the real audio
// host, the host service in this process as its feed client, and a phone over QUIC that starts
// the microphone and sends a sine as Opus packets (encoded here with libopus); recordings made
// with pw-record and measured with sox.
#include <opus/opus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>

#include "../../microphone/tests/audio_host_support.hpp"
#include "corvane/microphone/feed_client.hpp"
#include "corvane/microphone/wave.hpp"
#include "paired_service.hpp"

namespace corvane::service::testing {
namespace {

using microphone::host_test::AudioStack;
using microphone::host_test::microphoneNode;
using microphone::host_test::waitFor;
using transport_bridge::TransportController;

constexpr int packetFrames = 960;

// The "CVA1" header of a packet of `streamID`: the magic, four zero bytes, the stream id and the
// sequence number, both big-endian.
Bytes audioDatagram(std::uint64_t streamID, std::uint64_t sequence, ByteView packet) {
    Bytes datagram = {'C', 'V', 'A', '1', 0, 0, 0, 0};
    for (int shift = 56; shift >= 0; shift -= 8)
        datagram.push_back(static_cast<std::uint8_t>(streamID >> shift));
    for (int shift = 56; shift >= 0; shift -= 8)
        datagram.push_back(static_cast<std::uint8_t>(sequence >> shift));
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
}

struct SoxStatistics {
    double rms = -1;
    double frequency = -1;
};

class MicrophoneProducerEndToEnd : public PairedService {
  protected:
    // The stack runs before the service, which finds its feed in the stack's runtime folder;
    // this test program is the producer the test-build host lets in.
    void prepareDataFolder() override {
        stack_ = std::make_unique<AudioStack>(std::filesystem::read_symlink("/proc/self/exe"));
        ASSERT_TRUE(stack_->ready());
        ::setenv("XDG_RUNTIME_DIR", (stack_->root() / "run").c_str(), 1);
    }
    // Every start completes late, as on a busy machine, so that the phone's sound must still
    // reach a player that starts after the completion.
    void prepareOptions(HostServiceOptions& options) override {
        options.microphoneProducer = true;
        ::setenv("CORVANE_TEST_MICROPHONE_START_PAUSE_MS", "300", 1);
    }

    void TearDown() override {
        PairedService::TearDown();
        stack_.reset();
    }

    // The phone's source catalog offers one source, selected by the phone, as the microphone's
    // start asks.
    void offerSource() {
        transport_bridge::RemoteSourceCatalog catalog;
        catalog.availability = transport_bridge::RemoteCaptureAvailability::ready;
        transport_bridge::RemoteSourceDescriptor display;
        display.id = "display-1";
        display.pixelWidth = 2560;
        display.pixelHeight = 1600;
        display.pointPixelScale = 2;
        display.title = "Display";
        catalog.sources = {display};
        onController(TransportController::shared().setSourceCatalog(catalog));
        transport_bridge::decodeOperation(CorvaneSelectSource("display-1", pin_.c_str()));
    }

    // Whether the service's host has turned the microphone on (the phone's catalog says so).
    bool microphoneAvailable() {
        const transport_bridge::RemoteSourceCatalog catalog =
            onController(TransportController::shared().sourceCatalog(pin_));
        return catalog.microphoneAvailable.value_or(false);
    }

    transport_bridge::RemoteAudioStream startMicrophone() {
        return onController(TransportController::shared().startMicrophone(
            "display-1", pin_,
            transport_bridge::PixelAudioConfiguration::opus(7, toBytes("OpusHead"))));
    }

    // The plug-in's "producerActive", read by a feed client of the test's own.
    std::int64_t producerActive() {
        microphone::FeedConnection feed;
        const nlohmann::json reply = feed.ask({{"request", "diagnostics"}});
        return reply["diagnostics"]["producerActive"].get<std::int64_t>();
    }

    SoxStatistics soxStatistics(const std::filesystem::path& file, std::size_t first,
                                std::size_t frames) {
        const process::RunResult result =
            stack_->run({"sox", file.string(), "-n", "trim", std::to_string(first) + "s",
                         std::to_string(frames) + "s", "stat"});
        SoxStatistics statistics;
        std::smatch match;
        if (std::regex_search(result.errorOutput, match,
                              std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))")))
            statistics.rms = std::stod(match[1]);
        if (std::regex_search(result.errorOutput, match,
                              std::regex(R"(Rough\s+frequency:\s+([0-9]+))")))
            statistics.frequency = std::stod(match[1]);
        return statistics;
    }

    std::unique_ptr<AudioStack> stack_;
};

TEST_F(MicrophoneProducerEndToEnd, TheAvailabilityFollowsTheFeed) {
    EXPECT_TRUE(waitFor([&] { return microphoneAvailable(); }));
    stack_->host().terminate(std::chrono::milliseconds(2000));
    EXPECT_TRUE(waitFor([&] { return !microphoneAvailable(); }));
}

TEST_F(MicrophoneProducerEndToEnd, APhonesOpusSineComesOutOfTheMicrophone) {
    ASSERT_TRUE(waitFor([&] { return microphoneAvailable(); }));
    offerSource();
    const transport_bridge::RemoteAudioStream stream = startMicrophone();
    EXPECT_EQ(producerActive(), 1);

    const std::filesystem::path file = stack_->root() / "recorded.wav";
    process::Child recorder =
        stack_->start({"pw-record", "--target", microphoneNode, "--rate", "48000", "--channels",
                       "1", "--format", "f32", file.string()});

    int error = OPUS_OK;
    OpusEncoder* encoder = ::opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    ::opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
    // Three seconds of a 1 kHz sine of amplitude 0.5, sent at the pace a phone records it.
    std::vector<float> samples(packetFrames);
    std::uint8_t packet[900];
    auto due = std::chrono::steady_clock::now();
    for (std::uint64_t sequence = 0; sequence < 150; ++sequence) {
        for (int index = 0; index < packetFrames; ++index) {
            const double frame = double(sequence * packetFrames + index);
            samples[index] = float(0.5 * std::sin(2 * M_PI * 1000 * frame / 48000));
        }
        const int bytes =
            ::opus_encode_float(encoder, samples.data(), packetFrames, packet, sizeof packet);
        ASSERT_GT(bytes, 0);
        TransportController::sendMicrophoneDatagram(
            stream.requestID, pin_,
            audioDatagram(stream.configuration.streamID, sequence + 1,
                          ByteView(packet, std::size_t(bytes))));
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ::opus_encoder_destroy(encoder);
    // The host plays up to 8,192 frames ahead of the clock; then a little silence.
    std::this_thread::sleep_until(due + std::chrono::milliseconds(500));
    recorder.terminate(std::chrono::milliseconds(5000));

    std::ifstream input(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(input)),
                            std::istreambuf_iterator<char>());
    const std::vector<float> recorded = microphone::readWave(
        ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::size_t first = 0, end = recorded.size();
    while (first < end && recorded[first] == 0.0f)
        ++first;
    while (end > first && recorded[end - 1] == 0.0f)
        --end;
    ASSERT_GT(end - first, std::size_t{48000 * 2});
    const SoxStatistics statistics = soxStatistics(file, (first + end) / 2 - 24000, 48000);
    EXPECT_NEAR(statistics.rms, 0.354, 0.354 * 0.02);
    EXPECT_NEAR(statistics.frequency, 1000, 10);

    // The phone's stop ends the stream, and with it the service's producer control.
    onController(TransportController::shared().stopMicrophone(stream.requestID, pin_));
    EXPECT_TRUE(waitFor([&] { return producerActive() == 0; }));
}

TEST_F(MicrophoneProducerEndToEnd, AStartTheProducerControlRefusesFailsThePhonesStart) {
    ASSERT_TRUE(waitFor([&] { return microphoneAvailable(); }));
    offerSource();
    // A second feed client of the service's process (this one): the plug-in cannot tell which
    // is the producer and refuses the service's start.
    std::optional<microphone::FeedConnection> other;
    other.emplace();
    std::string failure = "no error";
    try {
        startMicrophone();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    EXPECT_NE(failure, "no error");
    EXPECT_EQ(producerActive(), 0);
    other.reset();

    // Once the host has dropped the other client, the phone's next start takes the producer
    // (until then a start is refused as the first was).
    transport_bridge::RemoteAudioStream stream;
    ASSERT_TRUE(waitFor([&] {
        try {
            stream = startMicrophone();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    EXPECT_EQ(producerActive(), 1);
    onController(TransportController::shared().stopMicrophone(stream.requestID, pin_));
    EXPECT_TRUE(waitFor([&] { return producerActive() == 0; }));
}

}  // namespace
}  // namespace corvane::service::testing
