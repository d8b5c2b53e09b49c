/*
 * Tests the stack through its public interface against a peer stack in another process. A global
 * environment starts the child, creates this process's one stack and runs a pump thread that
 * delivers packets from the pipe; outgoing packets leave through the output callback. The tests
 * share that stack through stack() and open their own sockets on it. The error results of sendTo,
 * write and closeWrite are true on failure, so ASSERT_FALSE around them means success.
 */
#include "corvane/netstack/stack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "peer.hpp"

extern char** environ;

namespace corvane::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// `ip` must be a numeric address: the parse result is used without a check.
SocketAddress address(const char* ip, std::uint16_t port) {
    return *SocketAddress::parse(ip, port);
}

// This process's stack, wired through a packet pipe (a datagram socket pair, which drops when
// full like a link) to the peer stack in a child process.
class PeerEnvironment : public ::testing::Environment {
  public:
    // Static because googletest owns the environment object and the tests have no handle on it.
    // Set from SetUp until TearDown.
    static inline Stack* stack = nullptr;

    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // Both ends above the child's pipe descriptor, so that placing one there closes neither.
        int ends[2];
        for (int i = 0; i < 2; ++i) {
            ends[i] = fcntl(pair[i], F_DUPFD_CLOEXEC, 10);
            ::close(pair[i]);
        }
        // Asks for 4 MiB, which the kernel may cap. Sends do not wait, so a larger buffer lets a
        // burst queue up where it would otherwise lose packets.
        int size = 4 << 20;
        for (int end : ends)
            setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 does not inherit close-on-exec, so the child keeps the pipe at
        // this number while the originals close when it starts.
        posix_spawn_file_actions_adddup2(&actions, ends[1], pipeDescriptor);
        char self[] = "/proc/self/exe";
        char peerFlag[] = "--peer";
        char* arguments[] = {self, peerFlag, nullptr};
        ASSERT_EQ(posix_spawn(&child_, self, &actions, nullptr, arguments, environ), 0);
        // Our copy of the child's end is closed next. If it stayed open, recv would not report the
        // end of the pipe when the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        pipe_ = ends[0];

        StackOptions options;
        options.localAddresses = {localIPv4, localIPv6};
        options.dnsServers = {"192.0.2.53", peerIPv4};  // the first never answers
        options.resolveTimeout = 2s;
        options.output = [pipe = pipe_](ByteView packet) {
            ::send(pipe, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        auto created = Stack::create(std::move(options));
        ASSERT_TRUE(created) << created.error().message();
        owned_ = std::move(*created);
        // Set before the pump starts, since its thread delivers through this pointer.
        stack = owned_.get();
        pump_ = std::thread([this] {
            Bytes buffer(65536);
            while (true) {
                ssize_t length = ::recv(pipe_, buffer.data(), buffer.size(), 0);
                if (length <= 0) return;
                stack->deliver(ByteView(buffer.data(), static_cast<std::size_t>(length)));
            }
        });
        // The peer starts its services before it reads the pipe, which holds our packets until
        // then: once it answers a connection, every test finds it serving, however long a loaded
        // machine took to start it.
        auto [ready, cancel] = withTimeout(Context::background(), 60s);
        auto probe = stack->dialTcp(ready, address(peerIPv4, tcpEchoPort));
        ASSERT_TRUE(probe) << "the peer did not start: " << probe.error().message();
    }

    // The order matters. The shutdown wakes the pump's blocked recv and also ends the child's read
    // loop. The pump is joined before its descriptor is closed, so it cannot read from a reused
    // number, and before the stack is destroyed, so nothing is delivered to a dead one.
    void TearDown() override {
        ::shutdown(pipe_, SHUT_RDWR);
        pump_.join();
        ::close(pipe_);
        int status = 0;
        waitpid(child_, &status, 0);
        // The peer exits with 2 when it cannot create its stack, so this catches that as well as a
        // crash.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        stack = nullptr;
        owned_.reset();
    }

  private:
    pid_t child_ = -1;
    int pipe_ = -1;
    std::thread pump_;
    std::unique_ptr<Stack> owned_;
};

// Registered before main runs, in the child too. SetUp waits for RUN_ALL_TESTS, which the child
// never calls, so it does not start a child of its own.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

Stack& stack() {
    return *PeerEnvironment::stack;
}

TEST(NetstackUdp, DatagramsAreEchoedOverBothFamilies) {
    for (const char* peer : {peerIPv4, peerIPv6}) {
        SCOPED_TRACE(peer);
        // Comparing pointers is enough here: `peer` is a copy of one of the two constants. Port 0
        // asks for any free port, and the check below wants the one chosen.
        auto socket = stack().openUdp(address(peer == peerIPv4 ? "0.0.0.0" : "::", 0));
        ASSERT_TRUE(socket) << socket.error().message();
        EXPECT_NE((*socket)->localAddress().port(), 0);
        // A small one, one of QUIC's size, and one the stacks must fragment to fit the MTU.
        for (std::size_t size : {1u, 1200u, 3000u}) {
            Bytes datagram = randomBytes(size);
            ASSERT_FALSE((*socket)->sendTo(datagram, address(peer, udpEchoPort)));
            Bytes buffer(4096);
            SocketAddress from;
            auto received = (*socket)->receive(buffer, from);
            ASSERT_TRUE(received) << received.error().message();
            buffer.resize(*received);
            EXPECT_EQ(buffer, datagram);
            EXPECT_EQ(from, address(peer, udpEchoPort));
        }
    }
}

TEST(NetstackUdp, CloseWakesABlockedReceive) {
    auto socket = stack().openUdp(address("0.0.0.0", 0));
    ASSERT_TRUE(socket);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        (*socket)->close();
    });
    Bytes buffer(16);
    SocketAddress from;
    auto received = (*socket)->receive(buffer, from);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread still joinable ends the process.
    closer.join();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), ErrorKind::socket);
    EXPECT_TRUE((*socket)->sendTo(buffer, address(peerIPv4, udpEchoPort)));
}

