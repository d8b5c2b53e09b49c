// The blocking Stream and Connection calls: they wait on the connection's shared state and hand
// every ngtcp2 call to the loop.
#include <algorithm>
#include <cstring>

#include "engine.hpp"
#include "wait.hpp"

namespace corvane::quic {

using detail::ConnectionState;
using detail::Endpoint;
using detail::StreamState;

namespace {

// Bytes of one write kept as one chunk of the send buffer.
constexpr std::size_t maxChunk = 64 * 1024;

// Read bytes that may wait for a later write task before they return as credit. A quarter of
// the smallest window at most, so the peer always has credit left while they wait.
std::uint64_t creditBatch(const TransportSettings& settings) {
    constexpr std::uint64_t largestBatch = 64 * 1024;
    return std::max<std::uint64_t>(
        1, std::min({largestBatch, settings.streamWindow / 4, settings.connectionWindow / 4}));
}

// Where a task for the loop runs: posted to the loop thread, or right here when the loop thread
// waits for work (for the short tasks after which nothing more is likely to be written soon).
enum class Run { posted, hereIfFree };

// Runs `task` with the connection on its loop; false when the loop is gone. Streams handed to
// callers ahead of their open are opened first, so that the task finds every stream it names.
template <typename Task>
bool onLoop(const std::shared_ptr<ConnectionState>& state, Task task, Run where = Run::posted) {
    std::shared_ptr<Endpoint> endpoint = state->endpoint.lock();
    if (!endpoint) return false;
    Endpoint* raw = endpoint.get();
    auto run = [state, raw, task = std::move(task)]() mutable {
        if (state->conn == nullptr || state->closing) return;
        raw->touch(*state);
        std::vector<std::shared_ptr<StreamState>> reserved;
        {
            std::lock_guard lock(state->mutex);
            if (!state->reservedOpens.empty()) reserved = detail::takeReservedOpens(*state);
        }
        detail::openReserved(*state, std::move(reserved));
        task(*raw, *state);
    };
    return where == Run::hereIfFree ? endpoint->runOrPost(std::move(run))
                                    : endpoint->post(std::move(run));
}

// Under the mutex: whether the caller must post a write task (postFlush) for what it just gave
// the connection, which it does after releasing the mutex; false when one is queued already.
bool claimFlush(ConnectionState& state) {
    if (state.flushScheduled) return false;
    state.flushScheduled = true;
    return true;
}

void postFlush(const std::shared_ptr<ConnectionState>& state, Run where = Run::posted);

// Asks the loop to write; requests made before the loop gets to it are served by one write.
void flush(const std::shared_ptr<ConnectionState>& state) {
    bool claimed = false;
    {
        std::lock_guard lock(state->mutex);
        claimed = claimFlush(*state);
    }
    if (claimed) postFlush(state);
}

void postFlush(const std::shared_ptr<ConnectionState>& state, Run where) {
    bool posted = onLoop(
        state,
        [](Endpoint& endpoint, ConnectionState& s) {
            std::vector<std::pair<std::int64_t, std::uint64_t>> credit;  // stream id, bytes
            std::vector<std::shared_ptr<StreamState>> reserved;
            {
                std::lock_guard lock(s.mutex);
                s.flushScheduled = false;
                // A write made before the flag fell counted on this task, also on a stream handed
                // out after the task began (and its open was taken): open those now, or their data
                // waits for some later task.
                reserved = detail::takeReservedOpens(s);
                for (Bytes& datagram : s.datagramsOutgoing) {
                    if (s.datagramsToSend.size() >= detail::maxQueuedDatagrams) {
                        s.datagramsToSend.pop_front();
                    }
                    s.datagramsToSend.push_back(std::move(datagram));
                }
                s.datagramsOutgoing.clear();
                for (auto& stream : s.creditToReturn) {
                    credit.emplace_back(stream->id, stream->creditToReturn);
                    stream->creditToReturn = 0;
                }
                s.creditToReturn.clear();
                s.creditHeld = 0;
            }
            detail::openReserved(s, std::move(reserved));
            // What the readers consumed since the last write task returns as flow credit at once.
            for (auto [id, bytes] : credit) {
                ngtcp2_conn_extend_max_stream_offset(s.conn, id, bytes);
                ngtcp2_conn_extend_max_offset(s.conn, bytes);
            }
            endpoint.writeConnection(s);
        },
        where);
    if (!posted) {
        std::lock_guard lock(state->mutex);
        state->flushScheduled = false;
    }
}

// Under the mutex: hands the stream's received bytes, up to `most`, to `take(piece, chunk)` in
// order; `chunk` is the queued chunk `piece` lies in, which the call may take over when `piece`
// is all of it.
template <typename Take>
void takeReceived(StreamState& s, std::size_t most, Take take) {
    std::size_t taken = 0;
    while (taken < most && !s.received.empty()) {
        Bytes& front = s.received.front();
        std::size_t length = std::min(most - taken, front.size() - s.receivedFrontOffset);
        take(ByteView(front.data() + s.receivedFrontOffset, length), front);
        taken += length;
        s.receivedFrontOffset += length;
        if (s.receivedFrontOffset >= front.size()) {
            s.received.pop_front();
            s.receivedFrontOffset = 0;
        }
    }
    s.receivedBytes -= taken;
}

// Under the mutex: `consumed` bytes read from `stream` return as flow-control credit with the
// next write task, which a read asks for only once enough has gathered, so small reads wake the
// loop only now and then. True when the caller must ask for it now.
bool holdCredit(ConnectionState& c, const std::shared_ptr<StreamState>& stream,
                std::size_t consumed) {
    if (consumed == 0) return false;
    if (stream->creditToReturn == 0) c.creditToReturn.push_back(stream);
    stream->creditToReturn += consumed;
    c.creditHeld += consumed;
    return c.creditHeld >= creditBatch(c.settings);
}

// Under the mutex, held by `lock`: waits until the stream has bytes to read or its end, and then
// returns no error; else the error that ends reading.
Error awaitReadable(std::unique_lock<std::mutex>& lock, ConnectionState& c, StreamState& s,
                    const Context& ctx) {
    Error waited = detail::waitUntil(lock, s.changed, ctx, &s.readDeadline, [&] {
        return s.receivedBytes > 0 || s.finReceived || s.resetByPeer || s.readCancelled ||
               c.ended || s.closed;
    });
    if (s.readCancelled) return Error(ErrorKind::locallyCancelled, "stream reading was cancelled");
    if (s.resetByPeer) {
        return Error(ErrorKind::streamReset, "stream was reset by the peer", *s.resetByPeer);
    }
    if (s.receivedBytes > 0 || s.finReceived) return {};
    if (waited) return waited;
    if (c.ended) return detail::endedError(*c.ended);
    return Error(ErrorKind::connectionClosed, "stream closed");
}

}  // namespace

// ---- Stream

Stream::Stream(std::shared_ptr<ConnectionState> connection, std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Stream::~Stream() {
    bool cancelReading = false;
    bool cancelWriting = false;
    {
        std::lock_guard lock(connection_->mutex);
        bool canRead = state_->bidi || !state_->local;
        bool canWrite = state_->bidi || state_->local;
        cancelReading = canRead && !state_->finConsumed && !state_->readCancelled &&
                        !state_->resetByPeer && !state_->closed;
        cancelWriting = canWrite && !state_->finWritten && !state_->writeCancelled &&
                        !state_->stopSendingByPeer && !state_->closed;
    }
    if (cancelReading) cancelRead(0);
    if (cancelWriting) cancelWrite(0);
}

std::int64_t Stream::id() const {
    return state_->id;
}
bool Stream::isBidirectional() const {
    return state_->bidi;
}

Result<std::size_t> Stream::read(const Context& ctx, std::span<std::uint8_t> buffer) {
    ConnectionState& c = *connection_;
    StreamState& s = *state_;
    if (!s.bidi && s.local) return Error(ErrorKind::invalidArgument, "stream is send-only");
    if (buffer.empty()) return Error(ErrorKind::invalidArgument, "read buffer is empty");
    std::unique_lock lock(c.mutex);
    if (Error error = awaitReadable(lock, c, s, ctx)) return error;
    if (s.receivedBytes > 0) {
        std::size_t copied = 0;
        takeReceived(s, buffer.size(), [&](ByteView piece, Bytes&) {
            std::memcpy(buffer.data() + copied, piece.data(), piece.size());
            copied += piece.size();
        });
        const bool creditDue = holdCredit(c, state_, copied);
        lock.unlock();
        detail::noteStep(c, s.id, detail::StreamStep::taken);
        if (creditDue) flush(connection_);
        return copied;
    }
    s.finConsumed = true;
    lock.unlock();
    detail::noteStep(c, s.id, detail::StreamStep::taken);
    return std::size_t{0};
}

bool Stream::readExactly(const Context& ctx, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        Result<std::size_t> got = read(ctx, buffer.subspan(filled));
        if (!got || got.value() == 0) return false;
        filled += got.value();
    }
    return true;
}

Result<Bytes> Stream::readAll(const Context& ctx, std::size_t limit) {
    ConnectionState& c = *connection_;
    StreamState& s = *state_;
    if (!s.bidi && s.local) return Error(ErrorKind::invalidArgument, "stream is send-only");
    Bytes data;
    std::unique_lock lock(c.mutex);
    for (;;) {
        if (Error error = awaitReadable(lock, c, s, ctx)) {
            std::fill(data.begin(), data.end(), 0);
            return error;
        }
        if (s.receivedBytes == 0) {
            s.finConsumed = true;
            lock.unlock();
            detail::noteStep(c, s.id, detail::StreamStep::taken);
            return data;
        }
        if (data.size() + s.receivedBytes > limit) {
            std::fill(data.begin(), data.end(), 0);
            return Error(ErrorKind::tooLarge, "stream data exceeds the limit");
        }
        // Received chunks move into the result as they are; only later ones are copied.
        std::size_t taken = 0;
        takeReceived(s, s.receivedBytes, [&](ByteView piece, Bytes& chunk) {
            if (data.empty() && piece.size() == chunk.size()) {
                data = std::move(chunk);
            } else {
                data.insert(data.end(), piece.begin(), piece.end());
            }
            taken += piece.size();
        });
        if (holdCredit(c, state_, taken)) {
            lock.unlock();
            flush(connection_);
            lock.lock();
        }
    }
}

Error Stream::write(const Context& ctx, ByteView data) {
    return writeData(ctx, data, false);
}

Error Stream::writeAndClose(const Context& ctx, ByteView data) {
    if (data.empty()) return closeWrite();
    return writeData(ctx, data, true);
}

Error Stream::writeData(const Context& ctx, ByteView data, bool end) {
    ConnectionState& c = *connection_;
    StreamState& s = *state_;
    if (!s.bidi && !s.local) return Error(ErrorKind::invalidArgument, "stream is receive-only");
    const std::size_t limit = std::max<std::size_t>(c.settings.streamSendBuffer, 1);
    std::size_t offset = 0;
    std::unique_lock lock(c.mutex);
    while (offset < data.size()) {
        if (s.unacknowledged >= limit && !s.writerBlocked) {
            s.writerBlocked = true;
            lock.unlock();
            flush(connection_);  // lets the loop look for a STOP_SENDING
            lock.lock();
        }
        Error waited = detail::waitUntil(lock, s.changed, ctx, &s.writeDeadline, [&] {
            return s.unacknowledged < limit || s.stopSendingByPeer || s.writeCancelled ||
                   s.finWritten || c.ended || s.closed;
        });
        s.writerBlocked = false;
        if (s.writeCancelled) {
            return Error(ErrorKind::locallyCancelled, "stream writing was cancelled");
        }
        if (s.stopSendingByPeer) {
            return Error(ErrorKind::stopSending, "the peer stopped reading the stream",
                         *s.stopSendingByPeer);
        }
        if (s.finWritten) return Error(ErrorKind::writeClosed, "stream writing was closed");
        if (c.ended) return detail::endedError(*c.ended);
        if (s.closed) return Error(ErrorKind::connectionClosed, "stream closed");
        if (waited) return waited;
        std::size_t take = std::min({limit - s.unacknowledged, data.size() - offset, maxChunk});
        s.sendChunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                  data.begin() + static_cast<std::ptrdiff_t>(offset + take));
        s.writtenOffset += take;
        s.unacknowledged += take;
        offset += take;
        const bool last = offset == data.size();
        if (last && end) s.finWritten = true;
        const bool claimed = claimFlush(c);
        lock.unlock();
        detail::noteStep(c, s.id, detail::StreamStep::written);
        // Once the end is written nothing follows, so the flush may run here at once. Otherwise
        // the loop thread writes: the caller's next step (often closeWrite) follows at once,
        // without waiting for the mutex the loop may hold while it takes this write, so its FIN
        // can join the same packet.
        if (claimed) postFlush(connection_, last && end ? Run::hereIfFree : Run::posted);
        if (last) return {};
        lock.lock();
    }
    return {};
}

