// A real WireGuard home network for tunnel tests and benchmarks: wireguard-go on a TUN interface
// in a network namespace of the test's own ("theirs", tunnel address 192.0.2.1), configured with
// wg and ip, reached over a veth pair (198.51.100.1 - 198.51.100.2) from a second namespace
// ("ours") where the tunnel's system UDP socket is opened. On the tunnel address it serves UDP echo
// (port 7), TCP echo (port 9), a TCP sink that answers the byte count it read (port 19) and a name
// server (port 53) that knows "home.example". No packet leaves the two namespaces. Needs root,
// /dev/net/tun and the three programs; `unavailable()` says why when they are missing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../platform/wireguard/tests/support.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/wireguard/crypto.hpp"

namespace corvane::transport::tarnwick::testing {

using namespace std::chrono_literals;
using wireguard::testing::eventually;

inline constexpr const char* peerTunnelAddress = "192.0.2.1";
inline constexpr const char* ourTunnelAddress = "192.0.2.2";
inline constexpr std::uint16_t udpEchoPort = 7;
inline constexpr std::uint16_t tcpEchoPort = 9;
inline constexpr std::uint16_t tcpSinkPort = 19;
inline constexpr const char* homeName = "home.example";  // resolves to peerTunnelAddress

inline process::RunResult runProgram(const std::vector<std::string>& arguments,
                                     std::optional<std::string> input = {}) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.searchPath = true;
    options.input = std::move(input);
    options.timeout = 10s;
    return process::run(arguments, options);
}

inline void runOrThrow(const std::vector<std::string>& arguments,
                       std::optional<std::string> input = {}) {
    auto result = runProgram(arguments, std::move(input));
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

class HomePeer {
  public:
    // Why the peer cannot run here, or nullopt when it can.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "needs root to create network namespaces";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
        for (const char* program : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/ip"}) {
            if (::access(program, X_OK) != 0) return std::string("needs ") + program;
        }
        return std::nullopt;
    }

    HomePeer() {
        try {
            setUp();
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~HomePeer() { tearDown(); }
    HomePeer(const HomePeer&) = delete;
    HomePeer& operator=(const HomePeer&) = delete;

    // Our tunnel's configuration text, with the peer's real key or another one.
    std::string configuration(bool rightPeerKey = true) const {
        wireguard::PublicKey key =
            rightPeerKey ? peerPublic : wireguard::publicKeyOf(wireguard::generatePrivateKey());
        return "[Interface]\nPrivateKey = " + base64Encode(local.privateKey.view()) +
               "\nAddress = " + ourTunnelAddress + "/32\nDNS = " + peerTunnelAddress +
               "\nMTU = 1420\n\n[Peer]\nPublicKey = " + base64Encode(key) +
               "\nPresharedKey = " + base64Encode(presharedKey.view()) +
               "\nAllowedIPs = 192.0.2.0/24\nEndpoint = 198.51.100.2:51820\n";
    }

    // Opens the tunnel's system UDP socket inside our namespace.
    wireguard::BindFactory bindFactory() const {
        return [name = ours](std::uint16_t port) {
            return inNamespace(name, [&] { return wireguard::openUdpBind(port); });
        };
    }

    // The namespace of wireguard-go and its services; sockets made there reach the tunnel's peer
    // side directly.
    const std::string& peerNamespace() const { return theirs; }

    // wireguard-go's view of us: the value of `wg show <interface> <field>` (for example
    // "endpoints" or "transfer") after our public key.
    std::string show(const std::string& field) const {
        auto result = runProgram({"ip", "netns", "exec", theirs, "wg", "show", interface, field});
        auto tab = result.output.find('\t');
        return tab == std::string::npos
                   ? ""
                   : result.output.substr(tab + 1, result.output.find('\n') - tab - 1);
    }
    // wireguard-go's latest handshake time with us, in Unix seconds ("0" when none).
    std::string latestHandshake() const { return show("latest-handshakes"); }

  private:
    void setUp() {
        std::string tag = std::to_string(::getpid());
        ours = "cvtn" + tag + "a";
        theirs = "cvtn" + tag + "b";
        interface = "cvtn" + tag;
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
        if (!eventually([&] { return std::filesystem::exists(socketPath); }))
            throw std::runtime_error("wireguard-go did not start");

        runOrThrow({"ip", "netns", "exec", theirs, "wg", "set", interface, "private-key",
                    "/dev/stdin", "listen-port", "51820", "peer", base64Encode(local.publicKey),
                    "allowed-ips", std::string(ourTunnelAddress) + "/32"},
                   base64Encode(peerPrivate.view()) + "\n");
        runOrThrow({"ip", "netns", "exec", theirs, "wg", "set", interface, "peer",
                    base64Encode(local.publicKey), "preshared-key", "/dev/stdin"},
                   base64Encode(presharedKey.view()) + "\n");
        runOrThrow({"ip", "-n", theirs, "addr", "add", std::string(peerTunnelAddress) + "/24",
                    "dev", interface});
        runOrThrow({"ip", "-n", theirs, "link", "set", interface, "up"});
        startServices();
    }

    void tearDown() {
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
        if (peer) peer->terminate(2s);
        peer.reset();
        if (createdOurs) runProgram({"ip", "netns", "del", ours});
        if (createdTheirs) runProgram({"ip", "netns", "del", theirs});
        createdOurs = createdTheirs = false;
        std::error_code ignored;
        if (!socketPath.empty()) std::filesystem::remove(socketPath, ignored);
    }

    void startServices() {
        auto sockets = inNamespace(theirs, [] {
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

  public:
    struct Identity {
        wireguard::SecretKey privateKey = wireguard::generatePrivateKey();
        wireguard::PublicKey publicKey = wireguard::publicKeyOf(privateKey);
    } local;
    wireguard::SecretKey peerPrivate = wireguard::generatePrivateKey();
    wireguard::PublicKey peerPublic = wireguard::publicKeyOf(peerPrivate);
    wireguard::SecretKey presharedKey = wireguard::generatePrivateKey();

  private:
    std::string ours, theirs, interface, socketPath;
    bool createdOurs = false, createdTheirs = false;
    std::optional<process::Child> peer;
    std::vector<int> serviceSockets;
    std::vector<std::thread> services;
    std::atomic<int> connections[2] = {-1, -1};  // the connection each stream service serves
};

}  // namespace corvane::transport::tarnwick::testing
