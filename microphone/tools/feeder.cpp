// corvane-microphone-feeder FILE: plays a 48 kHz mono WAV file (16-bit integer or 32-bit float
// samples) into the virtual microphone's feed: it becomes a feed client, starts IO, starts
// producing with a token, writes the samples into its ring as fast as the ring takes them, and
// ends with "stop" and the same token as soon as the last sample is in the ring. A tool for
// tests; exits 1 on any failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/microphone/feed.hpp"
#include "corvane/microphone/feed_client.hpp"
#include "corvane/microphone/sentences.hpp"
#include "corvane/microphone/wave.hpp"

namespace {

using namespace corvane;

// The largest file the feeder plays: ten minutes of 32-bit samples.
constexpr std::size_t maxFileBytes = 10 * 60 * 48000 * 4 + 4096;

int play(const char* file) {
    std::ifstream input(file, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4096);
    char chunk[65536];
    while (input.read(chunk, sizeof chunk) || input.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + input.gcount());
        if (bytes.size() > maxFileBytes) throw std::runtime_error("the file is too large");
    }
    const std::vector<float> samples = microphone::readWave(ByteView(bytes.data(), bytes.size()));

    microphone::FeedConnection feed;
    int ringFile = -1;
    feed.expect({{"request", "ring"}}, &ringFile);
    if (ringFile < 0) throw std::runtime_error("the audio host sent no ring");
    const microphone::FeedRingMapping ring(ringFile);
    const std::int64_t token = ::getpid();
    feed.expect({{"request", "startIO"}});
    feed.expect({{"request", "control"}, {"command", "start"}, {"token", token}});

    std::size_t next = 0;
    while (next < samples.size()) {
        const std::size_t count = ring.write(samples.data() + next, samples.size() - next);
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        next += count;
    }
    // At once, as a phone's stop comes: the host still plays what the ring holds.
    feed.expect({{"request", "control"}, {"command", "stop"}, {"token", token}});
    feed.expect({{"request", "stopIO"}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "%s", microphone::sentences::feederUsage);
        return 2;
    }
    try {
        return play(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-microphone-feeder: %s\n", error.what());
        return 1;
    }
}