TEST(NetstackTcp, OneMebibyteIsEchoedIntact) {
    auto [ctx, cancel] = withTimeout(Context::background(), 60s);
    auto connection = stack().dialTcp(ctx, address(peerIPv4, tcpEchoPort));
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ((*connection)->remoteAddress(), address(peerIPv4, tcpEchoPort));
    EXPECT_EQ((*connection)->localAddress().ip(), localIPv4);
    Bytes sent = randomBytes(1 << 20);
    // Written from a second thread because the peer echoes while it reads. If one thread sent the
    // whole mebibyte before reading, the buffers both ways could fill and each side would wait for
    // the other. closeWrite makes the peer end its direction, which gives the loop below its
    // length of 0.
    std::thread writer([&, ctx = ctx] {
        EXPECT_FALSE((*connection)->write(ctx, sent));
        EXPECT_FALSE((*connection)->closeWrite());
    });
    Bytes received;
    Bytes buffer(16 * 1024);
    while (true) {
        auto length = (*connection)->read(ctx, buffer);
        ASSERT_TRUE(length) << length.error().message();
        if (*length == 0) break;
        received.insert(received.end(), buffer.begin(), buffer.begin() + *length);
    }
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of bytes.
    EXPECT_TRUE(received == sent);
}

TEST(NetstackTcp, DialFailures) {
    // A closed port is refused at once, long before the context would end.
    auto [longCtx, cancelLong] = withTimeout(Context::background(), 60s);
    // The peer listens for TCP on port 9 only.
    auto refused = stack().dialTcp(longCtx, address(peerIPv4, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "connection refused");
    EXPECT_FALSE(longCtx.done());

    // Nobody answers at 192.0.2.99: the dial ends with its context.
    auto [shortCtx, cancelShort] = withTimeout(Context::background(), 300ms);
    auto expired = stack().dialTcp(shortCtx, address("192.0.2.99", 80));
    ASSERT_FALSE(expired);
    // The error kind tells a context that ran out from one that was cancelled, which the next dial
    // checks.
    EXPECT_EQ(expired.error().kind(), ErrorKind::expired);

    auto [cancelCtx, cancel] = withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    auto cancelled = stack().dialTcp(cancelCtx, address("192.0.2.99", 80));
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
}

TEST(NetstackTcp, DeadlineEndsAPendingReadAndCanBeLifted) {
    auto connection = stack().dialTcp(Context::background(), address(peerIPv4, tcpEchoPort));
    ASSERT_TRUE(connection) << connection.error().message();
    Bytes buffer(16);
    (*connection)->setDeadline(std::chrono::steady_clock::now() + 100ms);
    // Nothing has been sent, so the echo service has nothing to return, and the background context
    // never ends: only the deadline can finish this read.
    auto timedOut = (*connection)->read(Context::background(), buffer);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::deadlineExceeded);

    (*connection)->setDeadline(std::nullopt);
    // The timed-out read must not have broken the connection: the same one still carries data both
    // ways.
    ASSERT_FALSE((*connection)->write(Context::background(), asBytes("ping")));
    auto echoed = (*connection)->read(Context::background(), buffer);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(asText(ByteView(buffer.data(), *echoed)), "ping");

    (*connection)->close();
    // After our own close a read is an error, not the length of 0 that marks the peer's end of
    // stream.
    auto afterClose = (*connection)->read(Context::background(), buffer);
    ASSERT_FALSE(afterClose);
    EXPECT_TRUE((*connection)->write(Context::background(), asBytes("x")));
}

