// SocketAddress and the kernel UDP socket.
#include "corvane/quic/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::quic {

// All zero means no IP family: ip() is then empty, port() is 0 and UdpSocket::bind() refuses the
// address.
SocketAddress::SocketAddress() {
    std::memset(&storage_, 0, sizeof storage_);
}

// Accepts numeric text only and does no name lookup. IPv4 is tried first, then IPv6.
Result<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
    if (ip.size() >= INET6_ADDRSTRLEN) {
        return Error(ErrorKind::invalidArgument, "address is not a numeric IP address");
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(ip);
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length_ = sizeof(sockaddr_in);
        return address;
    }
    // The IPv4 address field overlaps the IPv6 flow information, so the storage is cleared before
    // it is used in the other layout.
    std::memset(&address.storage_, 0, sizeof address.storage_);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length_ = sizeof(sockaddr_in6);
        return address;
    }
    return Error(ErrorKind::invalidArgument, "address is not a numeric IP address");
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    SocketAddress result;
    // A longer length would write past the storage, so it is cut to what fits.
    if (length > sizeof result.storage_) length = sizeof result.storage_;
    std::memcpy(&result.storage_, address, length);
    result.length_ = length;
    return result;
}

// Converts to host byte order; the stored port stays in network order.
std::uint16_t SocketAddress::port() const {
    if (isIPv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (isIPv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

// Does not unmap: an IPv4-mapped address prints with its ::ffff: prefix unless normalized() is
// called first.
std::string SocketAddress::ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (isIPv4()) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                  sizeof text);
    } else if (isIPv6()) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string SocketAddress::toString() const {
    return isIPv6() ? fmt::format("[{}]:{}", ip(), port()) : fmt::format("{}:{}", ip(), port());
}

SocketAddress SocketAddress::normalized() const {
    if (!isIPv6()) return *this;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage_);
    v4->sin_family = AF_INET;
    // Copied without conversion, since both fields are in network order.
    v4->sin_port = v6->sin6_port;
    // In a mapped address the IPv4 part is the last 4 of the 16 bytes.
    std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    result.length_ = sizeof(sockaddr_in);
    return result;
}

// Compares family, port and address and not the raw storage, so padding and the IPv6 flow
// information play no part. A mapped address differs from its plain IPv4 form; normalize both
// before comparing.
bool SocketAddress::operator==(const SocketAddress& other) const {
    if (storage_.ss_family != other.storage_.ss_family) return false;
    if (isIPv4()) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (isIPv6()) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
        return a->sin6_port == b->sin6_port &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    // Reached when the family is neither IPv4 nor IPv6, as for two default-constructed addresses.
    return length_ == other.length_;
}

namespace {

Error systemError(const char* what) {
    // Saved before anything else runs, because formatting the message may change errno. The number
    // also becomes the error's code, which Server::listen() reads to detect a kernel without IPv6.
    const int error = errno;
    return Error(ErrorKind::socket, fmt::format("{}: {}", what, std::strerror(error)),
                 static_cast<std::uint64_t>(error));
}

}  // namespace