Error Stream::closeWrite() {
    ConnectionState& c = *connection_;
    StreamState& s = *state_;
    if (!s.bidi && !s.local) return Error(ErrorKind::invalidArgument, "stream is receive-only");
    bool claimed = false;
    {
        std::lock_guard lock(c.mutex);
        if (s.finWritten) return {};
        if (s.writeCancelled) {
            return Error(ErrorKind::locallyCancelled, "stream writing was cancelled");
        }
        if (s.stopSendingByPeer) {
            return Error(ErrorKind::stopSending, "the peer stopped reading the stream",
                         *s.stopSendingByPeer);
        }
        if (c.ended) return detail::endedError(*c.ended);
        s.finWritten = true;
        claimed = claimFlush(c);
    }
    detail::noteStep(c, s.id, detail::StreamStep::written);
    if (claimed) postFlush(connection_, Run::hereIfFree);
    return {};
}

void Stream::cancelRead(std::uint64_t code) {
    {
        std::lock_guard lock(connection_->mutex);
        if (state_->readCancelled) return;
        state_->readCancelled = true;
        state_->received.clear();
        state_->receivedBytes = 0;
        state_->changed.notify_all();
        // A stream ngtcp2 has let go of has nothing left to stop, and writing for it now would
        // only send early an acknowledgement that was waiting for a packet of ours to ride on.
        if (state_->closed) return;
    }
    onLoop(
        connection_,
        [id = state_->id, code](Endpoint& endpoint, ConnectionState& state) {
            ngtcp2_conn_shutdown_stream_read(state.conn, id, code);
            endpoint.writeConnection(state);
        },
        Run::hereIfFree);
}

