// Our device against the real WireGuard peer: wireguard-go in network namespaces of the test's own
// (wireguard_peer.hpp), reached from the namespace where our device's UDP socket lives.
#include <gtest/gtest.h>

#include "support.hpp"
#include "wireguard_peer.hpp"

namespace corvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::getNumber;
using testing::icmpEchoRequest;
using testing::inNamespace;
using testing::WireguardPeer;

class WireguardGoPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = WireguardPeer::unavailable()) GTEST_SKIP() << *why;
        peer.emplace(testing::WireguardPeerOptions{.prefix = "cvwg"});
    }

    void TearDown() override {
        device.reset();
        peer.reset();
    }

    void startDevice(const PublicKey& peerKey) {
        device = std::make_unique<Device>(packets, DeviceOptions{.openBind = peer->bindFactory()});
        std::string text = "private_key=" + hexEncode(peer->local.privateKey.view()) +
                           "\nreplace_peers=true\npublic_key=" + hexEncode(peerKey) +
                           "\npreshared_key=" + hexEncode(peer->presharedKey.view()) +
                           "\nendpoint=" + peer->endpoint() +
                           "\nreplace_allowed_ips=true\nallowed_ip=192.0.2.0/24\n";
        ASSERT_TRUE(device->configure(asBytes(text)));
        ASSERT_TRUE(device->up());
    }

    // Pings the peer's tunnel address and waits for the `count`th echo reply.
    void pingPeer(std::uint16_t sequence, std::size_t count) {
        ASSERT_TRUE(device->sendPacket(icmpEchoRequest("192.0.2.2", "192.0.2.1", sequence)));
        ASSERT_TRUE(packets.waitFor(count)) << "no echo reply";
        Bytes reply = packets.packets()[count - 1];
        ASSERT_GE(reply.size(), 28u);
        EXPECT_EQ(reply[9], 1);   // ICMP
        EXPECT_EQ(reply[20], 0);  // echo reply
        EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{192, 0, 2, 1}));
        EXPECT_EQ(reply[26] << 8 | reply[27], sequence);
    }

    // Where wireguard-go sees our device: our end of the veth pair and the device's port.
    std::string ourEndpoint() const {
        return peer->options().ourLinkAddress + ":" + std::to_string(device->listenPort());
    }

    std::optional<WireguardPeer> peer;
    testing::PacketRecorder packets;
    std::unique_ptr<Device> device;
};

TEST_F(WireguardGoPeer, CompletesAHandshakeAndGetsAnEchoBack) {
    startDevice(peer->peerPublic);
    ASSERT_TRUE(device->initiateHandshake(peer->peerPublic));
    ASSERT_TRUE(eventually([&] { return getNumber(*device, "last_handshake_time_sec") > 0; }))
        << "no handshake with wireguard-go";
    pingPeer(1, 1);
    EXPECT_GT(getNumber(*device, "rx_bytes"), 0u);
    EXPECT_GT(getNumber(*device, "tx_bytes"), 0u);
    EXPECT_NE(peer->latestHandshake(), "0");

    // After moving to a new socket the peer follows us there.
    std::uint16_t before = device->listenPort();
    ASSERT_TRUE(device->rebind());
    device->sendKeepalives();
    EXPECT_NE(device->listenPort(), before);
    pingPeer(2, 2);
    EXPECT_EQ(peer->show("endpoints"), ourEndpoint());
}

TEST_F(WireguardGoPeer, AnswersAHandshakeThePeerStarts) {
    startDevice(peer->peerPublic);
    peer->setOurPeer({"endpoint", ourEndpoint()});
    // A datagram from the peer's side into the tunnel makes wireguard-go start the handshake.
    inNamespace(peer->peerNamespace(), [] {
        auto sender = openUdpBind(0);
        return sender->send(asBytes("hello"), *Endpoint::parse("192.0.2.2:4242"));
    });
    ASSERT_TRUE(packets.waitFor(1)) << "nothing arrived from wireguard-go";
    Bytes packet = packets.packets()[0];
    ASSERT_EQ(packet.size(), 20u + 8u + 5u);
    EXPECT_EQ(packet[9], 17);  // UDP
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), (Bytes{192, 0, 2, 1, 192, 0, 2, 2}));
    EXPECT_EQ(asText(ByteView(packet).subspan(28)), "hello");
    EXPECT_GT(getNumber(*device, "last_handshake_time_sec"), 0u);
    pingPeer(1, 2);  // and the key pair carries our traffic back
}

TEST_F(WireguardGoPeer, AWrongPeerKeyNeverCompletesAHandshake) {
    PublicKey wrong = publicKeyOf(generatePrivateKey());
    startDevice(wrong);
    ASSERT_TRUE(device->initiateHandshake(wrong));
    ASSERT_TRUE(device->sendPacket(icmpEchoRequest("192.0.2.2", "192.0.2.1", 1)));
    // wireguard-go answers a valid initiation within milliseconds; give it ample time.
    EXPECT_FALSE(eventually([&] { return getNumber(*device, "last_handshake_time_sec") > 0; }, 2s));
    EXPECT_EQ(getNumber(*device, "rx_bytes"), 0u);
    EXPECT_GT(getNumber(*device, "tx_bytes"), 0u);
    EXPECT_TRUE(packets.packets().empty());
    EXPECT_EQ(peer->latestHandshake(), "0");
}

}  // namespace
}  // namespace corvane::wireguard
