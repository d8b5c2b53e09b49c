// The host server and its stream dispatch over real QUIC on 127.0.0.x, driven by a small test
// client. The server runs on a manual clock, so its time limits pass only when a test says so.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_paths.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t replyReadLimit = 4 * 1024 * 1024;

// A folder of its own for the host's delivery queue, removed with everything in it.
class ServerTestFolder {
  public:
    ServerTestFolder() {
        std::string name = "/tmp/corvane-server-test-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ServerTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string serverBytesText(ByteView bytes) {
    return std::string(asText(bytes));
}

Context serverWithin(std::chrono::seconds limit) {
    // The canceller may go: only the deadline ends this context.
    return withTimeout(Context::background(), limit).context;
}

// A JSON object {"type": type, "pad": "xx..."} of exactly `size` bytes.
std::string requestOfSize(std::string_view type, std::size_t size) {
    std::string text = "{\"type\":\"" + std::string(type) + "\",\"pad\":\"";
    text += std::string(size - text.size() - 2, 'x');
    text += "\"}";
    return text;
}

const std::string probeRequest = "{\"type\":\"probe\"}";  // also the test probe's answer

// The client whose authentication, once answered, waits for the test's `afterReply` gate.
const std::string clientHeldAfterReply = "held-after-reply";

// The test's stand-in for authentication: {"type":"authenticate","client":ID} registers the
// connection as that client's and answers {"type":"authenticated"}.
FirstRequestHandlers testFirstRequests(const Gate<bool>& afterReply) {
    FirstRequestHandlers handlers;
    handlers.probe = [](FirstRequest& request) {
        return !request.stream.write(request.ctx, asBytes(probeRequest)) &&
               !request.stream.closeWrite();
    };
    handlers.authenticate = [afterReply](FirstRequest& request) -> std::optional<std::string> {
        json::Document document = json::Document::parse(asText(request.bytes));
        auto client = document.root().find("client");
        std::string id = client ? std::string(client->asString()) : "test-client";
        if (!request.server.registerConnection(request.connection, id)) return std::nullopt;
        if (request.stream.write(request.ctx, asBytes("{\"type\":\"authenticated\"}")) ||
            request.stream.closeWrite())
            return std::nullopt;
        if (id == clientHeldAfterReply) afterReply.wait(request.ctx);
        return id;
    };
    return handlers;
}

// Control kinds and channels that show how the dispatcher routes and limits a stream.
ServerRoutes testRoutes() {
    ServerRoutes routes;
    auto sizeReply = [](ControlRequest& request) -> std::optional<Bytes> {
        return toBytes(std::string(request.type) + ":" + std::to_string(request.bytes.size()));
    };
    routes.controls["echo"] = sizeReply;
    routes.controls["mark-problem"] = sizeReply;
    // {"type":"reply-of","size":N} answers N bytes.
    routes.controls["reply-of"] = [](ControlRequest& request) -> std::optional<Bytes> {
        json::Document document = json::Document::parse(asText(request.bytes));
        return Bytes(document.root().find("size")->asUInt64(), 'r');
    };
    routes.controls["refuse"] = [](ControlRequest&) -> std::optional<Bytes> { return {}; };
    // Answered where they arrive, on the connection's loop.
    routes.promptControls["prompt-echo"] = [](const PromptControlRequest& request) {
        return std::optional<Bytes>(
            toBytes(std::string(request.type) + ":" + std::to_string(request.bytes.size())));
    };
    routes.promptControls["prompt-refuse"] = [](const PromptControlRequest&) {
        return std::optional<Bytes>();
    };
    routes.promptControls["prompt-fault"] =
        [](const PromptControlRequest&) -> std::optional<Bytes> {
        throw json::DecodeError("a handler fault");
    };
    routes.controls["fault"] = [](ControlRequest&) -> std::optional<Bytes> {
        throw json::DecodeError("a handler fault");
    };
    routes.streams[terminalStreamMagic] = [](StreamCall& call) {
        auto rest = call.stream.readAll(call.ctx, 1024);
        if (rest) writeAll(call.ctx, call.stream, toBytes("terminal:" + serverBytesText(*rest)));
    };
    return routes;
}

class HostServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerComponents components{testFirstRequests(afterReply_), testRoutes(), {}};
        components.hooks.connectionEnded = [this](const ServerConnection&) { ++connectionsEnded_; };
        ServerOptions options;
        options.deliveryDirectory = (deliveryFolder_.path() / "Deliveries").string();
        server_ = Server::start(generateIdentity(), 0, options, std::move(components), clock_);
    }
    void TearDown() override {
        if (server_) server_->close();
    }

    // A client connection from `ip` (127.0.0.x), handshake done.
    std::shared_ptr<quic::Connection> dialFrom(const std::string& ip,
                                               const std::string& host = "127.0.0.1") {
        auto socket = quic::UdpSocket::bind(quic::SocketAddress::parse(ip, 0).value());
        EXPECT_TRUE(socket) << socket.error().message();
        if (!socket) return nullptr;
        quic::ClientOptions options;
        options.verifyPeer = [](const std::vector<Bytes>& chain) { return chain.size() == 1; };
        auto target = quic::SocketAddress::parse(host, server_->port()).value();
        auto connection = quic::dial(serverWithin(10s), socket.value(), target, std::move(options));
        EXPECT_TRUE(connection) << connection.error().message();
        return connection ? connection.value() : nullptr;
    }

    // Sends one request on a new stream and reads the whole reply (empty: no reply).
    static quic::Result<Bytes> exchange(quic::Connection& connection, ByteView request) {
        auto stream = connection.openStream(serverWithin(10s));
        if (!stream) return stream.error();
        if (auto error = stream.value()->write(serverWithin(10s), request); error) return error;
        stream.value()->closeWrite();
        return stream.value()->readAll(serverWithin(10s), replyReadLimit);
    }
    static std::string reply(quic::Connection& connection, std::string_view request) {
        auto result = exchange(connection, asBytes(request));
        return result ? serverBytesText(*result) : "error: " + result.error().message();
    }
    static bool authenticate(quic::Connection& connection, const std::string& client = {}) {
        const std::string request =
            client.empty() ? "{\"type\":\"authenticate\"}"
                           : "{\"type\":\"authenticate\",\"client\":\"" + client + "\"}";
        return reply(connection, request) == "{\"type\":\"authenticated\"}";
    }
    // An authenticated connection from 127.0.0.1.
    std::shared_ptr<quic::Connection> session(const std::string& client = {}) {
        auto connection = dialFrom("127.0.0.1");
        EXPECT_TRUE(connection && authenticate(*connection, client));
        return connection;
    }

    // The application close the host ended `connection` with, waiting up to 10 s for it.
    static std::string closedWith(quic::Connection& connection) {
        connection.context().waitFor(10s);
        auto end = connection.end();
        if (!end) return "open";
        if (end->cause != quic::ConnectionEnd::Cause::applicationClose ||
            end->side != quic::Side::peer)
            return "not closed by the host";
        return std::to_string(end->code) + " " + end->reason;
    }

    // A connection from `ip` that the host has admitted: its pairing probe was answered, and it
    // keeps its unauthenticated slot until it ends. Waiting for that orders the host's admissions
    // as the test dials: the host takes slots in the order it accepts connections, which is not
    // always the order in which their dials return.
    std::shared_ptr<quic::Connection> admittedFrom(const std::string& ip) {
        auto connection = dialFrom(ip);
        if (!connection) return nullptr;
        std::string answer = reply(*connection, probeRequest);
        EXPECT_EQ(answer, probeRequest) << "a connection from " << ip << " was not admitted";
        return answer == probeRequest ? connection : nullptr;
    }

    // Whether a new connection from `ip` is admitted, giving the host up to 5 s to return a
    // slot that a test has just freed.
    bool admittedSoon(const std::string& ip) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto connection = dialFrom(ip);
            if (connection && authenticate(*connection)) {
                connection->close(0, "client disconnected");
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Moves the server's clock on in steps until the host ends `connection`; how it ended.
    std::string closedAfterAdvancing(quic::Connection& connection) {
        for (int i = 0; i < 100 && !connection.context().waitFor(20ms); ++i)
            clock_.advance(250ms);
        return closedWith(connection);
    }

    ServerTestFolder deliveryFolder_;
    ManualClock clock_;
    Gate<bool> afterReply_;  // lets the authentication of clientHeldAfterReply return
    std::shared_ptr<Server> server_;
    std::atomic<int> connectionsEnded_{0};
};

