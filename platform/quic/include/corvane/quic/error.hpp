// Errors of the QUIC layer: a kind the caller can branch on, the application or transport code
// where one applies, and a short lower-case sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace corvane::quic {

enum class ErrorKind {
    none,
    cancelled,         // the caller's context was cancelled
    expired,           // the caller's context passed its deadline
    deadlineExceeded,  // the stream's own read or write deadline passed
    connectionClosed,  // the connection ended; Connection::end() says why
    streamReset,       // the peer reset its sending side (code = its application code)
    stopSending,       // the peer asked us to stop sending (code = its application code)
    locallyCancelled,  // this side cancelled the direction with cancelRead/cancelWrite
    writeClosed,       // write after closeWrite
    tooLarge,          // datagram or read limit exceeded (maxPayload tells what fits)
    notNegotiated,     // the peer did not enable datagrams
    handshakeFailed,   // TLS or QUIC handshake refused (certificate, ALPN, version)
    handshakeTimeout,  // no handshake within the configured time
    socket,            // the datagram socket failed (code = errno, where one applies)
    invalidArgument,
};

class Error {
  public:
    Error() = default;
    Error(ErrorKind kind, std::string message, std::uint64_t code = 0)
        : kind_(kind), code_(code), message_(std::move(message)) {}

    static Error tooLarge(std::size_t maxPayload) {
        Error error(ErrorKind::tooLarge, "datagram is too large");
        error.maxPayload_ = maxPayload;
        return error;
    }

    ErrorKind kind() const { return kind_; }
    std::uint64_t code() const { return code_; }
    const std::string& message() const { return message_; }
    // For tooLarge on a datagram send: the largest payload that fits now.
    std::size_t maxPayload() const { return maxPayload_; }
    explicit operator bool() const { return kind_ != ErrorKind::none; }
    // True for the two ways a caller's context ends and for a stream deadline.
    bool isTimeout() const {
        return kind_ == ErrorKind::expired || kind_ == ErrorKind::deadlineExceeded ||
               kind_ == ErrorKind::handshakeTimeout;
    }

  private:
    ErrorKind kind_ = ErrorKind::none;
    std::uint64_t code_ = 0;
    std::string message_;
    std::size_t maxPayload_ = 0;
};

// A value or an error.
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    const Error& error() const { return error_; }

  private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace corvane::quic
