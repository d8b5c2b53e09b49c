/*
 * Runs lwIP as a user-space TCP/IP stack over one packet interface and offers blocking UDP
 * sockets, TCP connections, TCP listeners and a DNS resolver on top of it. Packets enter through
 * Stack::deliver, which feeds them to lwIP; its callbacks copy the payload or event into a shared
 * state object and wake whoever waits there. Data going out is handed to lwIP under the core lock
 * and leaves as whole IP packets through the output function in the options. Each socket,
 * connection and listener splits its state in two: the lwIP pcb belongs to the core lock, nearly
 * everything else to the object's own mutex. Blocking calls wait on that mutex alone, since the
 * callbacks that wake them need the core lock.
 */
#include "corvane/netstack/stack.hpp"

#include <arpa/inet.h>

// The installed lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "corvane/netstack/dns.hpp"
#include "corvane/platform/random.hpp"

namespace corvane::netstack {
namespace {

constexpr std::size_t maxQueuedDatagrams = 512;
// Bounds memory where the datagram count does not. The two limits meet at an average of 8192
// bytes: 512 datagrams of 1400 bytes hold only 716,800 bytes, so the count stops them, while
// datagrams of 65,507 bytes reach this limit after 64.
constexpr std::size_t maxQueuedBytes = 4 << 20;
constexpr std::size_t maxListenBacklog = 64;
constexpr std::uint16_t dnsPort = 53;

// Claimed by Stack::create once its arguments are checked, and given back by the destructor or by
// a failure later in create. At most one Stack can therefore have its interface in lwIP's
// process-wide state.
std::atomic<bool> stackExists{false};

// The stack's core lock: every call into the raw API is made with it held, and its callbacks run
// with it held. Lock order: the core lock before any object's own mutex.
class CoreLock {
  public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// Starts lwIP's own thread the first time a Stack is created; later Stacks reuse the running core,
// so nothing here is undone when a Stack is destroyed.
void startCoreOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> started;
        tcpip_init([](void* promise) { static_cast<std::promise<void>*>(promise)->set_value(); },
                   &started);
        // The callback runs on the new thread and writes to a promise in this stack frame, so the
        // frame has to stay until it has signalled. It also means the core lock is ready for use
        // on return.
        started.get_future().wait();
    });
}

// Converts only the address; callers pass the port separately. Returns nullopt for anything that
// is neither IPv4 nor IPv6 after normalizing, and callers turn that into invalidArgument.
std::optional<ip_addr_t> toLwip(const SocketAddress& address) {
    SocketAddress plain = address.normalized();
    ip_addr_t result;
    std::memset(&result, 0, sizeof result);
    if (plain.isIPv4()) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(plain.data());
        IP_SET_TYPE(&result, IPADDR_TYPE_V4);
        // Both sides hold the address in network byte order, so it is copied without swapping. The
        // same goes for the 16 bytes of IPv6 below.
        ip_2_ip4(&result)->addr = in->sin_addr.s_addr;
        return result;
    }
    if (plain.isIPv6()) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(plain.data());
        IP_SET_TYPE(&result, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&result)->addr, &in6->sin6_addr, 16);
        // A scope id in the socket address is dropped here; the result carries no zone.
        ip6_addr_clear_zone(ip_2_ip6(&result));
        return result;
    }
    return std::nullopt;
}

// The port is taken in host order, which is how lwIP keeps local_port and remote_port in its pcbs,
// and is swapped only for the sockaddr.
SocketAddress fromLwip(const ip_addr_t& address, std::uint16_t port) {
    if (IP_IS_V6_VAL(address)) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, ip_2_ip6(&address)->addr, 16);
        return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = ip_2_ip4(&address)->addr;
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// An empty address counts as unspecified, so a default-constructed SocketAddress means "any" to
// openUdp.
bool isUnspecified(const SocketAddress& address) {
    return address.size() == 0 || address.ip() == "0.0.0.0" || address.ip() == "::";
}

// Call only once ctx.done() holds: whatever is not a cancellation is reported as expired. A
// deadline set on a connection gives deadlineExceeded instead, so callers can tell the two apart.
Error contextError(const Context& ctx) {
    if (ctx.err() == ContextError::cancelled) return Error(ErrorKind::cancelled, "cancelled");
    return Error(ErrorKind::expired, "context deadline exceeded");
}

Error closedError() {
    return Error(ErrorKind::socket, "socket is closed");
}

const char* tcpErrorText(err_t error) {
    switch (error) {
        case ERR_RST:
            return "connection reset by peer";
        case ERR_ABRT:
            return "connection aborted";
        case ERR_TIMEOUT:
            return "connection timed out";
        default:
            return "connection failed";
    }
}