// Opens a non-blocking socket and the eventfd that close() uses to wake receive(). Each failing
// path closes what was opened before it.
Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const SocketAddress& address, bool dualStack) {
    if (!address.isIPv4() && !address.isIPv6()) {
        return Error(ErrorKind::invalidArgument, "socket address has no IP family");
    }
    int descriptor = ::socket(address.isIPv6() ? AF_INET6 : AF_INET,
                              SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return systemError("UDP socket could not open");
    if (address.isIPv6()) {
        // Set explicitly both ways, because the system default for this option can be configured.
        int v6only = dualStack ? 0 : 1;
        setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // Room for bursts of 1200-byte packets while the loop is busy.
    int bufferBytes = 4 * 1024 * 1024;
    // The results are ignored: the kernel may grant less than asked, and the socket works with
    // smaller buffers too.
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (::bind(descriptor, address.data(), address.size()) != 0) {
        // The error is built before the descriptor is closed, since closing may overwrite errno.
        Error error = systemError("UDP socket could not bind");
        ::close(descriptor);
        return error;
    }
    SocketAddress local;
    socklen_t length = sizeof(sockaddr_storage);
    // Asks the kernel for the real address, which tells the chosen port when the requested one was
    // 0.
    getsockname(descriptor, local.data(), &length);
    local.setSize(length);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Error error = systemError("eventfd could not open");
        ::close(descriptor);
        return error;
    }
    return std::shared_ptr<UdpSocket>(new UdpSocket(descriptor, wake, local));
}

// Binds to the wildcard address of the target's family with port 0, so the kernel picks a free
// port.
Result<std::shared_ptr<UdpSocket>> UdpSocket::forTarget(const SocketAddress& target) {
    auto any = SocketAddress::parse(target.isIPv6() ? "::" : "0.0.0.0", 0);
    return bind(any.value());
}

UdpSocket::UdpSocket(int descriptor, int wakeDescriptor, SocketAddress local)
    : descriptor_(descriptor), wakeDescriptor_(wakeDescriptor), local_(local) {}

// The descriptors are released here and not in close(). A thread still inside a call thus cannot
// end up using a number the kernel has meanwhile given to another file, as long as it holds a
// reference to the socket.
UdpSocket::~UdpSocket() {
    ::close(descriptor_);
    ::close(wakeDescriptor_);
}

SocketAddress UdpSocket::targetFor(const SocketAddress& to) const {
    if (local_.isIPv6() && to.isIPv4()) {
        auto mapped = SocketAddress::parse("::ffff:" + to.ip(), to.port());
        if (mapped) return mapped.value();
    }
    return to;
}

namespace {

// Datagrams one sendmmsg or recvmmsg call handles at most.
constexpr std::size_t maxMessagesPerCall = 64;

// A full buffer or an ICMP error from an earlier packet is a lost packet, nothing more.
bool isLostPacketError(int error) {
    // EMSGSIZE means the datagram is too large for the route or interface. It counts as lost too,
    // so one oversized packet does not fail the whole socket.
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == EMSGSIZE;
}

}  // namespace

// An empty Error means the datagram was sent or counts as lost, so success here does not promise
// delivery.
Error UdpSocket::sendTo(ByteView datagram, const SocketAddress& to) {
    if (closed_.load()) return Error(ErrorKind::socket, "UDP socket is closed");
    SocketAddress target = targetFor(to);
    for (;;) {
        ssize_t sent = ::sendto(descriptor_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                target.data(), target.size());
        if (sent >= 0) return {};
        if (errno == EINTR) continue;
        if (isLostPacketError(errno)) return {};
        return systemError("UDP send failed");
    }
}

// Takes datagrams laid end to end, each segmentSize long except perhaps the last: 3000 bytes with
// a segment size of 1200 go out as 1200, 1200 and 600. The kernel does the splitting when it can,
// otherwise sendEach() does.
Error UdpSocket::sendSegments(ByteView packets, std::size_t segmentSize, const SocketAddress& to) {
    if (closed_.load()) return Error(ErrorKind::socket, "UDP socket is closed");
    if (segmentSize == 0) return Error(ErrorKind::invalidArgument, "segment size is zero");
    SocketAddress target = targetFor(to);
    // A single datagram needs no splitting, so it skips the control message.
    if (packets.size() > segmentSize && segmentationOffload_.load()) {
        iovec vector{const_cast<std::uint8_t*>(packets.data()), packets.size()};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(target.data());
        message.msg_namelen = target.size();
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // The kernel reads this buffer as a cmsghdr, so it needs that type's alignment.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment = static_cast<std::uint16_t>(segmentSize);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        for (;;) {
            if (::sendmsg(descriptor_, &message, MSG_NOSIGNAL) >= 0) return {};
            if (errno == EINTR) continue;
            // The whole run went to the kernel in one call, so here all of its datagrams count as
            // lost together.
            if (isLostPacketError(errno)) return {};
            // This kernel or device cannot segment: send each datagram from now on.
            if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
                segmentationOffload_ = false;
                // Leaves only the retry loop; the same packets then go to sendEach() below, so the
                // refused call loses nothing.
                break;
            }
            return systemError("UDP send failed");
        }
    }
    return sendEach(packets, segmentSize, target);
}

