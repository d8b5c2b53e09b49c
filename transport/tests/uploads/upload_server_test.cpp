// The upload server of a real host on 127.0.0.1 (manual clock), reached by curl, python3's
// http.client and the library's own HTTPS client, with gzip bodies made here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "channel_test_client.hpp"
#include "corvane/https/http.hpp"
#include "corvane/https/stream.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using channel_test::ChannelHost;
using channel_test::eventually;
using test::TestPhone;
using test::within;
namespace fs = std::filesystem;

// The default id of the helpers. It contains upper-case letters on purpose: the lower-cased copy
// in the refusal table has to be a different string.
constexpr std::string_view uploadID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Makes one complete gzip member, with its own header and trailer. The format lets members follow
// one another, so results of this function can be joined with + into a valid body. The buffer
// holds the worst case, so one deflate call must reach Z_STREAM_END.
std::string gzipMember(std::string_view data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The manifest's gzipBytes and gzipSHA256 describe the gzip string, so changing one without the
// other makes the body fail its checks.
struct Body {
    FileUploadManifest manifest;
    std::string gzip;
};

// A clipboard upload of the named files whose gzip body is `gzip` (by default one member of the
// files' bytes one after the other).
Body clipboardBody(const std::vector<std::pair<std::string, std::string>>& files,
                   std::optional<std::string> gzip = std::nullopt, std::string_view id = uploadID) {
    // File sizes and digests come from the files, but the gzip size and digest come from whatever
    // body is used. Passing a body of other content therefore gives an upload whose transfer
    // digest is right and whose unpacked files do not match.
    Body body;
    body.manifest.id = std::string(id);
    body.manifest.kind = "clipboard";
    std::string all;
    for (const auto& [name, content] : files) {
        body.manifest.files.push_back(
            {name, static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content))});
        all += content;
    }
    body.gzip = gzip ? *gzip : gzipMember(all);
    body.manifest.gzipBytes = static_cast<std::int64_t>(body.gzip.size());
    body.manifest.gzipSHA256 = sha256Hex(asBytes(body.gzip));
    return body;
}

// Repeatable pseudo-random bytes: the same size and seed give the same content, so tests can
// rebuild it for comparison. The arithmetic wraps modulo 2^32, and the top byte is taken because
// the low bits of such a generator repeat quickly. With seed 0, x starts at 1, becomes 1103527590,
// and the first byte is 65. Such data hardly compresses, so the gzip bodies stay about as long as
// their content.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A status of 0 means that no HTTP reply came at all, and error then says why.
struct Reply {
    int status = 0;
    https::HttpHeaders headers;
    std::string body;
    std::string error;  // the transport failure, when no reply came

    // A missing header reads as "(none)", so a comparison can tell it from one that is present but
    // empty.
    std::string header(std::string_view name) const {
        auto value = https::findHeader(headers, name);
        return value ? std::string(*value) : std::string("(none)");
    }
};