// Waits on `cv` until `ready()`, the context ends or `deadline` passes; `generation` changes when
// the deadline is moved, so that a waiter picks the new one up.
template <typename Ready>
Error waitUntilReady(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                     const Context& ctx, const std::optional<MonotonicTime>& deadline,
                     const std::uint64_t& generation, Ready ready) {
    // Readiness is tested before the context and the deadline, so data that has already arrived is
    // returned even when either has run out. The caller must hold `lock`, which is held again on
    // every return.
    while (!ready()) {
        if (ctx.done()) return contextError(ctx);
        std::uint64_t seen = generation;
        // The deadline is a reference and is read afresh on each pass. If a reader waits for a
        // deadline 10 s away and setDeadline moves it to 2 s, the generation goes from 0 to 1, the
        // wait ends and the next pass waits for 2 s. Callers with a fixed deadline pass a counter
        // that stays at 0.
        auto wake = [&] { return ready() || generation != seen; };
        if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) {
                return Error(ErrorKind::deadlineExceeded, "deadline exceeded");
            }
            cv.wait_until(lock, ctx.stopToken(), *deadline, wake);
        } else {
            cv.wait(lock, ctx.stopToken(), wake);
        }
    }
    return {};
}

// ---- UDP ----

struct Datagram {
    Bytes bytes;
    SocketAddress from;
};

// Shared between the socket and lwIP, which holds only a raw pointer to it as callback argument.
// It must outlive the pcb, which StackUdpSocket ensures by removing the pcb before it lets go of
// its reference.
struct UdpState {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Datagram> queue;
    // Sum of the payload sizes in `queue`; both change together under `mutex`.
    std::size_t queuedBytes = 0;
    bool closed = false;
    udp_pcb* pcb = nullptr;  // guarded by the core lock
    // Written by openUdp before the socket is handed out and not changed afterwards, so it is read
    // without a lock.
    SocketAddress local;
};

// Called by lwIP with the core lock held. The callback owns `packet` and has to free it, so the
// payload is copied out first; tot_len covers the whole pbuf chain, not just its first buffer.
void udpReceived(void* arg, udp_pcb*, pbuf* packet, const ip_addr_t* from, u16_t port) {
    auto* state = static_cast<UdpState*>(arg);
    Datagram datagram{Bytes(packet->tot_len), fromLwip(*from, port)};
    pbuf_copy_partial(packet, datagram.bytes.data(), packet->tot_len, 0);
    pbuf_free(packet);
    std::lock_guard lock(state->mutex);
    // A full queue drops, as a kernel's receive buffer does.
    if (state->queue.size() >= maxQueuedDatagrams ||
        state->queuedBytes + datagram.bytes.size() > maxQueuedBytes) {
        return;
    }
    state->queuedBytes += datagram.bytes.size();
    state->queue.push_back(std::move(datagram));
    state->changed.notify_all();
}

// Sending goes straight to lwIP under the core lock, while receiving only takes from the queue
// that udpReceived fills and needs just the state's mutex.
class StackUdpSocket final : public quic::DatagramSocket {
  public:
    explicit StackUdpSocket(std::shared_ptr<UdpState> state) : state_(std::move(state)) {}
    ~StackUdpSocket() override { close(); }

    Error sendTo(ByteView datagram, const SocketAddress& to) override {
        std::optional<ip_addr_t> target = toLwip(to);
        if (!target) return Error(ErrorKind::invalidArgument, "destination is not an IP address");
        // The UDP length field has 16 bits and includes the 8-byte header, which leaves 65,527
        // bytes of payload. The check also keeps the casts to u16_t below from cutting the size.
        if (datagram.size() > 0xFFFF - 8) return Error::tooLarge(0xFFFF - 8);
        CoreLock core;
        if (state_->pcb == nullptr) return closedError();
        pbuf* packet = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
        if (packet == nullptr) return {};  // out of memory drops the datagram
        pbuf_take(packet, datagram.data(), static_cast<u16_t>(datagram.size()));
        udp_sendto(state_->pcb, packet, &*target, to.port());  // a failed send drops it
        // udp_sendto does not take over the caller's reference, so it is released whether or not
        // the send worked.
        pbuf_free(packet);
        return {};
    }

    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override {
        std::uint64_t noGeneration = 0;
        return receiveWithin(Context::background(), buffer, from, std::nullopt, noGeneration);
    }

    // The blocking receive behind receive(), with a context and deadline that the resolver needs.
    // `deadline` and `generation` are read during the wait, so they must stay valid until it
    // returns and may change only under the state's mutex.
    Result<std::size_t> receiveWithin(const Context& ctx, std::span<std::uint8_t> buffer,
                                      SocketAddress& from,
                                      const std::optional<MonotonicTime>& deadline,
                                      const std::uint64_t& generation) {
        std::unique_lock lock(state_->mutex);
        Error error = waitUntilReady(lock, state_->changed, ctx, deadline, generation,
                                     [&] { return !state_->queue.empty() || state_->closed; });
        if (error) return error;
        // Closing wins over queued datagrams: what is still in the queue is no longer delivered.
        if (state_->closed) return closedError();
        Datagram datagram = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->queuedBytes -= datagram.bytes.size();
        // One call takes one datagram. If the buffer is shorter, the rest of that datagram is lost
        // and the returned length does not show it: 1500 bytes into a 1000-byte buffer returns
        // 1000.
        std::size_t length = std::min(buffer.size(), datagram.bytes.size());
        std::copy_n(datagram.bytes.begin(), length, buffer.begin());
        from = datagram.from;
        return length;
    }

