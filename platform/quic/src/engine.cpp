// The endpoint loop: packets in, timers, packets out, and the ngtcp2 callbacks shared by both
// sides.
#include "engine.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "corvane/platform/random.hpp"
#include "tls.hpp"

namespace corvane::quic::detail {

namespace {

// Packets queued between the reader thread and the loop; beyond this the reader drops them.
constexpr std::size_t maxQueuedPackets = 8192;
// Datagrams received and not yet taken; beyond this the oldest is dropped.
constexpr std::size_t maxReceivedDatagrams = 128;
// Packets written per writeConnection call before other work gets a turn.
constexpr int maxPacketsPerWrite = 128;
// Packets of one connection handed to the socket at once (segmentation offload takes up to 64
// and at most 64 KiB: 32 of 1452 bytes fit).
constexpr std::size_t maxPacketsPerSend = 32;
constexpr std::size_t maxPacketSize = 1500;
// Receive slots of one batch, each as large as a UDP datagram can be, and batches read before
// tasks get a turn.
constexpr std::size_t receiveSlots = 16;
constexpr std::size_t receiveSlotSize = 65536;
constexpr int maxReceiveBatchesPerTurn = 8;
constexpr std::size_t maxCloseReason = 1024;
// How long an acknowledgement of one small packet waits for a reply to carry it. Sent alone, it
// costs the peer a wake-up, and its packet number leaves a gap that makes the peer acknowledge
// our reply at once in turn. While the application has yet to take what came (its thread waits
// for a core on a busy machine), the wait goes on a step at a time, up to the longest hold: well
// below the 25 ms acknowledgement delay both sides announce, which the peer's loss timers allow.
constexpr ngtcp2_tstamp acknowledgementHold = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp longestAcknowledgementHold = 15 * NGTCP2_MILLISECONDS;
// Packets shorter than this are not bulk data: every QUIC path carries 1200-byte packets.
constexpr std::size_t fullPacketSize = 1200;
// The most packets of whole requests whose acknowledgement may wait for the reply (a request of
// about 9 KB): a longer transfer is acknowledged at once, as bulk data is.
constexpr std::size_t maxHeldRequestPackets = 8;
// Longest QUIC connection id and the worst-case short-header packet overhead around a DATAGRAM
// frame: flags, connection id, packet number, AEAD tag, frame type and a 2-byte length.
constexpr std::size_t datagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;

StreamState* streamOf(ConnectionState& state, std::int64_t id) {
    auto found = state.streams.find(id);
    return found == state.streams.end() ? nullptr : found->second.get();
}

void notify(ConnectionState& state) {
    std::lock_guard lock(state.mutex);
    state.changed.notify_all();
}

void randomCallback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    fillRandom({dest, length});
}

int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                       void* userData) {
    ConnectionState& state = stateOf(userData);
    auto endpoint = state.endpoint.lock();
    if (!endpoint) return NGTCP2_ERR_CALLBACK_FAILURE;
    fillRandom({cid->data, length});
    cid->datalen = length;
    const auto& secret = endpoint->resetSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    endpoint->addConnectionId(state, *cid);
    return 0;
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    ConnectionState& state = stateOf(userData);
    if (auto endpoint = state.endpoint.lock()) endpoint->removeConnectionId(state, *cid);
    return 0;
}

int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                void* userData, void*);

// ngtcp2 never closes a stream the peer opened to send only: the close waits for an acknowledged
// end of our sending side, which such a stream lacks. So it ends here once the peer's end or
// reset has come, as its close would: the peer gets credit for a new stream, and readers keep
// what is queued.
void endPeerSendOnlyStream(ngtcp2_conn* conn, const StreamState& stream, void* userData) {
    if (!stream.bidi && !stream.local) streamClose(conn, 0, stream.id, 0, userData, nullptr);
}

int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                   const std::uint8_t* data, std::size_t length, void* userData, void*) {
    ConnectionState& state = stateOf(userData);
    state.applicationFramesRead = true;
    auto found = state.streams.find(id);
    if (found == state.streams.end()) return 0;
    StreamState* stream = found->second.get();
    if (state.streamsReadSinceWrite.empty() || state.streamsReadSinceWrite.back() != id) {
        state.streamsReadSinceWrite.push_back(id);
    }
    {
        std::lock_guard lock(state.mutex);
        if (length > 0 && !stream->readCancelled) {
            stream->received.emplace_back(data, data + length);
            stream->receivedBytes += length;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->finReceived = true;
    }
    if (!std::exchange(stream->readerWakeQueued, true)) {
        state.readersToWake.push_back(found->second);
    }
    if (stream->held && !std::exchange(stream->answerQueued, true)) {
        state.streamsToAnswer.push_back(found->second);
    }
    noteStep(state, id, StreamStep::received);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) endPeerSendOnlyStream(conn, *stream, userData);
    return 0;
}

int streamOpen(ngtcp2_conn* conn, std::int64_t id, void* userData) {
    ConnectionState& state = stateOf(userData);
    bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    auto stream = std::make_shared<StreamState>(id, bidi, false);
    ++(bidi ? state.peerBidiStreamsHeld : state.peerUniStreamsHeld);
    state.streams.emplace(id, stream);
    ngtcp2_conn_set_stream_user_data(conn, id, stream.get());
    // With an answerer, a bidirectional stream waits for it rather than for acceptStream.
    stream->held = bidi && state.answerer != nullptr;
    if (!stream->held) {
        std::lock_guard lock(state.mutex);
        (bidi ? state.incomingBidi : state.incomingUni).push_back(stream);
    }
    if (stream->held) {
        stream->holdEnds =
            timestampNow() +
            static_cast<ngtcp2_tstamp>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(longestAnswerWait).count());
        state.heldStreams.push_back(stream);
    } else {
        state.connectionWaitersToWake = true;
    }
    return 0;
}

int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                void* userData, void*) {
    ConnectionState& state = stateOf(userData);
    auto found = state.streams.find(id);
    if (found == state.streams.end()) return 0;
    std::shared_ptr<StreamState> stream = found->second;
    state.streams.erase(found);
    // A finished peer stream gives the peer credit for a new one, with the next packet we send
    // (a reply, an acknowledgement) rather than in a packet of its own.
    if (!stream->local) ++(stream->bidi ? state.peerBidiStreamsClosed : state.peerUniStreamsClosed);
    {
        std::lock_guard lock(state.mutex);
        stream->closed = true;
        // A sending side this end neither ended nor abandoned was reset on the peer's
        // STOP_SENDING, which a writer otherwise learns of only as it writes: a stream released
        // before that tells its writer why here. The code of a peer's STOP_SENDING is known
        // only now.
        const bool stoppedByPeer =
            stream->stopSendingByPeer || ((stream->bidi || stream->local) && !stream->finWritten &&
                                          !stream->finSent && !stream->writeCancelled);
        if (stoppedByPeer && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
            stream->stopSendingByPeer = code;
        stream->changed.notify_all();
    }
    noteStep(state, id, StreamStep::released);
    return 0;
}

int streamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code,
                void* userData, void*) {
    ConnectionState& state = stateOf(userData);
    state.applicationFramesRead = true;
    StreamState* stream = streamOf(state, id);
    if (stream == nullptr) return 0;
    {
        std::lock_guard lock(state.mutex);
        if (!stream->resetByPeer) stream->resetByPeer = code;
        stream->changed.notify_all();
    }
    // A held stream the peer gave up goes to acceptStream, whose reader sees the reset.
    if (stream->held && !std::exchange(stream->answerQueued, true)) {
        state.streamsToAnswer.push_back(state.streams.at(id));
    }
    endPeerSendOnlyStream(conn, *stream, userData);
    return 0;
}