void Stream::cancelWrite(std::uint64_t code) {
    {
        std::lock_guard lock(connection_->mutex);
        if (state_->writeCancelled) return;
        state_->writeCancelled = true;
        state_->changed.notify_all();
        if (state_->closed) return;  // as in cancelRead
    }
    onLoop(
        connection_,
        [stream = state_, code](Endpoint& endpoint, ConnectionState& state) {
            stream->sendDead = true;
            ngtcp2_conn_shutdown_stream_write(state.conn, stream->id, code);
            endpoint.writeConnection(state);
        },
        Run::hereIfFree);
}

void Stream::setReadDeadline(std::optional<SteadyTime> deadline) {
    std::lock_guard lock(connection_->mutex);
    state_->readDeadline = deadline;
    state_->changed.notify_all();
}

void Stream::setWriteDeadline(std::optional<SteadyTime> deadline) {
    std::lock_guard lock(connection_->mutex);
    state_->writeDeadline = deadline;
    state_->changed.notify_all();
}

void Stream::setDeadline(std::optional<SteadyTime> deadline) {
    std::lock_guard lock(connection_->mutex);
    state_->readDeadline = deadline;
    state_->writeDeadline = deadline;
    state_->changed.notify_all();
}

// ---- Connection

Connection::Connection(std::shared_ptr<ConnectionState> state, std::shared_ptr<Endpoint> owner)
    : state_(std::move(state)), owner_(std::move(owner)) {}

