/*
 * Provides a UDP socket that carries IPv6 and IPv4 and whose blocking receive can be ended from
 * another thread. The socket never blocks by itself; receive waits in poll on the socket together
 * with an eventfd. Closing sets a flag and signals the eventfd, which sends the receiver back to
 * check the flag. The descriptors stay open until destruction, so the object must outlive any call
 * still running in receive or send.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "corvane/wireguard/constants.hpp"
#include "corvane/wireguard/transport.hpp"

namespace corvane::wireguard {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class UdpBind final : public DatagramBind {
  public:
    explicit UdpBind(std::uint16_t port) {
        socket_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket_ < 0) throwErrno("UDP socket");
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The destructor does not run when a constructor throws, so each failure below closes what
        // is already open.
        if (wake_ < 0) {
            ::close(socket_);
            throwErrno("eventfd");
        }
        // Turns off IPv6-only mode, so the one socket also takes IPv4 traffic as mapped addresses.
        int off = 0;
        ::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(port);
        local.sin6_addr = in6addr_any;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // Closing may overwrite errno, which throwErrno reads for the error it reports.
            int saved = errno;
            closeDescriptors();
            errno = saved;
            throwErrno("UDP bind");
        }
        // Port 0 lets the system choose, so the real number is read back for port().
        socklen_t length = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin6_port);
    }
    ~UdpBind() override { closeDescriptors(); }

    bool send(ByteView datagram, const Endpoint& to) override {
        // A full send buffer also gives false, since the socket does not block.
        if (closed_.load()) return false;
        sockaddr_in6 target = to.toSockaddr6();
        ssize_t sent = ::sendto(socket_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<sockaddr*>(&target), sizeof target);
        return sent == static_cast<ssize_t>(datagram.size());
    }

    bool receive(Bytes& buffer, Endpoint& from) override {
        // Restores full size on each call, as the previous datagram shrank the buffer to its own
        // length.
        buffer.resize(maxDatagram);
        while (!closed_.load()) {
            sockaddr_storage source{};
            socklen_t length = sizeof source;
            ssize_t got = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&source), &length);
            if (got >= 0) {
                auto endpoint =
                    Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&source), length);
                if (!endpoint) continue;
                from = *endpoint;
                buffer.resize(static_cast<std::size_t>(got));
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // ICMP errors from earlier sends surface here; they do not end the socket.
                if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                    continue;
                return false;
            }
            // Reached when nothing is waiting or a signal interrupted the read. The poll has no
            // timeout; a datagram or close() ends it.
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, -1);
        }
        return false;
    }

    void close() override {
        // The flag goes first, so a woken receiver finds it set. Nothing reads the eventfd, so it
        // stays readable and a receiver that polls later returns at once as well.
        closed_.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

    std::uint16_t port() const override { return port_; }

  private:
    void closeDescriptors() {
        if (socket_ >= 0) ::close(socket_);
        if (wake_ >= 0) ::close(wake_);
        socket_ = wake_ = -1;
    }

    int socket_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<DatagramBind> openUdpBind(std::uint16_t port) {
    return std::make_unique<UdpBind>(port);
}

}  // namespace corvane::wireguard
