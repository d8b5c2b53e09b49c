// Our device against the real WireGuard peer: wireguard-go on a TUN interface in a network
// namespace of the test's own, configured with wg and ip, reached over a veth pair from a second
// namespace where our device's UDP socket lives. Addresses are from the documentation ranges and
// no packet leaves the two namespaces. Needs root, /dev/net/tun and the three programs.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "corvane/platform/process.hpp"
#include "support.hpp"

namespace corvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::getNumber;
using testing::getValue;
using testing::icmpEchoRequest;

bool programExists(const char* path) {
    return ::access(path, X_OK) == 0;
}

process::RunResult run(const std::vector<std::string>& arguments,
                       std::optional<std::string> input = {}) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.searchPath = true;
    options.input = std::move(input);
    options.timeout = 10s;
    return process::run(arguments, options);
}

void runOrThrow(const std::vector<std::string>& arguments, std::optional<std::string> input = {}) {
    auto result = run(arguments, std::move(input));
    if (!result.status.succeeded()) {
        throw std::runtime_error(arguments[0] + " " + arguments[1] +
                                 " failed: " + result.errorOutput);
    }
}

// Runs `work` on a thread that has entered the network namespace `name`; a socket stays in the
// namespace of the thread that created it.
template <typename Work>
auto inNamespace(const std::string& name, Work work) {
    auto enterAndRun = [&] {
        int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot enter the test namespace");
        }
        ::close(fd);
        return work();
    };
    return std::async(std::launch::async, enterAndRun).get();
}

BindFactory bindInNamespace(std::string name) {
    return
        [name](std::uint16_t port) { return inNamespace(name, [&] { return openUdpBind(port); }); };
}

class WireguardGoPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        for (const char* program : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/ip"}) {
            if (!programExists(program)) GTEST_SKIP() << "needs " << program;
        }
        std::string tag = std::to_string(::getpid());
        ours = "cvwg" + tag + "a";
        theirs = "cvwg" + tag + "b";
        interface = "cvwg" + tag;
        runOrThrow({"ip", "netns", "add", ours});
        createdOurs = true;
        runOrThrow({"ip", "netns", "add", theirs});
        createdTheirs = true;
        runOrThrow({"ip", "-n", ours, "link", "add", "veth0", "type", "veth", "peer", "name",
                    "veth1", "netns", theirs});
        runOrThrow({"ip", "-n", ours, "addr", "add", "198.51.100.1/24", "dev", "veth0"});
        runOrThrow({"ip", "-n", theirs, "addr", "add", "198.51.100.2/24", "dev", "veth1"});
        for (const auto& [ns, link] :
             {std::pair{ours, "veth0"}, {theirs, "veth1"}, {ours, "lo"}, {theirs, "lo"}}) {
            runOrThrow({"ip", "-n", ns, "link", "set", link, "up"});
        }

        process::SpawnOptions spawn;
        spawn.environment = process::currentEnvironment();
        spawn.searchPath = true;
        peer.emplace(process::Child::spawn(
            {"ip", "netns", "exec", theirs, "wireguard-go", "-f", interface}, spawn));
        socketPath = "/var/run/wireguard/" + interface + ".sock";
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socketPath); }))
            << "wireguard-go did not start";

        runOrThrow({"ip", "netns", "exec", theirs, "wg", "set", interface, "private-key",
                    "/dev/stdin", "listen-port", "51820", "peer", base64Encode(local.publicKey),
                    "allowed-ips", "192.0.2.2/32"},
                   base64Encode(peerPrivate.view()) + "\n");
        runOrThrow({"ip", "netns", "exec", theirs, "wg", "set", interface, "peer",
                    base64Encode(local.publicKey), "preshared-key", "/dev/stdin"},
                   base64Encode(presharedKey.view()) + "\n");
        runOrThrow({"ip", "-n", theirs, "addr", "add", "192.0.2.1/24", "dev", interface});
        runOrThrow({"ip", "-n", theirs, "link", "set", interface, "up"});
    }

    void TearDown() override {
        device.reset();
        if (peer) peer->terminate(2s);
        if (createdOurs) run({"ip", "netns", "del", ours});
        if (createdTheirs) run({"ip", "netns", "del", theirs});
        std::error_code ignored;
        if (!socketPath.empty()) std::filesystem::remove(socketPath, ignored);
    }

    void startDevice(const PublicKey& peerKey) {
        device =
            std::make_unique<Device>(packets, DeviceOptions{.openBind = bindInNamespace(ours)});
        std::string text = "private_key=" + hexEncode(local.privateKey.view()) +
                           "\nreplace_peers=true\npublic_key=" + hexEncode(peerKey) +
                           "\npreshared_key=" + hexEncode(presharedKey.view()) +
                           "\nendpoint=198.51.100.2:51820\nreplace_allowed_ips=true\n"
                           "allowed_ip=192.0.2.0/24\n";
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

    std::string peerLatestHandshake() {
        auto result =
            run({"ip", "netns", "exec", theirs, "wg", "show", interface, "latest-handshakes"});
        auto tab = result.output.find('\t');
        return tab == std::string::npos
                   ? ""
                   : result.output.substr(tab + 1, result.output.find('\n') - tab - 1);
    }

    struct Identity {
        SecretKey privateKey = generatePrivateKey();
        PublicKey publicKey = publicKeyOf(privateKey);
    } local;
    SecretKey peerPrivate = generatePrivateKey();
    PublicKey peerPublic = publicKeyOf(peerPrivate);
    SecretKey presharedKey = generatePrivateKey();

    std::string ours, theirs, interface, socketPath;
    bool createdOurs = false, createdTheirs = false;
    std::optional<process::Child> peer;
    testing::PacketRecorder packets;
    std::unique_ptr<Device> device;
};

TEST_F(WireguardGoPeer, CompletesAHandshakeAndGetsAnEchoBack) {
    startDevice(peerPublic);
    ASSERT_TRUE(device->initiateHandshake(peerPublic));
    ASSERT_TRUE(eventually([&] { return getNumber(*device, "last_handshake_time_sec") > 0; }))
        << "no handshake with wireguard-go";
    pingPeer(1, 1);
    EXPECT_GT(getNumber(*device, "rx_bytes"), 0u);
    EXPECT_GT(getNumber(*device, "tx_bytes"), 0u);
    EXPECT_NE(peerLatestHandshake(), "0");

    // After moving to a new socket the peer follows us there.
    std::uint16_t before = device->listenPort();
    ASSERT_TRUE(device->rebind());
    device->sendKeepalives();
    EXPECT_NE(device->listenPort(), before);
    pingPeer(2, 2);
    auto endpoints = run({"ip", "netns", "exec", theirs, "wg", "show", interface, "endpoints"});
    EXPECT_NE(endpoints.output.find("198.51.100.1:" + std::to_string(device->listenPort())),
              std::string::npos)
        << endpoints.output;
}

TEST_F(WireguardGoPeer, AnswersAHandshakeThePeerStarts) {
    startDevice(peerPublic);
    runOrThrow({"ip", "netns", "exec", theirs, "wg", "set", interface, "peer",
                base64Encode(local.publicKey), "endpoint",
                "198.51.100.1:" + std::to_string(device->listenPort())});
    // A datagram from the peer's side into the tunnel makes wireguard-go start the handshake.
    inNamespace(theirs, [] {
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
    EXPECT_EQ(peerLatestHandshake(), "0");
}

}  // namespace
}  // namespace corvane::wireguard
