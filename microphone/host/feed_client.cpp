/*
 * Client end of the feed socket: it exchanges framed JSON with the audio host and writes samples
 * into a ring both sides map. Requests are synchronous: ask sends one frame, then reads until a
 * payload with "status" arrives, and expect turns a status other than 0 into an exception. A
 * descriptor that comes with a reply can be handed to FeedRingMapping, which takes it over. From
 * then on samples pass through shared memory, and the socket carries only requests, replies and
 * events.
 */
#include "corvane/microphone/feed_client.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::microphone {

using Json = nlohmann::json;

FeedConnection::FeedConnection() : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (socket_ < 0) throw std::runtime_error("the audio host is not running");
    const std::string path = feedSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well, so a path of exactly sizeof sun_path bytes is
    // refused. The destructor does not run when a constructor throws, so each failure from here on
    // closes the socket itself.
    if (path.size() >= sizeof address.sun_path) {
        ::close(socket_);
        throw std::runtime_error("path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_);
        throw std::runtime_error("the audio host is not running");
    }
}

FeedConnection::~FeedConnection() {
    ::close(socket_);
}

// Moves what one recvmsg yields into decoder_. That may be part of a frame or several frames, so
// callers go on with decoder_.next().
bool FeedConnection::receive(int* descriptor) {
    std::uint8_t buffer[maxFeedFrameBytes];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
    if (got <= 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
            // A descriptor nobody asked for is not kept open.
            if (descriptor)
                *descriptor = received;
            else
                ::close(received);
        }
    decoder_.feed(ByteView(buffer, static_cast<std::size_t>(got)));
    return true;
}

Json FeedConnection::ask(const Json& request, int* descriptor) {
    const std::string text = request.dump();
    const SecureBuffer frame = local_ipc::encodeFrame(
        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("the audio host went away");
    while (true) {
        // Decoded payloads are used up before the next read, because a reply may have arrived
        // together with an event. Payloads without "status" are events and are passed over.
        while (std::optional<SecureBuffer> payload = decoder_.next()) {
            Json reply = Json::parse(
                std::string(reinterpret_cast<const char*>(payload->data()), payload->size()));
            if (reply.contains("status")) return reply;
        }
        if (!receive(descriptor)) throw std::runtime_error("the audio host went away");
    }
}

void FeedConnection::expect(const Json& request, int* descriptor) {
    const Json reply = ask(request, descriptor);
    if (reply["status"] != 0)
        throw std::runtime_error(request["request"].get<std::string>() + " failed with " +
                                 reply["status"].dump());
}

// A timeout or an interrupted wait counts as success; false means that poll failed or that nothing
// more could be received.
bool FeedConnection::takeEvents(int timeoutMilliseconds) {
    pollfd wait{socket_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, timeoutMilliseconds);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (!receive(nullptr)) return false;
    // Only events come unasked; they are dropped.
    while (decoder_.next()) {
    }
    return true;
}

// Takes over the descriptor and closes it whether or not mmap succeeded; a mapping outlives the
// descriptor it was made from.
FeedRingMapping::FeedRingMapping(int descriptor)
    : memory_(::mmap(nullptr, feedRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0)) {
    ::close(descriptor);
    if (memory_ == MAP_FAILED) throw std::runtime_error("the ring cannot be mapped");
}

FeedRingMapping::~FeedRingMapping() {
    ::munmap(memory_, feedRingBytes);
}

FeedRingHeader& FeedRingMapping::header() const {
    return *static_cast<FeedRingHeader*>(memory_);
}

float* FeedRingMapping::slots() const {
    return reinterpret_cast<float*>(static_cast<char*>(memory_) + feedRingHeaderBytes);
}

std::size_t FeedRingMapping::write(const float* samples, std::size_t count) const {
    FeedRingHeader& ring = header();
    // Only this side stores `written`, so a relaxed load is enough. The acquire on `read` makes
    // sure the host has finished with the slots it gave back before they are overwritten.
    const std::uint64_t written = ring.written.load(std::memory_order_relaxed);
    const std::uint64_t read = ring.read.load(std::memory_order_acquire);
    // The host owns `read`; a value past `written` (a confused host) leaves no room.
    const std::uint64_t used = written - read;
    const std::uint64_t room = used > feedRingFrames ? 0 : feedRingFrames - used;
    // A full ring shortens the write instead of blocking: with room for 100 frames and a count of
    // 512, 100 are copied and returned, and the other 412 stay with the caller.
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, count));
    float* ringSlots = slots();
    for (std::size_t index = 0; index < taken; ++index)
        ringSlots[(written + index) % feedRingFrames] = samples[index];
    // The release store comes after the copy, so a host that sees the new count also sees the
    // samples.
    ring.written.store(written + taken, std::memory_order_release);
    return taken;
}

}  // namespace corvane::microphone
