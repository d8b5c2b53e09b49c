// Byte streams the HTTPS layer runs over: kernel TCP sockets here, and any other connection (the
// tunnel's userspace TCP) through the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/quic/error.hpp"

namespace corvane::https {

using quic::Error;
using quic::ErrorKind;
using quic::Result;

// A reliable, ordered, two-way byte stream. One reader and one writer may run at once.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Reads what is available (at least one byte), waiting until `ctx` ends; 0 at end of stream.
    virtual Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) = 0;
    // Writes every byte, waiting until `ctx` ends.
    virtual Error write(const Context& ctx, ByteView data) = 0;
    // Ends the sending side after what was written; the peer reads the end of the stream.
    virtual Error closeWrite(const Context& ctx) = 0;
    // Ends both directions and wakes blocked calls. Idempotent.
    virtual void close() = 0;
};

// A connected kernel TCP socket, owned by the stream.
class SocketStream final : public ByteStream {
  public:
    // Takes ownership of a connected socket and makes it non-blocking.
    explicit SocketStream(int fd);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    // Connects to a numeric IPv4 or IPv6 address within `ctx`.
    static Result<std::unique_ptr<SocketStream>> connect(const Context& ctx,
                                                         const std::string& address,
                                                         std::uint16_t port);

    Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override;
    Error write(const Context& ctx, ByteView data) override;
    Error closeWrite(const Context& ctx) override;
    void close() override;

    // The peer's numeric address, without the port.
    std::string remoteAddress() const;

  private:
    int fd_;
};

// A listening kernel TCP socket.
class SocketListener {
  public:
    // Listens on a numeric address ("127.0.0.1", "::"); port 0 picks a free one.
    static Result<std::unique_ptr<SocketListener>> listen(const std::string& address,
                                                          std::uint16_t port);
    ~SocketListener();
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // Waits for the next connection until `ctx` ends or the listener is closed.
    Result<std::unique_ptr<SocketStream>> accept(const Context& ctx);
    std::uint16_t port() const;
    // Stops listening and wakes a blocked accept. Idempotent.
    void close();

  private:
    SocketListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    int fd_;
    int wakeFd_;
};

}  // namespace corvane::https
