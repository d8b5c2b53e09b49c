// Two devices of ours, or one and a scripted peer, over real UDP on the loopback interface, with
// a manual clock so that the protocol's timers run when the test moves time.
#include <gtest/gtest.h>

#include "corvane/platform/random.hpp"
#include "corvane/wireguard/noise.hpp"
#include "support.hpp"

namespace corvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::getNumber;
using testing::getValue;
using testing::icmpEchoRequest;

// Member order matters: the public key is computed from the private key above it, and the device
// is destroyed before the recorder it was given.
struct Node {
    SecretKey privateKey = generatePrivateKey();
    PublicKey publicKey = publicKeyOf(privateKey);
    testing::PacketRecorder packets;
    std::unique_ptr<Device> device;

    std::string privateHex() const { return hexEncode(privateKey.view()); }
    std::string publicHex() const { return hexEncode(publicKey); }
};

// The size of the data message that carries a packet of `size` bytes.
std::uint64_t dataMessageSize(std::size_t size) {
    // A 16-byte header, the packet padded to a multiple of 16, and a 16-byte tag. A packet of 28
    // bytes gives 16 + 32 + 16 = 64; an empty one gives 32, the size of a keepalive.
    return 16 + (size + 15) / 16 * 16 + 16;
}
constexpr std::uint64_t initiationBytes = noise::initiationSize;
constexpr std::uint64_t keepaliveBytes = 32;

// The manual clock is declared before the nodes, so it outlives the devices that point to it. Due
// times pass only when a test advances it, while datagrams still travel in real time; tests
// therefore wait for arrivals before moving the clock on.
class DevicePair : public ::testing::Test {
  protected:
    void SetUp() override {
        // The responder comes up first because the initiator's endpoint needs its actual port. It
        // is given no endpoint of its own and learns one from the messages it receives.
        responder.device =
            std::make_unique<Device>(responder.packets, DeviceOptions{.clock = &clock});
        ASSERT_TRUE(configure(responder, "private_key=" + responder.privateHex() +
                                             "\npublic_key=" + initiator.publicHex() +
                                             "\nallowed_ip=192.0.2.2/32\n"));
        ASSERT_TRUE(responder.device->up());
        initiator.device =
            std::make_unique<Device>(initiator.packets, DeviceOptions{.clock = &clock});
        ASSERT_TRUE(configure(initiator, "private_key=" + initiator.privateHex() + "\npublic_key=" +
                                             responder.publicHex() + "\nendpoint=127.0.0.1:" +
                                             std::to_string(responder.device->listenPort()) +
                                             "\nallowed_ip=192.0.2.0/24\n"));
        ASSERT_TRUE(initiator.device->up());
    }

    static bool configure(Node& node, const std::string& text) {
        return node.device->configure(asBytes(text));
    }

    // The initiator sends a first packet; the handshake runs and the packet arrives.
    void connect() {
        // No key pair exists yet, so the packet has to wait in the device until the handshake
        // completes.
        ASSERT_TRUE(initiator.device->sendPacket(ping));
        ASSERT_TRUE(responder.packets.waitFor(1));
        EXPECT_EQ(responder.packets.packets()[0], ping);
    }

    std::uint64_t tx(Node& node) { return getNumber(*node.device, "tx_bytes"); }
    std::uint64_t rx(Node& node) { return getNumber(*node.device, "rx_bytes"); }

    ManualClock clock;
    Node initiator;
    Node responder;
    const Bytes ping = icmpEchoRequest("192.0.2.2", "192.0.2.1", 1);
};