int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                    void* userData, void*) {
    ConnectionState& state = stateOf(userData);
    StreamState* stream = streamOf(state, id);
    if (stream == nullptr) return 0;
    bool writerWaits = false;
    {
        std::lock_guard lock(state.mutex);
        std::uint64_t end = offset + length;
        while (!stream->sendChunks.empty() &&
               stream->sendChunksBase + stream->sendChunks.front().size() <= end) {
            stream->sendChunksBase += stream->sendChunks.front().size();
            stream->sendChunks.pop_front();
        }
        stream->unacknowledged -= std::min<std::uint64_t>(stream->unacknowledged, length);
        writerWaits = stream->writerBlocked;
    }
    // Only a writer blocked on a full send buffer waits for acknowledgements; the stream's
    // reader, waiting on the same condition, is left asleep.
    if (writerWaits) stream->changed.notify_all();
    return 0;
}

int extendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* userData) {
    ConnectionState& state = stateOf(userData);
    state.applicationFramesRead = true;
    // Opening streams inside a callback is not allowed; do it right after.
    if (auto endpoint = state.endpoint.lock()) {
        endpoint->post([weak = state.weak_from_this(), raw = endpoint.get()] {
            if (auto strong = weak.lock()) {
                raw->touch(*strong);
                serviceOpens(*strong);
            }
        });
    }
    return 0;
}

int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                 void* userData) {
    ConnectionState& state = stateOf(userData);
    state.applicationFramesRead = true;
    {
        std::lock_guard lock(state.mutex);
        if (state.datagramsReceived.size() >= maxReceivedDatagrams) {
            state.datagramsReceived.pop_front();
        }
        state.datagramsReceived.emplace_back(data, data + length);
    }
    state.connectionWaitersToWake = true;
    return 0;
}

int recvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* userData) {
    ConnectionState& state = stateOf(userData);
    state.finish({ConnectionEnd::Cause::statelessReset, Side::peer, 0, {}});
    return 0;
}

int onHandshakeCompleted(ngtcp2_conn*, void* userData) {
    // Closing is not allowed inside a callback: the packet's reader checks and announces the
    // handshake as soon as ngtcp2 returns, before any later packet is read.
    stateOf(userData).handshakeJustCompleted = true;
    return 0;
}

ngtcp2_conn* connFromRef(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionState*>(ref->user_data)->conn;
}

}  // namespace

ngtcp2_tstamp timestampNow() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

SteadyTime toSteady(ngtcp2_tstamp timestamp) {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(timestamp))));
}

ConnectionState& stateOf(void* userData) {
    return *static_cast<ConnectionState*>(userData);
}

ConnectionState::ConnectionState() {
    connRef.get_conn = connFromRef;
    connRef.user_data = this;
}

ConnectionState::~ConnectionState() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
    if (clientCredentials != nullptr) gnutls_certificate_free_credentials(clientCredentials);
}

void ConnectionState::finish(ConnectionEnd end) {
    {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = std::move(end);
        for (auto& open : pendingOpens)
            open->done = true;
        pendingOpens.clear();
        changed.notify_all();
        // A stream gone from the table was closed, and its waiters were told then.
        for (auto& [id, stream] : streams)
            stream->changed.notify_all();
        for (auto& stream : reservedOpens)
            stream->changed.notify_all();
    }
    lifetime.cancel();
}

Error endedError(const ConnectionEnd& end) {
    switch (end.cause) {
        case ConnectionEnd::Cause::idleTimeout:
            return Error(ErrorKind::connectionClosed, "connection idle timeout");
        case ConnectionEnd::Cause::handshakeTimeout:
            return Error(ErrorKind::handshakeTimeout, "QUIC handshake timed out");
        case ConnectionEnd::Cause::statelessReset:
            return Error(ErrorKind::connectionClosed, "connection reset by peer");
        case ConnectionEnd::Cause::applicationClose:
            return Error(
                ErrorKind::connectionClosed,
                end.side == Side::local ? "connection closed locally" : "connection closed by peer",
                end.code);
        case ConnectionEnd::Cause::transportError:
            return Error(
                ErrorKind::connectionClosed,
                end.side == Side::local ? "connection failed locally" : "connection failed at peer",
                end.code);
        case ConnectionEnd::Cause::endpointClosed:
            break;
    }
    return Error(ErrorKind::connectionClosed, "connection endpoint closed");
}

void fillCommonCallbacks(ngtcp2_callbacks& callbacks) {
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = randomCallback;
    callbacks.get_new_connection_id = getNewConnectionId;
    callbacks.remove_connection_id = removeConnectionId;
    callbacks.recv_stream_data = recvStreamData;
    callbacks.stream_open = streamOpen;
    callbacks.stream_close = streamClose;
    callbacks.stream_reset = streamReset;
    callbacks.acked_stream_data_offset = ackedStreamData;
    callbacks.extend_max_local_streams_bidi = extendMaxLocalStreams;
    callbacks.extend_max_local_streams_uni = extendMaxLocalStreams;
    callbacks.recv_datagram = recvDatagram;
    callbacks.recv_stateless_reset = recvStatelessReset;
    callbacks.handshake_completed = onHandshakeCompleted;
}

void applySettings(const TransportSettings& settings, ngtcp2_settings& out,
                   ngtcp2_transport_params& params) {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    ngtcp2_settings_default(&out);
    ngtcp2_transport_params_default(&params);
    out.initial_ts = timestampNow();
    out.max_tx_udp_payload_size = settings.initialPacketSize;
    out.no_pmtud = settings.pathMtuDiscovery ? 0 : 1;
    out.handshake_timeout =
        static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(settings.handshakeTimeout).count());
    out.max_window = settings.maxConnectionWindow;
    out.max_stream_window = settings.maxStreamWindow;
    // Every packet of the peer's is due for acknowledgement at once, so that any packet we send
    // carries it: when to send is the loop's choice (once per batch of received packets, or held
    // briefly for a reply), not ngtcp2's delayed-acknowledgement timer, which under load made a
    // reply go out without the acknowledgement and the acknowledgement alone right after.
    out.ack_thresh = 1;
    params.initial_max_streams_bidi = settings.maxIncomingBidiStreams;
    params.initial_max_streams_uni = settings.maxIncomingUniStreams;
    params.initial_max_stream_data_bidi_local = settings.streamWindow;
    params.initial_max_stream_data_bidi_remote = settings.streamWindow;
    params.initial_max_stream_data_uni = settings.streamWindow;
    params.initial_max_data = settings.connectionWindow;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(settings.idleTimeout).count());
    params.max_datagram_frame_size = settings.datagrams ? 65535 : 0;
}

Error validateSettings(const TransportSettings& settings) {
    // QUIC needs 1200-byte Initial packets; above 1452 a packet no longer fits a 1500-byte MTU.
    if (settings.initialPacketSize < 1200 || settings.initialPacketSize > 1452) {
        return Error(ErrorKind::invalidArgument, "initial packet size must be 1200 to 1452 bytes");
    }
    if (settings.handshakeTimeout <= Duration::zero() || settings.idleTimeout <= Duration::zero() ||
        settings.streamSendBuffer == 0 || settings.streamWindow == 0 ||
        settings.connectionWindow == 0) {
        return Error(ErrorKind::invalidArgument, "transport settings are invalid");
    }
    return {};
}

