#include "corvane/service/microphone_producer.hpp"

#include <opus/opus.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/microphone/feed_client.hpp"
#include "corvane/platform/log.hpp"

namespace corvane::service {

namespace {

const log::Logger producerLogger("net.halberk.corvane", "microphone");

// Test builds only: a pause of CORVANE_TEST_MICROPHONE_START_PAUSE_MS before a start is
// completed, as a busy machine may make, so that tests see a late completion every time.
void pauseBeforeStartCompletesForTests() {
#ifdef CORVANE_DEBUG_AUTHENTICATION
    if (const char* pause = std::getenv("CORVANE_TEST_MICROPHONE_START_PAUSE_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
#endif
}

// The "CVA1" header before each datagram's Opus packet.
constexpr std::size_t audioDatagramHeaderBytes = 24;
// The most one Opus packet decodes to at 48 kHz (120 ms).
constexpr int maximumOpusFrames = 5760;

// One session's packets, decoded on a thread of their own into the ring; `ended` is set when
// the session's stream is over (the phone stopped, the session lapsed or the host stops).
class StreamPlayer {
  public:
    StreamPlayer(std::shared_ptr<transport::Server> server, std::string requestID,
                 const microphone::FeedRingMapping& ring)
        : server_(std::move(server)), requestID_(std::move(requestID)), ring_(ring) {
        int error = OPUS_OK;
        decoder_ = ::opus_decoder_create(48000, 1, &error);
        if (error != OPUS_OK || decoder_ == nullptr)
            throw std::runtime_error("the Opus decoder could not be made");
        thread_ = std::thread([this] { play(); });
    }
    ~StreamPlayer() {
        stream_.cancel();
        thread_.join();
        ::opus_decoder_destroy(decoder_);
    }
    StreamPlayer(const StreamPlayer&) = delete;
    StreamPlayer& operator=(const StreamPlayer&) = delete;

    const std::string& requestID() const { return requestID_; }
    bool ended() const { return ended_; }

  private:
    void play() {
        std::vector<float> samples(maximumOpusFrames);
        try {
            while (true) {
                const Bytes datagram =
                    server_->receiveMicrophoneDatagram(stream_.context, requestID_);
                if (datagram.size() <= audioDatagramHeaderBytes) continue;
                const int frames = ::opus_decode_float(
                    decoder_, datagram.data() + audioDatagramHeaderBytes,
                    static_cast<opus_int32>(datagram.size() - audioDatagramHeaderBytes),
                    samples.data(), maximumOpusFrames, 0);
                // A packet libopus refuses is skipped; the stream goes on.
                if (frames <= 0) continue;
                // What the ring has no room for is dropped: the host reads it at the clock's pace,
                // so a backlog would only add delay.
                ring_.write(samples.data(), static_cast<std::size_t>(frames));
            }
        } catch (const std::exception&) {
            // "microphone request ended", the host's stop, or the producer's own end.
        }
        ended_ = true;
    }

    std::shared_ptr<transport::Server> server_;
    std::string requestID_;
    const microphone::FeedRingMapping& ring_;
    OpusDecoder* decoder_ = nullptr;
    ContextAndCancel stream_ = withCancel(Context::background());
    std::atomic<bool> ended_ = false;
    std::thread thread_;
};

}  // namespace

MicrophoneProducer::MicrophoneProducer(std::shared_ptr<transport::Server> server)
    : server_(std::move(server)) {
    thread_ = std::thread([this] { run(); });
}

MicrophoneProducer::~MicrophoneProducer() {
    stopping_ = true;
    thread_.join();
}

void MicrophoneProducer::run() {
    std::int64_t nextToken = 1;
    while (!stopping_) {
        std::optional<microphone::FeedConnection> feed;
        std::optional<microphone::FeedRingMapping> ring;
        try {
            feed.emplace();
            int ringFile = -1;
            feed->expect({{"request", "ring"}}, &ringFile);
            if (ringFile < 0) throw std::runtime_error("the audio host sent no ring");
            ring.emplace(ringFile);
        } catch (const std::exception&) {
            // No audio host (yet): try again a little later.
            for (int waited = 0; waited < microphoneFeedRetryMilliseconds && !stopping_;
                 waited += microphoneStatusPollMilliseconds)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(microphoneStatusPollMilliseconds));
            continue;
        }
        producerLogger.info("the audio host's feed answers; the microphone is available");
        server_->setMicrophoneAvailable(true);

        std::unique_ptr<StreamPlayer> player;
        std::int64_t token = 0;
        // Ends the producer control of the current stream; true while the feed still answers.
        const auto stopStream = [&]() {
            player.reset();
            try {
                feed->expect({{"request", "control"}, {"command", "stop"}, {"token", token}});
                feed->expect({{"request", "stopIO"}});
                return true;
            } catch (const std::exception& error) {
                producerLogger.error("the microphone's stop failed: {}", error.what());
                return false;
            }
        };
        try {
            while (!stopping_) {
                if (!feed->takeEvents(microphoneStatusPollMilliseconds))
                    throw std::runtime_error("the audio host went away");
                if (player && player->ended() && !stopStream())
                    throw std::runtime_error("the audio host went away");
                if (player) continue;
                const transport::HostStatus status = server_->status();
                if (status.microphoneRequests.empty() || status.microphoneRequests[0].active)
                    continue;
                const std::string requestID = status.microphoneRequests[0].requestID;
                token = nextToken++;
                try {
                    feed->expect({{"request", "startIO"}});
                    feed->expect({{"request", "control"}, {"command", "start"}, {"token", token}});
                } catch (const std::exception& error) {
                    producerLogger.error("the microphone could not start: {}", error.what());
                    server_->failMicrophone(requestID, 0);
                    // IO may have started before the control refused.
                    feed->ask({{"request", "stopIO"}});
                    continue;
                }
                pauseBeforeStartCompletesForTests();
                try {
                    server_->completeMicrophoneStart(requestID);
                } catch (const std::exception&) {
                    // The session ended before it could be completed.
                    if (!stopStream()) throw std::runtime_error("the audio host went away");
                    continue;
                }
                // Only a completed start's packets can be received: a player started before
                // would find the session not yet active and end at once, and the phone's sound
                // would go nowhere. Packets that come meanwhile wait for it.
                player = std::make_unique<StreamPlayer>(server_, requestID, *ring);
            }
            if (player) stopStream();
        } catch (const std::exception& error) {
            producerLogger.info("the audio host's feed ended: {}", error.what());
        }
        player.reset();
        server_->setMicrophoneAvailable(false);
    }
}

}  // namespace corvane::service