// Cuts the run into datagrams and sends up to 64 with each system call. The entries point into the
// caller's buffer, so no payload is copied.
Error UdpSocket::sendEach(ByteView packets, std::size_t segmentSize, const SocketAddress& target) {
    // Filled entry by entry: clearing all of them would cost more than a small send.
    std::array<mmsghdr, maxMessagesPerCall> messages;
    std::array<iovec, maxMessagesPerCall> vectors;
    std::size_t at = 0;
    while (at < packets.size()) {
        std::size_t count = 0;
        for (; count < maxMessagesPerCall && at < packets.size(); ++count) {
            // Only the last datagram can be shorter than segmentSize.
            std::size_t length = std::min(segmentSize, packets.size() - at);
            vectors[count] = {const_cast<std::uint8_t*>(packets.data() + at), length};
            messages[count] = {};
            messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
            messages[count].msg_hdr.msg_namelen = target.size();
            messages[count].msg_hdr.msg_iov = &vectors[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            at += length;
        }
        std::size_t done = 0;
        while (done < count) {
            int sent = ::sendmmsg(descriptor_, messages.data() + done,
                                  static_cast<unsigned>(count - done), MSG_NOSIGNAL);
            if (sent > 0) {
                // The kernel may take fewer messages than offered, so the next call starts at the
                // first one not yet sent.
                done += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return {};  // the buffer is full: the rest are lost too
            } else if (sent < 0 && isLostPacketError(errno)) {
                // sendmmsg reports an error only when the first message of the call fails, so
                // exactly that one is skipped and the rest are still tried.
                ++done;
            } else {
                return systemError("UDP send failed");
            }
        }
    }
    return {};
}

namespace {

// The segment size of datagrams the kernel coalesced into one message, 0 for a single one.
std::size_t coalescedSegmentSize(const msghdr& message) {
    // Walks all control messages, since others may come before the one sought. The length is
    // checked before the value is copied out. The kernel reports the size as an int here, while
    // sending takes a 16-bit value.
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(header), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

// Never waits: it returns 0 when nothing is queued. One call fills at most 64 entries, or fewer if
// the batch is smaller.
Result<std::size_t> UdpSocket::receiveAvailable(std::span<ReceivedDatagram> batch) {
    // A burst sent with segmentation offload then arrives as one message (on loopback the
    // kernel skips splitting it altogether), and one call takes a whole flight. Kernels without
    // it refuse the option, and every datagram comes alone.
    if (!receiveOffloadAsked_.exchange(true)) {
        int on = 1;
        setsockopt(descriptor_, SOL_UDP, UDP_GRO, &on, sizeof on);
    }
    // Filled entry by entry: a loop watching for packets calls this with nothing to read.
    std::array<mmsghdr, maxMessagesPerCall> messages;
    std::array<iovec, maxMessagesPerCall> vectors;
    // Each entry gets its own aligned control buffer, because the kernel writes one segment size
    // per message.
    struct alignas(cmsghdr) Control {
        std::array<char, CMSG_SPACE(sizeof(int))> bytes;
    };
    std::array<Control, maxMessagesPerCall> controls;
    const std::size_t count = std::min(batch.size(), maxMessagesPerCall);
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {batch[i].buffer.data(), batch[i].buffer.size()};
        messages[i] = {};
        // The kernel writes the sender straight into the batch entry; its length is set after the
        // call.
        messages[i].msg_hdr.msg_name = batch[i].from.data();
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].bytes.data();
        messages[i].msg_hdr.msg_controllen = controls[i].bytes.size();
    }
    for (;;) {
        if (closed_.load()) return Error(ErrorKind::socket, "UDP socket is closed");
        int received =
            ::recvmmsg(descriptor_, messages.data(), static_cast<unsigned>(count), 0, nullptr);
        if (received >= 0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
                // The size goes first, because normalized() returns a plain copy, size included,
                // when the address is not a mapped one.
                batch[i].from.setSize(messages[i].msg_hdr.msg_namelen);
                batch[i].from = batch[i].from.normalized();
                batch[i].length =
                    std::min<std::size_t>(messages[i].msg_len, batch[i].buffer.size());
                const std::size_t segment = coalescedSegmentSize(messages[i].msg_hdr);
                // A 3000-byte message with segment size 1200 holds datagrams of 1200, 1200 and
                // 600, so the size is kept for the reader to split by. If the segment is not
                // smaller than the message there is only one datagram, and 0 says so.
                batch[i].segmentSize = segment < batch[i].length ? segment : 0;
            }
            return static_cast<std::size_t>(received);
        }
        // ECONNREFUSED reports an ICMP answer to an earlier send. It says nothing about the
        // datagrams waiting here, so reading goes on.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return systemError("UDP receive failed");
    }
}

// Waits for one datagram, trying to read first and polling only when the queue is empty. It ends
// with an error once close() has been called.
Result<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer, SocketAddress& from) {
    for (;;) {
        if (closed_.load()) return Error(ErrorKind::socket, "UDP socket is closed");
        socklen_t length = sizeof(sockaddr_storage);
        ssize_t received =
            ::recvfrom(descriptor_, buffer.data(), buffer.size(), MSG_TRUNC, from.data(), &length);
        if (received >= 0) {
            from.setSize(length);
            from = from.normalized();
            // MSG_TRUNC makes the kernel return the full length of the datagram: for 1500 bytes
            // read into a 1200-byte buffer it reports 1500, but only 1200 are there.
            return std::min(static_cast<std::size_t>(received), buffer.size());
        }
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return systemError("UDP receive failed");
        // The wait has no timeout, so the second descriptor is what lets close() end it. Either
        // event leads back to the top of the loop, where closed_ is tested.
        pollfd descriptors[2] = {{descriptor_, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) {
            return systemError("UDP poll failed");
        }
    }
}

// Only the first call acts. The flag is set before the write, so a woken receive() sees it, and as
// receive() never reads the eventfd, it stays readable and wakes every waiting thread.
void UdpSocket::close() {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
}

}  // namespace corvane::quic
