// A real WireGuard peer for tests and benchmarks: wireguard-go on a TUN interface in a network
// namespace of the test's own ("theirs"), configured with wg and ip, reached over a veth pair from
// a second namespace ("ours") where our side's UDP socket is opened. Addresses are from the
// documentation ranges and no packet leaves the two namespaces. Needs root, /dev/net/tun and the
// three programs; `WireguardPeer::unavailable()` says why when they are missing.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/wireguard/crypto.hpp"
#include "corvane/wireguard/transport.hpp"
#include "support.hpp"

namespace corvane::wireguard::testing {

inline process::RunResult runProgram(const std::vector<std::string>& arguments,
                                     std::optional<std::string> input = {}) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.searchPath = true;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(10);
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

struct WireguardPeerOptions {
    // Names the namespaces "<prefix><pid>a" (ours) and "<prefix><pid>b" (theirs) and the interface
    // "<prefix><pid>", so that test processes running side by side never share one.
    std::string prefix;
    std::string ourLinkAddress = "198.51.100.1";   // our end of the veth pair
    std::string peerLinkAddress = "198.51.100.2";  // wireguard-go's end
    std::uint16_t listenPort = 51820;              // wireguard-go's UDP port
    std::string peerTunnelAddress = "192.0.2.1";   // on wireguard-go's interface, as a /24
    std::string ourTunnelAddress = "192.0.2.2";    // the one address wireguard-go routes to us
};

class WireguardPeer {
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

    // Starts wireguard-go knowing our public key and the preshared key; whatever a failed start
    // made is removed again before the error leaves.
    explicit WireguardPeer(WireguardPeerOptions options) : options_(std::move(options)) {
        try {
            setUp();
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~WireguardPeer() { tearDown(); }
    WireguardPeer(const WireguardPeer&) = delete;
    WireguardPeer& operator=(const WireguardPeer&) = delete;

    const WireguardPeerOptions& options() const { return options_; }
    // Where our side sends to: wireguard-go's address and port on the veth pair.
    std::string endpoint() const {
        return options_.peerLinkAddress + ":" + std::to_string(options_.listenPort);
    }

    // Opens our side's UDP socket inside our namespace.
    BindFactory bindFactory() const {
        return [name = ours_](std::uint16_t port) {
            return inNamespace(name, [&] { return openUdpBind(port); });
        };
    }

    // The namespace of wireguard-go; sockets made there reach the tunnel's peer side directly.
    const std::string& peerNamespace() const { return theirs_; }

    // Runs `wg set <interface> peer <our key> <settings>`, for example to give wireguard-go our
    // endpoint.
    void setOurPeer(std::vector<std::string> settings, std::optional<std::string> input = {}) {
        std::vector<std::string> arguments = {"ip",       "netns", "exec",
                                              theirs_,    "wg",    "set",
                                              interface_, "peer",  base64Encode(local.publicKey)};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        runOrThrow(arguments, std::move(input));
    }

    // wireguard-go's view of us: the value of `wg show <interface> <field>` (for example
    // "endpoints" or "transfer") after our public key.
    std::string show(const std::string& field) const {
        auto result = runProgram({"ip", "netns", "exec", theirs_, "wg", "show", interface_, field});
        auto tab = result.output.find('\t');
        return tab == std::string::npos
                   ? ""
                   : result.output.substr(tab + 1, result.output.find('\n') - tab - 1);
    }
    // wireguard-go's latest handshake time with us, in Unix seconds ("0" when none).
    std::string latestHandshake() const { return show("latest-handshakes"); }

    struct Identity {
        SecretKey privateKey = generatePrivateKey();
        PublicKey publicKey = publicKeyOf(privateKey);
    } local;  // our side's keys
    SecretKey peerPrivate = generatePrivateKey();
    PublicKey peerPublic = publicKeyOf(peerPrivate);
    SecretKey presharedKey = generatePrivateKey();

  private:
    void setUp() {
        std::string tag = options_.prefix + std::to_string(::getpid());
        ours_ = tag + "a";
        theirs_ = tag + "b";
        interface_ = tag;
        runOrThrow({"ip", "netns", "add", ours_});
        createdOurs_ = true;
        runOrThrow({"ip", "netns", "add", theirs_});
        createdTheirs_ = true;
        runOrThrow({"ip", "-n", ours_, "link", "add", "veth0", "type", "veth", "peer", "name",
                    "veth1", "netns", theirs_});
        runOrThrow(
            {"ip", "-n", ours_, "addr", "add", options_.ourLinkAddress + "/24", "dev", "veth0"});
        runOrThrow(
            {"ip", "-n", theirs_, "addr", "add", options_.peerLinkAddress + "/24", "dev", "veth1"});
        for (const auto& [ns, link] :
             {std::pair{ours_, "veth0"}, {theirs_, "veth1"}, {ours_, "lo"}, {theirs_, "lo"}}) {
            runOrThrow({"ip", "-n", ns, "link", "set", link, "up"});
        }

        process::SpawnOptions spawn;
        spawn.environment = process::currentEnvironment();
        spawn.searchPath = true;
        peer_.emplace(process::Child::spawn(
            {"ip", "netns", "exec", theirs_, "wireguard-go", "-f", interface_}, spawn));
        socketPath_ = "/var/run/wireguard/" + interface_ + ".sock";
        if (!eventually([&] { return std::filesystem::exists(socketPath_); }))
            throw std::runtime_error("wireguard-go did not start");

        runOrThrow(
            {"ip", "netns", "exec", theirs_, "wg", "set", interface_, "private-key", "/dev/stdin",
             "listen-port", std::to_string(options_.listenPort), "peer",
             base64Encode(local.publicKey), "allowed-ips", options_.ourTunnelAddress + "/32"},
            base64Encode(peerPrivate.view()) + "\n");
        setOurPeer({"preshared-key", "/dev/stdin"}, base64Encode(presharedKey.view()) + "\n");
        runOrThrow({"ip", "-n", theirs_, "addr", "add", options_.peerTunnelAddress + "/24", "dev",
                    interface_});
        runOrThrow({"ip", "-n", theirs_, "link", "set", interface_, "up"});
    }

    void tearDown() {
        if (peer_) peer_->terminate(std::chrono::seconds(2));
        peer_.reset();
        if (createdOurs_) runProgram({"ip", "netns", "del", ours_});
        if (createdTheirs_) runProgram({"ip", "netns", "del", theirs_});
        createdOurs_ = createdTheirs_ = false;
        std::error_code ignored;
        if (!socketPath_.empty()) std::filesystem::remove(socketPath_, ignored);
    }

    WireguardPeerOptions options_;
    std::string ours_, theirs_, interface_, socketPath_;
    bool createdOurs_ = false, createdTheirs_ = false;
    std::optional<process::Child> peer_;
};

}  // namespace corvane::wireguard::testing