    void close() override {
        {
            CoreLock core;
            if (state_->pcb != nullptr) {
                // Once the pcb is removed under the core lock, udpReceived can no longer be called
                // with this state. A second close finds the null pointer and only repeats the
                // notification.
                udp_remove(state_->pcb);
                state_->pcb = nullptr;
            }
        }
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->changed.notify_all();
    }

    SocketAddress localAddress() const override { return state_->local; }

  private:
    std::shared_ptr<UdpState> state_;
};

}  // namespace

// ---- TCP ----

struct TcpConnection::State {
    std::mutex mutex;
    std::condition_variable_any changed;
    // Bounded by lwIP's receive window rather than by a limit here: the window shrinks as data
    // arrives and opens again only when read() reports bytes as consumed.
    Bytes incoming;  // received, not yet read
    bool connected = false;
    bool endOfStream = false;
    bool closed = false;
    std::optional<err_t> failure;  // set when the stack dropped the connection
    // Counts acknowledgement callbacks, not bytes. A writer remembers the value and waits for it
    // to change.
    std::uint64_t sentEvents = 0;
    std::optional<MonotonicTime> deadline;
    // Raised on each setDeadline so that waitUntilReady notices a moved deadline.
    std::uint64_t deadlineGeneration = 0;
    SocketAddress local;
    SocketAddress remote;
    tcp_pcb* pcb = nullptr;  // guarded by the core lock

    // Under the core lock: stops callbacks and lets the stack finish the connection on its own.
    void detach(bool abort) {
        if (pcb == nullptr) return;
        // The callbacks are cleared first because lwIP may keep the pcb long after tcp_close, to
        // finish sending and closing, while this state can be destroyed. Clearing tcp_err also
        // keeps tcp_abort from calling tcpFailed in the middle of this method.
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        // tcp_close can fail for lack of memory and then leaves the pcb with the caller; aborting
        // frees it for certain. With `abort` set, tcp_close is skipped and the peer gets a reset.
        if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        pcb = nullptr;
    }
};

namespace {

using TcpState = TcpConnection::State;

err_t tcpReceived(void* arg, tcp_pcb*, pbuf* packet, err_t) {
    auto* state = static_cast<TcpState*>(arg);
    std::lock_guard lock(state->mutex);
    // A null packet is lwIP's sign that the peer has finished sending. Bytes received before it
    // stay in `incoming` and are read first.
    if (packet == nullptr) {
        state->endOfStream = true;
    } else {
        std::size_t start = state->incoming.size();
        state->incoming.resize(start + packet->tot_len);
        pbuf_copy_partial(packet, state->incoming.data() + start, packet->tot_len, 0);
        pbuf_free(packet);
    }
    state->changed.notify_all();
    // ERR_OK tells lwIP that the packet was taken over, which is why it is freed above. The window
    // is not reopened here; that waits until read() has handed the bytes on.
    return ERR_OK;
}

err_t tcpSent(void* arg, tcp_pcb*, u16_t) {
    auto* state = static_cast<TcpState*>(arg);
    std::lock_guard lock(state->mutex);
    ++state->sentEvents;
    state->changed.notify_all();
    return ERR_OK;
}

void tcpFailed(void* arg, err_t error) {
    auto* state = static_cast<TcpState*>(arg);
    // The core lock is held here, so the pointer may change before the mutex is taken. Clearing it
    // keeps later calls, detach() among them, from touching freed memory.
    state->pcb = nullptr;  // already freed by the stack
    std::lock_guard lock(state->mutex);
    state->failure = error;
    state->changed.notify_all();
}

err_t tcpConnected(void* arg, tcp_pcb*, err_t) {
    auto* state = static_cast<TcpState*>(arg);
    std::lock_guard lock(state->mutex);
    state->connected = true;
    state->changed.notify_all();
    return ERR_OK;
}

// Call with the core lock held, so that no callback runs before all are set. lwIP keeps a raw
// pointer to `state`, which must live until detach() or tcpFailed has ended the link.
void attach(TcpState& state, tcp_pcb* pcb) {
    state.pcb = pcb;
    tcp_arg(pcb, &state);
    tcp_recv(pcb, tcpReceived);
    tcp_sent(pcb, tcpSent);
    tcp_err(pcb, tcpFailed);
}

}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
TcpConnection::~TcpConnection() {
    close();
}