// Collects standard output only, so callers add 2>&1 when they want the error stream as well. The
// exit status is dropped, and commands that need it print it themselves with $?.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Tests play both sides. The phone's requests go over real TLS through send and patch, while
// receive and complete are called directly on the server as the host application would. A request
// that ends an upload waits for that application, so one side runs on another thread. Limits pass
// when host_.clock is advanced, whereas eventually and within bound real waiting.
class UploadServerTest : public ::testing::Test {
  protected:
    // The process id and the counter give each test its own folder, so tickets left on disk by one
    // test are not loaded by the next.
    UploadServerTest()
        : root_(fs::temp_directory_path() /
                fmt::format("corvane-upload-server-{}-{}", ::getpid(), counter_++)),
          host_({}, options(root_, resultReplied_)) {
        host_.pair(phone_);
        host_.server->setClipboardAvailable(true);
        certificate_ = host_.server->withIdentity(
            [](IdentityKeeper& keeper) { return keeper.record().certificateDER; });
    }
    ~UploadServerTest() override {
        // The server is closed before its folder is removed and before the members that its hook
        // reads are destroyed.
        host_.server->close();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Static, because the constructor needs it while host_ is still being made. The restart test
    // also uses it to start a second host on the same folder, without a hook.
    static ServerOptions options(const fs::path& root,
                                 std::function<void(std::string_view)> resultReplied = {}) {
        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = root.string();
        options.uploadResultReplied = std::move(resultReplied);
        return options;
    }

    FileUploadServer& uploads() { return *host_.server->fileUploads(); }
    std::uint16_t port() { return uploads().port(); }
    std::string url(std::string_view id = uploadID) {
        return fmt::format("https://127.0.0.1:{}/uploads/{}", port(), id);
    }
    // Takes the ticket straight from the server's store, with no grant exchange over a session.
    // The ticket is bound to the paired phone's client id.
    std::string grant(const Body& body) {
        return uploads().tickets().grant(body.manifest, phone_.clientID).token;
    }

    // A fresh TLS connection to the upload server, pinned to the host's certificate.
    https::Result<std::unique_ptr<https::TlsStream>> connectPinned(const Context& ctx) {
        auto socket = https::SocketStream::connect(ctx, "127.0.0.1", port());
        if (!socket) return socket.error();
        https::TlsClientOptions tls;
        tls.pinnedCertificate = certificate_;
        tls.alpn = {"http/1.1"};
        return https::TlsStream::connect(ctx, std::move(socket.value()), tls);
    }

    // One request on a fresh connection through the library's client, pinned to the host.
    Reply send(std::string_view method, std::string_view target, https::HttpHeaders headers,
               std::optional<std::string_view> body = std::nullopt, bool chunked = false) {
        // Failures to connect, write the head or read the reply return status 0 with the message.
        // Each call makes its own connection, so it does not depend on what the previous request
        // left open.
        Reply reply;
        Context ctx = within(20s);
        auto stream = connectPinned(ctx);
        if (!stream) return {0, {}, {}, stream.error().message()};
        https::HttpClientConnection http(*stream.value());
        std::optional<std::uint64_t> length;
        // A body is declared with its exact length unless it is chunked. Chunked bodies give the
        // server no size beforehand, which decides whether an oversized one is refused at the head
        // or at the first byte too many.
        if (body && !chunked) length = body->size();
        if (auto error = http.writeRequest(ctx, method, target, headers, length, chunked)) {
            return {0, {}, {}, error.message()};
        }
        // Write errors are ignored because the server may refuse and stop reading before the body
        // is through; its reply is still what the test wants to see.
        if (body && !body->empty()) (void)http.writeBody(ctx, asBytes(*body));
        if (chunked) (void)http.finishBody(ctx);
        auto head = http.readResponse(ctx, method == "HEAD");
        if (!head) return {0, {}, {}, head.error().message()};
        reply.status = head.value().status;
        reply.headers = head.value().headers;
        auto content = http.readWholeBody(ctx, 1 << 20);
        if (content) reply.body = std::string(asText(*content));
        return reply;
    }
    https::HttpHeaders auth(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }
    Reply head(const std::string& token) {
        return send("HEAD", fmt::format("/uploads/{}", uploadID), auth(token));
    }
    // Aimed at uploadID, so tests with another id build their request through send. An empty body
    // with ends set, at the offset equal to the full size, asks for the hand-off again without
    // sending any bytes.
    Reply patch(const std::string& token, std::int64_t offset, std::string_view bytes, bool ends,
                bool interop = true) {
        https::HttpHeaders headers = auth(token);
        headers.push_back({"Upload-Offset", std::to_string(offset)});
        headers.push_back({"Upload-Complete", ends ? "?1" : "?0"});
        if (interop) headers.push_back({"Upload-Draft-Interop-Version", "6"});
        return send("PATCH", fmt::format("/uploads/{}", uploadID), headers, bytes);
    }

    // Takes the next delivery on another task.
    std::future<FileUploadDelivery> receiveLater() {
        // Started before or alongside the ending request, because that request's reply waits until
        // a delivery was taken and completed.
        return std::async(std::launch::async, [this] { return uploads().receive(within(30s)); });
    }

    static inline int counter_ = 0;
    fs::path root_;
    // What a request that wrote an upload's result does before it ends (on the server's thread,
    // which may still be ending an earlier request when a test sets the next one).
    void onResultReplied(std::function<void(std::string_view)> hook) {
        // The server's thread reads the hook under the same mutex, so a test can swap it while an
        // earlier request is still finishing.
        std::lock_guard lock(hookMutex_);
        onResultReplied_ = std::move(hook);
    }
    std::mutex hookMutex_;
    std::function<void(std::string_view)> onResultReplied_;
    // Must stay declared above host_: members are initialised in declaration order and host_
    // receives this function in its constructor. The hook is copied out and run without the lock,
    // because it may wait for up to 30 s and onResultReplied would be blocked for as long.
    const std::function<void(std::string_view)> resultReplied_ = [this](std::string_view id) {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(hookMutex_);
            hook = onResultReplied_;
        }
        if (hook) hook(id);
    };
    TestPhone phone_;
    ChannelHost host_;
    Bytes certificate_;
};

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with the expected content.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(UploadServerTest, CurlSeesTheStateAndEveryRefusalIsTheSameNotFound) {
    const Body body = clipboardBody({{"a.txt", "hello"}});
    const std::string token = grant(body);
    // With -I curl sends a HEAD. A ticket without any bytes answers with offset 0 and "?0". The -k
    // is needed because curl does not know the host's certificate.
    const std::string shown =
        run(fmt::format("curl -k -s -I -H 'Authorization: Bearer {}' {} 2>&1", token, url()));
    EXPECT_NE(shown.find("HTTP/1.1 204"), std::string::npos) << shown;
    for (std::string_view line : {"Upload-Offset: 0", "Upload-Complete: ?0",
                                  "Cache-Control: no-store", "Upload-Draft-Interop-Version: 6"}) {
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    }

    // The conversion to unsigned char matters because std::tolower is undefined for negative char
    // values.
    std::string lowerID(uploadID);
    for (char& c : lowerID)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each row changes one thing about a request that would otherwise succeed. The wrong token
    // swaps the first character, 'A' for 'B' and any other for 'A', so it is sure to differ and
    // keeps its length. For the empty value curl leaves the Authorization header out.
    const struct {
        const char* name;
        std::string authorization;
        std::string target;
    } refusals[] = {
        {"lower-case prefix", "bearer " + token, fmt::format("/uploads/{}", uploadID)},
        {"wrong token", "Bearer " + std::string(1, token[0] == 'A' ? 'B' : 'A') + token.substr(1),
         fmt::format("/uploads/{}", uploadID)},
        {"no token", "", fmt::format("/uploads/{}", uploadID)},
        {"lower-case id", "Bearer " + token, "/uploads/" + lowerID},
        {"file transfer path", "Bearer " + token, fmt::format("/files/{}", uploadID)},
        {"other path", "Bearer " + token, "/uploads"},
    };
    for (const auto& refusal : refusals) {
        const std::string got =
            run(fmt::format("curl -k -s -i -H 'Authorization: {}' "
                            "https://127.0.0.1:{}{} 2>&1",
                            refusal.authorization, port(), refusal.target));
        EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos) << refusal.name << "\n" << got;
        EXPECT_NE(got.find("\r\n\r\n404 page not found\n"), std::string::npos) << refusal.name;
        // A header such as Upload-Offset or Cache-Control in a refusal would tell a caller without
        // the right token that the upload exists.
        EXPECT_EQ(got.find("Upload-"), std::string::npos) << refusal.name << "\n" << got;
        EXPECT_EQ(got.find("Cache-Control"), std::string::npos) << refusal.name;
    }
}

TEST_F(UploadServerTest, OpensslSeesTheHostCertificateOverTls13Only) {
    // The piped echo ends the input of s_client, so it quits after the handshake instead of
    // waiting for more.
    const std::string pem = run(fmt::format(
        "echo | openssl s_client -connect 127.0.0.1:{} -tls1_3 -alpn http/1.1 2>&1", port()));
    EXPECT_NE(pem.find("ALPN protocol: http/1.1"), std::string::npos) << pem;
    EXPECT_NE(pem.find("TLSv1.3"), std::string::npos) << pem;
    // The certificate from the handshake is turned into DER and then into plain hex, without
    // offsets, spaces or line ends, so that it compares as one string with the host's own.
    const std::string derHex =
        run(fmt::format("echo | openssl s_client -connect 127.0.0.1:{} -tls1_3 2>/dev/null | "
                        "openssl x509 -outform DER | od -An -v -tx1 | tr -d ' \\n'",
                        port()));
    EXPECT_EQ(derHex, hexEncode(certificate_));
    // The status printed is that of the last command in the pipe, which is openssl. A client that
    // offers nothing newer than TLS 1.2 must fail its handshake, hence rc=1.
    const std::string old = run(fmt::format(
        "echo | openssl s_client -connect 127.0.0.1:{} -tls1_2 2>&1; echo rc=$?", port()));
    EXPECT_NE(old.find("rc=1"), std::string::npos) << old;
}