void applyKeepAlive(ConnectionState& state) {
    if (state.settings.keepAlive <= Duration::zero()) return;
    ngtcp2_conn_set_keep_alive_timeout(
        state.conn,
        static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(state.settings.keepAlive)
                .count()));
}

std::vector<std::shared_ptr<StreamState>> takeReservedOpens(ConnectionState& state) {
    for (auto& stream : state.reservedOpens) {
        auto& left = stream->bidi ? state.bidiStreamsLeft : state.uniStreamsLeft;
        if (left > 0) --left;
    }
    return std::exchange(state.reservedOpens, {});
}

void publishStreamCredit(ConnectionState& state) {
    if (state.conn == nullptr) return;
    state.bidiStreamsLeft = ngtcp2_conn_get_streams_bidi_left(state.conn);
    state.uniStreamsLeft = ngtcp2_conn_get_streams_uni_left(state.conn);
    // Local streams count up by four from 0 (client bidirectional), 1 (server bidirectional),
    // 2 and 3 (unidirectional).
    if (state.nextBidiId < 0) state.nextBidiId = state.isServer ? 1 : 0;
    if (state.nextUniId < 0) state.nextUniId = state.isServer ? 3 : 2;
}

void openReserved(ConnectionState& state, std::vector<std::shared_ptr<StreamState>> taken) {
    for (auto& stream : taken) {
        std::int64_t id = -1;
        int rv = stream->bidi ? ngtcp2_conn_open_bidi_stream(state.conn, &id, nullptr)
                              : ngtcp2_conn_open_uni_stream(state.conn, &id, nullptr);
        if (rv == 0 && id == stream->id) {
            ngtcp2_conn_set_stream_user_data(state.conn, id, stream.get());
            state.streams.emplace(id, stream);
            continue;
        }
        // Credit was counted before the stream was handed out, so this means the counting is
        // wrong: the stream ends at once rather than carry another stream's data.
        if (rv == 0) ngtcp2_conn_shutdown_stream(state.conn, id, 0);
        std::lock_guard lock(state.mutex);
        stream->closed = true;
        stream->changed.notify_all();
    }
}

void serviceOpens(ConnectionState& state) {
    if (state.conn == nullptr || state.closing) return;
    std::deque<std::shared_ptr<PendingOpen>> waiting;
    std::vector<std::shared_ptr<StreamState>> reserved;
    {
        std::lock_guard lock(state.mutex);
        reserved = takeReservedOpens(state);
        waiting = state.pendingOpens;
    }
    openReserved(state, std::move(reserved));
    for (auto& open : waiting) {
        {
            std::lock_guard lock(state.mutex);
            if (open->abandoned || open->done) continue;
        }
        std::int64_t id = -1;
        int rv = open->bidi ? ngtcp2_conn_open_bidi_stream(state.conn, &id, nullptr)
                            : ngtcp2_conn_open_uni_stream(state.conn, &id, nullptr);
        // No credit yet; an open of the other direction behind it may still have some.
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
        auto stream = std::make_shared<StreamState>(id, open->bidi, true);
        if (rv == 0) {
            ngtcp2_conn_set_stream_user_data(state.conn, id, stream.get());
            state.streams.emplace(id, stream);
        }
        std::lock_guard lock(state.mutex);
        open->done = true;
        if (rv == 0) {
            open->stream = stream;
            (open->bidi ? state.nextBidiId : state.nextUniId) = id + 4;
        }
        state.changed.notify_all();
    }
    std::lock_guard lock(state.mutex);
    std::erase_if(state.pendingOpens,
                  [](const auto& open) { return open->done || open->abandoned; });
    // Streams reserved meanwhile were counted against the credit published before.
    if (state.reservedOpens.empty()) publishStreamCredit(state);
}

Endpoint::Endpoint(std::shared_ptr<DatagramSocket> socket, ByteView resetKey)
    : socket_(std::move(socket)), socketDescriptor_(socket_->pollDescriptor()) {
    if (resetKey.size() == resetSecret_.size()) {
        std::copy(resetKey.begin(), resetKey.end(), resetSecret_.begin());
    } else {
        fillRandom(resetSecret_);
    }
    // Without them the loop falls back to waking every millisecond to look for work.
    wakeDescriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerDescriptor_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    pollDescriptor_ =
        wakeDescriptor_ >= 0 && timerDescriptor_ >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    auto watch = [this](int descriptor, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = descriptor;
        return epoll_ctl(pollDescriptor_, EPOLL_CTL_ADD, descriptor, &event) == 0;
    };
    if (pollDescriptor_ >= 0 &&
        (!watch(wakeDescriptor_, EPOLLIN | EPOLLET) || !watch(timerDescriptor_, EPOLLIN) ||
         (socketDescriptor_ >= 0 && !watch(socketDescriptor_, EPOLLIN)))) {
        ::close(pollDescriptor_);
        pollDescriptor_ = -1;
    }
}

Endpoint::~Endpoint() {
    std::fill(resetSecret_.begin(), resetSecret_.end(), 0);
    if (pollDescriptor_ >= 0) ::close(pollDescriptor_);
    if (timerDescriptor_ >= 0) ::close(timerDescriptor_);
    if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

void Endpoint::start() {
    if (socketDescriptor_ >= 0) {
        receiveBuffers_.resize(receiveSlots * receiveSlotSize);
        received_.resize(receiveSlots);
        for (std::size_t slot = 0; slot < receiveSlots; ++slot) {
            received_[slot].buffer =
                std::span(receiveBuffers_).subspan(slot * receiveSlotSize, receiveSlotSize);
        }
    }
    sendBatch_.resize(maxPacketsPerSend * maxPacketSize);
    loopThread_ = std::thread([this] { runLoop(); });
    if (socketDescriptor_ < 0) readerThread_ = std::thread([this] { runReader(); });
}

void Endpoint::wakeLoop() {
    if (!loopWaiting_) return;
    loopWaiting_ = false;
    if (pollDescriptor_ < 0) return;
    std::uint64_t one = 1;
    // Fails only when the counter is full, and a full counter wakes the loop all the same.
    [[maybe_unused]] ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
}

bool Endpoint::post(std::function<void()> task) {
    std::lock_guard lock(queueMutex_);
    if (stopRequested_) return false;
    tasks_.push_back(std::move(task));
    workQueued_.store(true, std::memory_order_release);
    wakeLoop();
    return true;
}

void Endpoint::stop() {
    std::call_once(stopOnce_, [this] {
        {
            std::lock_guard lock(queueMutex_);
            stopRequested_ = true;
            workQueued_.store(true, std::memory_order_release);
            wakeLoop();
        }
        if (loopThread_.joinable()) loopThread_.join();
        socket_->close();
        if (readerThread_.joinable()) readerThread_.join();
    });
}

void Endpoint::runReader() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        SocketAddress from;
        auto received = socket_->receive(buffer, from);
        if (!received) break;
        // No QUIC packet is empty, and ngtcp2 asserts on one.
        if (received.value() == 0) continue;
        std::lock_guard lock(queueMutex_);
        if (stopRequested_) break;
        if (packets_.size() >= maxQueuedPackets) continue;
        packets_.push_back(
            {Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.value())),
             from});
        workQueued_.store(true, std::memory_order_release);
        wakeLoop();
    }
}

