/*
 * Turns a configuration text into a running tunnel whose TCP and UDP traffic passes through a
 * userspace network stack and an encrypting device. `start` parses the text, zeroes it, makes the
 * endpoint numeric, then joins stack and device through a shared Wiring and brings the device up.
 * Later calls that open or resolve something take their own shared reference to the stack under a
 * mutex, so a concurrent close cannot free it in mid-call. Closing stops the device before the
 * stack is let go, because the device's receive thread calls into the stack.
 */
#include "corvane/transport/tarnwick/tunnel.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/wireguard/device.hpp"

namespace corvane::transport::tarnwick {

namespace {

[[noreturn]] void fail(std::string_view sentence) {
    throw Error(std::string(sentence));
}

// Zero stands for every refusal: "12x", an empty value and a number too large for the type all
// give 0, as does "-1" for an unsigned type. An unreadable value thus reads as no handshake or no
// traffic instead of failing the status call.
template <typename Number>
Number parseNumber(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return Number{};
    return value;
}

}  // namespace

std::size_t StatusWriter::write(std::span<std::uint8_t> chunk) noexcept {
    std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    while (!text.empty()) {
        // A last line without a newline ends at the text's size, and the removal below is capped
        // there too. For "rx_bytes=10\n" the newline is at 11, so the line has 11 characters and
        // 12 are removed.
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (key == "last_handshake_time_sec") {
            status_.lastHandshakeUnix = parseNumber<std::int64_t>(value);
        } else if (key == "rx_bytes") {
            status_.receivedBytes = parseNumber<std::uint64_t>(value);
        } else if (key == "tx_bytes") {
            status_.transmittedBytes = parseNumber<std::uint64_t>(value);
        }
    }
    // The views above point into this chunk, so it can be zeroed only once the last line is read.
    secureZero(chunk.data(), chunk.size());
    return chunk.size();
}

// The device and the stack, joined: the device hands its decrypted packets to the stack, and the
// stack's output goes to the device for encryption. The stack's output holds this record, so it
// lives as long as either side; the stack pointer is set once the stack exists and is used only
// by the device's receive thread, which closing the device ends before the stack is released.
struct Session::Wiring final : wireguard::PacketInterface {
    std::atomic<netstack::Stack*> stack{nullptr};
    std::atomic<wireguard::Device*> device{nullptr};
    std::unique_ptr<wireguard::Device> ownedDevice;

