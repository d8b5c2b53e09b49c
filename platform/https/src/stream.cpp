/*
 * Gives TCP streams and listeners whose waits end as soon as the caller's Context does. The
 * sockets are non-blocking: reading, writing and accepting try the system call first, and when the
 * kernel has nothing ready they go through waitReady, which polls the socket together with a wake
 * descriptor fired by the context, and then try again. Connecting and listening share
 * parseAddress, so both take numeric IPv4 or IPv6 addresses. close() shuts a socket down, which
 * wakes a thread blocked on it, while the descriptor is released by the destructor, so an object
 * must outlive the calls running on it.
 */
#include "corvane/https/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::https {

namespace {

Error contextError(const Context& ctx) {
    return ctx.err() == ContextError::expired ? Error(ErrorKind::expired, "operation timed out")
                                              : Error(ErrorKind::cancelled, "operation cancelled");
}

// The code is a parameter because connect() also reports one it fetched from SO_ERROR rather than
// errno. On Linux a refused connection gives "connect failed: Connection refused" with 111 as the
// number.
Error socketError(const char* what, int code) {
    return Error(ErrorKind::socket, fmt::format("{}: {}", what, std::strerror(code)),
                 static_cast<std::uint64_t>(code));
}

// Waits until `fd` is ready for `events` or `ctx` ends (then its error). A close of the socket
// from another thread (shutdown) wakes the poll as readable and writable.
Error waitReady(int fd, short events, const Context& ctx) {
    if (ctx.done()) return contextError(ctx);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return socketError("eventfd failed", errno);
    Error result;
    {
        // The callback holds the number of `wake`, so the registration sits in an inner scope that
        // ends before `wake` is closed; a later write could otherwise hit an unrelated descriptor
        // that was given the same number.
        DoneRegistration registration = ctx.onDone([wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
        });
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        while (true) {
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                result = socketError("poll failed", errno);
            } else if (fds[1].revents != 0 || ctx.done()) {
                // The context wins when the socket is ready at the same moment, so the caller gets
                // its error instead of going on.
                result = contextError(ctx);
            }
            break;
        }
    }
    ::close(wake);
    return result;
}

// Tries IPv4 first, then IPv6, with no name lookup: "localhost" yields false. `length` is set only
// on success and has to travel with the storage, since the two address types differ in size.
bool parseAddress(const std::string& address, std::uint16_t port, sockaddr_storage& storage,
                  socklen_t& length) {
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    // The retry loops below depend on this: on a blocking descriptor recv or send would hold the
    // thread where the context cannot reach it.
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SocketStream::~SocketStream() {
    ::close(fd_);
}

Result<std::unique_ptr<SocketStream>> SocketStream::connect(const Context& ctx,
                                                            const std::string& address,
                                                            std::uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!parseAddress(address, port, storage, length)) {
        return Error(ErrorKind::invalidArgument, "address is not numeric");
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socketError("socket failed", errno);
    // The stream owns the descriptor from here on, so the early returns below close it through the
    // destructor.
    auto stream = std::make_unique<SocketStream>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) return socketError("connect failed", errno);
        if (Error error = waitReady(fd, POLLOUT, ctx)) return error;
        int code = 0;
        socklen_t size = sizeof code;
        // A writable socket means only that the attempt has finished; SO_ERROR holds its outcome,
        // with zero for a made connection.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size);
        if (code != 0) return socketError("connect failed", code);
    }
    return stream;
}

Result<std::size_t> SocketStream::read(const Context& ctx, std::span<std::uint8_t> buffer) {
    while (true) {
        if (ctx.done()) return contextError(ctx);
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // Zero is the peer's end of stream and is returned as a success, so callers must treat it
        // as the end and not call again for more.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("read failed", errno);
        if (Error error = waitReady(fd_, POLLIN, ctx)) return error;
    }
}

// Sends all of `data` or returns an error. After an error part of the data may already be on its
// way, so the call cannot simply be repeated.
Error SocketStream::write(const Context& ctx, ByteView data) {
    while (!data.empty()) {
        if (ctx.done()) return contextError(ctx);
        // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; this way it comes back as an errno.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return socketError("write failed", errno);
        }
        if (Error error = waitReady(fd_, POLLOUT, ctx)) return error;
    }
    return {};
}

void SocketStream::close() {
    ::shutdown(fd_, SHUT_RDWR);
}

// Gives the peer's address without its port, or an empty string when the socket has no peer, for
// example because it was never connected.
std::string SocketStream::remoteAddress() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// Ends only the sending direction: the peer reads an end of stream, while read() here can still
// receive its answer.
Error SocketStream::closeWrite(const Context&) {
    if (::shutdown(fd_, SHUT_WR) != 0) return socketError("shutdown failed", errno);
    return {};
}

Result<std::unique_ptr<SocketListener>> SocketListener::listen(const std::string& address,
                                                               std::uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!parseAddress(address, port, storage, length)) {
        return Error(ErrorKind::invalidArgument, "address is not numeric");
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socketError("socket failed", errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener to IPv6 clients, so that listening on "::" does not also take IPv4
    // connections.
    if (storage.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        // The error is built before the descriptor is closed, because that call may overwrite
        // errno.
        Error error = socketError("listen failed", errno);
        ::close(fd);
        return error;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Error error = socketError("eventfd failed", errno);
        ::close(fd);
        return error;
    }
    return std::unique_ptr<SocketListener>(new SocketListener(fd, wake));
}

SocketListener::~SocketListener() {
    ::close(fd_);
    ::close(wakeFd_);
}

Result<std::unique_ptr<SocketStream>> SocketListener::accept(const Context& ctx) {
    while (true) {
        if (ctx.done()) return contextError(ctx);
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::make_unique<SocketStream>(fd);
        // ECONNABORTED concerns one client that left while queued, not the listener, so the next
        // one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("accept failed", errno);
        // The listener's own wake descriptor ends the wait when close() runs.
        pollfd closed{wakeFd_, POLLIN, 0};
        // The zero timeout makes this a test rather than a wait.
        if (::poll(&closed, 1, 0) > 0) {
            return Error(ErrorKind::connectionClosed, "listener closed");
        }
        if (Error error = waitReady(fd_, POLLIN, ctx)) return error;
        // The wait also ends when close() shuts the listening socket down, so this is tested
        // before the next accept4 could report the shutdown as a plain socket error.
        if (::poll(&closed, 1, 0) > 0) {
            return Error(ErrorKind::connectionClosed, "listener closed");
        }
    }
}

// Asks the kernel instead of remembering the argument of listen(), because port 0 there means that
// the kernel picks a free one.
std::uint16_t SocketListener::port() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// The wake descriptor is written before the shutdown, so an accept() woken by the shutdown already
// finds it readable. Nothing here reads the count back, so it stays readable for later calls too.
void SocketListener::close() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    // A listening socket's shutdown wakes a poll on it.
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace corvane::https
