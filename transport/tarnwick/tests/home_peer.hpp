// A real WireGuard home network for tunnel tests and benchmarks: the WireGuard peer of
// wireguard_peer.hpp (wireguard-go in namespaces of the test's own, tunnel address 192.0.2.1,
// reached at 198.51.100.2) with services on its tunnel address: UDP echo (port 7), TCP echo
// (port 9), a TCP sink that answers the byte count it read (port 19) and a name server (port 53)
// that knows "home.example". Beside the tunnel, the two namespaces share a private network, the
// direct leg: the peer's side is at 10.77.0.2 there and ours at 10.77.0.1. No packet leaves the two
// namespaces. Needs root, /dev/net/tun and the three programs; `unavailable()` says why when they
// are missing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../platform/wireguard/tests/wireguard_peer.hpp"

namespace corvane::transport::tarnwick::testing {

using namespace std::chrono_literals;
using wireguard::testing::eventually;
using wireguard::testing::inNamespace;

inline constexpr const char* peerTunnelAddress = "192.0.2.1";
inline constexpr const char* ourTunnelAddress = "192.0.2.2";
inline constexpr std::uint16_t udpEchoPort = 7;
inline constexpr std::uint16_t tcpEchoPort = 9;
inline constexpr std::uint16_t tcpSinkPort = 19;
inline constexpr const char* homeName = "home.example";  // resolves to peerTunnelAddress
// The direct leg: a private network between our namespace and the peer's, outside the tunnel.
inline constexpr const char* peerDirectAddress = "10.77.0.2";
inline constexpr const char* ourDirectAddress = "10.77.0.1";

// A kernel socket bound to the peer's tunnel address.
inline int boundSocket(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, peerTunnelAddress, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        ::close(fd);
        throw std::runtime_error("cannot bind a service socket");
    }
    return fd;
}

// The name server's answer: "home.example" A is the peer's tunnel address; every other name does
// not exist. Queries that are not one plain question get no answer.
inline std::optional<Bytes> answerQuery(ByteView query) {
    if (query.size() < 17) return std::nullopt;
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
        std::size_t length = query[at];
        if (length > 63 || at + 1 + length >= query.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&query[at + 1]), length);
        at += 1 + length;
    }
    std::size_t end = at + 5;
    if (end > query.size()) return std::nullopt;
    bool isA = query[at + 1] == 0 && query[at + 2] == 1;
    Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    reply[2] = 0x81;
    reply[3] = 0x80;
    for (int i = 6; i < 12; ++i)
        reply[i] = 0;
    if (name != homeName) {
        reply[3] |= 3;  // no such name
    } else if (isA) {
        reply[7] = 1;
        Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
        reply.insert(reply.end(), record.begin(), record.end());
    }
    return reply;
}

// The home network behind the peer. Its namespace is "cvtn<pid>b", the name the transport tests
// enter to run a host on the peer's side.
class HomePeer : public wireguard::testing::WireguardPeer {
  public:
    HomePeer()
        : WireguardPeer({.prefix = "cvtn",
                         .peerTunnelAddress = peerTunnelAddress,
                         .ourTunnelAddress = ourTunnelAddress}) {
        try {
            addDirectLeg();
            startServices();
        } catch (...) {
            stopServices();
            throw;
        }
    }
    ~HomePeer() { stopServices(); }

    // Our tunnel's configuration text, with the peer's real key or another one.
    std::string configuration(bool rightPeerKey = true) const {
        wireguard::PublicKey key =
            rightPeerKey ? peerPublic : wireguard::publicKeyOf(wireguard::generatePrivateKey());
        return "[Interface]\nPrivateKey = " + base64Encode(local.privateKey.view()) +
               "\nAddress = " + ourTunnelAddress + "/32\nDNS = " + peerTunnelAddress +
               "\nMTU = 1420\n\n[Peer]\nPublicKey = " + base64Encode(key) +
               "\nPresharedKey = " + base64Encode(presharedKey.view()) +
               "\nAllowedIPs = 192.0.2.0/24\nEndpoint = " + endpoint() + "\n";
    }

    // Our side's namespace, where the tunnel's socket is opened; a socket made there reaches the
    // peer's side directly at peerDirectAddress. The peer names it after this process.
    std::string ourNamespace() const { return options().prefix + std::to_string(::getpid()) + "a"; }

  private:
    // Both ends of the veth pair get an address of the private network as well.
    void addDirectLeg() {
        using wireguard::testing::runOrThrow;
        runOrThrow({"ip", "-n", ourNamespace(), "addr", "add",
                    std::string(ourDirectAddress) + "/24", "dev", "veth0"});
        runOrThrow({"ip", "-n", peerNamespace(), "addr", "add",
                    std::string(peerDirectAddress) + "/24", "dev", "veth1"});
    }

    void stopServices() {
        for (int fd : serviceSockets)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& current : connections) {
            if (int connection = current.exchange(-1); connection >= 0)
                ::shutdown(connection, SHUT_RDWR);
        }
        for (auto& thread : services)
            thread.join();
        for (int fd : serviceSockets)
            ::close(fd);
        services.clear();
        serviceSockets.clear();
    }

    void startServices() {
        auto sockets = inNamespace(peerNamespace(), [] {
            return std::vector<int>{
                boundSocket(SOCK_DGRAM, udpEchoPort), boundSocket(SOCK_DGRAM, 53),
                boundSocket(SOCK_STREAM, tcpEchoPort), boundSocket(SOCK_STREAM, tcpSinkPort)};
        });
        serviceSockets = sockets;
        services.emplace_back([fd = sockets[0]] {
            serveDatagrams(
                fd, [](ByteView d) { return std::optional<Bytes>(Bytes(d.begin(), d.end())); });
        });
        services.emplace_back([fd = sockets[1]] { serveDatagrams(fd, answerQuery); });
        services.emplace_back([this, fd = sockets[2]] { serveStreams(fd, true, connections[0]); });
        services.emplace_back([this, fd = sockets[3]] { serveStreams(fd, false, connections[1]); });
    }

    template <typename Answer>
    static void serveDatagrams(int fd, Answer answer) {
        Bytes buffer(65536);
        while (true) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (size <= 0) return;
            if (auto reply = answer(ByteView(buffer.data(), static_cast<std::size_t>(size)))) {
                ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
            }
        }
    }

    // One connection at a time: echo every byte back, or count them and answer the count as
    // decimal text once the client ends its side.
    static void serveStreams(int listener, bool echo, std::atomic<int>& currentConnection) {
        while (true) {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            currentConnection = connection;
            timeval idle{20, 0};  // a client that vanished without closing ends the connection
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
            Bytes buffer(64 * 1024);
            std::uint64_t total = 0;
            ssize_t size;
            while ((size = ::recv(connection, buffer.data(), buffer.size(), 0)) > 0) {
                total += static_cast<std::uint64_t>(size);
                if (echo)
                    ::send(connection, buffer.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL);
            }
            if (!echo) {
                std::string count = std::to_string(total);
                ::send(connection, count.data(), count.size(), MSG_NOSIGNAL);
            }
            int expected = connection;
            currentConnection.compare_exchange_strong(expected, -1);
            ::close(connection);
        }
    }

    std::vector<int> serviceSockets;
    std::vector<std::thread> services;
    std::atomic<int> connections[2] = {-1, -1};  // the connection each stream service serves
};

}  // namespace corvane::transport::tarnwick::testing
