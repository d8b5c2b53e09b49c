/*
 * Exercises the sockets, the TLS layer and the HTTP connections together over real loopback
 * connections. Each server runs on a LoopbackServer thread; serveEcho answers over TLS, while the
 * parsing tests use plain sockets and raw bytes so that they can send malformed messages. Results
 * from the server thread come back through promises. Declaration order matters throughout:
 * whatever a handler refers to is declared before its server, and client streams after it, so that
 * they close first and let the handler finish before the server's destructor joins the thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "corvane/https/http.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/quic/test_identity.hpp"

namespace corvane::https {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A server on 127.0.0.1 that runs `handler` on each connection it accepts, one at a time, on a
// thread of its own, until the test ends.
class LoopbackServer {
  public:
    using Handler = std::function<void(std::unique_ptr<SocketStream>)>;

    // Port 0 lets the kernel choose a free port, so tests can run side by side; port() tells the
    // client which one it was.
    explicit LoopbackServer(Handler handler) {
        auto listener = SocketListener::listen("127.0.0.1", 0);
        EXPECT_TRUE(listener) << listener.error().message();
        listener_ = std::move(*listener);
        thread_ = std::thread([this, handler = std::move(handler)] {
            while (true) {
                // The background context does not end by itself, so the loop stops when the
                // destructor closes the listener and accept() returns an error.
                auto connection = listener_->accept(Context::background());
                if (!connection) return;
                handler(std::move(*connection));
            }
        });
    }
    // close() wakes an accept() but does not interrupt a handler. The join therefore waits for the
    // running handler, which has to end through its own connection.
    ~LoopbackServer() {
        listener_->close();
        thread_.join();
    }
    std::uint16_t port() const { return listener_->port(); }

  private:
    std::unique_ptr<SocketListener> listener_;
    std::thread thread_;
};

// The initialiser of `credentials` reads `identity`, so `identity` must stay declared first.
struct Identity {
    quic::TestIdentity identity = quic::makeTestIdentity();
    std::shared_ptr<TlsServerCredentials> credentials = [this] {
        auto loaded =
            TlsServerCredentials::load(identity.certificate, identity.privateKey, {"http/1.1"});
        EXPECT_TRUE(loaded) << loaded.error().message();
        return *loaded;
    }();
};

// Answers every request on a TLS connection: interim 104 first for PATCH, then 200 with
// "<method> <target> <body>" as the body; records the last error.
void serveEcho(std::unique_ptr<SocketStream> socket, std::shared_ptr<TlsServerCredentials> creds,
               std::promise<Error>* finished = nullptr) {
    // No deadline applies to the stream here; a handler ends when its client closes the connection
    // or sends something wrong.
    Context ctx = Context::background();
    auto tls = TlsStream::accept(ctx, std::move(socket), creds);
    if (!tls) {
        // A promise can be set only once, so a server that is given `finished` may serve just one
        // connection.
        if (finished) finished->set_value(tls.error());
        return;
    }
    HttpServerConnection http(**tls);
    Error last;
    while (true) {
        auto request = http.readRequest(ctx);
        if (!request) {
            last = request.error();
            // The failed request still gets an answer: 431 for a head that is too large, 400 for
            // other errors.
            http.writeResponse(ctx, last.kind() == ErrorKind::tooLarge ? 431 : 400, {});
            break;
        }
        // A successful but empty result means that no further request is coming, so `last` stays
        // empty and the loop ends normally.
        if (!*request) break;
        if ((*request)->method == "PATCH") {
            http.writeInterim(ctx, 104, {{"Upload-Offset", "0"}});
        }
        std::string body;
        std::uint8_t chunk[7];  // small on purpose: bodies come in many pieces
        while (true) {
            auto n = http.readBody(ctx, chunk);
            if (!n) {
                last = n.error();
                break;
            }
            if (*n == 0) break;
            body.append(reinterpret_cast<char*>(chunk), *n);
        }
        // The inner break left only the body loop. A request whose body failed gets no reply, and
        // the connection ends.
        if (last) break;
        // The body is echoed after a space even when it is empty, which is why the expected
        // replies to GET end in a space.
        std::string reply = (*request)->method + " " + (*request)->target + " " + body;
        auto tag = findHeader((*request)->headers, "x-tag");
        http.writeResponse(ctx, 200, {{"X-Tag", std::string(tag.value_or("none"))}},
                           asBytes(reply));
    }
    (*tls)->closeWrite(ctx);
    if (finished) finished->set_value(last);
}

TEST(HttpsTest, PinnedClientExchangesRequestsOverTls) {
    Identity server;
    LoopbackServer loopback(
        [&](std::unique_ptr<SocketStream> s) { serveEcho(std::move(s), server.credentials); });
    Context ctx = Context::background();
    auto socket = SocketStream::connect(ctx, "127.0.0.1", loopback.port());
    ASSERT_TRUE(socket) << socket.error().message();
    auto tls = TlsStream::connect(ctx, std::move(*socket),
                                  {server.identity.certificate, {"http/1.1"}, "localhost"});
    ASSERT_TRUE(tls) << tls.error().message();
    EXPECT_EQ((*tls)->alpn(), "http/1.1");
    HttpClientConnection http(**tls);

    struct Case {
        const char* method;
        std::optional<std::uint64_t> length;
        bool chunked;
        std::vector<std::string> pieces;
        std::string reply;
    };
    // The cases run in order over one connection, so a reply that is not read to its exact end
    // would spoil the next case. The 11 of the POST is 5 bytes of "hello" plus 6 of " world". The
    // PATCH body has 40008 bytes, more than a single TLS record can hold.
    const Case cases[] = {
        {"GET", std::nullopt, false, {}, "GET /a "},
        // The reply's length without its body: the connection serves the next request.
        {"HEAD", std::nullopt, false, {}, ""},
        {"POST", 11, false, {"hello", " world"}, "POST /a hello world"},
        // The interim reply is skipped; the chunked body arrives whole.
        {"PATCH",
         std::nullopt,
         true,
         {"one,", "two,", std::string(40000, 'x')},
         "PATCH /a one,two," + std::string(40000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_FALSE(
            http.writeRequest(ctx, c.method, "/a", {{"X-Tag", c.method}}, c.length, c.chunked));
        for (const auto& piece : c.pieces)
            ASSERT_FALSE(http.writeBody(ctx, asBytes(piece)));
        // Called for requests without a body too, so every case follows the same sequence of
        // calls.
        ASSERT_FALSE(http.finishBody(ctx));
        const bool head = std::string_view(c.method) == "HEAD";
        // The reader has to be told about HEAD, because the reply announces a length that no body
        // follows.
        auto response = http.readResponse(ctx, head);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, 200);
        // The odd spelling checks that header names are matched without regard to case.
        EXPECT_EQ(findHeader(response->headers, "x-TAG").value_or(""), c.method);
        if (head) {
            // 8 is the length of "HEAD /a ", the echo that a GET would have carried as its body.
            EXPECT_EQ(findHeader(response->headers, "Content-Length").value_or(""), "8");
        }
        auto body = http.readWholeBody(ctx, 1 << 20);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(asText(*body), c.reply);
    }
}

TEST(HttpsTest, ClientRefusesAnyOtherCertificate) {
    // Two identities made separately: the server presents the first while the client pins the
    // second.
    Identity server;
    Identity other;
    std::promise<Error> serverSide;
    LoopbackServer loopback([&](std::unique_ptr<SocketStream> s) {
        serveEcho(std::move(s), server.credentials, &serverSide);
    });
    Context ctx = Context::background();
    auto socket = SocketStream::connect(ctx, "127.0.0.1", loopback.port());
    ASSERT_TRUE(socket);
    auto tls =
        TlsStream::connect(ctx, std::move(*socket), {other.identity.certificate, {"http/1.1"}, ""});
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().kind(), ErrorKind::handshakeFailed);
    EXPECT_EQ(tls.error().message(), "server certificate did not match");
    // get() waits for the handler to finish. The refusing client has dropped its transport, so the
    // server's handshake must have failed as well.
    EXPECT_TRUE(serverSide.get_future().get());
}

// Runs a command and returns its standard output; the exit status goes to `status`.
std::string runCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

TEST(HttpsTest, CurlSpeaksToTheServer) {
    Identity server;
    LoopbackServer loopback(
        [&](std::unique_ptr<SocketStream> s) { serveEcho(std::move(s), server.credentials); });
    // The commands put the URL in single quotes, because the shell would otherwise treat its
    // question mark as a pattern.
    std::string url = "https://127.0.0.1:" + std::to_string(loopback.port()) + "/up?x=1";
    int status = 0;

    // A chunked PATCH: curl shows the interim reply, then the final one with the body.
    std::string out = runCommand(
        "printf 'abc' | curl -sS -k -v -X PATCH -H 'Transfer-Encoding: "
        "chunked' --data-binary @- '" +
            url + "' 2>&1",
        status);
    EXPECT_EQ(status, 0) << out;
    // The status lines and the ALPN note are part of curl's verbose output on standard error,
    // which is why that command ends in a redirection.
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 104"));
    EXPECT_THAT(out, HasSubstr("ALPN: server accepted http/1.1"));
    EXPECT_THAT(out, HasSubstr("PATCH /up?x=1 abc"));

    // Two requests on one connection, one with a length-framed body.
    out = runCommand(
        "curl -sS -k -H 'X-Tag: t' '" + url + "' --next -k --data-binary 12345 '" + url + "'",
        status);
    EXPECT_EQ(status, 0);
    // Both bodies follow each other without a separator, so the space after the first URL is the
    // end of the GET echo. `--next` resets the options for the second request, hence the repeated
    // `-k`.
    EXPECT_EQ(out, "GET /up?x=1 POST /up?x=1 12345");

    // TLS 1.2 is refused.
    out = runCommand("curl -sS -k --tls-max 1.2 '" + url + "' 2>&1", status);
    EXPECT_NE(status, 0) << out;
}

TEST(HttpsTest, RequestHeadsAreCheckedAgainstTheirLimits) {
    struct Case {
        std::string name;
        std::string request;
        ErrorKind kind;
    };
    // The 300-byte header value alone exceeds the limit of 256; the other heads stay well below
    // it. The 30 seconds leave ample time for a case to end through its data or the close.
    HttpLimits limits{256, 30s};
    const Case cases[] = {
        {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
         ErrorKind::tooLarge},
        {"malformed request line", "GET / HTTP/9\r\n\r\n", ErrorKind::invalidArgument},
        {"length and chunked together",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         ErrorKind::invalidArgument},
        {"cut short", "GET / HTTP/1.1\r\nHost: a\r\n", ErrorKind::connectionClosed},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         ErrorKind::connectionClosed},
    };
    // Each case gets a new server and promise, since a handler sets its promise once and the
    // connection is of no use after an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<Error> result;
        LoopbackServer loopback([&](std::unique_ptr<SocketStream> socket) {
            HttpServerConnection http(*socket, limits);
            Context ctx = Context::background();
            auto request = http.readRequest(ctx);
            if (!request) return result.set_value(request.error());
            std::uint8_t buffer[64];
            while (true) {
                auto n = http.readBody(ctx, buffer);
                if (!n) return result.set_value(n.error());
                // An empty error reports a request that was read completely. No case expects it,
                // so it shows up as a wrong kind.
                if (*n == 0) return result.set_value(Error());
            }
        });
        Context ctx = Context::background();
        auto client = SocketStream::connect(ctx, "127.0.0.1", loopback.port());
        ASSERT_TRUE(client);
        // The whole request is written before the close, so the server first reads these bytes and
        // then meets the end of the stream. For "body cut short" that is 3 of the 9 announced
        // bytes.
        ASSERT_FALSE((*client)->write(ctx, asBytes(c.request)));
        (*client)->close();
        Error error = result.get_future().get();
        EXPECT_EQ(error.kind(), c.kind) << error.message();
    }
}

TEST(HttpsTest, RepliesAreReadPastInterimOnesAndCheckedForTheirStatus) {
    struct Case {
        std::string name;
        std::string reply;
        bool toHead;
        int status;  // 0: refused as malformed
        std::string body;
    };
    const Case cases[] = {
        {"interim then final",
         "HTTP/1.1 104 X\r\nUpload-Offset: 3\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, 200, "ok"},
        {"HEAD reply with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true,
         204, ""},
        {"body to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nrest", false, 200, "rest"},
        {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, 0, ""},
        {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer loopback([&](std::unique_ptr<SocketStream> socket) {
            // The reply is sent without waiting for a request, and the client sends none: only the
            // reading of replies is tested. The close afterwards marks the end for the case whose
            // body has no length.
            socket->write(Context::background(), asBytes(c.reply));
            socket->close();
        });
        Context ctx = Context::background();
        auto client = SocketStream::connect(ctx, "127.0.0.1", loopback.port());
        ASSERT_TRUE(client);
        HttpClientConnection http(**client);
        // `toHead` decides whether a body is expected: the HEAD case announces 9 bytes and sends
        // none, and must still give an empty body.
        auto response = http.readResponse(ctx, c.toHead);
        if (c.status == 0) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind(), ErrorKind::invalidArgument);
            // A refused reply has no body to check, so the next case follows.
            continue;
        }
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        auto body = http.readWholeBody(ctx, 100);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(asText(*body), c.body);
    }
}

TEST(HttpsTest, EachReadHasItsOwnDeadline) {
    // The clock moves only when the test advances it, so the 5-second limit is reached without
    // waiting in real time.
    ManualClock clock;
    std::promise<Error> result;
    LoopbackServer loopback([&](std::unique_ptr<SocketStream> socket) {
        HttpServerConnection http(*socket, {1024, 5s});
        auto request = http.readRequest(Context::background(clock));
        result.set_value(request ? Error() : request.error());
    });
    Context ctx = Context::background();
    auto client = SocketStream::connect(ctx, "127.0.0.1", loopback.port());
    ASSERT_TRUE(client);
    // A request line without the blank line that ends the head, so the server has to keep reading.
    ASSERT_FALSE((*client)->write(ctx, asBytes("GET / HTTP/1.1\r\n")));
    // The server waits for the rest of the head with a timer running. When the clock first
    // moves, the read of the first line may not have returned yet: its timer fires with the data
    // there, and the next read waits under a timer of its own, which the next step ends.
    auto done = result.get_future();
    int steps = 0;
    while (done.wait_for(1ms) != std::future_status::ready) {
        // The server thread has not started its timer yet. Advancing now would end nothing and
        // still count as a step.
        if (clock.pendingTimers() == 0) continue;
        // One step is as long as the limit, so it is enough to end any timer already running.
        clock.advance(5s);
        ++steps;
    }
    // More than two steps would mean that reads go on renewing their time although no data
    // arrives.
    EXPECT_LE(steps, 2);
    Error error = done.get();
    // The socket layer reports an ended context as `expired`; a read that exceeds the HTTP limit
    // must arrive as `deadlineExceeded` instead.
    EXPECT_EQ(error.kind(), ErrorKind::deadlineExceeded) << error.message();
}

TEST(HttpsTest, CancellingTheContextEndsABlockedRead) {
    auto listener = SocketListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    Context background = Context::background();
    // Connecting before accept() works on a single thread because the kernel completes the
    // connection and queues it on the listener.
    auto client = SocketStream::connect(background, "127.0.0.1", (*listener)->port());
    ASSERT_TRUE(client);
    auto accepted = (*listener)->accept(background);
    ASSERT_TRUE(accepted);
    auto [ctx, cancel] = withCancel(background);
    // The client sends nothing, so the read can end only through the context. The lambda takes its
    // own copy of `ctx`, but `accepted` by reference, so the stream has to outlive the thread.
    auto reading = std::async(std::launch::async, [&, ctx = ctx] {
        std::uint8_t byte;
        return (*accepted)->read(ctx, {&byte, 1});
    });
    // This may run before the read starts, before it polls, or while it is blocked. read() and
    // waitReady check the context at each of these points, so the result is the same and no sleep
    // is needed.
    cancel();
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::cancelled);
}

}  // namespace
}  // namespace corvane::https