bool Endpoint::receiveAhead() {
    if (socketDescriptor_ < 0) return false;
    auto count = socket_->receiveAvailable(received_);
    if (!count || count.value() == 0) return false;
    receivedAhead_ = count.value();
    return true;
}

void Endpoint::waitForWork(ngtcp2_tstamp until) {
    ForApplication woken = std::exchange(forApplication_, {});
    bool workWaits = false;
    {
        std::lock_guard lock(queueMutex_);
        workWaits = stopRequested_ || !tasks_.empty() || !packets_.empty();
    }
    if (workWaits || until <= timestampNow()) {
        if (!woken.empty()) wakeApplication(std::move(woken));
        return;
    }
    loopWakesAt_ = until;
    // Callers may run their tasks on the loop while this thread waits for work; a caller that
    // moves a timer earlier sets the wake-up timer, and a spinning wait sees workQueued_.
    hold_.lend();
    if (!woken.empty()) wakeApplication(std::move(woken));
    const ngtcp2_tstamp start = timestampNow();
    if (PathObserver* observer = pathObserverNow()) {
        observer->loopWaits(this, until == UINT64_MAX ? SteadyTime::max() : toSteady(until),
                            loopSpin_.worthSpinning());
    }
    waitLent(until, start);
    hold_.reclaim();
    timerMovedEarlier_.store(false, std::memory_order_relaxed);
    if (PathObserver* observer = pathObserverNow()) observer->loopWorks(this);
    if (std::exchange(wakeTimerSet_, false)) {
        const itimerspec disarm{};
        timerfd_settime(timerDescriptor_, 0, &disarm, nullptr);
    }
}

void Endpoint::waitLent(ngtcp2_tstamp until, ngtcp2_tstamp start) {
    // A loop that is busy with requests gets the next one sooner, and spares its callers and
    // peers the cost of waking it, by watching for it a little before it sleeps.
    if (loopSpin_.worthSpinning()) {
        const ngtcp2_tstamp spinEnd = std::min<ngtcp2_tstamp>(
            until,
            start + std::chrono::duration_cast<std::chrono::nanoseconds>(spinBudget).count());
        const auto preempted = static_cast<ngtcp2_tstamp>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(spinPreempted).count());
        auto workCame = [&] {
            return workQueued_.load(std::memory_order_acquire) ||
                   timerMovedEarlier_.load(std::memory_order_acquire) || receiveAhead();
        };
        ngtcp2_tstamp now = start;
        for (ngtcp2_tstamp last = start; now < spinEnd; last = now) {
            if (workCame()) {
                loopSpin_.record(std::chrono::nanoseconds(now - start));
                return;
            }
            sched_yield();
            now = timestampNow();
            if (now - last > preempted) {
                // The core went to another thread for longer than a wake-up costs. When that
                // thread brought the work (a caller or the peer's loop sharing our core), the
                // spin did what it is for; only a wait that is still empty lost its core.
                if (workCame()) {
                    loopSpin_.record(std::chrono::nanoseconds(now - start));
                    return;
                }
                loopSpin_.contended();
                break;
            }
        }
        if (now >= until) return;
    }
    {
        std::lock_guard lock(queueMutex_);
        if (stopRequested_ || !tasks_.empty() || !packets_.empty()) return;
        loopWaiting_ = true;
    }
    constexpr ngtcp2_tstamp longestWait = 3600 * NGTCP2_SECONDS;
    ngtcp2_tstamp now = timestampNow();
    ngtcp2_tstamp wait = until <= now ? 0 : std::min(until - now, longestWait);
    if (pollDescriptor_ < 0) wait = std::min<ngtcp2_tstamp>(wait, NGTCP2_MILLISECONDS);
    timespec timeout{static_cast<time_t>(wait / NGTCP2_SECONDS),
                     static_cast<long>(wait % NGTCP2_SECONDS)};
    int ready = 0;
    if (pollDescriptor_ < 0) {
        ::ppoll(nullptr, 0, &timeout, nullptr);
    } else {
        // The wake-up counter is watched edge-triggered, so it never needs reading back.
        std::array<epoll_event, 3> events{};
        ready = ::epoll_pwait2(pollDescriptor_, events.data(), static_cast<int>(events.size()),
                               &timeout, nullptr);
        if (ready < 0 && errno == ENOSYS) {
            // Kernels before 5.11 wait in milliseconds; a timer is never run early.
            const auto milliseconds =
                static_cast<int>((wait + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS);
            ready = ::epoll_wait(pollDescriptor_, events.data(), static_cast<int>(events.size()),
                                 milliseconds);
        }
        socketReadable_ = ready < 0;  // after a failed wait, look anyway
        bool workCame = false;
        for (int index = 0; index < ready; ++index) {
            const int descriptor = events[static_cast<std::size_t>(index)].data.fd;
            if (descriptor == socketDescriptor_) socketReadable_ = true;
            if (descriptor != timerDescriptor_) workCame = true;
        }
        // Work that came (rather than a timer) tells whether spinning would have caught it.
        if (workCame) loopSpin_.record(std::chrono::nanoseconds(timestampNow() - start));
    }
    std::lock_guard lock(queueMutex_);
    loopWaiting_ = false;
}

void Endpoint::readSocket() {
    // A loop woken only by a post knows the socket holds nothing and spares the call.
    if (socketDescriptor_ < 0 || !std::exchange(socketReadable_, true)) return;
    for (int batch = 0; batch < maxReceiveBatchesPerTurn; ++batch) {
        std::size_t count = std::exchange(receivedAhead_, 0);
        if (count == 0) {
            auto got = socket_->receiveAvailable(received_);
            if (!got || got.value() == 0) return;
            count = got.value();
        }
        // Each packet finds its connection anew: one handled earlier in the batch may have
        // closed or released it.
        for (std::size_t i = 0; i < count; ++i) {
            const ReceivedDatagram& slot = received_[i];
            const std::size_t step = slot.segmentSize > 0 ? slot.segmentSize : slot.length;
            // No QUIC packet is empty, and ngtcp2 asserts on one.
            for (std::size_t at = 0; at < slot.length; at += step) {
                handlePacket(slot.buffer.subspan(at, std::min(step, slot.length - at)), slot.from);
            }
        }
        writeReadConnections();
        if (count < received_.size()) return;
    }
}

void Endpoint::writeAfterRead(ConnectionState& state, std::size_t packetSize) {
    if (std::exchange(state.applicationFramesRead, false)) ++state.packetsSinceWrite;
    if (packetSize >= fullPacketSize) state.fullPacketSinceWrite = true;
    if (state.writeAfterRead) return;
    state.writeAfterRead = true;
    readSinceWrite_.push_back(state.shared_from_this());
}