Connection::~Connection() {
    if (!end()) close(0, {});
    if (owner_) owner_->stop();
}

Result<std::unique_ptr<Stream>> Connection::open(const Context& ctx, bool bidirectional) {
    auto pending = std::make_shared<detail::PendingOpen>();
    pending->bidi = bidirectional;
    std::shared_ptr<StreamState> handedOut;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return detail::endedError(*state_->ended);
        // With credit known and nobody waiting ahead, the stream is handed out at once and the
        // loop opens it with the next task for the connection (the stream's first write, say),
        // before any of its data goes out: until then the peer would see nothing of it anyway.
        std::uint64_t left = bidirectional ? state_->bidiStreamsLeft : state_->uniStreamsLeft;
        std::uint64_t reserved = static_cast<std::uint64_t>(
            std::count_if(state_->reservedOpens.begin(), state_->reservedOpens.end(),
                          [&](const auto& stream) { return stream->bidi == bidirectional; }));
        std::int64_t& nextId = bidirectional ? state_->nextBidiId : state_->nextUniId;
        if (state_->pendingOpens.empty() && nextId >= 0 && left > reserved) {
            handedOut = std::make_shared<StreamState>(nextId, bidirectional, true);
            nextId += 4;
            state_->reservedOpens.push_back(handedOut);
        } else {
            state_->pendingOpens.push_back(pending);
        }
    }
    if (handedOut) return std::unique_ptr<Stream>(new Stream(state_, std::move(handedOut)));
    onLoop(state_, [](Endpoint&, ConnectionState& state) { detail::serviceOpens(state); });
    std::unique_lock lock(state_->mutex);
    Error waited = detail::waitUntil(lock, state_->changed, ctx, nullptr,
                                     [&] { return pending->done || state_->ended; });
    if (pending->stream) {
        return std::unique_ptr<Stream>(new Stream(state_, pending->stream));
    }
    pending->abandoned = true;
    if (waited) return waited;
    if (state_->ended) return detail::endedError(*state_->ended);
    return Error(ErrorKind::connectionClosed, "stream could not be opened");
}

Result<std::unique_ptr<Stream>> Connection::openStream(const Context& ctx) {
    return open(ctx, true);
}

