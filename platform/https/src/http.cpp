/*
 * Turns stream bytes into message heads and bodies, and formats heads and bodies for sending. Both
 * connection classes leave reading to a MessageReader, whose parser callbacks fill fields that the
 * connection copies out once a head is complete. The order of calls is a head, then its body until
 * 0, then the next head; the parser and the buffered bytes carry over from one message to the
 * next. Writers build and check the whole head before the first byte goes out, so a refused header
 * leaves the stream untouched.
 */
#include "corvane/https/http.hpp"

#include <http_parser.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace corvane::https {

namespace {

constexpr std::size_t readBufferBytes = 16 * 1024;

// Folds ASCII letters only, so the result does not depend on the locale. The sizes are compared
// first, which keeps std::equal from running past the end of b.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Refuses text that would split or end a head line.
bool safeHeadText(std::string_view text) {
    // The explicit length 3 keeps the zero byte in the set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool validToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7e). The test
        // against ' ' also keeps out the zero byte, which strchr would find as the terminator.
        // "Content-Type" passes, "Content Type" and "a:b" do not.
        return c > ' ' && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
    });
}

// On an error, head may already hold the earlier headers, so callers must drop it and not send it.
Error appendHeaders(std::string& head, const HttpHeaders& headers) {
    for (const auto& header : headers) {
        if (!validToken(header.name) || !safeHeadText(header.value)) {
            return Error(ErrorKind::invalidArgument, "HTTP header is invalid");
        }
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    return {};
}

}  // namespace

// Feeds a stream's bytes to http-parser and keeps what one message's head and body need. The
// parser pauses at the end of each head and message, so bytes of a following message stay in
// the buffer for the next call.
class MessageReader {
  public:
    MessageReader(ByteStream& stream, HttpLimits limits, http_parser_type type)
        : stream_(stream), limits_(limits), buffer_(readBufferBytes) {
        http_parser_init(&parser_, type);
        // The callbacks get back to this object through the pointer, so the reader must stay at
        // one address; its owners hold it by unique_ptr.
        parser_.data = this;
    }

    // Reads the next head; `ended` is set when the stream ended cleanly before one began.
    Error readHead(const Context& ctx, bool skipBody, bool& ended) {
        // Clears what belongs to one message. The buffer positions, eof_ and the parser's own
        // state stay, because the next head may already be buffered behind the last body.
        ended = false;
        headers_.clear();
        url_.clear();
        headDone_ = false;
        messageDone_ = false;
        started_ = false;
        skipBody_ = skipBody;
        headBytes_ = 0;
        pendingBody_.clear();
        pendingOffset_ = 0;
        while (!headDone_) {
            if (begin_ < end_) {
                // Offers the parser at most one byte past the limit, so that a head still
                // unfinished there is known to be too long. With a limit of 16384 and 16000 bytes
                // counted, 385 are allowed; at 16384 exactly, one is.
                std::size_t allowed =
                    limits_.maxHeadBytes + 1 - std::min(headBytes_, limits_.maxHeadBytes);
                std::size_t parsed = 0;
                if (Error error = feed(allowed, parsed)) return error;
                if (!headDone_) headBytes_ += parsed;
                if (!headDone_ && headBytes_ > limits_.maxHeadBytes) {
                    return Error(ErrorKind::tooLarge, "HTTP header is too large");
                }
                continue;
            }
            if (eof_) {
                // A clean end needs no message begun and no byte parsed in this call. If the
                // stream ends after an informational reply, started_ is already set and the end is
                // an error.
                if (!started_ && headBytes_ == 0) {
                    ended = true;
                    return {};
                }
                return Error(ErrorKind::connectionClosed, "connection ended mid-message");
            }
            if (Error error = readSome(ctx)) return error;
        }
        return {};
    }