namespace {

// Whether the write after a read would carry nothing of the application's: no stream data or end
// not yet sent, no datagram. (Opening a stream sends nothing until it has data; the write task
// that brings the data writes at once.)
bool nothingOfOursToSend(ConnectionState& state) {
    if (!state.datagramsToSend.empty()) return false;
    std::lock_guard lock(state.mutex);
    return std::none_of(state.streams.begin(), state.streams.end(), [](const auto& entry) {
        const StreamState& stream = *entry.second;
        return !stream.sendDead &&
               (stream.sentOffset < stream.writtenOffset || (stream.finWritten && !stream.finSent));
    });
}

// Whether the peer finished streams it has no credit back for yet while less than half of its
// credit for new ones is left: then the credit goes back at once, whatever else there is to send.
bool streamCreditRunsLow(const ConnectionState& state) {
    auto low = [](std::uint64_t closed, std::uint64_t held, std::uint64_t limit) {
        return closed > 0 && 2 * held > limit;
    };
    return low(state.peerBidiStreamsClosed, state.peerBidiStreamsHeld,
               state.settings.maxIncomingBidiStreams) ||
           low(state.peerUniStreamsClosed, state.peerUniStreamsHeld,
               state.settings.maxIncomingUniStreams);
}

// Whether the few packets read since the last write brought whole requests: every stream they
// carried data for has its end now.
bool requestsCompleteSinceWrite(ConnectionState& state) {
    if (state.packetsSinceWrite > maxHeldRequestPackets || state.streamsReadSinceWrite.empty()) {
        return false;
    }
    std::lock_guard lock(state.mutex);
    return std::all_of(state.streamsReadSinceWrite.begin(), state.streamsReadSinceWrite.end(),
                       [&](std::int64_t id) {
                           const StreamState* stream = streamOf(state, id);
                           return stream == nullptr || stream->finReceived;
                       });
}

// We have nothing to send, and what the application's packets brought since the last write is
// one small packet or a few that end their streams (beside any packets of acknowledgements
// alone): their acknowledgement may wait briefly for the reply the application is likely
// writing. Bulk data and handshakes are acknowledged at once.
bool mayHoldAcknowledgement(ConnectionState& state) {
    if (state.conn == nullptr || state.closing ||
        !ngtcp2_conn_get_handshake_completed(state.conn) || streamCreditRunsLow(state)) {
        return false;
    }
    const bool oneSmallPacket = state.packetsSinceWrite <= 1 && !state.fullPacketSinceWrite;
    return (oneSmallPacket || requestsCompleteSinceWrite(state)) && nothingOfOursToSend(state);
}

// Whether something that came for the application waits for it to take: a stream not yet
// accepted, or bytes or an end not yet read.
bool applicationHasUnread(ConnectionState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.incomingBidi.empty() || !state.incomingUni.empty()) return true;
    return std::any_of(state.streams.begin(), state.streams.end(), [](const auto& entry) {
        const StreamState& stream = *entry.second;
        return !stream.readCancelled && !stream.resetByPeer &&
               (stream.receivedBytes > 0 || (stream.finReceived && !stream.finConsumed));
    });
}

}  // namespace

void Endpoint::writeReadConnections() {
    for (auto& state : std::exchange(readSinceWrite_, {})) {
        state->writeAfterRead = false;
        // Answers go out with the acknowledgement of what they answer, and a stream handed on
        // wakes its acceptor with the others.
        if (!state->streamsToAnswer.empty()) answerHeldStreams(*state);
        // Decided before the waiters wake, so they find the mutex free.
        const bool hold = mayHoldAcknowledgement(*state);
        // Woken once the turn is done. A packet that ended the connection woke every waiter
        // already; waking again is harmless, and the connection itself is not touched.
        if (std::exchange(state->connectionWaitersToWake, false))
            forApplication_.connections.push_back(state);
        for (auto& stream : state->readersToWake) {
            stream->readerWakeQueued = false;
            forApplication_.streams.push_back(std::move(stream));
        }
        state->readersToWake.clear();
        if (hold) {
            // Only acknowledgements and the like came: they call for no answer of ours, and
            // ngtcp2's own timers answer whatever else asks for one.
            if (state->packetsSinceWrite == 0) continue;
            if (state->acknowledgeBy == 0) {
                const ngtcp2_tstamp now = timestampNow();
                state->acknowledgeBy = now + acknowledgementHold;
                state->acknowledgeHoldEnds = now + longestAcknowledgementHold;
                touch(*state);
            }
            continue;
        }
        writeConnection(*state);  // does nothing for a connection closed meanwhile
    }
}

namespace {

// Hands a held stream to acceptStream with every byte it brought.
void acceptHeld(ConnectionState& state, const std::shared_ptr<StreamState>& stream) {
    stream->held = false;
    {
        std::lock_guard lock(state.mutex);
        state.incomingBidi.push_back(stream);
    }
    state.connectionWaitersToWake = true;
}

// Ends a held stream with `reply`: its bytes are wiped and dropped (their connection credit
// returns at once) and a peer still sending is told to stop.
void replyToHeld(ConnectionState& state, StreamState& stream, Bytes reply) {
    stream.held = false;
    noteStep(state, stream.id, StreamStep::accepted);
    std::size_t consumed = 0;
    bool ended = false;
    {
        std::lock_guard lock(state.mutex);
        consumed = stream.receivedBytes;
        for (Bytes& chunk : stream.received)
            std::fill(chunk.begin(), chunk.end(), 0);
        stream.received.clear();
        stream.receivedBytes = 0;
        ended = stream.finReceived;
        stream.finConsumed = ended;
        stream.readCancelled = !ended;
        if (!reply.empty()) {
            stream.writtenOffset += reply.size();
            stream.unacknowledged += reply.size();
            stream.sendChunks.push_back(std::move(reply));
        }
        stream.finWritten = true;
    }
    noteStep(state, stream.id, StreamStep::taken);
    noteStep(state, stream.id, StreamStep::written);
    if (consumed > 0) {
        ngtcp2_conn_extend_max_stream_offset(state.conn, stream.id, consumed);
        ngtcp2_conn_extend_max_offset(state.conn, consumed);
    }
    if (!ended) ngtcp2_conn_shutdown_stream_read(state.conn, stream.id, 0);
}

}  // namespace

void Endpoint::handOverHeld(ConnectionState& state, const std::shared_ptr<StreamState>& stream,
                            const StreamTaker& taker) {
    stream->held = false;
    noteStep(state, stream->id, StreamStep::accepted);
    forApplication_.handOvers.push_back({state.shared_from_this(), stream, taker});
}

void Endpoint::wakeApplication(ForApplication woken) {
    for (auto& connection : woken.connections)
        connection->changed.notify_all();
    for (auto& stream : woken.streams)
        stream->changed.notify_all();
    for (HandOver& handOver : woken.handOvers) {
        // A connection that ended meanwhile has nothing left to answer on.
        if (handOver.connection->lifetime.context.done()) continue;
        std::unique_ptr<Stream> handle(new Stream(handOver.connection, handOver.stream));
        try {
            handOver.taker(std::move(handle));
        } catch (...) {
            // The stream went with the taker's arguments, and was dropped (so cancelled) there.
        }
    }
}

void Endpoint::sendOut(ByteView packets, std::size_t segmentSize, const SocketAddress& to) {
    if (borrowedSends_ != nullptr) {
        borrowedSends_->push_back({Bytes(packets.begin(), packets.end()), segmentSize, to});
        return;
    }
    (void)socket_->sendSegments(packets, segmentSize, to);
}

