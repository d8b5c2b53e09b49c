// Feeds arbitrary bytes, as received datagrams, to the handshake and cookie readers and to a
// device that is up on the loopback interface.
#include <cstddef>
#include <cstdint>

#include "corvane/wireguard/device.hpp"
#include "corvane/wireguard/noise.hpp"

namespace {

using namespace corvane::wireguard;

// Passes each input straight to the noise readers, then sends the same bytes over UDP to a running
// device. One Target, built on the first input, keeps the identity, device and sender for the
// whole process, so device state can carry over between inputs.
class DiscardPackets final : public PacketInterface {
    void deliverPacket(corvane::ByteView) override {}
};

struct Target {
    noise::LocalIdentity identity;
    DiscardPackets packets;
    // Must stay declared after packets, which its initializer uses: members are built in
    // declaration order and destroyed in reverse.
    Device device{packets};
    std::unique_ptr<DatagramBind> sender = openUdpBind(0);
    Endpoint deviceEndpoint;

    Target() {
        identity.privateKey = generatePrivateKey();
        identity.publicKey = publicKeyOf(identity.privateKey);
        std::string text = "private_key=" + corvane::hexEncode(identity.privateKey.view()) +
                           "\npublic_key=" + corvane::hexEncode(identity.publicKey) +
                           "\nallowed_ip=0.0.0.0/0\n";
        device.configure(corvane::asBytes(text));
        device.up();
        // The configuration sets no listen port, so it is read back from the device once up() has
        // run.
        deviceEndpoint = Endpoint(*IpAddress::parse("127.0.0.1"), device.listenPort());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target target;
    std::span<const std::uint8_t> message(data, size);
    noise::consumeInitiation(message, target.identity);
    noise::checkMac1(message, target.identity.publicKey);
    noise::openCookieReply(message, target.identity.publicKey, Mac{});
    // Fresh for each input, so no handshake state is left from an earlier one.
    noise::Handshake handshake;
    noise::consumeResponse(handshake, message, target.identity, SecretKey{});
    target.sender->send(message, target.deviceEndpoint);
    return 0;
}