// Returns up to buffer.size() bytes as soon as some are there. Zero means end of stream, or an
// empty buffer, which returns at once without looking at the connection.
Result<std::size_t> TcpConnection::read(const Context& ctx, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    std::size_t length = 0;
    {
        std::unique_lock lock(state_->mutex);
        Error error = waitUntilReady(lock, state_->changed, ctx, state_->deadline,
                                     state_->deadlineGeneration, [&] {
                                         return !state_->incoming.empty() || state_->endOfStream ||
                                                state_->failure || state_->closed;
                                     });
        if (error) return error;
        if (state_->closed) return closedError();
        // Buffered bytes come before end of stream, and end of stream before a failure. The
        // failure can be dereferenced below because the wait ended, nothing is buffered and the
        // other two reasons are ruled out.
        if (state_->incoming.empty()) {
            if (state_->endOfStream) return std::size_t{0};
            return Error(ErrorKind::connectionClosed, tcpErrorText(*state_->failure));
        }
        length = std::min(buffer.size(), state_->incoming.size());
        std::copy_n(state_->incoming.begin(), length, buffer.begin());
        state_->incoming.erase(state_->incoming.begin(),
                               state_->incoming.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // Taken only after the mutex is released, as the core lock comes first in the lock order. The
    // connection may have gone in between, hence the null check in the loop.
    CoreLock core;
    for (std::size_t left = length; left > 0 && state_->pcb != nullptr;) {
        // tcp_recved takes a 16-bit count, so a larger read is reported in parts: 100,000 bytes
        // become 65,535 and 34,465.
        auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
        tcp_recved(state_->pcb, chunk);  // opens the window again for what was consumed
        left -= chunk;
    }
    return length;
}

// Returns once all data is queued in lwIP, not once the peer has it. On an error some of the data
// may already have been sent, and how much is not reported. Each pass queues what fits into the
// send buffer and otherwise waits for an acknowledgement to free room.
Error TcpConnection::write(const Context& ctx, ByteView data) {
    std::size_t written = 0;
    while (written < data.size()) {
        if (ctx.done()) return contextError(ctx);
        std::uint64_t sentBefore = 0;
        {
            CoreLock core;
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return closedError();
            if (state_->failure) {
                return Error(ErrorKind::connectionClosed, tcpErrorText(*state_->failure));
            }
            // Read under the core lock, together with the attempt to queue. An acknowledgement
            // arriving after the lock is released then changes the count, and the wait below
            // returns at once instead of missing it.
            sentBefore = state_->sentEvents;
            tcp_pcb* pcb = state_->pcb;
            std::size_t room = tcp_sndbuf(pcb);
            if (room > 0) {
                // With 100,000 bytes to write and room for 30,000, this queues 30,000 and the loop
                // tries again with the other 70,000. The 0xFFFF bound is there because tcp_write
                // takes a 16-bit length.
                auto chunk = static_cast<u16_t>(
                    std::min<std::size_t>({room, data.size() - written, 0xFFFF}));
                // With the copy flag lwIP keeps its own copy, so the caller may reuse `data` as
                // soon as write returns, even though retransmissions may still follow.
                err_t error = tcp_write(pcb, data.data() + written, chunk, TCP_WRITE_FLAG_COPY);
                if (error == ERR_OK) {
                    written += chunk;
                    tcp_output(pcb);
                    continue;
                }
                // ERR_MEM means the queue is full for now and is treated like having no room; any
                // other error ends the write.
                if (error != ERR_MEM)
                    return Error(ErrorKind::connectionClosed, tcpErrorText(error));
            }
            // Sends what is queued before waiting, since the wait depends on acknowledgements for
            // it.
            tcp_output(pcb);
        }
        std::unique_lock lock(state_->mutex);
        Error error = waitUntilReady(
            lock, state_->changed, ctx, state_->deadline, state_->deadlineGeneration,
            [&] { return state_->sentEvents != sentBefore || state_->failure || state_->closed; });
        if (error) return error;
    }
    return {};
}

// Shuts only the sending side. The callbacks stay attached, so read() goes on delivering what the
// peer sends.
Error TcpConnection::closeWrite() {
    CoreLock core;
    if (state_->pcb == nullptr) return closedError();
    if (tcp_shutdown(state_->pcb, 0, 1) != ERR_OK) {
        return Error(ErrorKind::connectionClosed, "connection failed");
    }
    return {};
}

// Wakes blocked reads and writes, which then return the closed error. It may be called repeatedly,
// and the destructor calls it too: detach() does nothing without a pcb.
void TcpConnection::close() {
    {
        CoreLock core;
        state_->detach(false);
    }
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

// Applies to reads and writes, including those already waiting; nullopt removes the limit.
void TcpConnection::setDeadline(std::optional<MonotonicTime> deadline) {
    std::lock_guard lock(state_->mutex);
    state_->deadline = deadline;
    ++state_->deadlineGeneration;
    state_->changed.notify_all();
}

SocketAddress TcpConnection::localAddress() const {
    return state_->local;
}
SocketAddress TcpConnection::remoteAddress() const {
    return state_->remote;
}

struct TcpListener::State {
    std::mutex mutex;
    std::condition_variable_any changed;
    // Connections established but not yet accepted. Their callbacks are already attached, so data
    // can gather in them before accept() is called.
    std::deque<std::shared_ptr<TcpConnection::State>> pending;
    bool closed = false;
    std::uint16_t port = 0;
    tcp_pcb* pcb = nullptr;  // guarded by the core lock
};

namespace {

err_t tcpAccepted(void* arg, tcp_pcb* pcb, err_t error) {
    auto* listener = static_cast<TcpListener::State*>(arg);
    // lwIP reports a connection it had no memory for with a null pcb, so there is nothing to
    // release here.
    if (error != ERR_OK || pcb == nullptr) return ERR_VAL;
    std::lock_guard lock(listener->mutex);
    if (listener->closed || listener->pending.size() >= maxListenBacklog) {
        tcp_abort(pcb);
        // After tcp_abort the pcb is freed, and ERR_ABRT is how a callback tells lwIP not to touch
        // it again.
        return ERR_ABRT;
    }
    auto state = std::make_shared<TcpState>();
    // No callback for this pcb can run before this function returns, as the core lock is held, so
    // the fields below can be filled in after attaching.
    attach(*state, pcb);
    state->connected = true;
    state->local = fromLwip(pcb->local_ip, pcb->local_port);
    state->remote = fromLwip(pcb->remote_ip, pcb->remote_port);
    listener->pending.push_back(std::move(state));
    listener->changed.notify_all();
    return ERR_OK;
}

}  // namespace

TcpListener::TcpListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
TcpListener::~TcpListener() {
    close();
}

Result<std::unique_ptr<TcpConnection>> TcpListener::accept(const Context& ctx) {
    std::unique_lock lock(state_->mutex);
    std::uint64_t noGeneration = 0;
    Error error = waitUntilReady(lock, state_->changed, ctx, std::nullopt, noGeneration,
                                 [&] { return !state_->pending.empty() || state_->closed; });
    if (error) return error;
    if (state_->closed) return closedError();
    auto state = std::move(state_->pending.front());
    state_->pending.pop_front();
    return std::make_unique<TcpConnection>(std::move(state));
}

void TcpListener::close() {
    CoreLock core;
    if (state_->pcb != nullptr) {
        // Unhooks the listener first, so lwIP keeps no pointer to this state once the owner drops
        // it.
        tcp_arg(state_->pcb, nullptr);
        tcp_accept(state_->pcb, nullptr);
        tcp_close(state_->pcb);
        state_->pcb = nullptr;
    }
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& pending : state_->pending)
        pending->detach(true);
    state_->pending.clear();
    state_->changed.notify_all();
}

std::uint16_t TcpListener::port() const {
    return state_->port;
}

// ---- the interface ----

struct Stack::Impl {
    StackOptions options;
    // lwIP links this object into its interface list by address, so the Impl must not move while
    // it is added. Moving the unique_ptr that owns it is fine.
    netif interface;
    std::vector<ip_addr_t> localAddresses;
    std::vector<SocketAddress> dnsServers;
    bool added = false;

    // Called from within netif_add, which has stored the Impl pointer in `state`. It reads
    // options.mtu, so create() must fill in the options first.
    static err_t initialize(netif* interface) {
        auto* impl = static_cast<Impl*>(interface->state);
        interface->name[0] = 't';
        interface->name[1] = 'n';
        interface->output = outputIPv4;
        interface->output_ip6 = outputIPv6;
        interface->mtu = static_cast<u16_t>(impl->options.mtu);
        interface->flags = 0;
        return ERR_OK;
    }
    static err_t send(netif* interface, pbuf* packet) {
        auto* impl = static_cast<Impl*>(interface->state);
        Bytes bytes(packet->tot_len);
        pbuf_copy_partial(packet, bytes.data(), packet->tot_len, 0);
        // Runs with the core lock held, on whichever thread made lwIP send, which includes a
        // thread inside deliver(). The output function must therefore not call back into methods
        // that take that lock. `bytes` lives only until it returns.
        impl->options.output(bytes);
        return ERR_OK;
    }
    static err_t outputIPv4(netif* interface, pbuf* packet, const ip4_addr_t*) {
        return send(interface, packet);
    }
    static err_t outputIPv6(netif* interface, pbuf* packet, const ip6_addr_t*) {
        return send(interface, packet);
    }
};

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Checks all arguments before claiming stackExists, so those early returns have nothing to undo;
// the failures after the claim reset it themselves.
Result<std::unique_ptr<Stack>> Stack::create(StackOptions options) {
    if (!options.output) return Error(ErrorKind::invalidArgument, "no packet output");
    if (options.mtu < minMtu || options.mtu > maxMtu) {
        return Error(ErrorKind::invalidArgument, "MTU is out of range");
    }
    auto impl = std::make_unique<Impl>();
    std::memset(&impl->interface, 0, sizeof impl->interface);
    std::optional<ip_addr_t> ipv4;
    std::size_t ipv6Count = 0;
    for (const std::string& text : options.localAddresses) {
        auto parsed = SocketAddress::parse(text, 0);
        std::optional<ip_addr_t> address = parsed ? toLwip(*parsed) : std::nullopt;
        if (!address || isUnspecified(*parsed)) {
            return Error(ErrorKind::invalidArgument, "invalid interface address");
        }
        if (IP_IS_V4_VAL(*address)) {
            // An lwIP interface has a single IPv4 address but LWIP_IPV6_NUM_ADDRESSES slots for
            // IPv6.
            if (ipv4) return Error(ErrorKind::invalidArgument, "more than one IPv4 address");
            ipv4 = address;
        } else if (++ipv6Count > LWIP_IPV6_NUM_ADDRESSES) {
            return Error(ErrorKind::invalidArgument, "too many IPv6 addresses");
        }
        impl->localAddresses.push_back(*address);
    }
    if (impl->localAddresses.empty())
        return Error(ErrorKind::invalidArgument, "no interface address");
    for (const std::string& text : options.dnsServers) {
        auto parsed = SocketAddress::parse(text, dnsPort);
        if (!parsed) return Error(ErrorKind::invalidArgument, "invalid name server address");
        impl->dnsServers.push_back(parsed->normalized());
    }
    if (stackExists.exchange(true)) {
        return Error(ErrorKind::invalidArgument, "a network stack is already running");
    }
    impl->options = std::move(options);
    startCoreOnce();

    CoreLock core;
    netif* interface = &impl->interface;
    ip4_addr_t netmask;
    ip4_addr_t gateway;
    // A /32 netmask puts no other host on a local subnet; traffic goes out because this is made
    // the default interface below. Without an IPv4 address in the options, the address stays zero.
    ip4_addr_set_u32(&netmask, 0xFFFFFFFF);
    ip4_addr_set_zero(&gateway);
    ip4_addr_t address;
    ip4_addr_set_zero(&address);
    if (ipv4) address = *ip_2_ip4(&*ipv4);
    if (netif_add(interface, &address, &netmask, &gateway, impl.get(), Impl::initialize,
                  ip_input) == nullptr) {
        stackExists = false;
        return Error(ErrorKind::socket, "network interface could not be added");
    }
    impl->added = true;
    for (const ip_addr_t& local : impl->localAddresses) {
        if (!IP_IS_V6_VAL(local)) continue;
        s8_t index = -1;
        if (netif_add_ip6_address(interface, ip_2_ip6(&local), &index) != ERR_OK || index < 0) {
            // No Stack owns the interface yet, so it is taken out here before the Impl holding it
            // is freed.
            netif_remove(interface);
            stackExists = false;
            return Error(ErrorKind::socket, "network interface address could not be added");
        }
        // A point-to-point tunnel has no neighbours to detect duplicates with.
        netif_ip6_addr_set_state(interface, index, IP6_ADDR_PREFERRED);
    }
    // Keeps lwIP from forming more addresses out of router advertisements; only the configured
    // ones are used.
    netif_set_ip6_autoconfig_enabled(interface, 0);
    netif_set_default(interface);
    netif_set_link_up(interface);
    netif_set_up(interface);
    interface->rs_count = 0;  // no router solicitations into the tunnel
    return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::~Stack() {
    {
        CoreLock core;
        if (impl_->added) {
            // Takes the interface out of lwIP's list while its memory still exists; impl_ is freed
            // only after this body has run.
            netif_set_down(&impl_->interface);
            netif_remove(&impl_->interface);
        }
    }
    stackExists = false;
}

// Processes the packet on the caller's thread, so socket callbacks and replies through the output
// function may run before it returns. Packets that are empty, too long or of another IP version
// are dropped without notice, as they are when memory is short.
void Stack::deliver(ByteView packet) {
    if (packet.empty() || packet.size() > 0xFFFF) return;
    // The upper four bits of the first byte are the IP version: 0x45 gives 4 and 0x60 gives 6.
    unsigned version = packet[0] >> 4;
    if (version != 4 && version != 6) return;
    pbuf* buffer = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (buffer == nullptr) return;
    pbuf_take(buffer, packet.data(), static_cast<u16_t>(packet.size()));
    CoreLock core;
    // ip_input takes over the buffer when it returns ERR_OK; only on an error is it still ours to
    // free.
    if (ip_input(buffer, &impl_->interface) != ERR_OK) pbuf_free(buffer);
}

std::size_t Stack::mtu() const {
    return impl_->options.mtu;
}

// Gives the first configured address of the same family as `remote`, in the order of the options,
// or nullopt if there is none.
std::optional<std::string> Stack::localAddressFor(const SocketAddress& remote) const {
    SocketAddress plain = remote.normalized();
    for (const ip_addr_t& local : impl_->localAddresses) {
        if (IP_IS_V6_VAL(local) == plain.isIPv6()) return fromLwip(local, 0).ip();
    }
    return std::nullopt;
}

Result<std::shared_ptr<quic::DatagramSocket>> Stack::openUdp(const SocketAddress& local) {
    auto state = std::make_shared<UdpState>();
    bool any = isUnspecified(local);
    std::optional<ip_addr_t> address = any ? std::nullopt : toLwip(local);
    if (!any && !address) return Error(ErrorKind::invalidArgument, "local address is not an IP");
    CoreLock core;
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return Error(ErrorKind::socket, "no memory for a socket");
    // An unspecified local address binds to any address of either family. Port 0 lets lwIP pick a
    // free port, which is why the port is read back from the pcb below.
    if (udp_bind(pcb, any ? IP_ANY_TYPE : &*address, local.port()) != ERR_OK) {
        udp_remove(pcb);
        return Error(ErrorKind::socket, "address is in use or not on the interface");
    }
    udp_recv(pcb, udpReceived, state.get());
    state->pcb = pcb;
    state->local =
        any ? fromLwip(*IP_ANY_TYPE, pcb->local_port) : fromLwip(*address, pcb->local_port);
    if (any && local.isIPv4()) state->local = fromLwip(*IP4_ADDR_ANY, pcb->local_port);
    return std::shared_ptr<quic::DatagramSocket>(
        std::make_shared<StackUdpSocket>(std::move(state)));
}

Result<std::unique_ptr<TcpConnection>> Stack::dialTcp(const Context& ctx,
                                                      const SocketAddress& remote) {
    std::optional<ip_addr_t> target = toLwip(remote);
    if (!target) return Error(ErrorKind::invalidArgument, "destination is not an IP address");
    if (ctx.done()) return contextError(ctx);
    auto state = std::make_shared<TcpState>();
    state->remote = remote.normalized();
    {
        CoreLock core;
        tcp_pcb* pcb = tcp_new_ip_type(IP_IS_V6_VAL(*target) ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
        if (pcb == nullptr) return Error(ErrorKind::socket, "no memory for a connection");
        // The core lock is held from here through tcp_connect, so no result can arrive before the
        // state is ready for it.
        attach(*state, pcb);
        if (tcp_connect(pcb, &*target, remote.port(), tcpConnected) != ERR_OK) {
            // A failed tcp_connect leaves the pcb allocated, so it has to be aborted here.
            state->detach(true);
            return Error(ErrorKind::socket, "no route to the destination");
        }
    }
    // The wait runs without the core lock; otherwise neither tcpConnected nor tcpFailed could ever
    // report a result.
    Error error;
    {
        std::unique_lock lock(state->mutex);
        std::uint64_t noGeneration = 0;
        error = waitUntilReady(lock, state->changed, ctx, std::nullopt, noGeneration,
                               [&] { return state->connected || state->failure.has_value(); });
        if (!error && state->failure) {
            // A reset while still connecting means that nothing accepts connections on that port,
            // so it gets its own wording.
            error = Error(ErrorKind::connectionClosed, *state->failure == ERR_RST
                                                           ? "connection refused"
                                                           : tcpErrorText(*state->failure));
        }
    }
    CoreLock core;
    if (error) {
        // Covers a context that ended while the handshake was still under way. If the stack
        // dropped the connection itself, the pcb is already null and this does nothing.
        state->detach(true);
        return error;
    }
    // The connection can fail between the wait and this lock. It is still returned, without a
    // local address, and the first read or write reports the failure.
    if (state->pcb != nullptr)
        state->local = fromLwip(state->pcb->local_ip, state->pcb->local_port);
    return std::make_unique<TcpConnection>(std::move(state));
}

Result<std::unique_ptr<TcpConnection>> Stack::dialTcp(const Context& ctx, std::string_view host,
                                                      std::uint16_t port) {
    auto addresses = resolve(ctx, host);
    if (!addresses) return addresses.error();
    Error lastError;
    // Addresses are tried one after another in the order resolve() gives, IPv4 first. A successful
    // resolve() holds at least one address, so lastError is set whenever the loop ends without a
    // connection.
    for (const std::string& ip : *addresses) {
        auto connection = dialTcp(ctx, *SocketAddress::parse(ip, port));
        if (connection) return connection;
        lastError = connection.error();
        if (ctx.done()) break;
    }
    return lastError;
}

Result<std::unique_ptr<TcpListener>> Stack::listenTcp(std::uint16_t port) {
    auto state = std::make_shared<TcpListener::State>();
    CoreLock core;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return Error(ErrorKind::socket, "no memory for a listener");
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return Error(ErrorKind::socket, "port is in use");
    }
    // On success lwIP frees `pcb` and returns a smaller one for listening, so only `listening` may
    // be used from here on. On failure the old one still exists and is aborted.
    tcp_pcb* listening = tcp_listen_with_backlog(pcb, maxListenBacklog);
    if (listening == nullptr) {
        tcp_abort(pcb);
        return Error(ErrorKind::socket, "could not listen");
    }
    // Read back from the pcb, so that a request for port 0 shows the port lwIP chose.
    state->port = listening->local_port;
    state->pcb = listening;
    tcp_arg(listening, state.get());
    tcp_accept(listening, tcpAccepted);
    return std::make_unique<TcpListener>(std::move(state));
}

// ---- the resolver ----

Result<std::vector<std::string>> Stack::resolve(const Context& parent, std::string_view name) {
    if (auto literal = SocketAddress::parse(name, 0))
        return std::vector<std::string>{literal->ip()};
    // Builds a query only to check the name, so that a bad one fails before any socket is opened.
    // The dereference of buildDnsQuery's result further down relies on this.
    if (!buildDnsQuery(0, name, RecordType::a)) {
        return Error(ErrorKind::invalidArgument, "not a valid host name");
    }
    if (impl_->dnsServers.empty()) return Error(ErrorKind::socket, "no name servers");
    auto [ctx, cancel] = withTimeout(parent, impl_->options.resolveTimeout);
    MonotonicTime end = std::chrono::steady_clock::now() + impl_->options.resolveTimeout;
    Error lastError(ErrorKind::expired, "no reply from the name servers");

    const std::size_t serverCount = impl_->dnsServers.size();
    for (std::size_t index = 0; index < serverCount; ++index) {
        const SocketAddress& server = impl_->dnsServers[index];
        // Each server gets an equal share of the time that is left.
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        // With 6 s in all and three servers, the first gets 2 s. If it uses them up, the second
        // gets 4 / 2 = 2 s; if it fails at once, the second gets 6 / 2 = 3 s. The last one gets
        // whatever is left.
        std::optional<MonotonicTime> serverDeadline = now + (end - now) / (serverCount - index);

        SocketAddress any = *SocketAddress::parse(server.isIPv4() ? "0.0.0.0" : "::", 0);
        auto opened = openUdp(any);
        if (!opened) return opened.error();
        // openUdp creates no other type, so the cast holds; it is needed to reach receiveWithin.
        // The socket is closed at the end of each pass, so every server is asked from a new one.
        auto& socket = static_cast<StackUdpSocket&>(**opened);

        const RecordType types[] = {RecordType::a, RecordType::aaaa};
        std::uint16_t ids[2];
        std::optional<DnsReply> replies[2];
        for (int i = 0; i < 2; ++i) {
            ids[i] = static_cast<std::uint16_t>(randomUInt64());
            socket.sendTo(*buildDnsQuery(ids[i], name, types[i]), server);
        }
        bool serverFailed = false;
        while (!serverFailed && !(replies[0] && replies[1])) {
            // One byte more than the limit, because receiving cuts a datagram to the buffer: an
            // oversized message then shows a length above maxDnsMessage instead of seeming to fit
            // exactly.
            Bytes buffer(maxDnsMessage + 1);
            SocketAddress from;
            std::uint64_t noGeneration = 0;
            auto received = socket.receiveWithin(ctx, buffer, from, serverDeadline, noGeneration);
            if (!received) {
                // A cancelled caller gets its answer at once; any other error moves on to the next
                // server, and the loop ends there if no time is left.
                if (received.error().kind() == ErrorKind::cancelled) return received.error();
                break;  // this server's time is up
            }
            // Strays are skipped without extending the wait, as serverDeadline is a fixed point in
            // time.
            if (!(from.normalized() == server)) continue;  // not from the server asked
            ByteView message(buffer.data(), *received);
            for (int i = 0; i < 2; ++i) {
                // The first two bytes are the message id, high byte first: 0x12 0x34 is 0x1234. A
                // query that already has its reply is skipped, so duplicates change nothing.
                if (replies[i] || message.size() < 2 || (message[0] << 8 | message[1]) != ids[i]) {
                    continue;
                }
                DnsReply reply = parseDnsReply(message, ids[i], name, types[i]);
                switch (reply.status) {
                    case DnsStatus::ok:
                        replies[i] = std::move(reply);
                        break;
                    case DnsStatus::nameError:
                        // Ends the whole lookup: a name that does not exist has no records of
                        // either type, so neither the other reply nor another server is waited
                        // for.
                        return Error(ErrorKind::socket, "name does not exist");
                    case DnsStatus::serverFailure:
                        lastError = Error(ErrorKind::socket, "name server failed");
                        serverFailed = true;
                        break;
                    case DnsStatus::truncated:
                        lastError = Error(ErrorKind::socket, "name server reply is truncated");
                        serverFailed = true;
                        break;
                    case DnsStatus::malformed:
                        lastError = Error(ErrorKind::socket, "name server reply is malformed");
                        serverFailed = true;
                        break;
                }
            }
        }
        // One good reply is enough: if the A query was answered and the AAAA query failed or timed
        // out, the IPv4 addresses are still returned. They also come first when both succeed.
        std::vector<std::string> addresses;
        for (auto& reply : replies) {
            if (reply)
                addresses.insert(addresses.end(), reply->addresses.begin(), reply->addresses.end());
        }
        if (!addresses.empty()) return addresses;
        // Both types were answered without an address. This is only remembered, and the next
        // server is still asked.
        if (replies[0] && replies[1]) lastError = Error(ErrorKind::socket, "name has no addresses");
    }
    // The caller's own cancellation or deadline takes precedence. If only the resolver's timeout
    // ran out, the last error seen from a server says more.
    if (parent.done()) return contextError(parent);
    return lastError;
}

}  // namespace corvane::netstack