    Result<std::size_t> readBody(const Context& ctx, std::span<std::uint8_t> out) {
        while (true) {
            // Held bytes go out before messageDone_ is looked at, since a single feed can both
            // store the last bytes and complete the message. With 10000 bytes held and room for
            // 4096, three calls return 4096, 4096 and 1808. As 0 marks the end, `out` must have
            // room for at least one byte.
            if (pendingOffset_ < pendingBody_.size()) {
                std::size_t n = std::min(out.size(), pendingBody_.size() - pendingOffset_);
                std::memcpy(out.data(), pendingBody_.data() + pendingOffset_, n);
                pendingOffset_ += n;
                if (pendingOffset_ == pendingBody_.size()) {
                    pendingBody_.clear();
                    pendingOffset_ = 0;
                }
                return n;
            }
            if (messageDone_ || !headDone_) return std::size_t{0};
            if (begin_ < end_) {
                std::size_t parsed = 0;
                // The parser may consume nothing but framing here, such as a chunk's size line, so
                // the loop goes round again instead of returning 0, which would read as the end.
                if (Error error = feed(end_ - begin_, parsed)) return error;
                continue;
            }
            if (eof_) {
                // A body framed by the end of the stream ends here; any other is cut short.
                http_parser_execute(&parser_, &settings(), nullptr, 0);
                // A length of 0 tells http-parser that the stream is over. It then completes a
                // body that has neither length nor chunks, and the next turn returns 0; in the
                // middle of a framed body messageDone_ stays false.
                if (!messageDone_) {
                    return Error(ErrorKind::connectionClosed, "connection ended mid-message");
                }
                continue;
            }
            if (Error error = readSome(ctx)) return error;
        }
    }

    // A message without a body ends with its head: the parser, paused at the head's end, is run
    // over the bytes already buffered until it reports the message complete. Never reads.
    Error finishBodilessMessage() {
        // Stops once messageDone_ is set, which leaves a following request that arrived in the
        // same read in the buffer.
        while (!messageDone_ && begin_ < end_) {
            std::size_t parsed = 0;
            if (Error error = feed(end_ - begin_, parsed)) return error;
        }
        return {};
    }

    bool messageDone() const { return messageDone_; }
    const http_parser& parser() const { return parser_; }
    const HttpHeaders& headers() const { return headers_; }
    const std::string& url() const { return url_; }
    bool keepAlive() const { return keepAlive_; }
    std::optional<std::uint64_t> contentLength() const { return contentLength_; }
    bool chunked() const { return chunked_; }

  private:
    // Runs the parser over at most `limit` buffered bytes and moves begin_ past those it took. The
    // callbacks run inside this call, so headDone_, messageDone_ and pendingBody_ may have changed
    // when it returns.
    Error feed(std::size_t limit, std::size_t& parsed) {
        std::size_t n = std::min(limit, end_ - begin_);
        parsed = http_parser_execute(&parser_, &settings(),
                                     reinterpret_cast<const char*>(buffer_.data() + begin_), n);
        begin_ += parsed;
        auto error = HTTP_PARSER_ERRNO(&parser_);
        // A pause is how the callbacks stop at a boundary and no failure. It has to be lifted
        // here, or the next call would parse nothing.
        if (error == HPE_PAUSED) {
            http_parser_pause(&parser_, 0);
        } else if (error != HPE_OK) {
            return Error(ErrorKind::invalidArgument, "malformed HTTP message");
        } else if (parser_.upgrade != 0) {
            return Error(ErrorKind::invalidArgument, "HTTP protocol upgrade is not supported");
        } else if (parsed < n) {
            return Error(ErrorKind::invalidArgument, "malformed HTTP message");
        }
        return {};
    }

    Error readSome(const Context& ctx) {
        // Both callers come here only when begin_ equals end_, so the move copies nothing, both
        // positions return to 0 and the whole buffer is free for the read.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // Each read gets a fresh timeout, so a long body may take longer than readTimeout in
        // total; the whole exchange is bounded by ctx alone.
        auto [readContext, cancel] = withTimeout(ctx, limits_.readTimeout);
        auto result = stream_.read(readContext, std::span(buffer_).subspan(end_));
        cancel();
        if (!result) {
            // If the read expired while the caller's context still runs, the per-read timeout was
            // the cause and gets its own error kind. When ctx itself ended, the stream's error
            // passes through unchanged.
            if (result.error().kind() == ErrorKind::expired && !ctx.done()) {
                return Error(ErrorKind::deadlineExceeded, "HTTP read timed out");
            }
            return result.error();
        }
        // Never reset: once the stream has ended, later heads and bodies see the end without
        // another read.
        if (*result == 0) eof_ = true;
        end_ += *result;
        return {};
    }