TEST_F(UploadServerTest, CurlSeesTheInterimReplyAndPythonFinishesChunked) {
    const std::string content = patternBytes(300000, 1);
    const Body body = clipboardBody({{"big.bin", content}});
    const std::string token = grant(body);
    // The cut is made in the compressed bytes, as offsets count those and not the unpacked
    // content.
    const std::size_t half = body.gzip.size() / 2;
    const fs::path first = root_ / "first-half";
    { std::ofstream(first, std::ios::binary) << body.gzip.substr(0, half); }
    // The -v output lists interim replies as well as the final one, so both the 104 and the 204
    // can be found. --data-binary sends the file unchanged, while curl's plain --data would strip
    // line breaks from it.
    const std::string shown = run(
        fmt::format("curl -k -s -v -X PATCH -H 'Authorization: Bearer {}' -H 'Upload-Offset: 0' "
                    "-H 'Upload-Complete: ?0' -H 'Upload-Draft-Interop-Version: 6' "
                    "--data-binary @{} {} 2>&1",
                    token, first.string(), url()));
    EXPECT_NE(shown.find("HTTP/1.1 104"), std::string::npos) << shown;
    EXPECT_NE(shown.find("HTTP/1.1 204"), std::string::npos) << shown;
    EXPECT_NE(shown.find(fmt::format("Upload-Offset: {}", half)), std::string::npos) << shown;

    const fs::path rest = root_ / "rest";
    { std::ofstream(rest, std::ios::binary) << body.gzip.substr(half); }
    // The receiver is started before the script, because the script's request gets no reply until
    // its upload has been taken and completed.
    auto delivered = receiveLater();
    // Doubled braces are literal ones for fmt. The script may contain no single quote, since it is
    // passed to the shell between single quotes. A generator has no length, so http.client sends
    // it chunked. The request leaves out the Interop-Version header: http.client skips a 100 but
    // would take a 104 for the final reply.
    const std::string script = fmt::format(R"(
import http.client, ssl
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
connection = http.client.HTTPSConnection("127.0.0.1", {}, context=context)
def chunks():
    data = open("{}", "rb").read()
    for i in range(0, len(data), 50000):
        yield data[i:i + 50000]
connection.request("PATCH", "/uploads/{}", body=chunks(), encode_chunked=True,
    headers={{"Authorization": "Bearer {}", "Upload-Offset": "{}", "Upload-Complete": "?1"}})
reply = connection.getresponse()
print(reply.status, reply.read().decode(), end="")
)",
                                           port(), rest.string(), uploadID, token, half);
    auto python =
        std::async(std::launch::async, [&] { return run("python3 -c '" + script + "' 2>&1"); });
    FileUploadDelivery delivery = delivered.get();
    ASSERT_EQ(delivery.paths.size(), 1u);
    EXPECT_EQ(readFile(delivery.paths[0]), content);
    EXPECT_EQ(delivery.controllerID, phone_.clientID);
    // The script's request is still open here; completing the upload is what lets it be answered.
    uploads().complete(std::string(uploadID), {true, std::nullopt, ""}, true);
    EXPECT_EQ(python.get(), "200 {\"accepted\":true}\n");
    // The unpacked file is gone once the result was replied, so a receiver must be done with
    // delivery.paths before it calls complete.
    EXPECT_FALSE(fs::exists(delivery.paths[0]));
    const Reply after = head(token);
    EXPECT_EQ(after.header("Upload-Complete"), "?1");
    // The stored result outlives the request that produced it, and a later GET with the same token
    // reads it again.
    EXPECT_EQ(send("GET", fmt::format("/uploads/{}", uploadID), auth(token)).body,
              "{\"accepted\":true}\n");
}

// A request without a body leaves the connection open for the next, whatever its answer: a
// client that asks for the offset sends the body on the same connection.
TEST_F(UploadServerTest, ARequestWithoutABodyKeepsTheConnectionForTheNext) {
    const Body body = clipboardBody({{"a.bin", patternBytes(3000, 4)}});
    const std::string token = grant(body);
    const std::string target = fmt::format("/uploads/{}", uploadID);
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"the offset asked with HEAD", "HEAD", target, 204},
        {"the offset asked with GET", "GET", target, 204},
        {"a HEAD of an unknown upload", "HEAD", "/uploads/unknown", 404},
        {"a GET of an unknown upload", "GET", "/uploads/unknown", 404},
    };
    // The cases share one ticket, so the offset goes on from case to case: the second requests
    // start at 0, 10, 20 and 30, and the last one reports 40.
    std::int64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx = within(20s);
        auto stream = connectPinned(ctx);
        ASSERT_TRUE(stream) << stream.error().message();
        https::HttpClientConnection http(*stream.value());
        ASSERT_FALSE(http.writeRequest(ctx, c.method, c.target, auth(token), std::nullopt));
        auto first = http.readResponse(ctx, c.method == "HEAD");
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first.value().status, c.status);
        // The reply must be read to its end before the connection is used again, or what is left
        // of it would be taken for the start of the next reply.
        ASSERT_TRUE(http.readWholeBody(ctx, 1 << 20));

        // The next ten bytes, on the same connection.
        const std::string_view part = std::string_view(body.gzip).substr(offset, 10);
        https::HttpHeaders headers = auth(token);
        headers.push_back({"Upload-Offset", std::to_string(offset)});
        headers.push_back({"Upload-Complete", "?0"});
        ASSERT_FALSE(http.writeRequest(ctx, "PATCH", target, headers, part.size()));
        ASSERT_FALSE(http.writeBody(ctx, asBytes(part)));
        auto second = http.readResponse(ctx);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second.value().status, 204);
        offset += 10;
        EXPECT_EQ(https::findHeader(second.value().headers, "Upload-Offset"),
                  std::to_string(offset));
    }
}