void Endpoint::answerHeldStreams(ConnectionState& state) {
    Bytes gathered;
    for (auto& stream : std::exchange(state.streamsToAnswer, {})) {
        stream->answerQueued = false;
        if (!stream->held || state.conn == nullptr || state.closing) continue;
        // Only this side appends to `received`, and nobody reads a held stream, so the bytes
        // may be looked at without the mutex.
        bool reset = false;
        bool ended = false;
        {
            std::lock_guard lock(state.mutex);
            reset = stream->resetByPeer.has_value();
            ended = stream->finReceived;
        }
        StreamAnswer answer;
        if (!reset && state.answerer) {
            ByteView received;
            if (stream->received.size() == 1) {
                received = stream->received.front();
            } else {
                std::fill(gathered.begin(), gathered.end(), 0);
                gathered.clear();
                for (const Bytes& chunk : stream->received)
                    gathered.insert(gathered.end(), chunk.begin(), chunk.end());
                received = gathered;
            }
            try {
                answer = state.answerer(received, ended);
            } catch (...) {
                answer = StreamAnswer::accept();
            }
        }
        if (answer.action == StreamAnswer::Action::waitForMore && !ended) continue;
        std::erase(state.heldStreams, stream);
        if (answer.action == StreamAnswer::Action::reply) {
            replyToHeld(state, *stream, std::move(answer.reply));
        } else if (answer.action == StreamAnswer::Action::handOver && answer.taker) {
            handOverHeld(state, stream, answer.taker);
        } else {
            acceptHeld(state, stream);
        }
    }
    std::fill(gathered.begin(), gathered.end(), 0);
}

void Endpoint::acceptHeldStreams(ConnectionState& state, ngtcp2_tstamp now) {
    std::vector<std::shared_ptr<StreamState>> due;
    std::erase_if(state.heldStreams, [&](const std::shared_ptr<StreamState>& stream) {
        if (stream->holdEnds > now) return false;
        due.push_back(stream);
        return true;
    });
    for (auto& stream : due)
        acceptHeld(state, stream);
    if (std::exchange(state.connectionWaitersToWake, false)) notify(state);
}

void Endpoint::giveBackLoop() {
    // A borrowed turn can only have touched connections, so their timers are all that changed.
    const ngtcp2_tstamp due = nextExpiry();
    if (due < loopWakesAt_) {
        loopWakesAt_ = due;
        // A spinning loop thread looks again at once; a sleeping one wakes at `due`.
        timerMovedEarlier_.store(true, std::memory_order_release);
        bool woken = false;
        if (timerDescriptor_ >= 0 && pollDescriptor_ >= 0) {
            const auto nanoseconds = static_cast<long long>(std::max<ngtcp2_tstamp>(due, 1));
            itimerspec at{};
            at.it_value.tv_sec = static_cast<time_t>(nanoseconds / NGTCP2_SECONDS);
            at.it_value.tv_nsec = static_cast<long>(nanoseconds % NGTCP2_SECONDS);
            woken = timerfd_settime(timerDescriptor_, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
            wakeTimerSet_ = wakeTimerSet_ || woken;
        }
        if (!woken) {
            std::lock_guard lock(queueMutex_);
            wakeLoop();
        }
    }
    hold_.giveBack();
}

void Endpoint::runLoop() {
    // Pacing asks to send again within microseconds; the default 50 µs timer slack would add
    // that much to every such wait.
    constexpr unsigned long loopTimerSlackNanoseconds = 1000;
    prctl(PR_SET_TIMERSLACK, loopTimerSlackNanoseconds, 0, 0, 0);
    // Swapped with the queues each turn, so both keep their room and a turn allocates nothing.
    std::vector<std::function<void()>> tasks;
    std::vector<Packet> packets;
    for (;;) {
        handleTimers();
        waitForWork(nextExpiry());
        readSocket();
        {
            std::lock_guard lock(queueMutex_);
            if (stopRequested_) break;
            tasks.swap(tasks_);
            packets.swap(packets_);
            workQueued_.store(false, std::memory_order_relaxed);
        }
        for (auto& packet : packets)
            handlePacket(packet.data, packet.from);
        writeReadConnections();
        for (auto& task : tasks)
            task();
        tasks.clear();
        packets.clear();
    }
    // Shutting down: tell every peer, then drop all state.
    for (auto& state : connections()) {
        if (state->conn != nullptr && !state->closing) {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
            closeConnection(*state, error);
        }
        state->finish({ConnectionEnd::Cause::endpointClosed, Side::local, 0, {}});
        release(*state);
    }
    stopping();
    readSinceWrite_.clear();
    forApplication_ = {};
    touched_.clear();
    timers_.clear();
    std::lock_guard lock(queueMutex_);
    tasks_.clear();
    packets_.clear();
}

void Endpoint::touch(ConnectionState& state) {
    if (state.timerStale) return;
    state.timerStale = true;
    touched_.push_back(state.shared_from_this());
}

void Endpoint::unschedule(ConnectionState& state) {
    if (state.timerDue != UINT64_MAX) timers_.erase({state.timerDue, &state});
    state.timerDue = UINT64_MAX;
}

void Endpoint::refreshTimers() {
    for (auto& state : touched_) {
        state->timerStale = false;
        ngtcp2_tstamp due = UINT64_MAX;
        if (state->conn != nullptr) {
            due = state->closing              ? state->drainUntil
                  : state->acknowledgeBy != 0 ? state->acknowledgeBy
                                              : ngtcp2_conn_get_expiry(state->conn);
            if (!state->closing) {
                for (const auto& stream : state->heldStreams)
                    due = std::min(due, stream->holdEnds);
            }
        }
        if (due == state->timerDue) continue;  // most turns leave a connection's timer alone
        unschedule(*state);
        state->timerDue = due;
        if (due != UINT64_MAX) timers_.emplace(std::pair(due, state.get()), state);
    }
    touched_.clear();  // keeps its room for the next turn
}

ngtcp2_tstamp Endpoint::nextExpiry() {
    refreshTimers();
    return timers_.empty() ? UINT64_MAX : timers_.begin()->first.first;
}

void Endpoint::handleTimers() {
    refreshTimers();
    ngtcp2_tstamp now = timestampNow();
    std::vector<std::shared_ptr<ConnectionState>> due;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        std::shared_ptr<ConnectionState> state = timers_.begin()->second;
        unschedule(*state);
        due.push_back(std::move(state));
    }
    for (auto& state : due) {
        if (state->conn == nullptr) continue;
        touch(*state);
        if (state->closing) {
            if (now >= state->drainUntil) release(*state);
            continue;
        }
        if (!state->heldStreams.empty()) acceptHeldStreams(*state, now);
        // While an acknowledgement waits for a reply to carry it, ngtcp2's timers wait with it:
        // its own acknowledgement timer (an eighth of the round trip) would send it alone, and
        // the rest (loss, keep-alive, idle) can bear the hold.
        if (state->acknowledgeBy > now) continue;
        if (state->acknowledgeBy != 0 && now < state->acknowledgeHoldEnds &&
            applicationHasUnread(*state)) {
            state->acknowledgeBy = std::min(now + acknowledgementHold, state->acknowledgeHoldEnds);
            continue;
        }
        if (ngtcp2_conn_get_expiry(state->conn) > now) {
            if (state->acknowledgeBy != 0) writeConnection(*state);
            continue;
        }
        int rv = ngtcp2_conn_handle_expiry(state->conn, now);
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            state->finish({ConnectionEnd::Cause::idleTimeout, Side::local, 0, {}});
            release(*state);
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            state->finish({ConnectionEnd::Cause::handshakeTimeout, Side::local, 0, {}});
            release(*state);
        } else if (rv != 0) {
            handleConnectionError(*state, rv);
        } else {
            writeConnection(*state);
        }
    }
}

