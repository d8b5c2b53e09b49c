// The client session's upload against a real host's upload server on 127.0.0.1, through a TCP
// relay that counts connections (every request has its own) and can cut one mid-body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "../../../platform/wireguard/tests/wireguard_peer.hpp"
#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each manifest built by prepare carries this id, so a test that calls prepare more than once
// authorizes the same id again, possibly with another body.
constexpr std::string_view clientUploadID = "4A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Relays 127.0.0.1 connections to `target`; connection number `cut` (from 1) is closed after
// `cutAfter` bytes from the client.
class CountingRelay {
  public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
    // The socket is already listening when the constructor returns, so port() can be dialled at
    // once. The acceptor thread starts last because it reads listener_.
    explicit CountingRelay(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    // Shutting down the listener wakes the blocked accept4 with an error, which ends acceptAll.
    // The acceptor is joined before the pumps because it appends to pumps_, and the vector must
    // not grow while it is walked. Closing the listener after that join keeps its number from
    // being reused while accept4 may still use it.
    ~CountingRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& pump : pumps_)
            pump.join();
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Call this before the first connection: the acceptor thread reads cuts_ and cutAfter_ without
    // a lock. With {2, 4} and 300000, the second and fourth connections each end after 300000
    // bytes from the client.
    void cut(std::set<int> connections, std::size_t afterBytes) {
        cuts_ = std::move(connections);
        cutAfter_ = afterBytes;
    }