TEST_F(DevicePair, CompletesAHandshakeAndCarriesPacketsBothWays) {
    connect();
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch());
    // Wall time comes from the manual clock too and has not moved, so the times match exactly.
    EXPECT_EQ(getValue(*initiator.device, "last_handshake_time_sec"),
              std::to_string(seconds.count()));
    Bytes reply = icmpEchoRequest("192.0.2.1", "192.0.2.2", 2);
    ASSERT_TRUE(responder.device->sendPacket(reply));
    ASSERT_TRUE(initiator.packets.waitFor(1));
    EXPECT_EQ(initiator.packets.packets()[0], reply);

    // A source outside the sender's allowed IPs is dropped; the next good packet still arrives.
    ASSERT_TRUE(initiator.device->sendPacket(icmpEchoRequest("192.0.2.9", "192.0.2.1", 3)));
    // The same sender, now with an allowed source address. It arrives as the second packet, which
    // shows that the one before it was not delivered.
    Bytes good = icmpEchoRequest("192.0.2.2", "192.0.2.1", 4);
    ASSERT_TRUE(initiator.device->sendPacket(good));
    ASSERT_TRUE(responder.packets.waitFor(2));
    EXPECT_EQ(responder.packets.packets().size(), 2u);
    EXPECT_EQ(responder.packets.packets()[1], good);

    // No peer for the destination, or a malformed packet: refused at once.
    EXPECT_FALSE(initiator.device->sendPacket(icmpEchoRequest("192.0.2.2", "198.51.100.1", 5)));
    // Ten bytes are shorter than the smallest IPv4 header, which has 20.
    EXPECT_FALSE(initiator.device->sendPacket(Bytes(10, 0x45)));
    EXPECT_GT(rx(initiator), 0u);
    EXPECT_GT(tx(responder), 0u);
}

TEST_F(DevicePair, SendsAKeepaliveTenSecondsAfterReceivingWithoutSending) {
    connect();
    std::uint64_t before = tx(responder);
    // Read before the clock moves, so the keepalive shows up as an exact difference.
    std::uint64_t initiatorRx = rx(initiator);
    clock.advance(9s);
    // The due time counts from the received ping: nothing at 9 seconds, one keepalive at 10, since
    // a timer fires once the clock reaches its due time.
    EXPECT_EQ(tx(responder), before);
    clock.advance(1s);
    EXPECT_EQ(tx(responder), before + keepaliveBytes);
    // The initiator must have the keepalive before time moves on. It clears the initiator's
    // newHandshakeDue; otherwise the 20 seconds below would start a new handshake, and the answer
    // would add to the responder's bytes.
    EXPECT_TRUE(eventually([&] { return rx(initiator) == initiatorRx + keepaliveBytes; }));
    clock.advance(20s);  // nothing more to answer
    EXPECT_EQ(tx(responder), before + keepaliveBytes);
}

TEST_F(DevicePair, PersistentKeepaliveStartsAtOnceAndRepeatsAfterEachQuietInterval) {
    connect();
    std::uint64_t before = tx(initiator);
    ASSERT_TRUE(configure(
        initiator, "public_key=" + responder.publicHex() + "\npersistent_keepalive_interval=25\n"));
    // Checked without waiting, because the keepalive is sent within the configure call itself.
    EXPECT_EQ(tx(initiator), before + keepaliveBytes);
    std::uint64_t received = rx(initiator);
    clock.advance(10s);  // the responder's keepalive
    // Waiting here keeps the initiator from taking the responder for silent and adding a handshake
    // to the counts.
    ASSERT_TRUE(eventually([&] { return rx(initiator) == received + keepaliveBytes; }));
    clock.advance(14s);
    // 10 + 14 = 24 seconds after the first keepalive, one short of the interval; the next second
    // brings the second one.
    EXPECT_EQ(tx(initiator), before + keepaliveBytes);
    clock.advance(1s);
    EXPECT_EQ(tx(initiator), before + 2 * keepaliveBytes);
    ASSERT_TRUE(initiator.device->sendPacket(ping));  // a send restarts the interval
    ASSERT_TRUE(responder.packets.waitFor(2));
    received = rx(initiator);
    clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return rx(initiator) == received + keepaliveBytes; }));
    clock.advance(14s);
    // The ping left at second 25, so the next keepalive is due at 50. At 49 only the ping has been
    // added.
    EXPECT_EQ(tx(initiator), before + 2 * keepaliveBytes + dataMessageSize(ping.size()));
    clock.advance(1s);
    EXPECT_EQ(tx(initiator), before + 3 * keepaliveBytes + dataMessageSize(ping.size()));
}

