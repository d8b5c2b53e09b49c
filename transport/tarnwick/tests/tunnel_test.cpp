// The tunnel session on its own: refusals of Start, the status text reader, and the routes and
// close without a reachable peer. The peer's endpoint is a closed port on loopback, so nothing
// answers and no packet leaves the machine.
#include "corvane/transport/tarnwick/tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/transport/error.hpp"
#include "corvane/wireguard/crypto.hpp"

namespace corvane::transport::tarnwick {
namespace {

using namespace std::chrono_literals;

std::string key() {
    return base64Encode(wireguard::publicKeyOf(wireguard::generatePrivateKey()));
}

// A configuration whose peer never answers; `extra` lines go into the interface section and
// `endpoint` names the peer.
std::string configuration(std::string_view address = "192.0.2.2/32",
                          std::string_view endpoint = "127.0.0.1:9") {
    return "[Interface]\nPrivateKey = " + key() + "\nAddress = " + std::string(address) +
           "\nDNS = 192.0.2.53\n[Peer]\nPublicKey = " + key() +
           "\nAllowedIPs = 192.0.2.0/24\nEndpoint = " + std::string(endpoint) + "\n";
}

bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Starts from `text` and returns the refusal's sentence ("" when it started).
std::string startRefusal(Bytes& text, SessionOptions options = {}) {
    try {
        Session::start(text, std::move(options));
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(TunnelStart, RefusalsZeroTheTextAndLeaveNothingRunning) {
    SessionOptions unresolvable;
    unresolvable.resolveEndpoint = [](const Context&, std::string_view,
                                      std::string_view) -> std::vector<IpAddress> {
        throw std::runtime_error("no such host");
    };
    SessionOptions unspecified;
    unspecified.resolveEndpoint = [](const Context&, std::string_view, std::string_view) {
        return std::vector<IpAddress>{*IpAddress::parse("0.0.0.0")};
    };
    SessionOptions noSocket;
    noSocket.openBind = [](std::uint16_t) -> std::unique_ptr<wireguard::DatagramBind> {
        throw std::system_error(std::make_error_code(std::errc::address_in_use));
    };
    struct Case {
        const char* what;
        std::string text;
        SessionOptions options;
        std::string_view sentence;
    };
    Case cases[] = {
        {"empty", "", {}, errConfigurationRejected},
        {"not a configuration", "hello", {}, errConfigurationRejected},
        {"bad key", "[Interface]\nPrivateKey = abc\n", {}, errConfigurationRejected},
        {"port 0", configuration("192.0.2.2/32", "127.0.0.1:0"), {}, errEndpointUnresolved},
        {"unknown host", configuration("192.0.2.2/32", "home.example:51820"), unresolvable,
         errEndpointUnresolved},
        {"unusable answer", configuration("192.0.2.2/32", "home.example:51820"), unspecified,
         errEndpointUnresolved},
        {"two IPv4 addresses",
         configuration("192.0.2.2/32, 192.0.2.3/32"),
         {},
         errStackUnavailable},
        {"no UDP socket", configuration(), noSocket, errTransportNotStarted},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes text = toBytes(c.text);
        EXPECT_EQ(startRefusal(text, std::move(c.options)), c.sentence);
        EXPECT_TRUE(allZero(text));
    }
    // None of them left the network stack (one per process) behind.
    Bytes good = toBytes(configuration());
    EXPECT_NE(Session::start(good), nullptr);
    EXPECT_TRUE(allZero(good));
}

TEST(TunnelStatus, TheWriterKeepsCountsAndZeroesEveryChunk) {
    struct Case {
        std::vector<std::string> chunks;
        Status expected;
    };
    const Case cases[] = {
        {{"private_key=0123abcd\n", "last_handshake_time_sec=1700000000\n", "rx_bytes=92\n",
          "tx_bytes=148\n"},
         {false, false, 1700000000, 92, 148}},
        // Several lines in one chunk, a later line overriding an earlier one, lines without "="
        // and unknown keys skipped, a last line without a line feed.
        {{"rx_bytes=1\nnoise\nrx_bytes=7\nprotocol_version=1\n", "tx_bytes=3"},
         {false, false, 0, 7, 3}},
        // Values that do not parse store 0.
        {{"rx_bytes=5\n", "rx_bytes=-1\n", "tx_bytes=12x\n", "last_handshake_time_sec=\n"},
         {false, false, 0, 0, 0}},
        {{"last_handshake_time_sec=-5\n"}, {false, false, -5, 0, 0}},
    };
    for (const Case& c : cases) {
        Status status;
        StatusWriter writer(status);
        for (const std::string& text : c.chunks) {
            Bytes chunk = toBytes(text);
            EXPECT_EQ(writer.write(chunk), chunk.size());
            EXPECT_TRUE(allZero(chunk)) << text;
        }
        EXPECT_EQ(status, c.expected) << c.chunks[0];
    }
}

TEST(TunnelSession, StatusBeforeAnyHandshake) {
    Bytes text = toBytes(configuration());
    auto session = Session::start(text);
    Status before = session->status();
    EXPECT_TRUE(before.running);
    EXPECT_FALSE(before.handshakeCompleted);
    EXPECT_EQ(before.lastHandshakeUnix, 0);
    EXPECT_EQ(
        json::encode(before),
        R"({"running":true,"handshakeCompleted":false,"receivedBytes":0,"transmittedBytes":0})");

    session->initiate();
    Status after = session->status();
    EXPECT_FALSE(after.handshakeCompleted);
    EXPECT_EQ(after.receivedBytes, 0u);
    EXPECT_GT(after.transmittedBytes, 0u);  // the initiation went out
}

TEST(TunnelSession, RoutesWithoutAReachablePeer) {
    Bytes text = toBytes(configuration());
    SessionOptions options;
    options.resolveLimit = 300ms;
    auto session = Session::start(text, options);

    // Literals need no name server (this one never answers).
    EXPECT_EQ(session->resolve("198.51.100.7"), "198.51.100.7");
    EXPECT_EQ(session->resolve("2001:db8::7"), "2001:db8::7");
    try {
        session->resolve("home.example");
        ADD_FAILURE() << "resolved without a name server";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), errNotResolved);
    }

    auto socket = session->packetConnection("192.0.2.1");
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->localAddress().ip(), "192.0.2.2");
    EXPECT_NE(socket->localAddress().port(), 0);
    for (const char* host : {"2001:db8::1", "::ffff:192.0.2.1", "not an address"}) {
        try {
            session->packetConnection(host);
            ADD_FAILURE() << host;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), errNoMatchingAddress) << host;
        }
    }
}

TEST(TunnelSession, CloseIsOnceAndLaterCallsFailWithTheirSentences) {
    Bytes text = toBytes(configuration());
    auto session = Session::start(text);
    std::thread other([&] { session->close(); });
    session->close();
    other.join();
    session->close();

    auto refusal = [](auto call) -> std::string {
        try {
            call();
        } catch (const Error& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(refusal([&] { session->status(); }), errStatusUnavailable);
    EXPECT_EQ(refusal([&] { session->initiate(); }), errPeerMissing);
    EXPECT_EQ(refusal([&] { session->rebind(); }), errTransportNotReplaced);
    EXPECT_EQ(refusal([&] { session->resolve("home.example"); }), errTunnelClosed);
    EXPECT_EQ(refusal([&] { session->packetConnection("192.0.2.1"); }), errTunnelClosed);
    EXPECT_EQ(refusal([&] { session->dialTcp(Context::background(), "192.0.2.1", 9); }),
              errTunnelClosed);

    // The closed session no longer holds the process's one network stack.
    Bytes again = toBytes(configuration());
    EXPECT_NE(Session::start(again), nullptr);
}

}  // namespace
}  // namespace corvane::transport::tarnwick
