// Arbitrary datagrams sent to a listening server over loopback. After each one a packet of an
// unknown QUIC version follows; the server answers it with Version Negotiation from the same loop,
// so once that answer arrives the fuzzed datagram has been handled.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"

namespace {

using namespace corvane;
using namespace corvane::quic;

struct Target {
    Target() {
        TestIdentity identity = makeTestIdentity();
        ServerOptions options;
        options.certificate = std::move(identity.certificate);
        options.privateKey = std::move(identity.privateKey);
        options.bindAddress = SocketAddress::parse("127.0.0.1", 0).value();
        options.retryThreshold = 4;  // reach both the Retry and the direct path
        auto started = Server::listen(std::move(options));
        if (!started) std::abort();
        server = std::move(started.value());
        address = SocketAddress::parse("127.0.0.1", server->port()).value();
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) std::abort();
    }

    void send(ByteView datagram) {
        (void)::sendto(descriptor, datagram.data(), datagram.size(), 0, address.data(),
                       address.size());
    }

    // Reads datagrams until the Version Negotiation answer (version 0) or a 2 s silence.
    void awaitVersionNegotiation() {
        std::array<std::uint8_t, 65536> buffer;
        for (;;) {
            pollfd ready{descriptor, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) return;
            ssize_t got = ::recv(descriptor, buffer.data(), buffer.size(), 0);
            if (got > 5 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0 && buffer[4] == 0) {
                return;
            }
        }
    }

    std::unique_ptr<Server> server;
    SocketAddress address;
    int descriptor = -1;
};

// A long-header packet of a reserved version, with 8-byte connection ids, padded to 1200 bytes.
Bytes versionProbe() {
    Bytes packet(1200, 0);
    packet[0] = 0xc0;
    packet[1] = 0x1a;
    packet[2] = 0x2a;
    packet[3] = 0x3a;
    packet[4] = 0x4a;
    packet[5] = 8;
    for (int i = 0; i < 8; ++i)
        packet[6 + i] = static_cast<std::uint8_t>(i + 1);
    packet[14] = 8;
    for (int i = 0; i < 8; ++i)
        packet[15 + i] = static_cast<std::uint8_t>(0x80 + i);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target target;
    static const Bytes probe = versionProbe();
    if (size > 65527) return 0;
    target.send(ByteView(data, size));
    target.send(probe);
    target.awaitVersionNegotiation();
    return 0;
}