TEST_F(DevicePair, TheInitiatorRekeysOnSendAfter120Seconds) {
    connect();
    std::uint64_t received = rx(initiator);
    clock.advance(10s);  // the responder's keepalive
    ASSERT_TRUE(eventually([&] { return rx(initiator) == received + keepaliveBytes; }));
    // The key pair is now 10 + 109 = 119 seconds old, so the send below carries data alone and
    // starts no handshake.
    clock.advance(109s);

    std::uint64_t before = tx(initiator);
    ASSERT_TRUE(initiator.device->sendPacket(ping));
    EXPECT_EQ(tx(initiator), before + dataMessageSize(ping.size()));
    ASSERT_TRUE(responder.packets.waitFor(2));

    // At 121 seconds the next send goes out under the old key pair and also starts a new
    // handshake.
    clock.advance(2s);
    std::string firstHandshake = getValue(*initiator.device, "last_handshake_time_sec");
    before = tx(initiator);
    ASSERT_TRUE(initiator.device->sendPacket(ping));
    // The data, then the initiation; the keepalive that confirms the new key pair may follow.
    std::uint64_t sent = tx(initiator) - before;
    // The answer arrives on another thread, so the confirming keepalive may or may not be counted
    // yet. Both totals are right.
    std::uint64_t expected = dataMessageSize(ping.size()) + initiationBytes;
    EXPECT_TRUE(sent == expected || sent == expected + keepaliveBytes) << sent;
    EXPECT_TRUE(eventually(
        [&] { return getValue(*initiator.device, "last_handshake_time_sec") != firstHandshake; }));
    // The new key pair carries traffic.
    ASSERT_TRUE(initiator.device->sendPacket(ping));
    // The fourth ping in all: one from connect, one at 119 seconds and two at 121.
    EXPECT_TRUE(responder.packets.waitFor(4));
}

TEST_F(DevicePair, AKeyPairIsNotUsedToSendAfter180Seconds) {
    connect();
    // With the peer gone, no answer can give the responder a new key pair and hide the expiry.
    initiator.device->close();  // nothing answers from here on
    Bytes reply = icmpEchoRequest("192.0.2.1", "192.0.2.2", 2);
    clock.advance(179s);
    // Read after the clock has moved, so whatever the timers sent on the way is left out of the
    // count.
    std::uint64_t before = tx(responder);
    ASSERT_TRUE(responder.device->sendPacket(reply));
    EXPECT_EQ(tx(responder), before + dataMessageSize(reply.size()));
    clock.advance(2s);
    before = tx(responder);
    ASSERT_TRUE(responder.device->sendPacket(reply));  // waits for a new handshake instead
    // At 181 seconds the pair is too old to send with. The count grows by one initiation and no
    // data message.
    EXPECT_EQ(tx(responder), before + initiationBytes);
}

TEST_F(DevicePair, AWrongPeerKeyNeverCompletesAndRetriesStopAfter90Seconds) {
    // Only the key is wrong: messages do reach the responder's socket, but they are made for a
    // static key that it does not hold.
    Node stranger;
    ASSERT_TRUE(configure(
        initiator, "replace_peers=true\npublic_key=" + stranger.publicHex() +
                       "\nendpoint=127.0.0.1:" + std::to_string(responder.device->listenPort()) +
                       "\nallowed_ip=192.0.2.0/24\n"));
    // replace_peers removed the responder from the list, so its key is unknown now.
    EXPECT_FALSE(initiator.device->initiateHandshake(responder.publicKey));
    ASSERT_TRUE(initiator.device->initiateHandshake(stranger.publicKey));
    ASSERT_TRUE(initiator.device->sendPacket(ping));  // waits; starts no second attempt
    // One initiation in total shows that the packet joined the running handshake.
    EXPECT_EQ(tx(initiator), initiationBytes);
    for (int second = 0; second < 95; ++second)
        clock.advance(1s);
    std::uint64_t attempts = tx(initiator) / initiationBytes;
    // Retries come at least 5 seconds apart: sends at 0, 5 and so on up to 85 make 18, and at 90
    // the device gives up. The jitter lengthens each gap, which can cost one attempt.
    EXPECT_GE(attempts, 17u);
    EXPECT_LE(attempts, 18u);
    // Long enough for many more retries, had they gone on. The unchanged total below shows that
    // they stopped.
    for (int second = 0; second < 100; ++second)
        clock.advance(1s);
    initiator.device->sendKeepalives();  // no key pair, so nothing to send
    EXPECT_EQ(tx(initiator), attempts * initiationBytes);
    EXPECT_EQ(getValue(*initiator.device, "last_handshake_time_sec"), "0");
    // The responder stayed silent: not even a refusal came back.
    EXPECT_EQ(rx(initiator), 0u);
    EXPECT_TRUE(responder.packets.packets().empty());
}