void Endpoint::announceHandshake(ConnectionState& state) {
    std::string expected = state.isServer ? std::string() : state.clientOptions.alpn;
    std::string selected = selectedAlpn(state.tls);
    if (selected.empty() || (!expected.empty() && selected != expected)) {
        // TLS alert no_application_protocol.
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, 120, nullptr, 0);
        closeConnection(state, error);
        return;
    }
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(state.conn);
    std::size_t limit = 0;
    if (state.settings.datagrams && remote != nullptr && remote->max_datagram_frame_size > 3) {
        std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(state.conn);
        std::size_t byPacket = packet > datagramOverhead ? packet - datagramOverhead : 0;
        std::size_t byFrame = static_cast<std::size_t>(
            std::min<std::uint64_t>(remote->max_datagram_frame_size - 3, 65535));
        limit = std::min(byPacket, byFrame);
    }
    {
        std::lock_guard lock(state.mutex);
        state.handshakeCompleted = true;
        publishStreamCredit(state);
        state.datagramsNegotiated = limit > 0;
        state.datagramLimit = limit;
        state.changed.notify_all();
    }
    handshakeCompleted(state);
}

void Endpoint::readPacket(ConnectionState& state, ByteView packet, const SocketAddress& from) {
    if (state.conn == nullptr) return;
    touch(state);
    if (state.closing) {
        // In the closing period every packet is answered with the close again.
        if (!state.closePacket.empty()) sendPacket(from, state.closePacket);
        return;
    }
    SocketAddress local = localAddress();
    SocketAddress remote = from;
    ngtcp2_path path{{local.data(), local.size()}, {remote.data(), remote.size()}, nullptr};
    ngtcp2_pkt_info info{};
    state.applicationFramesRead = false;
    int rv = ngtcp2_conn_read_pkt(state.conn, &path, &info, packet.data(), packet.size(),
                                  timestampNow());
    // Announced before the next packet is read, so a close the peer sends right after its side
    // of the handshake (a busy server, say) ends an established connection, not the handshake.
    bool completed = std::exchange(state.handshakeJustCompleted, false);
    if (rv == 0) {
        // A client sends its last handshake flight before its dial returns, so that nothing the
        // caller does next (another dial, say) can reach the server ahead of it.
        if (completed && !state.isServer) writeConnection(state);
        if (completed) announceHandshake(state);
        // Acknowledgements and replies go out once for the whole batch of received packets.
        writeAfterRead(state, packet.size());
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(state.conn, &error);
        ConnectionEnd end;
        end.side = Side::peer;
        end.code = error.error_code;
        if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            end.cause = ConnectionEnd::Cause::applicationClose;
            end.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
        } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
            end.cause = ConnectionEnd::Cause::idleTimeout;
        } else {
            end.cause = ConnectionEnd::Cause::transportError;
        }
        state.finish(std::move(end));  // a stateless reset was recorded first and stands
        state.closing = true;
        state.drainUntil = timestampNow() + 3 * ngtcp2_conn_get_pto(state.conn);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        state.finish({ConnectionEnd::Cause::transportError, Side::local, 0, {}});
        release(state);
        return;
    }
    handleConnectionError(state, rv);
}

void Endpoint::handleConnectionError(ConnectionState& state, int error) {
    ngtcp2_connection_close_error close;
    if (error == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &close, ngtcp2_conn_get_tls_alert(state.conn), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
    }
    closeConnection(state, close);
}

void Endpoint::closeConnection(ConnectionState& state, std::uint64_t code,
                               std::string_view reason) {
    reason = reason.substr(0, std::min(reason.size(), maxCloseReason));
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    closeConnection(state, close);
}

void Endpoint::closeConnection(ConnectionState& state, const ngtcp2_connection_close_error& close) {
    if (state.conn == nullptr || state.closing) return;
    touch(state);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        state.conn, &path.path, &info, buffer.data(), buffer.size(), &close, timestampNow());
    ConnectionEnd end;
    end.side = Side::local;
    end.code = close.error_code;
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        end.cause = ConnectionEnd::Cause::applicationClose;
        end.reason.assign(reinterpret_cast<const char*>(close.reason), close.reasonlen);
    } else {
        end.cause = ConnectionEnd::Cause::transportError;
    }
    state.closing = true;
    state.drainUntil = timestampNow() + 3 * ngtcp2_conn_get_pto(state.conn);
    if (written > 0) {
        state.closePacket.assign(buffer.begin(), buffer.begin() + written);
        SocketAddress remote;
        {
            std::lock_guard lock(state.mutex);
            remote = state.remote;
        }
        sendPacket(remote, state.closePacket);
    }
    // Recorded once the close is on its way, so a caller of Connection::close returns after it.
    state.finish(std::move(end));
}

void Endpoint::release(ConnectionState& state) {
    forget(state);
    unschedule(state);
    if (state.conn != nullptr) {
        ngtcp2_conn_del(state.conn);
        state.conn = nullptr;
    }
    if (state.tls != nullptr) {
        gnutls_deinit(state.tls);
        state.tls = nullptr;
    }
    state.finish({ConnectionEnd::Cause::endpointClosed, Side::local, 0, {}});
    state.streams.clear();
    state.heldStreams.clear();
    state.streamsToAnswer.clear();
    state.answerer = nullptr;  // and what it holds, with the connection
    notify(state);
}

void Endpoint::sendPacket(const SocketAddress& to, ByteView packet) {
    // Errors are losses; QUIC recovers or the idle timer ends the connection.
    (void)socket_->sendTo(packet, to);
}

namespace {

struct StreamChoice {
    StreamState* stream = nullptr;
    std::array<ngtcp2_vec, 16> vectors{};
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    bool fin = false;
};

// Picks the next stream with something to send, round-robin from `state.nextStreamToServe`.
StreamChoice chooseStream(ConnectionState& state, const std::vector<std::int64_t>& skipped) {
    StreamChoice choice;
    if (state.streams.empty()) return choice;
    std::lock_guard lock(state.mutex);
    auto start = state.streams.lower_bound(state.nextStreamToServe);
    for (std::size_t visited = 0; visited < state.streams.size(); ++visited, ++start) {
        if (start == state.streams.end()) start = state.streams.begin();
        StreamState& stream = *start->second;
        if (stream.sendDead || (!stream.bidi && !stream.local)) continue;
        if (std::find(skipped.begin(), skipped.end(), stream.id) != skipped.end()) continue;
        bool hasData = stream.sentOffset < stream.writtenOffset;
        bool hasFin = stream.finWritten && !stream.finSent;
        if (!hasData && !hasFin) continue;
        choice.stream = &stream;
        std::uint64_t base = stream.sendChunksBase;
        for (const Bytes& chunk : stream.sendChunks) {
            if (choice.count == choice.vectors.size()) break;
            std::uint64_t chunkEnd = base + chunk.size();
            if (chunkEnd > stream.sentOffset) {
                std::size_t skip = stream.sentOffset > base ? stream.sentOffset - base : 0;
                choice.vectors[choice.count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip,
                                                  chunk.size() - skip};
                choice.bytes += chunk.size() - skip;
            }
            base = chunkEnd;
        }
        choice.fin = stream.finWritten && stream.sentOffset + choice.bytes == stream.writtenOffset;
        state.nextStreamToServe = stream.id + 1;
        return choice;
    }
    return choice;
}

}  // namespace

