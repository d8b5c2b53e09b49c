// corvane-microphone-feeder FILE: plays a 48 kHz mono WAV file (16-bit integer or 32-bit float
// samples) into the virtual microphone's feed: it becomes a feed client, starts IO, starts
// producing with a token, writes the samples into its ring as fast as the ring takes them, and
// ends with "stop" and the same token. A tool for tests; exits 1 on any failure.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/microphone/feed.hpp"
#include "corvane/microphone/wave.hpp"
#include "corvane/platform/local_ipc.hpp"

namespace {

using namespace corvane;
using Json = nlohmann::json;

// The largest file the feeder plays: ten minutes of 32-bit samples.
constexpr std::size_t maxFileBytes = 10 * 60 * 48000 * 4 + 4096;

class FeedConnection {
  public:
    FeedConnection() : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const std::string path = microphone::feedSocketPath().string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("the audio host is not running");
    }
    ~FeedConnection() { ::close(socket_); }

    // Sends a request and returns its reply, skipping events; a descriptor sent along lands in
    // `descriptor`.
    Json ask(const Json& request, int* descriptor = nullptr) {
        const std::string text = request.dump();
        const SecureBuffer frame = local_ipc::encodeFrame(
            ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("the audio host went away");
        while (true) {
            while (std::optional<SecureBuffer> payload = decoder_.next()) {
                Json reply = Json::parse(
                    std::string(reinterpret_cast<const char*>(payload->data()), payload->size()));
                if (reply.contains("status")) return reply;
            }
            std::uint8_t buffer[microphone::maxFeedFrameBytes];
            iovec part{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
            if (got <= 0) throw std::runtime_error("the audio host went away");
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
                 header = CMSG_NXTHDR(&message, header))
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                    descriptor)
                    std::memcpy(descriptor, CMSG_DATA(header), sizeof(int));
            decoder_.feed(ByteView(buffer, static_cast<std::size_t>(got)));
        }
    }

    void expect(const Json& request, int* descriptor = nullptr) {
        const Json reply = ask(request, descriptor);
        if (reply["status"] != 0)
            throw std::runtime_error(request["request"].get<std::string>() + " failed with " +
                                     reply["status"].dump());
    }

  private:
    int socket_;
    local_ipc::FrameDecoder decoder_;
};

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

    FeedConnection feed;
    int ringFile = -1;
    feed.expect({{"request", "ring"}}, &ringFile);
    if (ringFile < 0) throw std::runtime_error("the audio host sent no ring");
    void* ring =
        ::mmap(nullptr, microphone::feedRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ringFile, 0);
    ::close(ringFile);
    if (ring == MAP_FAILED) throw std::runtime_error("the ring cannot be mapped");
    auto* header = static_cast<microphone::FeedRingHeader*>(ring);
    auto* slots =
        reinterpret_cast<float*>(static_cast<char*>(ring) + microphone::feedRingHeaderBytes);
    const std::int64_t token = ::getpid();
    feed.expect({{"request", "startIO"}});
    feed.expect({{"request", "control"}, {"command", "start"}, {"token", token}});

    std::uint64_t written = header->written.load();
    std::size_t next = 0;
    while (next < samples.size()) {
        const std::uint64_t room =
            microphone::feedRingFrames - (written - header->read.load(std::memory_order_acquire));
        if (room == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::size_t count = std::min<std::size_t>(room, samples.size() - next);
        for (std::size_t index = 0; index < count; ++index)
            slots[(written + index) % microphone::feedRingFrames] = samples[next + index];
        written += count;
        next += count;
        header->written.store(written, std::memory_order_release);
    }
    // Until the host has taken everything, and then the time it plays ahead of the clock.
    while (header->read.load(std::memory_order_acquire) != written)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed.expect({{"request", "control"}, {"command", "stop"}, {"token", token}});
    feed.expect({{"request", "stopIO"}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-microphone-feeder FILE\n");
        return 2;
    }
    try {
        return play(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-microphone-feeder: %s\n", error.what());
        return 1;
    }
}