TEST_F(UploadServerTest, OffsetsLengthsAndEndsAreChecked) {
    const std::string content = patternBytes(4000, 2);
    const Body body = clipboardBody({{"a.bin", content}});
    const std::string token = grant(body);
    const std::string target = fmt::format("/uploads/{}", uploadID);
    const std::int64_t size = body.manifest.gzipBytes;

    // A missing offset and a wrong one are both conflicts: without the header the server does not
    // assume 0, and offset 5 does not fit a ticket that holds 0 bytes.
    https::HttpHeaders noOffset = auth(token);
    noOffset.push_back({"Upload-Complete", "?0"});
    EXPECT_EQ(send("PATCH", target, noOffset, body.gzip.substr(0, 10)).status, 409);
    EXPECT_EQ(patch(token, 5, body.gzip.substr(0, 10), false).status, 409);
    // The declared length is the full size plus 10, which is more than the ticket has room for, so
    // the answer is 413. The last line of this group shows that no byte of these four requests was
    // stored.
    https::HttpHeaders tooMuch = auth(token);
    tooMuch.push_back({"Upload-Offset", "0"});
    EXPECT_EQ(send("PATCH", target, tooMuch, body.gzip + std::string(10, 'x')).status, 413);
    https::HttpHeaders otherVersion = auth(token);
    otherVersion.push_back({"Upload-Offset", "0"});
    otherVersion.push_back({"Upload-Draft-Interop-Version", "5"});
    EXPECT_EQ(send("PATCH", target, otherVersion, body.gzip.substr(0, 10)).status, 400);
    EXPECT_EQ(head(token).header("Upload-Offset"), "0");

    // A partial request stores its bytes; without "?0" it is refused, the bytes kept.
    const Reply partial = patch(token, 0, body.gzip.substr(0, 100), false);
    EXPECT_EQ(partial.status, 204);
    EXPECT_EQ(partial.header("Upload-Offset"), "100");
    EXPECT_EQ(partial.header("Upload-Complete"), "?0");
    // Without an Upload-Complete header the request counts as the ending one. It brings the total
    // to 100 + 50 = 150 bytes, short of the full size, hence the conflict, yet the next offset is
    // 150.
    https::HttpHeaders undeclared = auth(token);
    undeclared.push_back({"Upload-Offset", "100"});
    EXPECT_EQ(send("PATCH", target, undeclared, body.gzip.substr(100, 50)).status, 409);
    EXPECT_EQ(head(token).header("Upload-Offset"), "150");
    // This request has no offset either and stores nothing, as the following one can still start
    // at 150.
    EXPECT_EQ(send("POST", target, auth(token), body.gzip.substr(150)).status, 409);

    // Chunked, so undeclared: the missing bytes are stored, the one beyond refused.
    https::HttpHeaders extra = auth(token);
    extra.push_back({"Upload-Offset", "150"});
    // With no declared length the excess shows up only when it arrives. That is why this gives a
    // 400 with the body stored, where the declared excess above gave a 413 with nothing stored.
    const Reply beyond =
        send("PATCH", target, extra, body.gzip.substr(150) + "!", /*chunked=*/true);
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(head(token).header("Upload-Offset"), std::to_string(size));
    EXPECT_EQ(head(token).header("Upload-Complete"), "?1");
    EXPECT_EQ(send("DELETE", target, auth(token)).status, 405);
}

TEST_F(UploadServerTest, FailedChecksThrowTheBodyAwayAndConcatenatedMembersUnpack) {
    // A right digest over a stream one byte longer than the manifest's files.
    const std::string content = patternBytes(2000, 3);
    // The compressed bytes match their digest, so the transfer itself is in order; the fault
    // appears only when 2001 unpacked bytes meet a file of 2000.
    Body longer = clipboardBody({{"a.bin", content}}, gzipMember(content + "x"));
    std::string token = grant(longer);
    const Reply refused = patch(token, 0, longer.gzip, true);
    EXPECT_EQ(refused.status, 422);
    // The offset falls back to 0 because the stored bytes cannot become right by adding more. The
    // phone has to send the body again from the start.
    EXPECT_EQ(refused.header("Upload-Offset"), "0");
    EXPECT_EQ(head(token).header("Upload-Offset"), "0");
    EXPECT_FALSE(fs::exists(root_ / std::string(uploadID) / "file-0"));

    // Two files whose body is `cat a.gz b.gz` of members cut elsewhere than the files.
    const std::string a = patternBytes(3000, 4);
    const std::string b = patternBytes(5000, 5);
    const std::string all = a + b;
    // The first member ends after 1234 bytes while the first file has 3000, so a.bin takes the
    // rest of its bytes from the second member. Unpacking must not treat the end of a member as
    // the end of a file.
    const std::string members = gzipMember(all.substr(0, 1234)) + gzipMember(all.substr(1234));
    // A separate id is needed, since uploadID already has a ticket for the other manifest.
    constexpr std::string_view otherID = "1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    Body two = clipboardBody({{"a.bin", a}, {"b.bin", b}}, members, otherID);
    token = uploads().tickets().grant(two.manifest, phone_.clientID).token;
    auto delivered = receiveLater();
    // No Upload-Complete header here: the body reaches the full size, and that alone makes the
    // request the ending one.
    https::HttpHeaders headers = auth(token);
    headers.push_back({"Upload-Offset", "0"});
    auto reply = std::async(std::launch::async, [&] {
        return send("PATCH", fmt::format("/uploads/{}", otherID), headers, members);
    });
    FileUploadDelivery delivery = delivered.get();
    ASSERT_EQ(delivery.paths.size(), 2u);
    EXPECT_EQ(readFile(delivery.paths[0]), a);
    EXPECT_EQ(readFile(delivery.paths[1]), b);
    // A refusal by the host application is a completed exchange and so is answered with 200; the
    // verdict is in the body.
    uploads().complete(std::string(otherID), {false, std::nullopt, "no room"}, true);
    const Reply done = reply.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "{\"accepted\":false,\"error\":\"no room\"}\n");
}

TEST_F(UploadServerTest, HandOffLimitsGrowWithTheBody) {
    // The cases fit one second per 2 MiB, held between 120 s and 1800 s. 1 GiB is 1024 MiB and
    // gives 512 s; 10 MiB would give 5 s and is raised to 120 s; 8 GiB would give 4096 s and is
    // cut to 1800 s.
    const struct {
        std::int64_t bytes;
        std::chrono::seconds limit;
    } cases[] = {
        {10 << 20, 120s}, {std::int64_t{1} << 30, 512s}, {std::int64_t{8} << 30, 1800s}, {0, 120s}};
    for (const auto& c : cases)
        EXPECT_EQ(uploadHandoffTimeout(c.bytes), c.limit) << c.bytes;
}

