// The tunnel session against a real WireGuard peer (wireguard-go in namespaces of the test's own):
// handshake, UDP, TCP, QUIC and names through the tunnel, rebinding, and a wrong peer key.
#include <gtest/gtest.h>

#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"
#include "home_peer.hpp"

namespace corvane::transport::tarnwick {
namespace {

using namespace testing;

class TunnelAgainstWireguardGo : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = HomePeer::unavailable()) GTEST_SKIP() << *why;
        peer.emplace();
    }

    std::shared_ptr<Session> start(bool rightPeerKey = true) {
        Bytes text = toBytes(peer->configuration(rightPeerKey));
        SessionOptions options;
        options.openBind = peer->bindFactory();
        return Session::start(text, options);
    }

    // Sends one datagram to the peer's echo service and returns what came back.
    static std::string udpEcho(Session& session, std::string_view payload) {
        auto socket = session.packetConnection(session.resolve(peerTunnelAddress));
        EXPECT_FALSE(socket->sendTo(asBytes(payload),
                                    *quic::SocketAddress::parse(peerTunnelAddress, udpEchoPort)));
        Bytes buffer(1500);
        quic::SocketAddress from;
        auto received = socket->receive(buffer, from);
        socket->close();
        if (!received) return "receive failed: " + received.error().message();
        return std::string(asText(ByteView(buffer.data(), *received)));
    }

    const std::string& peerNamespace() const { return peer->peerNamespace(); }

    std::optional<HomePeer> peer;
};

TEST_F(TunnelAgainstWireguardGo, HandshakeTrafficNamesAndRebind) {
    auto session = start();
    session->initiate();
    ASSERT_TRUE(eventually([&] { return session->status().handshakeCompleted; }))
        << "no handshake with wireguard-go";
    Status status = session->status();
    EXPECT_GT(status.lastHandshakeUnix, 0);
    EXPECT_GT(status.receivedBytes, 0u);
    EXPECT_GT(status.transmittedBytes, 0u);
    EXPECT_NE(peer->latestHandshake(), "0");

    EXPECT_EQ(udpEcho(*session, "through the tunnel"), "through the tunnel");

    // The name is answered by the tunnel's name server, and the TCP exchange dials it.
    EXPECT_EQ(session->resolve(homeName), peerTunnelAddress);
    auto [ctx, cancel] = withTimeout(Context::background(), 20s);
    auto connection = session->dialTcp(ctx, homeName, tcpEchoPort);
    ASSERT_FALSE(connection->write(ctx, asBytes("hello over TCP")));
    std::string echoed;
    Bytes buffer(256);
    while (echoed.size() < 14) {
        auto length = connection->read(ctx, buffer);
        ASSERT_TRUE(length && *length > 0);
        echoed += asText(ByteView(buffer.data(), *length));
    }
    EXPECT_EQ(echoed, "hello over TCP");
    connection->close();

    // A new system socket: the keepalive that follows it tells the peer, and traffic goes on.
    session->rebind();
    EXPECT_EQ(udpEcho(*session, "after the rebind"), "after the rebind");
    EXPECT_GT(session->status().receivedBytes, status.receivedBytes);
}

// The tunnel as the client's packet route: QUIC to a server on the peer's side runs over a UDP
// socket inside the tunnel.
TEST_F(TunnelAgainstWireguardGo, CarriesQuicAsAPacketRoute) {
    quic::TestIdentity identity = quic::makeTestIdentity();
    auto server = inNamespace(peerNamespace(), [&] {
        quic::ServerOptions options;
        options.certificate = identity.certificate;
        options.privateKey = identity.privateKey;
        options.bindAddress = *quic::SocketAddress::parse(peerTunnelAddress, 0);
        return quic::Server::listen(std::move(options));
    });
    ASSERT_TRUE(server) << server.error().message();
    std::thread echo([server = (*server).get()] {
        auto connection = server->accept(Context::background());
        if (!connection) return;
        auto stream = (*connection)->acceptStream(Context::background());
        if (!stream) return;
        auto data = (*stream)->readAll(Context::background(), 1 << 20);
        if (data) (*stream)->write(Context::background(), *data);
        (*stream)->closeWrite();
        (*connection)->acceptStream(Context::background());  // until the client closes
    });
    struct Stop {
        quic::Server& server;
        std::thread& echo;
        ~Stop() {
            server.close();
            echo.join();
        }
    } stop{**server, echo};

    auto session = start();
    PacketRoute& route = *session;
    std::string ip = route.resolve(homeName);
    quic::ClientOptions options;
    options.verifyPeer = [&](const std::vector<Bytes>& chain) {
        return !chain.empty() && chain[0] == identity.certificate;
    };
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    auto connection = quic::dial(ctx, route.packetConnection(ip),
                                 *quic::SocketAddress::parse(ip, (*server)->port()), options);
    ASSERT_TRUE(connection) << connection.error().message();
    auto stream = (*connection)->openStream(ctx);
    ASSERT_TRUE(stream) << stream.error().message();
    Bytes payload = randomBytes(64 * 1024);
    ASSERT_FALSE((*stream)->write(ctx, payload));
    ASSERT_FALSE((*stream)->closeWrite());
    auto echoed = (*stream)->readAll(ctx, 1 << 20);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(*echoed == payload);
    (*connection)->close(0, "");
}

TEST_F(TunnelAgainstWireguardGo, AWrongPeerKeyNeverCompletesAHandshake) {
    auto session = start(false);
    session->initiate();
    // wireguard-go answers a valid initiation within milliseconds; give it ample time.
    EXPECT_FALSE(eventually([&] { return session->status().handshakeCompleted; }, 2s));
    Status status = session->status();
    EXPECT_EQ(status.lastHandshakeUnix, 0);
    EXPECT_EQ(status.receivedBytes, 0u);
    EXPECT_GT(status.transmittedBytes, 0u);
    EXPECT_EQ(peer->latestHandshake(), "0");
}

}  // namespace
}  // namespace corvane::transport::tarnwick