TEST(NetstackTcp, DialsANameResolvedThroughTheNameServers) {
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    auto connection = stack().dialTcp(ctx, "peer.example", tcpEchoPort);
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ((*connection)->remoteAddress(), address(peerIPv4, tcpEchoPort));
    ASSERT_FALSE((*connection)->write(ctx, asBytes("ping")));
    Bytes buffer(16);
    auto echoed = (*connection)->read(ctx, buffer);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(asText(ByteView(buffer.data(), *echoed)), "ping");

    auto unknown = stack().dialTcp(ctx, "missing.example", tcpEchoPort);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "name does not exist");
}

TEST(NetstackResolve, AnswersAndRefusals) {
    // The capitals and the trailing dot must not matter. The comparison also fixes the order, IPv4
    // before IPv6.
    auto found = stack().resolve(Context::background(), "Host.Example.");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));

    auto literal = stack().resolve(Context::background(), "2001:db8::9");
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, std::vector<std::string>{"2001:db8::9"});

    struct Case {
        const char* name;
        const char* message;
    };
    // The peer produces the first four: result code 3, the truncation flag, a 5-byte address and
    // silence. "bad..name" has an empty label, which makes it invalid as a name. The context has
    // no limit, so the stack itself must give up on the silent one.
    for (const Case& refused : {
             Case{"missing.example", "name does not exist"},
             Case{"truncated.example", "name server reply is truncated"},
             Case{"malformed.example", "name server reply is malformed"},
             Case{"silent.example", "no reply from the name servers"},
             Case{"bad..name", "not a valid host name"},
         }) {
        SCOPED_TRACE(refused.name);
        auto result = stack().resolve(Context::background(), refused.name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), refused.message);
    }
}

TEST(NetstackQuic, DialsAndExchangesAStreamOverAStackSocket) {
    auto socket = stack().openUdp(address("0.0.0.0", 0));
    ASSERT_TRUE(socket);
    quic::ClientOptions options;
    // The peer makes its certificate at run time in the other process, so there is nothing here to
    // compare it with; any non-empty chain will do.
    options.verifyPeer = [](const std::vector<Bytes>& chain) { return !chain.empty(); };
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    auto connection = quic::dial(ctx, *socket, address(peerIPv4, quicRelayPort), options);
    ASSERT_TRUE(connection) << connection.error().message();
    auto stream = (*connection)->openStream(ctx);
    ASSERT_TRUE(stream) << stream.error().message();
    Bytes payload = randomBytes(100 * 1024);
    // The stream is written and ended before reading, because the server echoes only once it has
    // read to the end. The payload of 102,400 bytes is well under the limit of 1,048,576 on both
    // sides.
    ASSERT_FALSE((*stream)->write(ctx, payload));
    ASSERT_FALSE((*stream)->closeWrite());
    auto echoed = (*stream)->readAll(ctx, 1 << 20);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(*echoed == payload);
    (*connection)->close(0, "");
}

TEST(NetstackCreate, RefusesBadOptionsAndASecondStack) {
    auto sink = [](ByteView) {};
    struct Case {
        const char* what;
        StackOptions options;
        const char* message;
    };
    // The options are given by position: addresses, name servers, MTU, output. The environment's
    // stack is running throughout, yet only the first case, whose options are all valid, reports
    // it, so the options must be checked before the running stack. 300 does not fit an address
    // byte, and a name server must be an address, not a name.
    Case cases[] = {
        {"second stack", {{"198.51.100.1"}, {}, 1420, sink}, "a network stack is already running"},
        {"small MTU", {{"198.51.100.1"}, {}, 575, sink}, "MTU is out of range"},
        {"no output", {{"198.51.100.1"}, {}, 1420, nullptr}, "no packet output"},
        {"no address", {{}, {}, 1420, sink}, "no interface address"},
        {"bad address", {{"198.51.100.300"}, {}, 1420, sink}, "invalid interface address"},
        {"two IPv4",
         {{"198.51.100.1", "198.51.100.2"}, {}, 1420, sink},
         "more than one IPv4 address"},
        {"bad name server",
         {{"198.51.100.1"}, {"ns.example"}, 1420, sink},
         "invalid name server address"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto created = Stack::create(std::move(c.options));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), c.message);
    }
}

}  // namespace
}  // namespace corvane::netstack