TEST_F(HostServerTest, StatusReportsThePortPinAndClients) {
    HostStatus status = server_->status();
    EXPECT_NE(status.port, 0);
    EXPECT_EQ(status.port, server_->port());
    EXPECT_EQ(status.identityRevision, 1u);
    EXPECT_FALSE(status.invitationAvailable);
    EXPECT_EQ(status.publicKeyPin.size(), 43u);
    const std::string empty = json::encode(status);
    for (const char* key : {"\"clients\":[]", "\"previewRequests\":[]", "\"motionRequests\":[]",
                            "\"audioRequests\":[]", "\"microphoneRequests\":[]"})
        EXPECT_NE(empty.find(key), std::string::npos) << key;
    EXPECT_EQ(empty.find("invitationToken"), std::string::npos);
    EXPECT_EQ(empty.find("authenticationClockIssue"), std::string::npos);

    const std::string id = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    server_->withIdentity([&](IdentityKeeper& keeper) {
        keeper.record().clients.push_back({"zz-other-client", "Zed", "", 1, 2});
        keeper.record().clients.push_back({id, "Anna", "", 3, 4});
        keeper.openInvitation(generateInvitationToken());
    });
    EXPECT_EQ(server_->connectedClientCount(), 0u);
    auto connection = session(id);
    // A phone counts once, however many connections it holds.
    auto second = session(id);
    EXPECT_EQ(server_->connectedClientCount(), 1u);
    status = server_->status();
    ASSERT_EQ(status.clients.size(), 2u);
    EXPECT_EQ(status.clients[0].name, "Anna");
    EXPECT_EQ(status.clients[0].fingerprint, "abcdefghijkl");
    EXPECT_TRUE(status.clients[0].connected);
    EXPECT_FALSE(status.clients[1].connected);
    EXPECT_TRUE(status.invitationAvailable);
    EXPECT_EQ(status.identityRevision, 2u);

    // The invitation lapses at its expiry second, raising the revision.
    clock_.advance(invitationLifetime);
    status = server_->status();
    EXPECT_FALSE(status.invitationAvailable);
    EXPECT_TRUE(status.invitationToken.empty());
    EXPECT_EQ(status.identityRevision, 3u);

    second->close(0, "client disconnected");
    connection->close(0, "client disconnected");
}

