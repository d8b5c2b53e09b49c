// A fake of the push relay, which is a service outside the system: python3's http.server over
// TLS with a certificate made by openssl for 127.0.0.1. Every request it receives is written as
// one JSON line to its standard output (its body to a file of the folder given), then answered
// with the next scripted answer read from its standard input, so a test scripts answers before it
// makes the host push and reads the requests afterwards. Requests to the paths a test leaves to
// the relay (by default the widget lists the pump sends on every tick) are answered at once with
// a success of their kind and left out of the record.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::transport::relay_test {

// Answers: {"status": n, "body": text} | {"silent": true} (read the request, never answer) |
// {"status": n, "bodyBytes": n} | {"status": n, "location": url} (a redirect).
constexpr const char* fakeRelayScript = R"(
import http.server, itertools, json, os, socketserver, ssl, sys
cert, key, folder = sys.argv[1:4]
answered_here = set(filter(None, sys.argv[4].split(",")))
numbers = itertools.count()
successes = {
    "/v1/notifications": b'{"status":"apns_accepted"}',
    "/v1/attachments": b'{"attachmentID":"a1.' + b"0" * 64 + b'.a.b.c"}',
    "/v1/widgets/questions": b'{"status":"stored"}',
}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path in answered_here:
            payload = successes[self.path]
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        path = os.path.join(folder, "relay-request-%d" % next(numbers))
        with open(path, "wb") as out:
            out.write(body)
        print(json.dumps({"path": self.path,
                          "authorization": self.headers.get("Authorization", ""),
                          "contentType": self.headers.get("Content-Type", ""),
                          "body": path}), flush=True)
        answer = json.loads(sys.stdin.readline())
        if answer.get("silent"):
            try:
                while self.connection.recv(1):
                    pass
            except Exception:
                pass
            self.close_connection = True
            return
        payload = answer.get("body", "").encode()
        if "bodyBytes" in answer:
            payload = b"x" * answer["bodyBytes"]
        self.send_response(answer["status"])
        if "location" in answer:
            self.send_header("Location", answer["location"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// One request the fake relay received.
struct RelayRequest {
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string body;

    static constexpr auto jsonFields() {
        using S = RelayRequest;
        return std::tuple{
            json::field("path", &S::path), json::field("authorization", &S::authorization),
            json::field("contentType", &S::contentType), json::field("body", &S::body)};
    }
};

// The paths the relay answers itself (see above), comma-separated: "/v1/notifications",
// "/v1/attachments", "/v1/widgets/questions".
inline constexpr std::string_view widgetListsAnsweredByRelay = "/v1/widgets/questions";

class FakeRelay {
  public:
    // Makes the certificate in `folder` and starts the relay.
    explicit FakeRelay(const std::filesystem::path& folder,
                       std::string_view answeredByRelay = widgetListsAnsweredByRelay)
        : certificate_(folder / "relay-cert.pem") {
        const std::filesystem::path key = folder / "relay-key.pem";
        process::RunOptions run;
        run.searchPath = true;
        run.environment = process::currentEnvironment();
        const process::RunResult made = process::run(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key.string(), "-out", certificate_.string(), "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
            run);
        if (!made.status.succeeded())
            throw std::runtime_error("openssl could not make a certificate");
        process::SpawnOptions options;
        options.searchPath = true;
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.environment = process::currentEnvironment();
        child_.emplace(
            process::Child::spawn({"python3", "-c", fakeRelayScript, certificate_.string(),
                                   key.string(), folder.string(), std::string(answeredByRelay)},
                                  options));
        const std::optional<std::string> port = line(std::chrono::seconds(30));
        if (!port) throw std::runtime_error("the fake relay did not start");
        address_ = "https://127.0.0.1:" + *port;
    }

    const std::string& address() const { return address_; }
    std::string caFile() const { return certificate_.string(); }

    // Scripts the answer to the next request.
    void answer(int status, std::string_view body = {}) {
        script("{\"status\":" + std::to_string(status) +
               ",\"body\":" + json::encode(std::string(body)) + "}");
    }
    void answerWithBytes(int status, std::size_t bytes) {
        script("{\"status\":" + std::to_string(status) + ",\"bodyBytes\":" + std::to_string(bytes) +
               "}");
    }
    void answerRedirect(int status, std::string_view location) {
        script("{\"status\":" + std::to_string(status) +
               ",\"location\":" + json::encode(std::string(location)) + "}");
    }
    void answerSilently() { script("{\"silent\":true}"); }

    // The next request received, waiting at most `limit` (a safety net); none when none came.
    std::optional<RelayRequest> nextRequest(
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::optional<std::string> text = line(limit);
        if (!text) return std::nullopt;
        RelayRequest request = json::decode<RelayRequest>(*text);
        // The line names the file the body was written to; the test reads it.
        std::ifstream in(request.body, std::ios::binary);
        request.body.assign(std::istreambuf_iterator<char>(in), {});
        return request;
    }
    // Whether a request has arrived that nextRequest has not yet given.
    bool requestWaiting() {
        if (buffered_.find('\n') != std::string::npos) return true;
        pollfd descriptor{child_->output().get(), POLLIN, 0};
        return ::poll(&descriptor, 1, 0) > 0;
    }

  private:
    void script(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(child_->input().get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

    std::optional<std::string> line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffered_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{child_->output().get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(child_->output().get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            buffered_.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = buffered_.find('\n');
        std::string text = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return text;
    }

    std::filesystem::path certificate_;
    std::optional<process::Child> child_;
    std::string address_;
    std::string buffered_;
};

}  // namespace corvane::transport::relay_test
