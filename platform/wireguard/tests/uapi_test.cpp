/*
 * Drives a device through its text configuration alone: each test passes "set" text to configure
 * and checks either the result or the text that "get" writes back. The device is never brought up,
 * so no traffic or handshake changes what is read. Settings build up from call to call within a
 * test, and later steps rely on what earlier ones left behind.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane::wireguard {
namespace {

using testing::getText;

// A key of 32 equal bytes, so hexKey(1) is "01" repeated 32 times and is easy to tell from the
// other keys.
std::string hexKey(std::uint8_t fill) {
    return hexEncode(Bytes(32, fill));
}

// The recorder is declared before the device that is given it, so it is built first and destroyed
// last. Each test gets a fresh fixture and so starts without peers.
class Configuration : public ::testing::Test {
  protected:
    bool set(const std::string& text) { return device.configure(asBytes(text)); }

    testing::PacketRecorder packets;
    Device device{packets};
    SecretKey privateKey = generatePrivateKey();
};

TEST_F(Configuration, GetWritesBackWhatSetApplied) {
    ASSERT_TRUE(set("private_key=" + hexEncode(privateKey.view()) +
                    "\nlisten_port=0\nreplace_peers=true\npublic_key=" + hexKey(1) +
                    "\npreshared_key=" + hexKey(2) +
                    "\nendpoint=[2001:db8::7]:51820\npersistent_keepalive_interval=25\n"
                    "replace_allowed_ips=true\nallowed_ip=192.0.2.0/24\nallowed_ip=2001:db8::/32\n"
                    "public_key=" +
                    hexKey(3) + "\nprotocol_version=1\nendpoint=203.0.113.7:1\n\n"));
    // The replace lines are commands and do not come back. The second peer was given no preshared
    // key, so it has no such line, while its unset keepalive interval is written as 0.
    EXPECT_EQ(getText(device), "private_key=" + hexEncode(privateKey.view()) +
                                   "\nlisten_port=0\npublic_key=" + hexKey(1) +
                                   "\npreshared_key=" + hexKey(2) +
                                   "\nprotocol_version=1\nendpoint=[2001:db8::7]:51820\n"
                                   "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                   "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                                   "allowed_ip=192.0.2.0/24\nallowed_ip=2001:db8::/32\n"
                                   "public_key=" +
                                   hexKey(3) +
                                   "\nprotocol_version=1\nendpoint=203.0.113.7:1\n"
                                   "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                   "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                                   "errno=0\n\n");
    // The same key as hexKey(3), this time as raw bytes.
    EXPECT_TRUE(device.hasPeer(PublicKey{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                         3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));

    // Replacing peers and allowed IPs, and removing a peer.
    ASSERT_TRUE(set("public_key=" + hexKey(1) +
                    "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n"
                    "public_key=" +
                    hexKey(3) + "\nremove=true\n"));
    // Without replace_peers the first peer is updated in place, and only its allowed IPs are
    // swapped.
    std::string text = getText(device);
    EXPECT_EQ(text.find("public_key=" + hexKey(3)), std::string::npos);
    EXPECT_EQ(text.find("192.0.2.0/24"), std::string::npos);
    EXPECT_NE(text.find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
    ASSERT_TRUE(set("replace_peers=true\n"));
    EXPECT_EQ(getText(device).find("public_key="), std::string::npos);
}

TEST_F(Configuration, RefusesMalformedAndUnknownLines) {
    const std::string peer = "public_key=" + hexKey(1) + "\n";
    // Most cases break one rule: the first key is one byte short, 65536 is one above the highest
    // port, /33 is longer than an IPv4 address, and brackets are refused around an IPv4 address.
    // The last text is one byte over the size limit.
    const std::string cases[] = {
        "private_key=" + hexKey(1).substr(2) + "\n",
        "private_key=" + hexKey(1) + "zz\n",
        "listen_port=65536\n",
        "listen_port=-1\n",
        "replace_peers=yes\n",
        "fwmark=1\n",
        "endpoint=192.0.2.1:1\n",  // a peer setting before any peer
        peer + "endpoint=example.net:51820\n",
        peer + "endpoint=192.0.2.1:0\n",
        peer + "endpoint=[192.0.2.1]:1\n",
        peer + "allowed_ip=192.0.2.1\n",
        peer + "allowed_ip=192.0.2.0/33\n",
        peer + "persistent_keepalive_interval=70000\n",
        peer + "protocol_version=2\n",
        peer + "unknown=1\n",
        peer + "endpoint=192.0.2.1:1",  // no final line feed
        std::string(maxConfigurationText + 1, '\n'),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(set(text)) << text;
}

TEST_F(Configuration, LimitsPeersAndAllowedIps) {
    std::string text;
    // Writing the index into two bytes keeps the keys distinct for up to 65536 peers; index 258
    // gives bytes 2 and 1.
    for (std::size_t i = 0; i < maxPeers; ++i) {
        Bytes key(32, 0);
        key[0] = static_cast<std::uint8_t>(i);
        key[1] = static_cast<std::uint8_t>(i >> 8);
        text += "public_key=" + hexEncode(key) + "\n";
    }
    ASSERT_TRUE(set(text));
    // The loop's keys are zero from the third byte on, so this key is a new peer and not an update
    // of one already there.
    EXPECT_FALSE(set("public_key=" + hexKey(0xee) + "\n"));
    // Empties the full list to make room for the next peer.
    ASSERT_TRUE(set("replace_peers=true\n"));
    std::string prefixes = "public_key=" + hexKey(9) + "\n";
    // The same prefix is repeated on purpose: duplicates count towards the limit too.
    for (std::size_t i = 0; i < maxAllowedIpsPerPeer; ++i)
        prefixes += "allowed_ip=10.0.0.1/32\n";
    EXPECT_TRUE(set(prefixes));
    // Naming the peer again without replace_allowed_ips adds to its list, so one more entry
    // exceeds the limit even though the prefix is already there.
    EXPECT_FALSE(set("public_key=" + hexKey(9) + "\nallowed_ip=10.0.0.1/32\n"));
}

}  // namespace
}  // namespace corvane::wireguard