TEST_F(UploadServerTest, AnUntakenOfferIsWithdrawnAndALateAnswerStillReachesThePhone) {
    const Body body = clipboardBody({{"a.bin", patternBytes(1000, 6)}});
    const std::string token = grant(body);
    auto untaken = std::async(std::launch::async, [&] { return patch(token, 0, body.gzip, true); });
    // The offer must be standing before the clock moves. If the clock were advanced first, the
    // request's 120 s would start afterwards and would not run out.
    ASSERT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 1; }));
    host_.clock.advance(120s);
    EXPECT_EQ(untaken.get().status, 503);
    // With the mark cleared the ticket can be offered again, and its bytes are still there.
    EXPECT_FALSE(uploads().tickets().cached(uploadID)->record.handedOff);

    // The next ending request offers it again; taken, but answered after the limit.
    auto delivered = receiveLater();
    const std::int64_t size = body.manifest.gzipBytes;
    // The body is already stored, so the request starts at the full size and carries nothing; it
    // only asks for the hand-off.
    auto late = std::async(std::launch::async, [&] { return patch(token, size, "", true); });
    // Waiting for the delivery makes sure that the upload was taken before the limit passes, which
    // is what separates this round from the first one.
    const FileUploadDelivery delivery = delivered.get();
    host_.clock.advance(120s);
    EXPECT_EQ(late.get().status, 503);
    const Reply waiting = head(token);
    EXPECT_EQ(waiting.header("Upload-Offset"), std::to_string(size));
    EXPECT_EQ(waiting.header("Upload-Complete"), "?1");
    // An upload that was taken is not offered a second time, so another ending request gets a
    // conflict and the application sees it once. Compare the untaken offer above, which could be
    // repeated.
    EXPECT_EQ(patch(token, size, "", true).status, 409);
    uploads().complete(std::string(uploadID), {true, std::nullopt, ""}, true);
    // The request ended with its 503, yet the hand-off goes on waiting for the application and
    // goes away only after the result is in.
    EXPECT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 0; }));
    const Reply result = send("GET", fmt::format("/uploads/{}", uploadID), auth(token));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"accepted\":true}\n");
    EXPECT_FALSE(fs::exists(delivery.paths[0]));

    // Completing again: the same result is fine, another is a conflict.
    EXPECT_NO_THROW(uploads().complete(std::string(uploadID), {true, std::nullopt, ""}, true));
    // ADD_FAILURE records the failure without throwing, so the catch block sees nothing but what
    // complete throws.
    try {
        uploads().complete(std::string(uploadID), {false, std::nullopt, "no"}, true);
        ADD_FAILURE() << "a different result was stored";
    } catch (const FileUploadError& error) {
        EXPECT_EQ(error.code(), uploadCodeConflict);
        EXPECT_STREQ(error.what(), errUploadDifferentResult.data());
    }
}

TEST_F(UploadServerTest, ATakenUploadNeverAnsweredGoesWithItsTicket) {
    const Body body = clipboardBody({{"a.bin", patternBytes(1000, 7)}});
    const std::string token = grant(body);
    auto delivered = receiveLater();
    auto reply = std::async(std::launch::async, [&] { return patch(token, 0, body.gzip, true); });
    const FileUploadDelivery delivery = delivered.get();
    // For a body this small the request's limit is 120 s. It ends the phone's wait, not the
    // application's hold on the files, which still exist afterwards.
    host_.clock.advance(120s);
    EXPECT_EQ(reply.get().status, 503);
    EXPECT_TRUE(fs::exists(delivery.paths[0]));
    // At the ticket's expiry the waiter lets go of the files and the entry; the next sweep
    // retires the ticket.
    host_.clock.advance(uploadGrantLifetime);
    EXPECT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 0; }));
    EXPECT_FALSE(fs::exists(delivery.paths[0]));
    // The sweep is called by hand with the host's wall time so that the test does not depend on
    // when the server would run its own.
    uploads().tickets().sweep(host_.clock.wallNow());
    EXPECT_EQ(uploads().tickets().cached(uploadID), nullptr);
    try {
        uploads().complete(std::string(uploadID), {true, std::nullopt, ""}, true);
        ADD_FAILURE() << "a swept upload was completed";
    } catch (const FileUploadError& error) {
        // Without a ticket there is nothing to compare the result with, so the answer is "expired"
        // and not a conflict.
        EXPECT_EQ(error.code(), uploadCodeExpired);
        EXPECT_STREQ(error.what(), errUploadNoLongerWaiting.data());
    }
}

TEST_F(UploadServerTest, AnUploadTakenAfterItsSwitchWentOffIsRefusedRetryably) {
    // The host application takes the delivery only after the phone's permission ended.
    const Body body = clipboardBody({{"a.bin", patternBytes(1000, 8)}});
    const std::string token = grant(body);
    auto reply = std::async(std::launch::async, [&] { return patch(token, 0, body.gzip, true); });
    // The upload has to be on offer before the switch goes off, so that the refusal comes from the
    // taking and not from the request's own checks.
    ASSERT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 1; }));
    host_.server->setClipboardAvailable(false);
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    // The capture names ctx anew because not all compilers let a lambda capture a structured
    // binding directly.
    auto receiving =
        std::async(std::launch::async, [&, &ctx = ctx] { return uploads().receive(ctx); });
    // The refusal is read first, while receive is still running. Only then is receive cancelled,
    // and its ContextEndedError shows that the refused upload was not handed to the application.
    const Reply refused = reply.get();
    cancel();
    EXPECT_THROW(receiving.get(), ContextEndedError);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "{\"accepted\":false,\"error\":\"Upload handoff canceled\"}\n");
    EXPECT_TRUE(uploads().tickets().cached(uploadID)->record.retryableRejected);
}