    static MessageReader& of(http_parser* parser) {
        return *static_cast<MessageReader*>(parser->data);
    }

    static const http_parser_settings& settings() {
        // One table serves all readers. The callbacks are lambdas without captures, as http-parser
        // takes plain function pointers, and find their reader through `of`.
        static const http_parser_settings table = [] {
            http_parser_settings s;
            http_parser_settings_init(&s);
            s.on_message_begin = [](http_parser* p) {
                MessageReader& r = of(p);
                r.started_ = true;
                // Cleared here as well as in readHead, because one readHead call may pass over
                // informational replies; without this, the headers of a 100 reply would show up in
                // the final one.
                r.headers_.clear();
                r.url_.clear();
                r.lastWasValue_ = false;
                return 0;
            };
            s.on_url = [](http_parser* p, const char* at, size_t length) {
                of(p).url_.append(at, length);
                return 0;
            };
            s.on_header_field = [](http_parser* p, const char* at, size_t length) {
                MessageReader& r = of(p);
                // A name may arrive in pieces when a read ends inside it. A new entry starts only
                // after a value: "Conte" then "nt-Type" go into one name, since lastWasValue_ is
                // still false at the second piece.
                if (r.headers_.empty() || r.lastWasValue_) r.headers_.push_back({});
                r.headers_.back().name.append(at, length);
                r.lastWasValue_ = false;
                return 0;
            };
            s.on_header_value = [](http_parser* p, const char* at, size_t length) {
                MessageReader& r = of(p);
                // Values may come in pieces too and are appended. A field callback always comes
                // first, so back() exists.
                r.headers_.back().value.append(at, length);
                r.lastWasValue_ = true;
                return 0;
            };
            s.on_headers_complete = [](http_parser* p) {
                MessageReader& r = of(p);
                // A status outside the defined classes, or a protocol switch, which this layer
                // never asks for, makes the reply malformed.
                if (p->type == HTTP_RESPONSE &&
                    (p->status_code < 100 || p->status_code > 599 || p->status_code == 101)) {
                    return -1;
                }
                if (p->type == HTTP_RESPONSE && p->status_code / 100 == 1 &&
                    p->status_code != 101) {
                    // An informational reply: skipped, and its bytes count toward the head.
                    r.interim_ = true;
                    // Returning 1 tells the parser that no body follows. headDone_ stays false and
                    // nothing is paused, so readHead goes on to the reply behind this one.
                    return 1;
                }
                r.headDone_ = true;
                r.keepAlive_ = http_should_keep_alive(p) != 0;
                r.chunked_ = (p->flags & F_CHUNKED) != 0;
                r.contentLength_.reset();
                // The flag decides, because content_length holds a filler value when no length was
                // sent. It is copied now, since the parser counts the field down as the body
                // passes.
                if ((p->flags & F_CONTENTLENGTH) != 0) r.contentLength_ = p->content_length;
                http_parser_pause(p, 1);
                // The 1 matters for a reply to HEAD: with "Content-Length: 500" the parser would
                // otherwise take the next 500 bytes of the stream as its body.
                return r.skipBody_ ? 1 : 0;
            };
            s.on_body = [](http_parser* p, const char* at, size_t length) {
                MessageReader& r = of(p);
                // Copied because `at` points into buffer_, which the next read overwrites.
                // readBody empties this store before it feeds again, so it holds no more than one
                // buffer's worth, 16384 bytes.
                r.pendingBody_.insert(r.pendingBody_.end(), at, at + length);
                return 0;
            };
            s.on_message_complete = [](http_parser* p) {
                MessageReader& r = of(p);
                // The end of an informational reply must not set messageDone_, or the final
                // reply's body would look finished before it was read.
                if (r.interim_) {
                    r.interim_ = false;
                    return 0;
                }
                r.messageDone_ = true;
                http_parser_pause(p, 1);
                return 0;
            };
            return s;
        }();
        return table;
    }

    ByteStream& stream_;
    HttpLimits limits_;
    http_parser parser_{};
    Bytes buffer_;
    // Bytes from begin_ up to end_ are read but not yet parsed; begin_ never passes end_.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;