  private:
    void acceptAll() {
        while (true) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            // Counted before the relay dials the target, so a connection whose target cannot be
            // reached has a number too.
            const int number = ++connections_;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(target_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            const bool cut = cuts_.contains(number);
            // Both pumps share the descriptors, which are closed when the last holder lets go.
            // Neither pump can therefore shut down a number that has already been reused for
            // another socket.
            auto pair = std::shared_ptr<Pair>(new Pair{client, server});
            auto serverDone = std::make_shared<std::promise<void>>();
            std::future<void> serverClosed = serverDone->get_future();
            // At the limit copy returns true and the client's socket is shut down both ways, which
            // the client sees as a lost connection. The server's write side is then shut down in
            // either case, so the server sees the end of the request but can still send its
            // answer.
            pumps_.emplace_back([pair, limit = cut ? cutAfter_ : SIZE_MAX] {
                if (copy(pair->client, pair->server, limit)) ::shutdown(pair->client, SHUT_RDWR);
                ::shutdown(pair->server, SHUT_WR);
            });
            // The promise is fulfilled after drain has read the server's side to its end, and that
            // is what the wait for a cut connection relies on.
            pumps_.emplace_back([pair, serverDone] {
                drain(pair->server, pair->client);
                ::shutdown(pair->client, SHUT_RDWR);
                serverDone->set_value();
            });
            // The next connection waits until the server has finished with a cut one, so that
            // the client's next request finds the body no longer being received.
            if (cut) serverClosed.wait();
        }
    }
    // The destructor closes both sockets, so a copy of a Pair would close them twice; it is
    // handled through a shared_ptr for that reason.
    struct Pair {
        int client;
        int server;
        ~Pair() {
            ::close(client);
            ::close(server);
        }
    };
    // Copies the server's bytes until it closes, also after the client's side is gone.
    static void drain(int from, int to) {
        char buffer[65536];
        ssize_t n = 0;
        // The result of send is ignored on purpose: after a cut the client no longer takes bytes,
        // but reading has to go on until the server closes. MSG_NOSIGNAL turns a write to a closed
        // socket into an error instead of a SIGPIPE that would end the test process.
        while ((n = ::recv(from, buffer, sizeof buffer, 0)) > 0)
            (void)::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    // Copies until the end of `from` or `limit` bytes; true when the limit stopped it.
    static bool copy(int from, int to, std::size_t limit) {
        char buffer[65536];
        std::size_t moved = 0;
        while (moved < limit) {
            // Each read is capped by what is left, so the cut falls on the exact byte. With a
            // limit of 300000 and full reads, four of 65536 bytes make 262144 and the fifth takes
            // at most 37856.
            ssize_t n = ::recv(from, buffer, std::min(sizeof buffer, limit - moved), 0);
            if (n <= 0) return false;
            if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return false;
            moved += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the acceptor thread counts while the test thread reads.
    std::atomic<int> connections_{0};
    std::set<int> cuts_;
    std::size_t cutAfter_ = SIZE_MAX;
    std::thread acceptor_;
    // Touched by the acceptor thread alone until the destructor has joined it, so it needs no
    // lock.
    std::vector<std::thread> pumps_;
};

// A xorshift generator with a fixed seed: each run gives the same bytes, and a shorter text is a
// prefix of a longer one. Deflate cannot shrink such bytes, so the size asked for also sets the
// size of the gzip body.
std::string randomText(std::size_t size) {
    Bytes bytes(size);
    // The seed must not be zero, since shifts and xors of zero give zero for ever.
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return std::string(asText(bytes));
}

std::string gzipOf(std::string_view data) {
    z_stream stream{};
    // Adding 16 to MAX_WBITS selects the gzip header and trailer instead of the zlib ones. Level 1
    // is the fastest, and a higher one would gain nothing on random input.
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer holds the worst case, so the single deflate call with Z_FINISH can write the
    // whole stream. The string is cut to total_out afterwards.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Runs the work and returns its error code and message as a pair, so a test can compare both at
// once. The exception is kept as an exception_ptr because fileUploadErrorCode takes one, and is
// rethrown to read its text. Work that succeeds gives an empty code, which matches none of the
// expected failures.
template <typename Work>
std::pair<std::string, std::string> failureOf(Work work) {
    try {
        work();
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return {fileUploadErrorCode(failure), error.what()};
        }
    }
    return {"", "no error"};
}

class UploadClientTest : public ClientFixture {
  protected:
    // The process id in the path keeps test processes that run at the same time out of each
    // other's directories.
    UploadClientTest()
        : root_(fs::temp_directory_path() / fmt::format("corvane-upload-client-{}", ::getpid())) {
        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = (root_ / "host").string();
        startHost({}, authenticationHandlers(), std::move(options));
        server_->setClipboardAvailable(true);
        session_ = pairedSession();
        fs::create_directories(root_);
    }
    ~UploadClientTest() override {
        if (server_) server_->close();
        // The receiver uses server_, content_ and delivered_, so it must end before they are
        // destroyed. The future is valid only after acceptOne, and waiting on an invalid one is
        // undefined.
        if (receiver_.valid()) receiver_.wait();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A prepared body of one file, with its manifest; `gzip` replaces the real body.
    void prepare(const std::string& content, std::optional<std::string> gzip = std::nullopt) {
        content_ = content;
        body_ = gzip ? *gzip : gzipOf(content);
        // Starts from an empty manifest, because a second prepare in the same test would otherwise
        // append a second file.
        manifest_ = {};
        manifest_.id = std::string(clientUploadID);
        manifest_.kind = "clipboard";
        manifest_.files.push_back(
            {"a.bin", static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content))});
        manifest_.gzipBytes = static_cast<std::int64_t>(body_.size());
        // Size and hash describe the body actually written, even a replaced one. Such a body
        // passes the client's own check and is refused by the server instead.
        manifest_.gzipSHA256 = sha256Hex(asBytes(body_));
        bodyPath_ = (root_ / "body.gz").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything opens it.
        std::ofstream(bodyPath_, std::ios::binary | std::ios::trunc) << body_;
        grant_ = session_->authorizeFileUpload(clientContext(), pin_, manifest_);
    }
    // The host application: takes one delivery, checks its file, accepts it.
    void acceptOne() {
        // Call prepare first, since this thread reads content_. An exception here is swallowed and
        // leaves delivered_ false, so the test sees it through its check of delivered_. The
        // delivery is accepted whether or not the bytes match; the comparison is reported through
        // delivered_ alone.
        receiver_ = std::async(std::launch::async, [this] {
            try {
                FileUploadDelivery delivery =
                    server_->receiveFileUpload(withTimeout(Context::background(), 60s).context);
                std::ifstream in(delivery.paths.at(0), std::ios::binary);
                const std::string got((std::istreambuf_iterator<char>(in)), {});
                delivered_ = got == content_;
                server_->completeFileUpload(delivery.id, {true, std::nullopt, ""}, true);
            } catch (const std::exception&) {
            }
        });
    }
    FileUploadResult upload(std::uint16_t port) {
        // Only the port of a copy changes, and grant_ keeps the host's own. The relay passes bytes
        // through untouched, so the client still meets the certificate of the real server.
        FileUploadGrant grant = grant_;
        grant.port = port;
        return session_->uploadFile(clientContext(60s), manifest_, bodyPath_, grant);
    }
    std::uint16_t uploadPort() { return server_->fileUploads()->port(); }

    fs::path root_;
    std::shared_ptr<ClientSession> session_;
    std::string content_;
    std::string body_;
    FileUploadManifest manifest_;
    std::string bodyPath_;
    FileUploadGrant grant_;
    std::future<void> receiver_;
    std::atomic<bool> delivered_{false};
};

TEST_F(UploadClientTest, SendsTheBodyInMebibyteRequestsAndReturnsTheResult) {
    // 2621440 is two times 1048576 plus 524288. The few bytes that gzip adds fit easily in the
    // half-empty third request.
    prepare(randomText(2621440));  // 2.5 MiB, incompressible: three requests
    CountingRelay relay(uploadPort());
    acceptOne();
    const FileUploadResult result = upload(relay.port());
    EXPECT_TRUE(result.accepted);
    receiver_.wait();
    EXPECT_TRUE(delivered_);
    EXPECT_EQ(relay.connections(), 1 + 3);  // HEAD, then three PATCHes

    // Called again with the same grant: the stored result comes back from one empty PATCH.
    CountingRelay again(uploadPort());
    // No receiver is waiting this time, so the acceptance cannot come from a new delivery. The two
    // connections are the HEAD and the empty PATCH.
    EXPECT_TRUE(upload(again.port()).accepted);
    EXPECT_EQ(again.connections(), 2);
}

TEST_F(UploadClientTest, RidesOutOneLostConnectionButNotTwo) {
    prepare(randomText(2621440));
    CountingRelay relay(uploadPort());
    // The relay counts raw bytes, TLS handshake and headers included, so somewhat less than 300000
    // bytes of body get through.
    relay.cut({2}, 300000);  // the first PATCH
    acceptOne();
    EXPECT_TRUE(upload(relay.port()).accepted);
    receiver_.wait();
    EXPECT_TRUE(delivered_);
    // HEAD, the cut PATCH, HEAD, then the rest from the stored offset.
    EXPECT_GE(relay.connections(), 5);
}

TEST_F(UploadClientTest, TwoLostConnectionsEndTheCallWithBothFailures) {
    prepare(randomText(2621440));
    CountingRelay relay(uploadPort());
    // Connection 1 is the HEAD, 2 the first PATCH, 3 the HEAD that asks for the offset, and 4 the
    // PATCH that resumes. No receiver is started because the body never arrives whole.
    relay.cut({2, 4}, 300000);
    const auto [code, sentence] = failureOf([&] { upload(relay.port()); });
    EXPECT_EQ(code, "io");
    // The message holds both failures, separated by a line break.
    EXPECT_NE(sentence.find('\n'), std::string::npos) << sentence;
    // Exactly four: after the second loss the client does not ask for the offset again.
    EXPECT_EQ(relay.connections(), 4);
}

TEST_F(UploadClientTest, RequestsAreCutAtOneMebibyte) {
    // Bodies that are not gzip: the server refuses them at the end (422), after their requests.
    const struct {
        std::size_t bytes;
        int requests;
    } cases[] = {{1048576, 2}, {1048577, 3}};
    // 1048576 bytes fit one PATCH, which with the HEAD makes 2 connections. One byte more needs a
    // second PATCH for that byte alone, which makes 3.
    for (const auto& c : cases) {
        prepare(randomText(1048576), randomText(c.bytes));
        CountingRelay relay(uploadPort());
        EXPECT_EQ(failureOf([&] { upload(relay.port()); }),
                  std::pair(std::string("http"), std::string("upload returned HTTP 422")))
            << c.bytes;
        EXPECT_EQ(relay.connections(), c.requests) << c.bytes;
    }
}

TEST_F(UploadClientTest, GrantsBodiesAndServersAreCheckedBeforeTheBodyGoes) {
    prepare("hello");
    CountingRelay relay(uploadPort());
    FileUploadGrant plus = grant_;
    plus.port = relay.port();
    // The length of 43 is one that validUploadToken accepts, so the plus sign is what gets this
    // token refused.
    plus.token = std::string(42, 'a') + "+";
    EXPECT_EQ(failureOf([&] { session_->uploadFile(clientContext(), manifest_, bodyPath_, plus); }),
              std::pair(std::string("invalid"), std::string(errUploadInvalidAuthorization)));
    // One byte missing at the front, then one byte too many at the end; the manifest still
    // describes the original body.
    for (const std::string& changed : {body_.substr(1), body_ + "x"}) {
        std::ofstream(bodyPath_, std::ios::binary | std::ios::trunc) << changed;
        EXPECT_EQ(failureOf([&] { upload(relay.port()); }),
                  std::pair(std::string("invalid"), std::string(errUploadBodyChanged)));
    }
    // Neither refusal cost a connection, so not even the HEAD was sent.
    EXPECT_EQ(relay.connections(), 0);

    // A server with another certificate than the grant's.
    std::ofstream(bodyPath_, std::ios::binary | std::ios::trunc) << body_;
    // Goes straight to the real server's port: the connection succeeds and the comparison of
    // certificates is what fails. The code is therefore "io" and not "invalid".
    FileUploadGrant other = grant_;
    other.certificate = parseIdentity(asText(generateIdentity().view())).certificateDER;
    const auto [code, sentence] =
        failureOf([&] { session_->uploadFile(clientContext(), manifest_, bodyPath_, other); });
    EXPECT_EQ(code, "io");
    EXPECT_NE(sentence.find("upload certificate did not match"), std::string::npos) << sentence;
}

// A port nothing listens on now (bound and let go).
std::uint16_t freeTcpPort() {
    // The socket never listens or connects, so closing it leaves no lingering connection state and
    // the port can be bound again at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(UploadClientTest, AnOpensslServerWithAnotherKeyIsRefused) {
    prepare("hello");
    const std::string key = (root_ / "other.key").string();
    const std::string certificate = (root_ / "other.crt").string();
    ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ed25519 -nodes -keyout {} -out {} "
                                      "-days 1 -subj /CN=other >/dev/null 2>&1",
                                      key, certificate)
                              .c_str()),
              0);
    const std::uint16_t port = freeTcpPort();
    // Built before the fork so that the child allocates nothing: in a process with threads,
    // another thread may have held the heap lock at the moment of the fork.
    const std::string portText = std::to_string(port);
    const pid_t server = ::fork();
    // If exec fails, _exit ends the child without running destructors or the remaining tests in a
    // second copy of the process.
    if (server == 0) {
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", portText.c_str(), "-tls1_3",
                 "-alpn", "http/1.1", "-cert", certificate.c_str(), "-key", key.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(server, 0);
    // Declared before the next assertion, because a failed ASSERT returns from the test and the
    // server must still be stopped and reaped then.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};
    // Listening once a connection is accepted.
    ASSERT_TRUE(channel_test::eventually([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }));
    // The grant still holds the fixture host's certificate, while this server presents the one
    // just generated.
    const auto [code, sentence] = failureOf([&] { upload(port); });
    EXPECT_EQ(code, "io");
    EXPECT_NE(sentence.find("upload certificate did not match"), std::string::npos) << sentence;
}