TEST_F(HostServerTest, ServesIPv6OnTheSamePort) {
    if (!quic::UdpSocket::bind(quic::SocketAddress::parse("::1", 0).value()))
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    auto connection = dialFrom("::1", "::1");
    ASSERT_TRUE(connection);
    EXPECT_TRUE(authenticate(*connection));
}

TEST_F(HostServerTest, CloseEndsSessionsAndIsHarmlessTwice) {
    auto connection = session();
    auto waiter = server_->withIdentity([](IdentityKeeper& keeper) {
        keeper.raiseRevision();
        return keeper.awaitPersistence(keeper.revision());
    });
    NotificationProviderConfig relay;
    relay.sandboxRelayURL = "https://127.0.0.1:9";
    relay.enabledSandbox = true;
    server_->configureNotificationProvider(relay);
    std::shared_future<void> pumpEnded;
    {
        std::lock_guard lock(server_->deliveryMutex());
        pumpEnded = server_->notificationPushLocked().pumpEnded;
    }
    ASSERT_TRUE(pumpEnded.valid());
    server_->close();
    EXPECT_EQ(closedWith(*connection), "0 server stopped");
    // The push pump has ended by the time close returns.
    EXPECT_EQ(pumpEnded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    {
        std::lock_guard lock(server_->deliveryMutex());
        EXPECT_FALSE(server_->notificationPushLocked().pumpCancel);
    }
    EXPECT_EQ(connectionsEnded_, 1);
    EXPECT_EQ(waiter.wait(serverWithin(1s)), std::optional(PersistenceResult::notSaved));
    server_->close();
    EXPECT_TRUE(server_->closing());
}

TEST_F(HostServerTest, SealingWaitsForConnectedClientsAndThenRefusesAuthentication) {
    auto connection = session();
    EXPECT_FALSE(server_->sealForAppUpdate());
    EXPECT_FALSE(server_->closing());
    connection->close(0, "client disconnected");
    bool sealed = false;
    for (int i = 0; i < 100 && !sealed; ++i) {
        sealed = server_->sealForAppUpdate();
        if (!sealed) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sealed);
    auto late = dialFrom("127.0.0.1");
    ASSERT_TRUE(late);
    EXPECT_FALSE(authenticate(*late));
    EXPECT_EQ(closedWith(*late), "1 authentication failed");
}

TEST_F(HostServerTest, StopAndExportIdentityReturnsTheRecord) {
    const std::string pin = server_->status().publicKeyPin;
    SecureBuffer exported = server_->stopAndExportIdentity();
    EXPECT_EQ(parseIdentity(asText(exported.view())).publicKeyPin, pin);
    EXPECT_TRUE(server_->closing());
}

TEST_F(HostServerTest, AStartFailureNamesTheListener) {
    try {
        auto second = Server::start(generateIdentity(), server_->port(), {}, {});
        FAIL() << "a second host started on the same port";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "session UDP listener could not start");
    }
    EXPECT_THROW(Server::start(SecureBuffer(asBytes("{}")), 0, {}, {}), Error);
}