    std::string url_;
    HttpHeaders headers_;
    // Whether the last header callback delivered a value, which makes the next name piece start a
    // new header.
    bool lastWasValue_ = false;
    bool started_ = false;
    bool headDone_ = false;
    bool messageDone_ = false;
    bool interim_ = false;
    bool skipBody_ = false;
    bool keepAlive_ = true;
    bool chunked_ = false;
    std::optional<std::uint64_t> contentLength_;
    // Bytes parsed while the head is unfinished, with informational replies included.
    std::size_t headBytes_ = 0;
    Bytes pendingBody_;
    // How much of pendingBody_ has been handed out; both are reset together when it is used up.
    std::size_t pendingOffset_ = 0;
};

std::optional<std::string_view> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& header : headers) {
        // The first match wins when a name repeats. The view points into `headers` and is valid
        // only as long as that entry is neither changed nor destroyed.
        if (equalsIgnoringCase(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

// The phrase is only for people, as clients go by the number: a 302 is sent as "302 Unknown" and
// still works as a 302.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 104:
            return "Upload Resumption Supported";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

HttpServerConnection::HttpServerConnection(ByteStream& stream, HttpLimits limits)
    : stream_(stream), reader_(std::make_unique<MessageReader>(stream, limits, HTTP_REQUEST)) {}

HttpServerConnection::~HttpServerConnection() = default;

Result<std::optional<HttpRequest>> HttpServerConnection::readRequest(const Context& ctx) {
    bool ended = false;
    if (Error error = reader_->readHead(ctx, false, ended)) return error;
    if (ended) return std::optional<HttpRequest>();
    HttpRequest request;
    request.method = http_method_str(static_cast<http_method>(reader_->parser().method));
    request.target = reader_->url();
    // Copied, because the next readHead clears the reader's own list.
    request.headers = reader_->headers();
    request.contentLength = reader_->contentLength();
    request.chunked = reader_->chunked();
    request.keepAlive = reader_->keepAlive();
    // Remembered until the next request, as writeResponse needs it to leave the body out.
    answeringHead_ = request.method == "HEAD";
    // A request without a body is complete once its head is read, so the connection is ready for
    // the next one whatever the reply to it.
    if (!request.chunked && request.contentLength.value_or(0) == 0) {
        if (Error error = reader_->finishBodilessMessage()) return error;
    }
    return std::optional<HttpRequest>(std::move(request));
}

Result<std::size_t> HttpServerConnection::readBody(const Context& ctx,
                                                   std::span<std::uint8_t> buffer) {
    return reader_->readBody(ctx, buffer);
}

bool HttpServerConnection::bodyDone() const {
    return reader_->messageDone();
}

Error HttpServerConnection::writeInterim(const Context& ctx, int status,
                                         const HttpHeaders& headers) {
    // 101 is refused because it would switch the connection to another protocol.
    if (status < 100 || status > 199 || status == 101) {
        return Error(ErrorKind::invalidArgument, "status is not informational");
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    if (Error error = appendHeaders(head, headers)) return error;
    head += "\r\n";
    return stream_.write(ctx, asBytes(head));
}

Error HttpServerConnection::writeResponse(const Context& ctx, int status,
                                          const HttpHeaders& headers, ByteView body) {
    if (status < 200 || status > 599) return Error(ErrorKind::invalidArgument, "status is invalid");
    bool bodiless = status == 204 || status == 304;
    if (bodiless && !body.empty()) {
        return Error(ErrorKind::invalidArgument, "status allows no body");
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    if (Error error = appendHeaders(head, headers)) return error;
    // The length is given even when the body is withheld: 5 bytes in reply to HEAD send
    // "Content-Length: 5" and nothing after the head.
    if (!bodiless) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    // Head and body go out in a single write call.
    Bytes message(head.begin(), head.end());
    if (!answeringHead_) message.insert(message.end(), body.begin(), body.end());
    return stream_.write(ctx, message);
}

Error HttpServerConnection::writeResponseHead(const Context& ctx, int status,
                                              const HttpHeaders& headers,
                                              std::uint64_t bodyLength) {
    // 204 and 304 cannot carry a body, so a head that announces one is refused.
    if (status < 200 || status > 599 || status == 204 || status == 304)
        return Error(ErrorKind::invalidArgument, "status is invalid");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    if (Error error = appendHeaders(head, headers)) return error;
    // Nothing counts what writeBody sends afterwards. The caller must send exactly bodyLength
    // bytes, or the client loses the place where the next reply begins.
    head += fmt::format("Content-Length: {}\r\n\r\n", bodyLength);
    return stream_.write(ctx, asBytes(head));
}

Error HttpServerConnection::writeBody(const Context& ctx, ByteView data) {
    return stream_.write(ctx, data);
}

HttpClientConnection::HttpClientConnection(ByteStream& stream, HttpLimits limits)
    : stream_(stream), reader_(std::make_unique<MessageReader>(stream, limits, HTTP_RESPONSE)) {}

HttpClientConnection::~HttpClientConnection() = default;

Error HttpClientConnection::writeRequest(const Context& ctx, std::string_view method,
                                         std::string_view target, const HttpHeaders& headers,
                                         std::optional<std::uint64_t> bodyLength, bool chunked) {
    // The target must start with '/', so a full URL or "*" is refused. A space inside it would
    // split the request line, and safeHeadText adds the zero byte to what is ruled out.
    if (!validToken(method) || target.empty() || target.front() != '/' ||
        target.find_first_of(" \t\r\n") != std::string_view::npos || !safeHeadText(target)) {
        return Error(ErrorKind::invalidArgument, "HTTP request line is invalid");
    }
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    if (Error error = appendHeaders(head, headers)) return error;
    // A known length wins over `chunked`. The result is kept, since writeBody and finishBody frame
    // by it.
    chunked_ = !bodyLength && chunked;
    if (bodyLength) head += fmt::format("Content-Length: {}\r\n", *bodyLength);
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return stream_.write(ctx, asBytes(head));
}

Error HttpClientConnection::writeBody(const Context& ctx, ByteView data) {
    if (!chunked_) return stream_.write(ctx, data);
    if (data.empty()) return {};  // an empty chunk would end the body
    // Chunk sizes are hexadecimal: 4096 bytes are announced as "1000". If one of the three writes
    // fails, the chunk is left incomplete and the connection cannot carry another message.
    std::string size = fmt::format("{:x}\r\n", data.size());
    if (Error error = stream_.write(ctx, asBytes(size))) return error;
    if (Error error = stream_.write(ctx, data)) return error;
    return stream_.write(ctx, asBytes("\r\n"));
}

Error HttpClientConnection::finishBody(const Context& ctx) {
    if (!chunked_) return {};
    // Cleared before the write, so a second call sends nothing, even when this write fails.
    chunked_ = false;
    // A chunk of size 0 and an empty line, which means no trailer fields follow.
    return stream_.write(ctx, asBytes("0\r\n\r\n"));
}

Result<HttpResponse> HttpClientConnection::readResponse(const Context& ctx, bool toHead) {
    bool ended = false;
    if (Error error = reader_->readHead(ctx, toHead, ended)) return error;
    // A clean end is normal for a server between requests, but here a reply is still owed.
    if (ended) return Error(ErrorKind::connectionClosed, "connection ended before a reply");
    HttpResponse response;
    response.status = static_cast<int>(reader_->parser().status_code);
    response.headers = reader_->headers();
    response.contentLength = reader_->contentLength();
    response.chunked = reader_->chunked();
    return response;
}

Result<std::size_t> HttpClientConnection::readBody(const Context& ctx,
                                                   std::span<std::uint8_t> buffer) {
    return reader_->readBody(ctx, buffer);
}

Result<Bytes> HttpClientConnection::readWholeBody(const Context& ctx, std::size_t limit) {
    Bytes body;
    std::uint8_t chunk[4096];
    while (true) {
        auto n = reader_->readBody(ctx, chunk);
        if (!n) return n.error();
        if (*n == 0) return body;
        // Checked before the append, so the body never grows past the limit: with a limit of 10,
        // 10 bytes pass and the 11th is refused. After a refusal the rest of the body stays unread
        // on the connection.
        if (body.size() + *n > limit) return Error(ErrorKind::tooLarge, "HTTP body is too large");
        body.insert(body.end(), chunk, chunk + *n);
    }
}

}  // namespace corvane::https