// A phone that reads a refusal and sends the upload again at once is granted it, whether the
// refusal was its request's reply (the request may not have ended yet: it waits here until the
// phone has asked) or read later, and the upload sent again is taken.
TEST_F(UploadServerTest, AnUploadSentAgainTheMomentItsRefusalIsReadIsGranted) {
    const struct {
        const char* name;
        bool switchedOff;  // refused for the switch rather than by the host application
        bool late;         // the refusal came after the request's limit and is read with a GET
    } cases[] = {
        {"refused by the host application", false, false},
        {"refused for the switch", true, false},
        {"refused after the request's limit", false, true},
    };
    int seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, so no case meets the ticket of the one before.
        const std::string id = Uuid::random().text();
        const Body body = clipboardBody({{"a.bin", patternBytes(1000, seed++)}}, std::nullopt, id);
        const std::string token = grant(body);
        const std::string target = fmt::format("/uploads/{}", id);
        https::HttpHeaders headers = auth(token);
        headers.push_back({"Upload-Offset", "0"});
        headers.push_back({"Upload-Complete", "?1"});

        std::promise<void> askedAgain;
        // The future is shared because std::function needs a callable that can be copied, and
        // because the hook may run for more than one request.
        std::shared_future<void> asked = askedAgain.get_future().share();
        // The limit of 30 s keeps a failed test from holding the server's thread for good.
        onResultReplied([asked](std::string_view) { (void)asked.wait_for(30s); });
        // In the switch case a receiver started now could take the upload before the switch goes
        // off, so it gets an empty future and its own receive later.
        auto delivered = c.switchedOff ? std::future<FileUploadDelivery>() : receiveLater();
        auto sent = std::async(std::launch::async,
                               [&] { return send("PATCH", target, headers, body.gzip); });
        std::future<FileUploadDelivery> refusing;
        if (c.switchedOff) {
            ASSERT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 1; }));
            host_.server->setClipboardAvailable(false);
            auto [ctx, cancel] = withTimeout(Context::background(), 30s);
            refusing =
                std::async(std::launch::async, [&, &ctx = ctx] { return uploads().receive(ctx); });
            const Reply refused = sent.get();
            cancel();
            EXPECT_THROW(refusing.get(), ContextEndedError);
            EXPECT_EQ(refused.body, "{\"accepted\":false,\"error\":\"Upload handoff canceled\"}\n");
            // The switch must be on again before the second grant, since clipboard uploads are
            // refused while it is off.
            host_.server->setClipboardAvailable(true);
        } else {
            const FileUploadDelivery delivery = delivered.get();
            if (c.late) {
                host_.clock.advance(120s);
                EXPECT_EQ(sent.get().status, 503);
            }
            uploads().complete(id, {false, std::nullopt, "The folder is full."}, true);
            // In the late case the request has already ended with 503, so the verdict is fetched
            // with a GET; otherwise it is the reply the phone is still waiting for.
            const Reply refused = c.late ? send("GET", target, auth(token)) : sent.get();
            EXPECT_EQ(refused.status, 200);
            EXPECT_EQ(refused.body, "{\"accepted\":false,\"error\":\"The folder is full.\"}\n");
        }

        // Asked again the moment the refusal was read.
        std::string again;
        try {
            again = grant(body);
        } catch (const FileUploadError& error) {
            ADD_FAILURE() << "asked again: " << error.code() << ": " << error.what();
        }
        // Set even when the second grant failed, and before the loop goes on, because the refused
        // request is held in the hook until then.
        askedAgain.set_value();
        if (again.empty()) continue;
        auto retried = receiveLater();
        https::HttpHeaders retry = auth(again);
        // The second attempt sends the whole body from offset 0 under the new token; nothing of
        // the refused one is reused.
        retry.push_back({"Upload-Offset", "0"});
        retry.push_back({"Upload-Complete", "?1"});
        auto resent =
            std::async(std::launch::async, [&] { return send("PATCH", target, retry, body.gzip); });
        const FileUploadDelivery delivery = retried.get();
        ASSERT_EQ(delivery.paths.size(), 1u);
        // The seed was already moved on when the body was made, so this case's content is that of
        // seed - 1.
        EXPECT_EQ(readFile(delivery.paths[0]), patternBytes(1000, seed - 1));
        uploads().complete(id, {true, std::nullopt, ""}, true);
        EXPECT_EQ(resent.get().body, "{\"accepted\":true}\n");
        // The case ends when the server has let go of the upload, so the count of waiting
        // hand-offs starts at 0 in the next one.
        EXPECT_TRUE(eventually([&] { return uploads().waitingHandoffs() == 0; }));
    }
    onResultReplied(nullptr);
}

TEST_F(UploadServerTest, BodiesAreReceivedOneAtATimePerTicketAndTwoInAll) {
    std::vector<Body> bodies;
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        // The loop number becomes the first digit of the id, giving three separate tickets with
        // different content.
        bodies.push_back(clipboardBody({{"a.bin", patternBytes(5000, 10 + i)}}, std::nullopt,
                                       fmt::format("{}A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", i)));
        tokens.push_back(uploads().tickets().grant(bodies.back().manifest, phone_.clientID).token);
    }
    // Two bodies held open mid-transfer: their heads and a few bytes sent, the rest not.
    struct Held {
        // The HTTP connection refers to the TLS stream. Keeping the stream behind a pointer leaves
        // its address unchanged when a Held moves into the vector, and declaring it first means it
        // is destroyed after the connection.
        std::unique_ptr<https::TlsStream> stream;
        std::unique_ptr<https::HttpClientConnection> http;
    };
    std::vector<Held> held;
    for (int i = 0; i < 2; ++i) {
        Context ctx = within(20s);
        auto stream = connectPinned(ctx);
        ASSERT_TRUE(stream);
        Held one{std::move(stream.value()), nullptr};
        one.http = std::make_unique<https::HttpClientConnection>(*one.stream);
        https::HttpHeaders headers = auth(tokens[i]);
        headers.push_back({"Upload-Offset", "0"});
        // The full length is declared and 10 bytes are sent, so the server goes on waiting for the
        // rest and the body's place stays taken.
        ASSERT_FALSE(one.http->writeRequest(ctx, "PATCH",
                                            fmt::format("/uploads/{}", bodies[i].manifest.id),
                                            headers, bodies[i].manifest.gzipBytes));
        ASSERT_FALSE(
            one.http->writeBody(ctx, asBytes(std::string_view(bodies[i].gzip).substr(0, 10))));
        held.push_back(std::move(one));
        // HEAD answers 409 once the body is being received.
        ASSERT_TRUE(eventually([&] {
            return send("HEAD", fmt::format("/uploads/{}", bodies[i].manifest.id), auth(tokens[i]))
                       .status == 409;
        }));
    }
    https::HttpHeaders third = auth(tokens[2]);
    third.push_back({"Upload-Offset", "0"});
    // The third ticket is free itself, so the 503 comes from the limit on all bodies together.
    EXPECT_EQ(
        send("PATCH", fmt::format("/uploads/{}", bodies[2].manifest.id), third, bodies[2].gzip)
            .status,
        503);
    // The ticket's own conflict is reported even though both places are taken: 409, not the 503 of
    // the request above.
    https::HttpHeaders again = auth(tokens[0]);
    again.push_back({"Upload-Offset", "0"});
    EXPECT_EQ(send("PATCH", fmt::format("/uploads/{}", bodies[0].manifest.id), again, "x").status,
              409);
    held.clear();
    // Cut off mid-body: the bytes that arrived are kept as the offset.
    EXPECT_TRUE(eventually([&] {
        return send("HEAD", fmt::format("/uploads/{}", bodies[0].manifest.id), auth(tokens[0]))
                   .header("Upload-Offset") == "10";
    }));
}