Result<std::unique_ptr<Stream>> Connection::openUniStream(const Context& ctx) {
    return open(ctx, false);
}

Result<std::unique_ptr<Stream>> Connection::accept(const Context& ctx, bool bidirectional) {
    std::unique_lock lock(state_->mutex);
    auto& queue = bidirectional ? state_->incomingBidi : state_->incomingUni;
    Error waited = detail::waitUntil(lock, state_->changed, ctx, nullptr,
                                     [&] { return !queue.empty() || state_->ended; });
    if (!queue.empty()) {
        auto stream = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        detail::noteStep(*state_, stream->id, detail::StreamStep::accepted);
        return std::unique_ptr<Stream>(new Stream(state_, std::move(stream)));
    }
    if (waited) return waited;
    return detail::endedError(*state_->ended);
}

Result<std::unique_ptr<Stream>> Connection::acceptStream(const Context& ctx) {
    return accept(ctx, true);
}

Result<std::unique_ptr<Stream>> Connection::acceptUniStream(const Context& ctx) {
    return accept(ctx, false);
}

void Connection::answerStreams(StreamAnswerer answerer) {
    // Set on the loop, which alone calls it, so that once this returns an answerer replaced is
    // neither running nor called again. A connection that ends first keeps none; a loop that
    // stops ends every connection before its thread is done, so the end is waited for too.
    auto set = std::make_shared<bool>(false);  // guarded
    (void)onLoop(
        state_,
        [set, answerer = std::move(answerer)](Endpoint&, ConnectionState& state) {
            state.answerer = answerer;
            std::lock_guard lock(state.mutex);
            *set = true;
            state.changed.notify_all();
        },
        Run::hereIfFree);
    std::unique_lock lock(state_->mutex);
    (void)detail::waitUntil(lock, state_->changed, Context::background(), nullptr,
                            [&] { return *set || state_->ended.has_value(); });
}

bool Connection::datagramsNegotiated() const {
    std::lock_guard lock(state_->mutex);
    return state_->datagramsNegotiated;
}

std::size_t Connection::maxDatagramPayload() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended ? 0 : state_->datagramLimit;
}

Error Connection::sendDatagram(ByteView payload) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return detail::endedError(*state_->ended);
        if (!state_->datagramsNegotiated) {
            return Error(ErrorKind::notNegotiated, "QUIC datagrams were not negotiated");
        }
        if (payload.size() > state_->datagramLimit) return Error::tooLarge(state_->datagramLimit);
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->datagramsOutgoing.size() >= detail::maxQueuedDatagrams) {
            state_->datagramsOutgoing.pop_front();
        }
        state_->datagramsOutgoing.emplace_back(payload.begin(), payload.end());
    }
    flush(state_);
    return {};
}

Result<Bytes> Connection::receiveDatagram(const Context& ctx) {
    std::unique_lock lock(state_->mutex);
    Error waited = detail::waitUntil(lock, state_->changed, ctx, nullptr, [&] {
        return !state_->datagramsReceived.empty() || state_->ended;
    });
    if (!state_->datagramsReceived.empty()) {
        Bytes datagram = std::move(state_->datagramsReceived.front());
        state_->datagramsReceived.pop_front();
        return datagram;
    }
    if (waited) return waited;
    return detail::endedError(*state_->ended);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    bool posted = onLoop(
        state_, [code, reason = std::string(reason)](Endpoint& endpoint, ConnectionState& state) {
            endpoint.closeConnection(state, code, reason);
        });
    std::unique_lock lock(state_->mutex);
    if (!posted) {
        // The loop is gone, so the connection already ended with it.
        return;
    }
    // The loop records the end at once; every path out of it (close, release, stop) sets it.
    (void)detail::waitUntil(lock, state_->changed, Context::background(), nullptr,
                            [&] { return state_->ended.has_value(); });
}

std::optional<ConnectionEnd> Connection::end() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

const Context& Connection::context() const {
    return state_->lifetime.context;
}

std::vector<Bytes> Connection::peerCertificates() const {
    std::lock_guard lock(state_->mutex);
    return state_->peerCertificates;
}

SocketAddress Connection::remoteAddress() const {
    std::lock_guard lock(state_->mutex);
    return state_->remote;
}

SocketAddress Connection::localAddress() const {
    std::lock_guard lock(state_->mutex);
    return state_->local;
}

TransportSettings clientTransportSettings(Duration handshakeTimeout) {
    TransportSettings settings;
    settings.handshakeTimeout = handshakeTimeout;
    settings.keepAlive = std::chrono::seconds(10);
    return settings;
}

}  // namespace corvane::quic