    void deliverPacket(ByteView packet) override {
        if (netstack::Stack* target = stack.load()) target->deliver(packet);
    }
    void send(ByteView packet) {
        if (wireguard::Device* target = device.load()) target->sendPacket(packet);
    }
};

std::shared_ptr<Session> Session::start(std::span<std::uint8_t> configuration,
                                        SessionOptions options) {
    // Held outside the try so that the caller's text is zeroed after success and refusal alike.
    // The parsed Config owns copies of all it keeps, so nothing below reads the zeroed text.
    std::optional<Config> parsed;
    try {
        parsed.emplace(Config::parse(configuration));
    } catch (const std::exception&) {
    }
    secureZero(configuration.data(), configuration.size());
    if (!parsed) fail(errConfigurationRejected);
    Config& config = *parsed;
    // Config clears its keys when it goes out of scope, on every way out below.

    try {
        // The lookup gets a time limit of its own, since no context reaches this function from its
        // caller.
        auto [ctx, cancel] = withTimeout(Context::background(), endpointResolveLimit);
        config.resolveEndpoint(ctx, options.resolveEndpoint);
        cancel();
    } catch (const ConfigError&) {
        fail(errEndpointUnresolved);
    }

    // The stack wants its output and the device its packet receiver at creation, so the Wiring
    // comes first with both pointers null. Until a pointer is set, packets toward that side are
    // dropped.
    auto wiring = std::make_shared<Wiring>();
    netstack::StackOptions stackOptions;
    for (const IpAddress& address : config.localAddresses)
        stackOptions.localAddresses.push_back(address.toString());
    for (const IpAddress& address : config.dnsServers)
        stackOptions.dnsServers.push_back(address.toString());
    stackOptions.mtu = static_cast<std::size_t>(config.mtu);
    // The lambda shares ownership of the Wiring, which keeps only a raw pointer back to the stack,
    // so the two form no ownership cycle.
    stackOptions.output = [wiring](ByteView packet) { wiring->send(packet); };
    stackOptions.resolveTimeout = options.resolveLimit;
    auto created = netstack::Stack::create(std::move(stackOptions));
    if (!created) fail(errStackUnavailable);
    std::shared_ptr<netstack::Stack> stack = std::move(*created);
    wiring->stack = stack.get();

    wiring->ownedDevice = std::make_unique<wireguard::Device>(
        *wiring, wireguard::DeviceOptions{
                     .clock = options.clock, .openBind = options.openBind, .mtu = config.mtu});
    wireguard::Device& device = *wiring->ownedDevice;
    wiring->device = &device;
    bool accepted;
    {
        SecureBuffer text = config.uapi();
        accepted = device.configure(text.view());
    }
    if (!accepted) {
        // Locals end in reverse order, so the exception would release `stack` before `wiring` and
        // its device. Closing here first ends the receive thread that could still deliver into the
        // stack.
        device.close();
        fail(errDeviceRejected);
    }
    if (!device.up()) {
        device.close();
        fail(errTransportNotStarted);
    }
    // clearSecrets zeroes the peer's public key too, so the copy by which `initiate` names the
    // peer must be taken before it.
    Key peerKey = config.peerPublicKey;
    std::vector<IpAddress> localAddresses = config.localAddresses;
    config.clearSecrets();
    return std::shared_ptr<Session>(
        new Session(std::move(wiring), std::move(stack), std::move(localAddresses), peerKey));
}

Session::Session(std::shared_ptr<Wiring> wiring, std::shared_ptr<netstack::Stack> stack,
                 std::vector<IpAddress> localAddresses, Key peerKey)
    : wiring_(std::move(wiring)),
      stack_(std::move(stack)),
      localAddresses_(std::move(localAddresses)),
      peerKey_(peerKey) {}

Session::~Session() {
    close();
}

void Session::close() {
    closeOnce_.call([&] {
        // The device first: its receive thread is the only caller of the stack's input.
        wiring_->ownedDevice->close();
        wiring_->stack = nullptr;
        // Declared outside the locked block, so that if this is the last reference the stack is
        // destroyed after the mutex is free again.
        std::shared_ptr<netstack::Stack> released;
        {
            std::lock_guard lock(stackMutex_);
            released = std::move(stack_);
        }
        // The stack ends here, or when the last call that still uses it returns.
    });
}

std::shared_ptr<netstack::Stack> Session::currentStack() const {
    std::lock_guard lock(stackMutex_);
    if (!stack_) fail(errTunnelClosed);
    return stack_;
}

void Session::initiate() {
    wireguard::Device& device = *wiring_->ownedDevice;
    if (!device.hasPeer(peerKey_) || !device.initiateHandshake(peerKey_)) fail(errPeerMissing);
}

void Session::rebind() {
    wireguard::Device& device = *wiring_->ownedDevice;
    if (!device.rebind()) fail(errTransportNotReplaced);
    // A WireGuard peer learns where to send from the authenticated packets it receives, so these
    // tell it of the new socket without waiting for other traffic.
    device.sendKeepalives();
}

Status Session::status() const {
    if (closeOnce_.done()) fail(errStatusUnavailable);
    Status status;
    status.running = true;
    StatusWriter writer(status);
    wiring_->ownedDevice->writeConfiguration(
        [&](std::span<std::uint8_t> chunk) { writer.write(chunk); });
    // A time of 0 means no handshake yet, which is also what an absent or unreadable value leaves.
    status.handshakeCompleted = status.lastHandshakeUnix > 0;
    return status;
}

std::string Session::resolve(std::string_view host) {
    // A numeric host is answered in its normal form without the stack, so this path works even
    // after close.
    if (auto literal = IpAddress::parse(host)) return literal->toString();
    std::shared_ptr<netstack::Stack> stack = currentStack();
    auto answers = stack->resolve(Context::background(), host);
    if (!answers || answers->empty()) fail(errNotResolved);
    for (const std::string& answer : *answers) {
        if (auto address = IpAddress::parse(answer)) return address->toString();
    }
    fail(errNoUsableAddress);
}

std::shared_ptr<quic::DatagramSocket> Session::packetConnection(const std::string& ip) {
    auto host = IpAddress::parse(ip);
    bool wantsV4 = host && host->isV4();
    // The socket must start from a tunnel address of the destination's own family. An unparsable
    // `ip` makes this search for a non-IPv4 address, but the check below refuses it whatever was
    // found.
    auto local = std::find_if(localAddresses_.begin(), localAddresses_.end(),
                              [&](const IpAddress& address) { return address.isV4() == wantsV4; });
    if (!host || local == localAddresses_.end()) fail(errNoMatchingAddress);
    std::shared_ptr<netstack::Stack> stack = currentStack();
    auto socket = stack->openUdp(*quic::SocketAddress::parse(local->toString(), 0));
    if (!socket) throw Error(socket.error().message());
    return *socket;
}

namespace {

// The tunnel's userspace TCP connection as the byte stream the HTTPS layer runs over.
class TunnelTcpStream final : public https::ByteStream {
  public:
    explicit TunnelTcpStream(std::unique_ptr<netstack::TcpConnection> connection)
        : connection_(std::move(connection)) {}
    quic::Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
        return connection_->read(ctx, buffer);
    }
    quic::Error write(const Context& ctx, ByteView data) override {
        return connection_->write(ctx, data);
    }
    quic::Error closeWrite(const Context&) override { return connection_->closeWrite(); }
    void close() override { connection_->close(); }

  private:
    std::unique_ptr<netstack::TcpConnection> connection_;
};

}  // namespace

std::unique_ptr<https::ByteStream> Session::dialTcp(const Context& ctx, std::string_view host,
                                                    std::uint16_t port) {
    std::shared_ptr<netstack::Stack> stack = currentStack();
    auto connection = stack->dialTcp(ctx, host, port);
    if (!connection) throw Error(connection.error().message());
    return std::make_unique<TunnelTcpStream>(std::move(*connection));
}

}  // namespace corvane::transport::tarnwick