// The same upload through the home tunnel: the host runs in the namespace of a real WireGuard
// peer (wireguard-go), the phone's session and upload dial through the tunnel's own TCP/IP
// stack. The tunnel addresses are private, as a home network's are.
TEST_F(UploadClientTest, TravelsThroughTheHomeTunnel) {
    if (auto why = wireguard::testing::WireguardPeer::unavailable()) GTEST_SKIP() << *why;
    wireguard::testing::WireguardPeer peer({.prefix = "cvul",
                                            .ourLinkAddress = "198.51.100.1",
                                            .peerLinkAddress = "198.51.100.2",
                                            .listenPort = 51820,
                                            .peerTunnelAddress = "10.78.0.1",
                                            .ourTunnelAddress = "10.78.0.2"});
    // A host of its own, in the peer's namespace.
    session_.reset();
    // The fixture's constructor has already started a host, so its session and server are closed
    // before another host takes their place.
    server_->close();
    ServerOptions options;
    options.enableFileUploads = true;
    options.uploadDirectory = (root_ / "tunnel-host").string();
    wireguard::testing::inNamespace(peer.peerNamespace(), [&] {
        startHost({}, authenticationHandlers(), options);
        return 0;
    });
    server_->setClipboardAvailable(true);

    std::string configuration =
        "[Interface]\nPrivateKey = " + base64Encode(peer.local.privateKey.view()) +
        "\nAddress = 10.78.0.2/32\nMTU = 1420\n\n[Peer]\nPublicKey = " +
        base64Encode(peer.peerPublic) +
        "\nPresharedKey = " + base64Encode(peer.presharedKey.view()) +
        "\nAllowedIPs = 10.78.0.0/24\nEndpoint = " + peer.endpoint() + "\n";
    tarnwick::SessionOptions tunnelOptions;
    tunnelOptions.openBind = peer.bindFactory();
    std::shared_ptr<tarnwick::Session> tunnel = tarnwick::Session::start(
        std::span(reinterpret_cast<std::uint8_t*>(configuration.data()), configuration.size()),
        tunnelOptions);
    tunnel->initiate();
    auto pending =
        dialPending(clientContext(), tunnel, "10.78.0.1", port_, pin_, std::chrono::seconds(10));
    // Replaces the fixture's session, so that the authorization inside prepare also travels
    // through the tunnel.
    session_ = signIn(*pending, signedRequest(phone_, openInvitation())).first;
    ASSERT_TRUE(session_);

    // More than one mebibyte, so the body needs two requests: 1048576 bytes, then the rest.
    prepare(randomText(1500000));
    acceptOne();
    // The grant is used unchanged, without a relay on loopback in between.
    const FileUploadResult result =
        session_->uploadFile(clientContext(60s), manifest_, bodyPath_, grant_);
    EXPECT_TRUE(result.accepted);
    receiver_.wait();
    EXPECT_TRUE(delivered_);
    // Closed from the inside out: the session and the host go before the tunnel that carries their
    // traffic.
    session_->close();
    session_.reset();
    server_->close();
    tunnel->close();
}