TEST_F(DevicePair, RebindMovesToANewSocketAndAnnouncesIt) {
    connect();
    std::uint16_t oldPort = initiator.device->listenPort();
    ASSERT_TRUE(initiator.device->rebind());
    // The responder cannot know the new port until an authenticated message arrives from it.
    initiator.device->sendKeepalives();
    std::uint16_t newPort = initiator.device->listenPort();
    EXPECT_NE(newPort, oldPort);
    // The keepalive from the new socket moves the responder's idea of our endpoint.
    EXPECT_TRUE(eventually([&] {
        return getValue(*responder.device, "endpoint") == "127.0.0.1:" + std::to_string(newPort);
    }));
    // Replies go to the endpoint just learned, so this packet arrives only if the move worked in
    // both directions.
    ASSERT_TRUE(responder.device->sendPacket(icmpEchoRequest("192.0.2.1", "192.0.2.2", 2)));
    EXPECT_TRUE(initiator.packets.waitFor(1));
}

TEST(Device, AnswersACookieReplyWithMac2OnTheNextAttempt) {
    ManualClock clock;
    Node node;
    node.device = std::make_unique<Device>(node.packets, DeviceOptions{.clock = &clock});
    SecretKey peerPrivate = generatePrivateKey();
    PublicKey peerPublic = publicKeyOf(peerPrivate);
    // A bare socket plays the peer, so the test can read the raw initiation and answer with a
    // message of its own making.
    auto peer = openUdpBind(0);
    ASSERT_TRUE(node.device->configure(asBytes(
        "private_key=" + node.privateHex() + "\npublic_key=" + hexEncode(peerPublic) +
        "\nendpoint=127.0.0.1:" + std::to_string(peer->port()) + "\nallowed_ip=0.0.0.0/0\n")));
    ASSERT_TRUE(node.device->up());
    ASSERT_TRUE(node.device->initiateHandshake(peerPublic));

    Bytes message;
    Endpoint from;
    ASSERT_TRUE(peer->receive(message, from));
    ASSERT_EQ(message.size(), noise::initiationSize);
    EXPECT_TRUE(noise::checkMac1(message, peerPublic));
    // The last 16 bytes hold the second MAC, which stays zero until a cookie is known; the 16
    // bytes before them hold the first.
    EXPECT_EQ(Bytes(message.end() - 16, message.end()), Bytes(16, 0));  // no cookie yet
    Mac mac1;
    std::copy(message.end() - 32, message.end() - 16, mac1.begin());
    Mac cookie{};
    fillRandom(cookie);
    // The reply names the sender index found at offset 4 of the initiation and is bound to that
    // message's first MAC, so the device can match it to what it sent.
    auto reply = noise::sealCookieReply(noise::readLe32(&message[4]), cookie, peerPublic, mac1);
    ASSERT_TRUE(peer->send(reply, from));
    // The reply must be counted before the clock moves, or the retry could leave without the
    // cookie.
    ASSERT_TRUE(eventually([&] { return getNumber(*node.device, "rx_bytes") == reply.size(); }));

    // 6 seconds exceed the retry timeout together with its jitter, so exactly one retry is due.
    clock.advance(6s);  // the retry
    ASSERT_TRUE(peer->receive(message, from));
    ASSERT_EQ(message.size(), noise::initiationSize);
    // The second MAC is keyed by the cookie and covers everything before it, the first MAC
    // included. It is computed over the new message, as the retry differs from the first one.
    Mac expected = mac(cookie, ByteView(message).first(noise::initiationSize - 16));
    EXPECT_EQ(Bytes(message.end() - 16, message.end()), Bytes(expected.begin(), expected.end()));
    peer->close();
}

}  // namespace
}  // namespace corvane::wireguard