TEST_F(HostServerTest, FifthUnauthenticatedConnectionFromOneAddressIsBusy) {
    std::vector<std::shared_ptr<quic::Connection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(admittedFrom("127.0.0.2"));
        ASSERT_TRUE(held.back());
    }
    auto fifth = dialFrom("127.0.0.2");
    ASSERT_TRUE(fifth);
    EXPECT_EQ(closedWith(*fifth), "3 busy");
    // Other addresses are unaffected.
    auto other = dialFrom("127.0.0.3");
    ASSERT_TRUE(other);
    EXPECT_TRUE(authenticate(*other));

    // Ending gives the slot back.
    held[0]->close(0, "client disconnected");
    EXPECT_TRUE(admittedSoon("127.0.0.2"));
    // So does authenticating, before the phone reads that it is signed in: here the host's
    // authentication is still running after its reply.
    auto signingIn = dialFrom("127.0.0.2");
    ASSERT_TRUE(signingIn);
    ASSERT_TRUE(authenticate(*signingIn, clientHeldAfterReply));
    auto taken = dialFrom("127.0.0.2");
    ASSERT_TRUE(taken);
    EXPECT_EQ(reply(*taken, probeRequest), probeRequest) << "the slot was not given back";
    auto refused = dialFrom("127.0.0.2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(closedWith(*refused), "3 busy");
    afterReply_.complete(true);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(held[i]->end(), std::nullopt);
}

