// HTTP/1.1 messages over a ByteStream, parsed by http-parser: request heads and bodies for a
// server, requests written and replies read for a client. Heads are bounded by a byte limit,
// bodies come by length or chunked, and every read of the stream has its own deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/https/stream.hpp"

namespace corvane::https {

struct HttpLimits {
    std::size_t maxHeadBytes = 16 * 1024;  // the request or status line and every header line
    std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);  // each read of the stream
};

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (compared without case), or nullopt.
std::optional<std::string_view> findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method;  // "GET", "PATCH", …
    std::string target;  // as sent: path and query
    HttpHeaders headers;
    std::optional<std::uint64_t> contentLength;  // with a length-framed body
    bool chunked = false;
    bool keepAlive = true;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
};

class MessageReader;

// The server's half of one connection: requests read one after another, each answered.
class HttpServerConnection {
  public:
    HttpServerConnection(ByteStream& stream, HttpLimits limits = {});
    ~HttpServerConnection();

    // The next request's head; nullopt when the client closed the connection between requests.
    // The body of the previous request must have been read to its end.
    Result<std::optional<HttpRequest>> readRequest(const Context& ctx);
    // Reads the body of the current request; 0 at its end.
    Result<std::size_t> readBody(const Context& ctx, std::span<std::uint8_t> buffer);
    // Whether the current request's body has been read to its end; true from the start for a
    // request without a body.
    bool bodyDone() const;

    // Writes an informational (1xx) reply; the final reply follows later.
    Error writeInterim(const Context& ctx, int status, const HttpHeaders& headers);
    // Writes the final reply with its body, framed by length ("Content-Length" is added, but for
    // 204 and 304, which have no body). A reply to HEAD gives the body's length but not the body.
    Error writeResponse(const Context& ctx, int status, const HttpHeaders& headers,
                        ByteView body = {});
    // Writes the final reply's head for a body of `bodyLength` bytes that follows through
    // writeBody, piece by piece.
    Error writeResponseHead(const Context& ctx, int status, const HttpHeaders& headers,
                            std::uint64_t bodyLength);
    Error writeBody(const Context& ctx, ByteView data);

  private:
    ByteStream& stream_;
    std::unique_ptr<MessageReader> reader_;
    bool answeringHead_ = false;  // the current request is a HEAD
};

// The client's half of one connection.
class HttpClientConnection {
  public:
    HttpClientConnection(ByteStream& stream, HttpLimits limits = {});
    ~HttpClientConnection();

    // Writes a request head. With `bodyLength` the body is framed by length ("Content-Length");
    // without it and with `chunked`, by chunks; otherwise there is none.
    Error writeRequest(const Context& ctx, std::string_view method, std::string_view target,
                       const HttpHeaders& headers, std::optional<std::uint64_t> bodyLength,
                       bool chunked = false);
    // Writes body bytes (as one chunk when chunked).
    Error writeBody(const Context& ctx, ByteView data);
    // Ends a chunked body.
    Error finishBody(const Context& ctx);

    // Reads the final reply's head, skipping informational replies. After HEAD the reply has no
    // body whatever its headers say.
    Result<HttpResponse> readResponse(const Context& ctx, bool toHead = false);
    Result<std::size_t> readBody(const Context& ctx, std::span<std::uint8_t> buffer);
    // Reads the whole body, refusing more than `limit` bytes.
    Result<Bytes> readWholeBody(const Context& ctx, std::size_t limit);

  private:
    ByteStream& stream_;
    std::unique_ptr<MessageReader> reader_;
    bool chunked_ = false;
};

// The standard reason phrase of a status code ("Not Found"), or "Unknown".
std::string_view reasonPhrase(int status);

}  // namespace corvane::https