// A TCP connection to the upload server from `source` (an address of 127/8), held open by the
// server while it waits for the handshake.
int uploadConnectFrom(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    return fd;
}

// Whether the server closed the connection (rather than waiting for the handshake).
bool uploadClosedByServer(int fd) {
    // A close shows up as a readable socket whose recv returns 0, and a reset as -1; both count.
    // Silence for 10 s means that the connection was kept, and so do bytes from the server.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Whether the connection is still open and silent, as one waiting for its handshake is.
bool uploadStillWaiting(int fd) {
    // The timeout of 0 makes this a look at the present moment, so call it once the server is
    // known to have acted. Both data and a close would make the socket readable.
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

TEST_F(UploadServerTest, ConnectionsAreAdmittedFromLocalAddressesWithinLimits) {
    std::vector<int> open;
    for (int i = 0; i < 4; ++i)
        open.push_back(uploadConnectFrom("127.0.0.1", port()));
    // Four connections from one address are kept and the fifth is closed, although the server
    // still has room for others.
    const int fifth = uploadConnectFrom("127.0.0.1", port());
    EXPECT_TRUE(uploadClosedByServer(fifth));
    ::close(fifth);
    // Three from each of four more addresses stay below the limit per address and bring the total
    // to 4 + 12 = 16.
    for (int host = 2; host <= 5; ++host) {
        for (int i = 0; i < 3; ++i)
            open.push_back(uploadConnectFrom(fmt::format("127.0.0.{}", host), port()));
    }
    ASSERT_EQ(open.size(), 16u);
    ASSERT_TRUE(eventually([&] { return uploads().openConnections() == 16; }));
    // The held ones are still waiting for their handshakes.
    EXPECT_TRUE(uploadStillWaiting(open[0]));
    EXPECT_TRUE(uploadStillWaiting(open[15]));
    for (int fd : open)
        ::close(fd);
    // Their slots come back.
    const Body body = clipboardBody({{"a.bin", "x"}});
    const std::string token = grant(body);
    // Polled, because the server frees a slot when it notices the close, which may be after close
    // has returned here.
    EXPECT_TRUE(eventually([&] { return head(token).status == 204; }));
}

// With every slot held, a new connection ends the one that has waited longest, not one whose
// body is being received however long ago it came, and not the others.
TEST_F(UploadServerTest, AFullServerMakesRoomByEndingTheLongestIdleConnectionNeverABody) {
    const Body uploading = clipboardBody({{"a.bin", patternBytes(5000, 3)}});
    const std::string uploadingToken = grant(uploading);
    // The oldest connection: a body of which 10 of 20 bytes have come.
    Context ctx = within(20s);
    auto stream = connectPinned(ctx);
    ASSERT_TRUE(stream);
    https::HttpClientConnection http(*stream.value());
    https::HttpHeaders headers = auth(uploadingToken);
    headers.push_back({"Upload-Offset", "0"});
    headers.push_back({"Upload-Complete", "?0"});
    // 20 bytes are declared and 10 follow, so the connection stays in the middle of its body for
    // the whole test.
    ASSERT_FALSE(http.writeRequest(ctx, "PATCH", fmt::format("/uploads/{}", uploadID), headers,
                                   std::uint64_t{20}));
    const std::string_view part(uploading.gzip);
    ASSERT_FALSE(http.writeBody(ctx, asBytes(part.substr(0, 10))));
    ASSERT_TRUE(eventually([&] { return head(uploadingToken).status == 409; }));
    // The HEAD probes above opened connections of their own. Waiting until the count is back to 1
    // keeps them out of the sums below.
    ASSERT_TRUE(eventually([&] { return uploads().openConnections() == 1; }));

    // Fifteen idle ones from four more addresses, each admitted before the next comes.
    std::vector<int> idle;
    for (int host = 2; host <= 5; ++host) {
        // Four each from three addresses and three from the last make 15, and with the body's
        // connection 16. Waiting for each one to be counted also fixes their order, so idle[0] is
        // certain to have waited longest.
        for (int i = 0; i < (host == 5 ? 3 : 4); ++i) {
            idle.push_back(uploadConnectFrom(fmt::format("127.0.0.{}", host), port()));
            ASSERT_TRUE(eventually([&] { return uploads().openConnections() == idle.size() + 1; }));
        }
    }

    // A newcomer is served; the first idle connection made room for it.
    const Body other =
        clipboardBody({{"b.bin", "x"}}, std::nullopt, "1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(
        send("HEAD", fmt::format("/uploads/{}", other.manifest.id), auth(grant(other))).status,
        204);
    EXPECT_TRUE(uploadClosedByServer(idle[0]));
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_TRUE(uploadStillWaiting(idle[i])) << i;

    // The body goes on where it was.
    ASSERT_FALSE(http.writeBody(ctx, asBytes(part.substr(10, 10))));
    auto reply = http.readResponse(ctx);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply.value().status, 204);
    // The 10 bytes sent before the server was full and the 10 sent after it add up to the declared
    // 20, so the body's connection was left alone.
    EXPECT_EQ(https::findHeader(reply.value().headers, "Upload-Offset"), "20");
    for (int fd : idle)
        ::close(fd);
}

// Two network namespaces joined by a veth pair on 198.51.100.0/24, a public documentation
// network: the host's side 198.51.100.1, the peer's 198.51.100.2. Removed with the object.
class PublicNetwork {
  public:
    PublicNetwork() {
        // The process id keeps the namespace names of parallel runs apart. The two interface names
        // can stay fixed, as each end is created inside its own namespace.
        const std::string pid = std::to_string(::getpid());
        host_ = "cvup" + pid + "h";
        peer_ = "cvup" + pid + "p";
        // The namespaces come first, then the link, then the addresses, as each step needs the one
        // before. The loopback device of a new namespace is down, so it is brought up for the
        // test's request to 127.0.0.1.
        ok_ = run({"ip netns add " + host_, "ip netns add " + peer_,
                   "ip link add cvupa netns " + host_ + " type veth peer name cvupb netns " + peer_,
                   "ip -n " + host_ + " addr add 198.51.100.1/24 dev cvupa",
                   "ip -n " + peer_ + " addr add 198.51.100.2/24 dev cvupb",
                   "ip -n " + host_ + " link set cvupa up", "ip -n " + peer_ + " link set cvupb up",
                   "ip -n " + host_ + " link set lo up"});
    }
    ~PublicNetwork() {
        // Deleting a namespace also removes the interface in it. The result is ignored, because
        // after a failed setup there may be nothing to delete.
        run({"ip netns del " + host_ + " 2>/dev/null", "ip netns del " + peer_ + " 2>/dev/null"});
    }
    bool ok() const { return ok_; }
    const std::string& hostNamespace() const { return host_; }
    const std::string& peerNamespace() const { return peer_; }

  private:
    static bool run(const std::vector<std::string>& commands) {
        bool ok = true;
        // The command stands before && ok, so the later ones still run after one has failed, and a
        // single failure is enough to make the result false.
        for (const auto& command : commands)
            ok = std::system((command + " >/dev/null 2>&1").c_str()) == 0 && ok;
        return ok;
    }
    std::string host_;
    std::string peer_;
    bool ok_ = false;
};

TEST(UploadServerStart, AFailedStartLeavesThePortFree) {
    const fs::path root =
        fs::temp_directory_path() / fmt::format("corvane-upload-start-{}", ::getpid());
    fs::create_directories(root);
    { std::ofstream(root / "file") << "x"; }
    std::uint16_t port = 0;
    {
        // Starting on port 0 lets the system choose a free port; closing the probe frees it, so
        // the failing start below can be given a known number.
        auto probe = Server::start(generateIdentity(), 0, {}, {});
        port = probe->port();
        probe->close();
    }
    ServerOptions blocked;
    blocked.enableFileUploads = true;
    // "file" is a regular file, so no folder can be made below it, whatever rights the test runs
    // with.
    blocked.uploadDirectory = (root / "file" / "uploads").string();
    try {
        Server::start(generateIdentity(), port, blocked, {});
        ADD_FAILURE() << "a host started without its upload folder";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "file upload directory unavailable: Not a directory");
    }
    // The session's port was given back: a host starts on it again.
    auto again = Server::start(generateIdentity(), port, {}, {});
    // A port still held by the failed start would make this second start fail.
    EXPECT_EQ(again->port(), port);
    again->close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(UploadServerAdmission, APeerAtAPublicAddressIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    PublicNetwork network;
    if (!network.ok()) GTEST_SKIP() << "network namespaces could not be made";
    const fs::path root =
        fs::temp_directory_path() / fmt::format("corvane-upload-public-{}", ::getpid());
    ServerOptions options;
    options.enableFileUploads = true;
    options.uploadDirectory = root.string();
    // Started on a thread inside the host's namespace, so its sockets are made there.
    std::shared_ptr<Server> server;
    // setns changes the namespace of the calling thread alone, and a socket stays in the namespace
    // where it was made. The thread is joined at once, so the test itself goes on in the original
    // namespace. If entering fails, server stays null and the assertion after it reports that.
    std::thread([&] {
        const int fd =
            ::open(("/var/run/netns/" + network.hostNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        server = Server::start(generateIdentity(), 0, options, {});
    }).join();
    ASSERT_TRUE(server);
    const std::uint16_t port = server->fileUploads()->port();
    // curl prints 000 as the status when no reply came, and the printf adds its exit code. Code 28
    // is curl's own timeout, here after 20 s, which tells a server that stays silent from one that
    // closes.
    auto curlFrom = [&](const std::string& space, const std::string& address) {
        return run(
            fmt::format("ip netns exec {} curl -k -s -o /dev/null -w '%{{http_code}}' "
                        "--max-time 20 https://{}:{}/uploads/x; printf ' rc=%s' $?",
                        space, address, port));
    };
    // From the host's own loopback the server answers; from the public peer it does not.
    EXPECT_EQ(curlFrom(network.hostNamespace(), "127.0.0.1"), "404 rc=0");
    const std::string refused = curlFrom(network.peerNamespace(), "198.51.100.1");
    EXPECT_TRUE(refused.starts_with("000 rc=")) << refused;
    EXPECT_NE(refused, "000 rc=28") << "timed out instead of being closed";
    server->close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST_F(UploadServerTest, ARestartRebuildsTheTicketsAndWithdrawsTheOffer) {
    const Body body = clipboardBody({{"a.bin", patternBytes(1000, 9)}});
    const std::string token = grant(body);
    auto reply = std::async(std::launch::async, [&] { return patch(token, 0, body.gzip, true); });
    // The wait is for the mark in ticket.json and not for the count in memory, because the
    // restarted host knows only what is on disk.
    ASSERT_TRUE(eventually([&] {
        return readUploadTicket(root_ / std::string(uploadID) / "ticket.json", uploadID).handedOff;
    }));
    host_.server->close();
    // Status 0 means that the connection ended without a reply: closing the host gives the waiting
    // phone no verdict.
    EXPECT_EQ(reply.get().status, 0);

    // A second host on the same folder stands in for the restart. It is a new host object, so the
    // phone is paired with it again.
    ChannelHost again({}, options(root_));
    again.pair(phone_);
    again.server->setClipboardAvailable(true);
    FileUploadServer& restarted = *again.server->fileUploads();
    auto ticket = restarted.tickets().cached(uploadID);
    ASSERT_TRUE(ticket);
    // The application that was offered the upload is gone with the old host, so the mark is
    // cleared and a later ending request can offer it anew.
    EXPECT_FALSE(ticket->record.handedOff);
    // The reserved space is worked out again from the tickets found on disk, so a restart does not
    // give away room that an unfinished upload still holds.
    EXPECT_EQ(restarted.tickets().reservedBytes(), uploadReservationBytes(body.manifest));
}

}  // namespace
}  // namespace corvane::transport
