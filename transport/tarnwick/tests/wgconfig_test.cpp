/*
 * Feeds WireGuard configuration text to Config::parse and checks the Config that results, from
 * reading to wiping. Small helpers build the input: patterned keys go as base64 into a complete
 * two-section sample, and the tests splice extra lines into it or write broken text of their own.
 * A parsed Config is then rendered by uapi() and loaded into a wireguard::Device, has its endpoint
 * turned into a numeric address, or has its keys zeroed. Refusals arrive as ConfigError and are
 * compared by exact sentence, so rewording a message breaks these tests. Lookups use canned
 * answers, except in the last test, which asks the system for localhost.
 */
#include "corvane/transport/tarnwick/wgconfig.hpp"

#include <gtest/gtest.h>

#include "corvane/wireguard/device.hpp"

#include <algorithm>
#include <string>

namespace corvane::transport::tarnwick {
namespace {

// Bytes count up from fill (keyOf(1) is 1, 2, 3, ...) instead of repeating one value, so a shifted
// or reordered key compares unequal. The cast wraps past 255.
Key keyOf(std::uint8_t fill) {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(fill + i);
    return key;
}
// In the sample and the texts built on it, fill 1 is the private key, 2 the peer's public key and
// 3 the preshared key, so a mix-up between fields shows.
std::string b64(std::uint8_t fill) {
    return base64Encode(keyOf(fill));
}

std::string sample(const std::string& interfaceExtra = "", const std::string& peerExtra = "") {
    return "[Interface]\nPrivateKey = " + b64(1) + "\nAddress = 192.0.2.2/32, 2001:db8::2/128\n" +
           interfaceExtra + "\n[Peer]\nPublicKey = " + b64(2) +
           "\nAllowedIPs = 198.51.100.0/24, 2001:db8:1::/48\nEndpoint = 203.0.113.7:51820\n" +
           peerExtra;
}

// Returns the refusal's sentence, or "" when the text parses. Other exception types are not caught
// and fail the calling test.
std::string errorOf(const std::string& text) {
    try {
        Config::parse(asBytes(text));
    } catch (const ConfigError& error) {
        return error.what();
    }
    return "";
}

// Besides letter case, the text covers CRLF endings, spaces inside the brackets and around values,
// both comment signs, and the peer section standing before the interface section.
TEST(WgConfig, ReadsTheSampleInCaseInsensitiveForm) {
    std::string text =
        "# home\r\n[ PEER ]\r\npublicKEY=" + b64(2) +
        "\r\n ALLOWEDIPS = 198.51.100.1/24 \r\nendpoint=home.example:51820\r\n"
        "PersistentKeepalive = 25\r\npresharedkey=" +
        b64(3) +
        "\r\n; interface next\r\n[interface]\r\n"
        "privatekey = " +
        b64(1) + "\r\naddress = 192.0.2.2/24\r\nDNS = 192.0.2.53, resolver.example, 2001:db8::53";
    // (no final line feed)
    const std::string original = text;
    Config config = Config::parse(asBytes(text));
    EXPECT_EQ(text, original);  // the input is untouched
    EXPECT_EQ(config.privateKey, keyOf(1));
    EXPECT_EQ(config.peerPublicKey, keyOf(2));
    EXPECT_EQ(config.presharedKey, keyOf(3));
    ASSERT_EQ(config.localAddresses.size(), 1u);
    // The /24 is accepted but is not part of the stored address.
    EXPECT_EQ(config.localAddresses[0].toString(), "192.0.2.2");
    ASSERT_EQ(config.dnsServers.size(), 2u);  // the host name is dropped
    EXPECT_EQ(config.dnsServers[0].toString(), "192.0.2.53");
    EXPECT_EQ(config.dnsServers[1].toString(), "2001:db8::53");
    ASSERT_EQ(config.allowedIPs.size(), 1u);
    EXPECT_EQ(config.allowedIPs[0].toString(), "198.51.100.1/24");  // host bits kept
    EXPECT_EQ(config.endpoint, "home.example:51820");
    EXPECT_EQ(config.keepalive, 25);
    // The text has no MTU line, so this is the default.
    EXPECT_EQ(config.mtu, 1280);
}

TEST(WgConfig, RefusesWithFixedSentences) {
    const std::string key = b64(1);
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"PrivateKey = " + key + "\n[Interface]\n", "invalid syntax on line 1"},
        {"\n# c\n[Interface]\nPrivateKey\n", "invalid syntax on line 4"},
        {"[Interface]\n= x\n", "invalid syntax on line 2"},
        {"[Interface\nPrivateKey = x\n", "invalid syntax on line 1"},
        {"[Interface]\nPrivateKey = " + key + "\nprivatekey = " + key + "\n",
         "duplicate field on line 3"},
        {sample() + "[Peer]\n", "duplicate section on line 9"},
        {"[Interface]\n[Wireguard]\n", "unsupported section on line 2"},
        {"[Interface]\nListenPort = 51820\n", "unsupported field on line 2"},
        {"[Peer]\nPrivateKey = " + key + "\n", "unsupported field on line 2"},
        {std::string("[Interface]\nPrivateKey = a\0b\n", 29), "configuration is not valid text"},
        {"[Interface]\nPrivateKey = \xff\n", "configuration is not valid text"},
        {"[Peer]\n", "invalid PrivateKey"},
        {"[Interface]\nPrivateKey = " + key.substr(0, 43) + "\n", "invalid PrivateKey"},
        {"[Interface]\nPrivateKey = " + base64Encode(Bytes(31, 7)) + "\n", "invalid PrivateKey"},
        {"[Interface]\nPrivateKey = " + key + "\n", "invalid PublicKey"},
        {sample("", "PresharedKey = nope\n"), "invalid PresharedKey"},
        {"[Interface]\nPrivateKey = " + key + "\nAddress = 192.0.2.2\n[Peer]\nPublicKey = " + key,
         "invalid Address"},
        {"[Interface]\nPrivateKey = " + key + "\nAddress = ,\n[Peer]\nPublicKey = " + key,
         "invalid Address"},
        {"[Interface]\nPrivateKey = " + key +
             "\nAddress = 192.0.2.2/33\n[Peer]\nPublicKey = " + key,
         "invalid Address"},
        {"[Interface]\nPrivateKey = " + key + "\nAddress = 192.0.2.2/32\n[Peer]\nPublicKey = " +
             key + "\nAllowedIPs = 0.0.0.0/0, bad\n",
         "invalid AllowedIPs"},
        {"[Interface]\nPrivateKey = " + key + "\nAddress = 192.0.2.2/32\n[Peer]\nPublicKey = " +
             key + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7\n",
         "invalid Endpoint"},
        {"[Interface]\nPrivateKey = " + key + "\nAddress = 192.0.2.2/32\n[Peer]\nPublicKey = " +
             key + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 2001:db8::1:51820\n",
         "invalid Endpoint"},
        {sample("MTU = 1279\n"), "invalid MTU"},
        {sample("MTU = 12x0\n"), "invalid MTU"},
        {sample("MTU = -1500\n"), "invalid MTU"},
        {sample("", "PersistentKeepalive = 65536\n"), "invalid PersistentKeepalive"},
        {sample("", "PersistentKeepalive = -1\n"), "invalid PersistentKeepalive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

// The limit is inclusive: a text of exactly maxConfigurationSize bytes parses, and one byte more
// is refused.
TEST(WgConfig, LimitsTheSizeBeforeAnythingElse) {
    std::string text = sample();
    // The sample ends in a line feed, so "#" opens a comment line of its own; the extra 1
    // subtracted is that sign.
    text += "#" + std::string(maxConfigurationSize - text.size() - 1, 'x');
    ASSERT_EQ(text.size(), maxConfigurationSize);
    EXPECT_EQ(errorOf(text), "");
    text.back() = '\0';  // invalid, but the size is checked first
    text += "x";
    EXPECT_EQ(errorOf(text), "configuration is too large");
}

// Values above 1420 are lowered to 1420, even one too big for 32 bits, and an empty value counts
// as no line at all. Values below 1280 are not raised but refused, as the MTU cases of the refusal
// table show.
TEST(WgConfig, KeepsTheMtuWithinItsRange) {
    const std::pair<std::string, int> cases[] = {
        {"", 1280},           {"MTU = 1280\n", 1280}, {"MTU = 1400\n", 1400},
        {"mtu=1420\n", 1420}, {"MTU = 1500\n", 1420}, {"MTU = 99999999999\n", 1420},
        {"MTU =\n", 1280}};
    for (const auto& [line, mtu] : cases) {
        EXPECT_EQ(Config::parse(asBytes(sample(line))).mtu, mtu) << line;
    }
}

// Keys change from base64 to hex here. The whole text is compared because order carries meaning in
// this protocol: public_key opens a peer, and the lines after it apply to that peer.
TEST(WgConfig, WritesTheConfigurationProtocolText) {
    Config config = Config::parse(
        asBytes(sample("", "PresharedKey = " + b64(3) + "\nPersistentKeepalive = 25\n")));
    std::string expected = "private_key=" + hexEncode(keyOf(1)) +
                           "\nreplace_peers=true\npublic_key=" + hexEncode(keyOf(2)) +
                           "\npreshared_key=" + hexEncode(keyOf(3)) +
                           "\nendpoint=203.0.113.7:51820\nreplace_allowed_ips=true\n"
                           "allowed_ip=198.51.100.0/24\nallowed_ip=2001:db8:1::/48\n"
                           "persistent_keepalive_interval=25\n";
    EXPECT_EQ(asText(config.uapi().view()), expected);

    // An empty preshared key and a keepalive of 0 write neither line.
    Config plain = Config::parse(asBytes(sample("", "PresharedKey =\nPersistentKeepalive = 0\n")));
    EXPECT_FALSE(plain.presharedKey);
    // Copied into a string of its own, so the searches below do not depend on how long the result
    // of uapi() lives.
    std::string text(asText(plain.uapi().view()));
    EXPECT_EQ(text.find("preshared_key="), std::string::npos);
    EXPECT_EQ(text.find("persistent_keepalive_interval="), std::string::npos);
    // The last 27 characters are exactly this line (11 for "allowed_ip=", 15 for the range, 1 for
    // the line feed), so nothing follows the allowed ranges.
    EXPECT_EQ(text.substr(text.size() - 27), "allowed_ip=2001:db8:1::/48\n");
}

// Stands in for the packet side that a Device must be constructed with; the test below only
// exchanges configuration text. The override can be private because it is called through the base
// class.
class DiscardPackets final : public wireguard::PacketInterface {
    void deliverPacket(ByteView) override {}
};

// Checks the writer against the reader it is meant for: the text must be accepted by the device
// and come back out of it with the same values.
TEST(WgConfig, TheDeviceAcceptsTheConfigurationProtocolText) {
    Config config = Config::parse(
        asBytes(sample("", "PresharedKey = " + b64(3) + "\nPersistentKeepalive = 25\n")));
    // Declared before the device that is built on it, so it is destroyed after it.
    DiscardPackets packets;
    wireguard::Device device(packets);
    ASSERT_TRUE(device.configure(config.uapi().view()));
    std::string text;
    device.writeConfiguration([&](std::span<std::uint8_t> line) { text += asText(line); });
    // The searches ignore the order of the lines, but include the line feed so that a longer
    // value, such as an interval of 250, does not match.
    EXPECT_NE(text.find("public_key=" + hexEncode(keyOf(2)) + "\n"), std::string::npos);
    EXPECT_NE(text.find("preshared_key=" + hexEncode(keyOf(3)) + "\n"), std::string::npos);
    EXPECT_NE(text.find("endpoint=203.0.113.7:51820\n"), std::string::npos);
    EXPECT_NE(text.find("allowed_ip=2001:db8:1::/48\n"), std::string::npos);
    EXPECT_NE(text.find("persistent_keepalive_interval=25\n"), std::string::npos);
}

TEST(WgConfig, ClearSecretsZeroesEveryKey) {
    Config config = Config::parse(asBytes(sample("", "PresharedKey = " + b64(3) + "\n")));
    config.clearSecrets();
    EXPECT_EQ(config.privateKey, Key{});
    EXPECT_EQ(config.peerPublicKey, Key{});
    // The preshared key stays present with zeroed bytes instead of becoming absent, so its
    // presence does not tell whether secrets are still held.
    ASSERT_TRUE(config.presharedKey);
    EXPECT_EQ(*config.presharedKey, Key{});
}

TEST(WgConfig, ResolvesTheEndpointToOneNumericAddress) {
    // The returned closure holds copies of the answers, so the table can keep it after this call.
    // Expecting "ip" pins that both address families are asked for.
    auto resolverOf = [](std::vector<std::string> answers, bool throws = false) {
        return [answers, throws](const Context&, std::string_view network, std::string_view) {
            EXPECT_EQ(network, "ip");
            if (throws) throw std::runtime_error("no such host");
            std::vector<IpAddress> out;
            for (const auto& a : answers)
                out.push_back(*IpAddress::parse(a));
            return out;
        };
    };
    struct Case {
        std::string endpoint;
        EndpointResolver resolver;
        std::string result;  // the endpoint, or the error
    };
    const Case cases[] = {
        {"203.0.113.7:51820", resolverOf({}, true), "203.0.113.7:51820"},
        {"[::ffff:203.0.113.7]:51820", resolverOf({}, true), "203.0.113.7:51820"},
        {"[2001:db8::7]:0051820", resolverOf({}, true), "[2001:db8::7]:51820"},
        {"home.example:51820", resolverOf({"0.0.0.0", "2001:db8::9", "192.0.2.9"}),
         "[2001:db8::9]:51820"},
        {"home.example:51820", resolverOf({"::", "::ffff:0.0.0.0", "192.0.2.9"}),
         "192.0.2.9:51820"},
        {"home.example:51820", resolverOf({"0.0.0.0", "::"}),
         "endpoint hostname returned no usable address"},
        {"home.example:51820", resolverOf({}), "endpoint hostname returned no usable address"},
        {"home.example:51820", resolverOf({}, true), "endpoint hostname could not be resolved"},
        {"203.0.113.7:0", resolverOf({}), "invalid endpoint"},
        {"203.0.113.7:65536", resolverOf({}), "invalid endpoint"},
        {"203.0.113.7:http", resolverOf({}), "invalid endpoint"},
    };
    for (const auto& c : cases) {
        Config config = Config::parse(asBytes(sample()));
        // Set after parsing, so the case exercises resolveEndpoint alone and not the parser's own
        // endpoint check.
        config.endpoint = c.endpoint;
        // Both outcomes are compared with the same field. An address never equals an error
        // sentence, so succeeding where a refusal is expected fails too, and the other way round.
        try {
            config.resolveEndpoint(Context::background(), c.resolver);
            EXPECT_EQ(config.endpoint, c.result) << c.endpoint;
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.what(), c.result) << c.endpoint;
        }
    }
}

TEST(WgConfig, TheSystemResolverAnswersLocalhostAndHonoursItsContext) {
    Config config = Config::parse(asBytes(sample()));
    config.endpoint = "localhost:51820";
    // Without a resolver argument the default lookup is used. Which loopback family comes first
    // depends on the machine, so both are accepted.
    config.resolveEndpoint(Context::background());
    EXPECT_TRUE(config.endpoint == "127.0.0.1:51820" || config.endpoint == "[::1]:51820")
        << config.endpoint;

    // The context is cancelled before the lookup starts, so even a name that resolves locally has
    // to fail.
    auto [ended, cancel] = withCancel(Context::background());
    cancel();
    EXPECT_THROW(systemLookup(ended, "ip", "localhost"), std::runtime_error);
}

}  // namespace
}  // namespace corvane::transport::tarnwick