// Gives the peer credit for as many new streams as it finished since the last packet we sent.
void returnStreamCredit(ConnectionState& state) {
    if (state.peerBidiStreamsClosed > 0) {
        state.peerBidiStreamsHeld -= state.peerBidiStreamsClosed;
        ngtcp2_conn_extend_max_streams_bidi(state.conn,
                                            std::exchange(state.peerBidiStreamsClosed, 0));
    }
    if (state.peerUniStreamsClosed > 0) {
        state.peerUniStreamsHeld -= state.peerUniStreamsClosed;
        ngtcp2_conn_extend_max_streams_uni(state.conn,
                                           std::exchange(state.peerUniStreamsClosed, 0));
    }
}

// A peer's STOP_SENDING makes ngtcp2 reset the stream, and it tells us only as a shut sending
// side when we next write. A writer blocked on backpressure writes nothing, so ask for it: a
// write into a buffer too small for any frame reports a shut side and otherwise does nothing.
void detectStoppedStreams(ConnectionState& state) {
    std::vector<StreamState*> blocked;
    {
        std::lock_guard lock(state.mutex);
        for (auto& [id, stream] : state.streams) {
            if (stream->writerBlocked && !stream->sendDead && !stream->finSent &&
                !stream->writeCancelled && !stream->stopSendingByPeer) {
                blocked.push_back(stream.get());
            }
        }
    }
    for (StreamState* stream : blocked) {
        std::uint8_t tiny = 0;
        ngtcp2_ssize consumed = -1;
        ngtcp2_ssize rv = ngtcp2_conn_writev_stream(state.conn, nullptr, nullptr, &tiny, 1,
                                                    &consumed, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                                    stream->id, nullptr, 0, timestampNow());
        if (rv != NGTCP2_ERR_STREAM_SHUT_WR) continue;
        stream->sendDead = true;
        std::lock_guard lock(state.mutex);
        stream->stopSendingByPeer = 0;
        stream->changed.notify_all();
    }
}

namespace {

// ngtcp2 0.12 gives the time its pacing lets the next packet leave (microseconds after the last)
// as the connection's next expiry even when nothing is left to send, so a loop that wrote
// everything would wake then for nothing, and a caller or handler that wrote from its own thread
// would wake the sleeping loop thread for it. After such a write the pacing time is dropped by
// ngtcp2's own rule, which lets a packet due within a millisecond leave at once: expiring the
// connection "now" clears it, and fires nothing else, as nothing else is due yet.
void dropPacingTime(ConnectionState& state, ngtcp2_tstamp now) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(state.conn);
    if (expiry <= now || expiry > now + NGTCP2_MILLISECONDS || !nothingOfOursToSend(state)) return;
    (void)ngtcp2_conn_handle_expiry(state.conn, now);
}

}  // namespace

void Endpoint::writeConnection(ConnectionState& state) {
    if (state.conn == nullptr || state.closing) return;
    touch(state);
    // Stream credit rides on packets that go out anyway: data of ours or an acknowledgement of
    // the peer's; a write that may send nothing (a timer's) leaves it for later unless it runs low.
    if (state.packetsSinceWrite > 0 || streamCreditRunsLow(state) || !nothingOfOursToSend(state)) {
        returnStreamCredit(state);
    }
    // Whatever goes out now carries the acknowledgements of everything read so far.
    state.packetsSinceWrite = 0;
    state.fullPacketSinceWrite = false;
    state.streamsReadSinceWrite.clear();
    state.acknowledgeBy = 0;
    detectStoppedStreams(state);
    std::size_t packetSize =
        std::min(maxPacketSize, ngtcp2_conn_get_path_max_tx_udp_payload_size(state.conn));
    // Full-size packets collect in sendBatch_ and go out together, the first shorter one last.
    std::size_t batched = 0;
    std::size_t packetsBatched = 0;
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_tstamp now = timestampNow();
    std::vector<std::int64_t> skipped;
    SocketAddress remote;
    {
        std::lock_guard lock(state.mutex);
        remote = state.remote;
    }
    auto sendBatched = [&] {
        if (batched > 0) sendOut({sendBatch_.data(), batched}, packetSize, remote);
        batched = 0;
        packetsBatched = 0;
    };
    // Datagrams and stream data take turns by packet, so neither starves the other.
    bool datagramTurn = true;
    bool nothingMore = false;  // ngtcp2 had nothing more to write
    for (int packets = 0; packets < maxPacketsPerWrite;) {
        std::uint8_t* buffer = sendBatch_.data() + batched;
        ngtcp2_ssize written = 0;
        StreamChoice choice;
        bool useDatagram = !state.datagramsToSend.empty();
        if (!useDatagram || !datagramTurn) {
            choice = chooseStream(state, skipped);
            if (choice.stream != nullptr) useDatagram = false;
        }
        if (useDatagram) {
            const Bytes& datagram = state.datagramsToSend.front();
            ngtcp2_vec vector{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(state.conn, &path.path, &info, buffer, packetSize,
                                                  &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                                  &vector, 1, now);
            if (accepted || written == NGTCP2_ERR_INVALID_ARGUMENT) {
                state.datagramsToSend.pop_front();
            }
            if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT) {
                continue;
            }
            if (written == NGTCP2_ERR_INVALID_STATE) {
                state.datagramsToSend.clear();
                continue;
            }
        } else {
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (choice.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize consumed = -1;
            written = ngtcp2_conn_writev_stream(
                state.conn, &path.path, &info, buffer, packetSize, &consumed,
                choice.stream != nullptr ? flags : NGTCP2_WRITE_STREAM_FLAG_NONE,
                choice.stream != nullptr ? choice.stream->id : -1, choice.vectors.data(),
                choice.count, now);
            if (choice.stream != nullptr && consumed >= 0) {
                choice.stream->sentOffset += static_cast<std::uint64_t>(consumed);
                const bool finSent =
                    choice.fin && static_cast<std::uint64_t>(consumed) == choice.bytes;
                if (finSent) choice.stream->finSent = true;
                if (consumed > 0 || finSent) {
                    noteStep(state, choice.stream->id, StreamStep::sent);
                }
            }
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                skipped.push_back(choice.stream->id);
                continue;
            }
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                StreamState& stream = *choice.stream;
                stream.sendDead = true;
                std::lock_guard lock(state.mutex);
                if (written == NGTCP2_ERR_STREAM_SHUT_WR && !stream.finSent &&
                    !stream.writeCancelled && !stream.stopSendingByPeer) {
                    stream.stopSendingByPeer = 0;
                    stream.changed.notify_all();
                }
                continue;
            }
        }
        if (written < 0) {
            sendBatched();
            handleConnectionError(state, static_cast<int>(written));
            return;
        }
        if (written == 0) {
            nothingMore = true;
            break;
        }
        batched += static_cast<std::size_t>(written);
        ++packetsBatched;
        if (static_cast<std::size_t>(written) < packetSize || packetsBatched == maxPacketsPerSend) {
            sendBatched();
        }
        ++packets;
        datagramTurn = !datagramTurn;
        if (packets == maxPacketsPerWrite) {
            // More may be ready; let queued packets and tasks run first.
            post([weak = state.weak_from_this(), this] {
                if (auto strong = weak.lock()) writeConnection(*strong);
            });
        }
    }
    sendBatched();
    ngtcp2_conn_update_pkt_tx_time(state.conn, now);
    if (nothingMore) dropPacingTime(state, now);
}

}  // namespace corvane::quic::detail