TEST_F(HostServerTest, SixtyFifthUnauthenticatedConnectionIsBusy) {
    std::vector<std::shared_ptr<quic::Connection>> held;
    for (int host = 1; host <= 16; ++host) {
        for (int i = 0; i < 4; ++i) {
            held.push_back(admittedFrom("127.0.1." + std::to_string(host)));
            ASSERT_TRUE(held.back());
        }
    }
    auto refused = dialFrom("127.0.2.1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(closedWith(*refused), "3 busy");
    held[0]->close(0, "client disconnected");
    EXPECT_TRUE(admittedSoon("127.0.2.1"));
}

TEST_F(HostServerTest, FirstStreamRules) {
    struct Case {
        const char* name;
        std::string request;
        std::string reply;  // empty: refused
        std::string end;    // how the host then ends the connection ("open": it stays up)
    };
    const std::vector<Case> cases{
        {"authentication of exactly 4096 bytes", requestOfSize("authenticate", 4096),
         "{\"type\":\"authenticated\"}", "open"},
        {"authentication of 4097 bytes", requestOfSize("authenticate", 4097), "",
         "1 authentication failed"},
        {"not JSON", "authenticate", "", "1 authentication failed"},
        {"no type", "{\"client\":\"x\"}", "", "1 authentication failed"},
        {"unknown type", "{\"type\":\"hello\"}", "", "1 authentication failed"},
        {"handler fault", "{\"type\":\"authenticate\",\"client\":7}", "",
         "1 authentication failed"},
        {"probe", "{\"type\":\"probe\"}", "{\"type\":\"probe\"}", "0 probe complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = dialFrom("127.0.0.4");
        ASSERT_TRUE(connection);
        auto answer = exchange(*connection, asBytes(c.request));
        EXPECT_EQ(answer ? serverBytesText(*answer) : "", c.reply);
        if (c.end == "open") {
            EXPECT_EQ(reply(*connection, "{\"type\":\"echo\"}"), "echo:15");
            connection->close(0, "client disconnected");
        } else {
            EXPECT_EQ(closedAfterAdvancing(*connection), c.end);
        }
    }
}

// A sign-in that is slow to arrive is sent away busy when its wait runs out, to try again: not
// told it was refused. The log names the wait.
TEST_F(HostServerTest, ASignInSlowToArriveIsSentAwayBusyWhenItsWaitRunsOut) {
    struct Case {
        const char* name;
        std::string sent;  // the start of a first request that never ends; none: no stream
        std::chrono::seconds wait;
        std::string logged;
    };
    const Case cases[] = {
        {"no first stream", "", firstStreamTimeout, "no first stream within 5 s"},
        {"a first request that never ends", "{\"type\":\"authen", firstRequestReadTimeout,
         "the first request was not complete within 10 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::CaptureSink log;
        const MonotonicTime start = clock_.monotonicNow();
        auto connection = dialFrom("127.0.0.5");
        ASSERT_TRUE(connection);
        std::unique_ptr<quic::Stream> stream;
        if (!c.sent.empty()) {
            auto opened = connection->openStream(serverWithin(10s));
            ASSERT_TRUE(opened);
            stream = std::move(opened.value());
            ASSERT_FALSE(stream->write(serverWithin(10s), asBytes(c.sent)));
        }
        EXPECT_EQ(closedAfterAdvancing(*connection), "3 busy");
        EXPECT_GE(clock_.monotonicNow() - start, c.wait);
        std::vector<std::string> ended;
        for (const log::Entry& entry : log.entries())
            if (entry.message.find("sign-in") != std::string::npos) ended.push_back(entry.message);
        EXPECT_EQ(ended,
                  std::vector<std::string>{"sign-in from 127.0.0.5 ended busy: " + c.logged});
    }
}

using StreamDispatchTest = HostServerTest;

TEST_F(StreamDispatchTest, ControlRequestSizeLimits) {
    auto connection = session();
    struct Case {
        std::string request;
        std::string reply;  // empty: no reply
    };
    const std::vector<Case> cases{
        {requestOfSize("echo", 4096), "echo:4096"},
        {requestOfSize("echo", 4097), ""},
        {requestOfSize("prompt-echo", 4096), "prompt-echo:4096"},
        {requestOfSize("prompt-echo", 4097), ""},
        {"{\"type\":\"prompt-refuse\"}", ""},
        {"{\"type\":\"prompt-fault\"}", ""},
        {requestOfSize("mark-problem", 4097), "mark-problem:4097"},
        {requestOfSize("mark-problem", 65536), "mark-problem:65536"},
        {requestOfSize("mark-problem", 65537), ""},
        {"{\"type\":\"unknown\"}", ""},
        {"{\"type\":\"refuse\"}", ""},
        {"{\"type\":\"fault\"}", ""},
        {"{\"type\":7}", ""},
        {"[\"echo\"]", ""},
        {"{\"ty", ""},
        {"{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        EXPECT_EQ(reply(*connection, c.request), c.reply);
    }
    // Refused requests leave the connection up.
    EXPECT_EQ(reply(*connection, "{\"type\":\"echo\"}"), "echo:15");
    EXPECT_EQ(connection->end(), std::nullopt);
}

TEST_F(StreamDispatchTest, RepliesAreLimitedToTwoMebibytes) {
    auto connection = session();
    EXPECT_EQ(reply(*connection, "{\"type\":\"reply-of\",\"size\":2097152}").size(), 2097152u);
    EXPECT_EQ(reply(*connection, "{\"type\":\"reply-of\",\"size\":2097153}"), "");
    EXPECT_EQ(connection->end(), std::nullopt);
}

TEST_F(StreamDispatchTest, PhoneMagicsNameChannels) {
    auto connection = session();
    struct Case {
        std::string stream;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"CVT1 ls", "terminal: ls"},
        // A todo stream: known, but no channel serves it here; never read as a control request.
        {"CVD1{\"type\":\"echo\"}", ""},
        // Mac-to-phone magics mean nothing on a phone stream: the bytes are a control request.
        {"CVE1", ""},
        // Shorter than a magic.
        {"CV", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        EXPECT_EQ(reply(*connection, c.stream), c.reply);
    }
    // Streams run side by side: one left open does not hold up the next.
    auto open = connection->openStream(serverWithin(10s));
    ASSERT_TRUE(open);
    ASSERT_FALSE(open.value()->write(serverWithin(10s), asBytes("{\"type\":")));
    EXPECT_EQ(reply(*connection, "{\"type\":\"echo\"}"), "echo:15");
}

// A control request whose handler never waits is answered on the connection's loop, by the
// thread that read it: with the phone's request sent from its caller's thread, that makes three
// thread hand-offs (the network both ways and the phone's loop to its caller). A handler that may
// wait runs on the stream's task, which the host's loop hands the stream to, and writes its reply
// from there: one more, and one when the host's loop is busy as the reply is written (its
// acknowledgement timer may wake it while the task waits for a core).
TEST_F(StreamDispatchTest, APromptControlRequestIsAnsweredOnTheConnectionsLoop) {
    quic::test::PathRecorder recorder;
    // The host stops, however the test ends, before the recorder goes.
    struct Closer {
        std::shared_ptr<Server>& server;
        ~Closer() { server->close(); }
    } closer{server_};
    auto connection = session();
    ASSERT_TRUE(connection);
    auto exchange = [&connection](const std::string& request) -> std::optional<std::int64_t> {
        auto stream = connection->openStream(serverWithin(10s));
        if (!stream || stream.value()->writeAndClose(serverWithin(10s), asBytes(request)))
            return std::nullopt;
        auto reply = stream.value()->readAll(serverWithin(10s), replyReadLimit);
        if (!reply || reply.value().empty()) return std::nullopt;
        return stream.value()->id();
    };
    // The host's loop answers a connection's streams once the host has handled its sign-in,
    // which may come after the phone has the reply: a first request may still go to a task.
    ASSERT_TRUE(exchange("{\"type\":\"prompt-echo\"}"));
    struct Case {
        const char* request;
        int mostHandOffs;
    };
    for (const Case& c : {Case{"{\"type\":\"prompt-echo\"}", 3}, Case{"{\"type\":\"echo\"}", 5}}) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(recorder.waitUntilClientQuiet());
        auto id = exchange(c.request);
        ASSERT_TRUE(id);
        const std::vector<std::thread::id> path = recorder.requestPath(*id);
        ASSERT_EQ(path.size(), 9u);
        EXPECT_EQ(path[1], std::this_thread::get_id()) << "the phone's caller did not send";
        EXPECT_LE(quic::test::handOffs(path), c.mostHandOffs);
    }
    connection->close(0, "client disconnected");
}

TEST(RequestID, IsSixteenRandomBytesInBase64Url) {
    const std::string first = newRequestID();
    EXPECT_EQ(first.size(), 22u);
    EXPECT_TRUE(validRequestID(first));
    EXPECT_NE(first, newRequestID());
    for (const char* invalid :
         {"", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA",
          "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAA+A", "AAAAAAAAAAAAAAAAAAAAAB"})
        EXPECT_FALSE(validRequestID(invalid)) << invalid;
}

TEST(RequestType, IsTheStringTypeOfAWholeJsonObject) {
    const struct {
        std::string_view request;
        std::optional<std::string> type;
    } cases[] = {
        {R"({"type":"probe","pairingToken":"x"})", "probe"},
        {R"({"nested":{"type":"inner"},"list":[1,{"a":null}],"type":"authenticate"})",
         "authenticate"},
        {R"({"type":"first","type":"last"})", "last"},
        {R"({"type":"first","type":7})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"({"kind":"probe"})", std::nullopt},
        {R"(["type","probe"])", std::nullopt},
        {R"({"type":"probe"} {})", std::nullopt},
        {R"({"type":"probe")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requestType(asBytes(c.request)), c.type) << c.request;
}

TEST(LocalNetworkAddress, AcceptsLoopbackPrivateAndLinkLocalOnly) {
    for (const char* local :
         {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.3.4",
          "::1", "fd00::1", "fc12::3", "fe80::1", "::ffff:192.168.0.7"})
        EXPECT_TRUE(localNetworkAddress(local)) << local;
    for (const char* remote :
         {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "2001:db8::1", "fec0::1",
          "::ffff:8.8.8.8", "localhost", "", "10.0.0.1:80"})
        EXPECT_FALSE(localNetworkAddress(remote)) << remote;
}

}  // namespace
}  // namespace corvane::transport