TEST(UploadClientRules, TokensAndEndingLimits) {
    EXPECT_TRUE(validUploadToken(std::string(43, 'a')));
    EXPECT_TRUE(validUploadToken("A-z_0="));
    // Plus and slash belong to the ordinary base64 alphabet; the accepted token above uses minus
    // and underscore in their place. Empty tokens and one of 513 characters are refused as well.
    for (const std::string& bad : {std::string(), std::string("a+b"), std::string("a/b"),
                                   std::string(513, 'a'), std::string("a b")}) {
        EXPECT_FALSE(validUploadToken(bad)) << bad;
    }
    // The limit grows with the size but not in proportion: four times the bytes, from 1 GiB to 4
    // GiB, raise it from 542 to 1830 seconds, about 3.4 times. The 4 GiB value is shifted as a
    // 64-bit number because it does not fit an int.
    const struct {
        std::int64_t bytes;
        std::chrono::seconds limit;
    } cases[] = {{100 << 20, std::chrono::seconds(150)},
                 {std::int64_t{1} << 30, std::chrono::seconds(542)},
                 {std::int64_t{4} << 30, std::chrono::seconds(1830)}};
    for (const auto& c : cases)
        EXPECT_EQ(uploadEndingRequestTimeout(c.bytes), c.limit) << c.bytes;
}

}  // namespace
}  // namespace corvane::transport
