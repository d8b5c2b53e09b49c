// The event loop and the state shared between it and the blocking callers.
//
// Threads: the loop makes every ngtcp2 and GnuTLS call, one at a time. Its thread reads a kernel
// socket itself, in batches, while it waits for tasks; for a socket that can only be read by
// blocking (a userspace tunnel), a reader thread receives and queues packets for the loop.
// Callers post tasks to the loop and wait on StreamState::changed (stream reads and writes) or
// ConnectionState::changed (the rest). While the loop thread waits for work it lends the loop
// (Endpoint::hold_): a caller may then run its short task itself (Endpoint::runOrPost) instead of
// waking the thread. Fields marked "loop" are touched only by whoever holds the loop; fields
// marked "guarded" only under ConnectionState::mutex. Whoever holds the loop never holds the
// mutex while it calls into ngtcp2, so callbacks may take it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvane/quic/quic.hpp"
#include "corvane/quic/stream_path.hpp"
#include "wait.hpp"

namespace corvane::quic::detail {

// Datagrams waiting for congestion window; beyond this the oldest is dropped.
inline constexpr std::size_t maxQueuedDatagrams = 64;

ngtcp2_tstamp timestampNow();
SteadyTime toSteady(ngtcp2_tstamp timestamp);

struct StreamState {
    StreamState(std::int64_t streamId, bool bidirectional, bool localInitiated)
        : id(streamId), bidi(bidirectional), local(localInitiated) {}

    const std::int64_t id;
    const bool bidi;
    const bool local;

    // Wakes this stream's reader and writer only (under ConnectionState::mutex); the end of the
    // connection wakes every stream's.
    Signal changed;

    // guarded: receiving side
    std::deque<Bytes> received;
    std::size_t receivedFrontOffset = 0;
    std::size_t receivedBytes = 0;
    bool finReceived = false;
    bool finConsumed = false;  // the reader saw the end
    std::optional<std::uint64_t> resetByPeer;
    bool readCancelled = false;
    std::optional<SteadyTime> readDeadline;
    std::uint64_t creditToReturn = 0;  // bytes read and not yet given back as flow credit

    // guarded: sending side. Chunks stay in `sendChunks` until the peer acknowledges them; the
    // loop reads their bytes without the lock, which is safe because writers only append and
    // only the loop removes.
    std::deque<Bytes> sendChunks;
    std::uint64_t sendChunksBase = 0;  // stream offset of sendChunks.front()
    std::uint64_t writtenOffset = 0;   // stream offset after the last byte written
    std::size_t unacknowledged = 0;    // bytes written and not yet acknowledged
    bool finWritten = false;
    // The peer stopped reading; its code once ngtcp2 reports it (at stream close), 0 until then.
    std::optional<std::uint64_t> stopSendingByPeer;
    bool writeCancelled = false;
    std::optional<SteadyTime> writeDeadline;
    bool writerBlocked = false;  // a write waits for the peer to acknowledge data
    bool closed = false;         // ngtcp2 released the stream

    // loop
    std::uint64_t sentOffset = 0;
    bool finSent = false;
    bool sendDead = false;  // reset or shut: nothing more to send
    std::uint64_t consumedToAcknowledge = 0;
    bool readerWakeQueued = false;  // listed in ConnectionState::readersToWake
    // A peer's stream that waits for the connection's answerer, listed in heldStreams until
    // the answer or holdEnds, and in streamsToAnswer while it has something new to look at.
    bool held = false;
    bool answerQueued = false;
    ngtcp2_tstamp holdEnds = 0;
};

class Endpoint;

struct PendingOpen {
    bool bidi;
    std::shared_ptr<StreamState> stream;  // set by the loop when opened
    bool abandoned = false;               // guarded: the caller gave up
    bool done = false;                    // guarded
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
    ConnectionState();
    ~ConnectionState();

    std::weak_ptr<Endpoint> endpoint;  // set before the loop sees the connection
    bool isServer = false;
    TransportSettings settings;
    ClientOptions clientOptions;  // client only

    mutable std::mutex mutex;
    Signal changed;

    // guarded
    std::optional<ConnectionEnd> ended;
    bool handshakeCompleted = false;
    std::deque<std::shared_ptr<StreamState>> incomingBidi;
    std::deque<std::shared_ptr<StreamState>> incomingUni;
    std::deque<Bytes> datagramsReceived;
    std::vector<Bytes> peerCertificates;
    SocketAddress local;
    SocketAddress remote;
    bool datagramsNegotiated = false;
    std::size_t datagramLimit = 0;
    std::deque<std::shared_ptr<PendingOpen>> pendingOpens;
    // Opening without a loop round trip: the streams the peer's limits still allowed when the loop
    // last looked, the ids the next local streams get, and streams handed to callers that the
    // loop has yet to open (in order, ahead of pendingOpens).
    std::uint64_t bidiStreamsLeft = 0;
    std::uint64_t uniStreamsLeft = 0;
    std::int64_t nextBidiId = -1;
    std::int64_t nextUniId = -1;
    std::vector<std::shared_ptr<StreamState>> reservedOpens;
    std::deque<Bytes> datagramsOutgoing;  // sent by callers, not yet taken by the loop
    bool flushScheduled = false;          // a write task is queued on the loop
    // Streams whose creditToReturn the next write task gives back, each listed once, and the sum
    // of their credit.
    std::vector<std::shared_ptr<StreamState>> creditToReturn;
    std::uint64_t creditHeld = 0;

    // Ends (cancelled) when the connection ends.
    ContextAndCancel lifetime = withCancel(Context::background());

    // loop
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t clientCredentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<Bytes> datagramsToSend;
    std::vector<std::vector<std::uint8_t>> connectionIds;  // ours, as keys of the server's table
    Bytes closePacket;                                     // sent again while closing
    ngtcp2_tstamp drainUntil = 0;  // closing or draining: forget the connection after this
    bool closing = false;
    bool countedAsHandshake = false;  // server: counts against the handshake cap
    std::string handshakeSource;      // server: the source IP address it is counted under
    bool handshakeCompletedOnLoop = false;
    bool handshakeJustCompleted = false;  // set by ngtcp2's callback, announced after the packet
    bool writeAfterRead = false;          // listed in the endpoint's readSinceWrite_
    // What came in this batch of received packets, whose waiters wake once the whole batch is
    // read: so a waiter woken early does not block on the mutex while later packets are read,
    // and wakes once for all of them. Datagrams or new streams (the connection's waiters), and
    // streams that received bytes or their end.
    bool connectionWaitersToWake = false;
    std::vector<std::shared_ptr<StreamState>> readersToWake;
    // Looks at the peer's new bidirectional streams, once set; the peer streams waiting for it,
    // and those of them that got bytes, their end or a reset since it last looked.
    StreamAnswerer answerer;
    std::vector<std::shared_ptr<StreamState>> heldStreams;
    std::vector<std::shared_ptr<StreamState>> streamsToAnswer;
    // Packets read since the last write that carried frames of the application's (only those
    // call for a prompt acknowledgement; a packet of acknowledgements alone asks for none),
    // whether one was full-size, and when an acknowledgement held back for a reply to carry must
    // go out alone (0: none held).
    bool applicationFramesRead = false;  // set by callbacks while one packet is read
    std::size_t packetsSinceWrite = 0;
    bool fullPacketSinceWrite = false;
    // Streams that received data or their end since the last write, each listed once in a row.
    std::vector<std::int64_t> streamsReadSinceWrite;
    ngtcp2_tstamp acknowledgeBy = 0;
    ngtcp2_tstamp acknowledgeHoldEnds = 0;  // the latest acknowledgeBy may move to
    std::int64_t nextStreamToServe = 0;
    // Streams of the peer's that finished since we last sent, whose credit goes with our next
    // packet, and the peer's streams that use its credit: open, or finished without credit back.
    std::uint64_t peerBidiStreamsClosed = 0;
    std::uint64_t peerUniStreamsClosed = 0;
    std::uint64_t peerBidiStreamsHeld = 0;
    std::uint64_t peerUniStreamsHeld = 0;
    std::string verifyFailure;  // client: why verifyPeer refused
    // When the loop's timers next look at the connection, as its entry in the endpoint's timer
    // order says (none: UINT64_MAX), and whether that must be worked out anew.
    ngtcp2_tstamp timerDue = UINT64_MAX;
    bool timerStale = false;

    // Runs on the loop thread (or after the loop stopped, on the stopping thread).
    void finish(ConnectionEnd end);
};

// A loop thread, a socket reader thread and the connections they serve.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    // `resetKey`: 32 bytes, or empty for a random key.
    explicit Endpoint(std::shared_ptr<DatagramSocket> socket, ByteView resetKey = {});
    virtual ~Endpoint();

    void start();
    // Runs `task` on the loop thread; false when the loop has stopped.
    bool post(std::function<void()> task);
    // Runs `task` on the loop: at once on this thread when the loop thread waits for work and
    // no task or packet is queued for it (the task's packets leave from here and no thread is
    // woken), else posted behind what is queued, so that a caller's tasks run in the order it
    // gave them. The task must not block. False when the loop has stopped.
    // The packets the task writes leave once the loop is given back, so that the wake-up of
    // their receiver, which may take this thread's core there and then, finds the loop free.
    template <typename Task>
    bool runOrPost(Task&& task) {
        if (!hold_.tryBorrow()) return post(std::function<void()>(std::forward<Task>(task)));
        if (workQueued_.load(std::memory_order_acquire)) {
            hold_.giveBack();
            return post(std::function<void()>(std::forward<Task>(task)));
        }
        std::vector<OutgoingPackets> sends;
        borrowedSends_ = &sends;
        task();
        borrowedSends_ = nullptr;
        giveBackLoop();
        for (const OutgoingPackets& send : sends)
            (void)socket_->sendSegments(send.packets, send.segmentSize, send.to);
        return true;
    }
    // Closes every connection, stops both threads and closes the socket. Idempotent; must not be
    // called from the loop thread.
    void stop();

    DatagramSocket& socket() { return *socket_; }
    SocketAddress localAddress() const { return socket_->localAddress(); }

    // Loop: ngtcp2 work for one connection.
    void writeConnection(ConnectionState& state);
    // Loop: the connection's state changed, so its next timer is worked out again before the
    // loop waits. Every loop entry into a connection calls it.
    void touch(ConnectionState& state);
    void handleConnectionError(ConnectionState& state, int error);
    void closeConnection(ConnectionState& state, std::uint64_t code, std::string_view reason);
    void closeConnection(ConnectionState& state, const ngtcp2_connection_close_error& close);
    void sendPacket(const SocketAddress& to, ByteView packet);

  protected:
    // Loop: one received packet.
    virtual void handlePacket(ByteView packet, const SocketAddress& from) = 0;
    // Loop: every live connection, for closing them at stop.
    virtual std::vector<std::shared_ptr<ConnectionState>> connections() = 0;
    // Loop: the connection is gone from ngtcp2's point of view; drop it from tables.
    virtual void forget(ConnectionState& state) = 0;
    // Loop, at stop: after connections were closed.
    virtual void stopping() {}

  public:
    // Loop: connection ids we issue, for servers that route packets by id.
    virtual void addConnectionId(ConnectionState&, const ngtcp2_cid&) {}
    virtual void removeConnectionId(ConnectionState&, const ngtcp2_cid&) {}
    // Loop: the TLS handshake finished (ALPN already checked).
    virtual void handshakeCompleted(ConnectionState&) {}
    // Loop: the secret behind our stateless reset tokens.
    const std::array<std::uint8_t, 32>& resetSecret() const { return resetSecret_; }

  protected:
    void readPacket(ConnectionState& state, ByteView packet, const SocketAddress& from);
    // Loop, right after the packet that completed the handshake: checks ALPN, then tells callers
    // and handshakeCompleted().
    void announceHandshake(ConnectionState& state);
    void release(ConnectionState& state);

  private:
    // Packets of one connection written in a borrowed turn, sent once the loop is given back.
    struct OutgoingPackets {
        Bytes packets;
        std::size_t segmentSize;
        SocketAddress to;
    };
    // A peer's stream an answer hands over, with its taker.
    struct HandOver {
        std::shared_ptr<ConnectionState> connection;
        std::shared_ptr<StreamState> stream;
        StreamTaker taker;
    };
    // What a turn leaves for threads of the application: the connections and streams whose
    // waiters it has news for, and the streams it hands over.
    struct ForApplication {
        std::vector<std::shared_ptr<ConnectionState>> connections;
        std::vector<std::shared_ptr<StreamState>> streams;
        std::vector<HandOver> handOvers;
        bool empty() const { return connections.empty() && streams.empty() && handOvers.empty(); }
    };

    void runLoop();
    void runReader();
    // Loop: sends `packets` (segments of `segmentSize`) to `to`, or keeps them for after a
    // borrowed turn.
    void sendOut(ByteView packets, std::size_t segmentSize, const SocketAddress& to);
    // Loop thread, the loop lent or not: wakes the waiters and runs the takers a turn left, as a
    // caller would. Done once the loop is lent, so that a thread woken (on this core, maybe, and
    // at once) finds the loop free to write its reply from its own thread.
    void wakeApplication(ForApplication woken);
    // Loop: waits for a task, a queued packet, a readable socket or `until`, whichever is first,
    // lending the loop meanwhile.
    void waitForWork(ngtcp2_tstamp until);
    // Loop thread, the loop lent since `start`: the wait itself, spinning first when that pays.
    void waitLent(ngtcp2_tstamp until, ngtcp2_tstamp start);
    // Loop: reads and handles what the socket holds, a bounded number of batches at a time.
    void readSocket();
    void handleTimers();
    ngtcp2_tstamp nextExpiry();
    // Loop: puts the touched connections back in the timer order at their new times.
    void refreshTimers();
    // Borrower: makes sure the loop thread wakes for the timers the borrowed turn moved earlier,
    // then gives the loop back.
    void giveBackLoop();
    // Loop: the answerer's turn at the held streams that got something new, and the end of the
    // wait of those held too long.
    void answerHeldStreams(ConnectionState& state);
    // Loop: gives a held stream to the taker its answer named, as a Stream of its own.
    void handOverHeld(ConnectionState& state, const std::shared_ptr<StreamState>& stream,
                      const StreamTaker& taker);
    void acceptHeldStreams(ConnectionState& state, ngtcp2_tstamp now);
    // Loop: takes the connection out of the timer order.
    void unschedule(ConnectionState& state);
    // Wakes the loop from its wait; under queueMutex_.
    void wakeLoop();
    // Loop thread, held loop or not: takes datagrams the kernel socket holds into the receive
    // slots, without waiting, for the next readSocket; false when none waits.
    bool receiveAhead();

    std::shared_ptr<DatagramSocket> socket_;
    const int socketDescriptor_;  // the socket's poll descriptor, -1 when a reader thread reads
    std::array<std::uint8_t, 32> resetSecret_{};
    std::thread loopThread_;
    std::thread readerThread_;
    LoopHold hold_;
    int wakeDescriptor_ = -1;     // eventfd that wakes the loop, watched beside the socket
    int timerDescriptor_ = -1;    // timerfd a borrower sets when its turn moved a timer earlier
    int pollDescriptor_ = -1;     // epoll set of all three; -1: the loop looks every millisecond
    bool socketReadable_ = true;  // loop thread: false when the last wait saw the socket empty

    // Loop: connections that read packets since they last wrote; written once per batch.
    void writeAfterRead(ConnectionState& state, std::size_t packetSize);
    void writeReadConnections();

    // loop
    std::vector<std::shared_ptr<ConnectionState>> readSinceWrite_;
    ForApplication forApplication_;
    std::vector<OutgoingPackets>* borrowedSends_ = nullptr;  // set during a borrowed turn
    // loop: connections by the time their timers are next due, and those touched since the
    // order was last brought up to date. The loop looks only at these, not at every connection.
    // An entry holds its connection: the connection an entry names lives as long as the entry.
    std::map<std::pair<ngtcp2_tstamp, ConnectionState*>, std::shared_ptr<ConnectionState>> timers_;
    std::vector<std::shared_ptr<ConnectionState>> touched_;
    // loop thread: receive slots, which only the loop thread reads into
    std::vector<std::uint8_t> receiveBuffers_;
    std::vector<ReceivedDatagram> received_;
    std::size_t receivedAhead_ = 0;  // slots filled by receiveAhead
    // loop: the packets of one batched send
    std::vector<std::uint8_t> sendBatch_;
    SpinHistory loopSpin_{SpinHistory::Waiter::loop};  // loop thread
    // loop: when the loop thread, lending the loop, wakes for its timers at the latest, and
    // whether a borrower set timerDescriptor_ to wake it sooner.
    ngtcp2_tstamp loopWakesAt_ = UINT64_MAX;
    bool wakeTimerSet_ = false;

    std::mutex queueMutex_;
    bool loopWaiting_ = false;  // the loop sleeps in poll; a post must wake it
    std::vector<std::function<void()>> tasks_;
    struct Packet {
        Bytes data;
        SocketAddress from;
    };
    std::vector<Packet> packets_;
    // Set with every task or packet queued, cleared when the loop takes them: what a spinning
    // loop watches.
    std::atomic<bool> workQueued_{false};
    // Set by a borrower whose turn moved a timer earlier, cleared as the loop thread takes the
    // loop back: a spinning loop watches it too (a sleeping one has the wake-up timer).
    std::atomic<bool> timerMovedEarlier_{false};
    bool stopRequested_ = false;
    std::once_flag stopOnce_;
};

// Installs ngtcp2 callbacks shared by both sides into `callbacks`.
void fillCommonCallbacks(ngtcp2_callbacks& callbacks);
// The transport parameters and settings of `settings`.
void applySettings(const TransportSettings& settings, ngtcp2_settings& out,
                   ngtcp2_transport_params& params);
// Refuses settings ngtcp2 cannot run with.
Error validateSettings(const TransportSettings& settings);
// Loop: turns on keep-alive pings when the settings ask for them.
void applyKeepAlive(ConnectionState& state);
// The connection's state from ngtcp2's user data.
ConnectionState& stateOf(void* userData);

// Loop: opens streams for callers waiting on credit, in the order they asked.
void serviceOpens(ConnectionState& state);
// Loop: opens the streams callers were handed ahead of the open; `taken` were taken from
// reservedOpens under the mutex, which also took them off the published credit.
void openReserved(ConnectionState& state, std::vector<std::shared_ptr<StreamState>> taken);
// Loop, under the mutex: publishes the stream credit and next stream ids for callers.
void publishStreamCredit(ConnectionState& state);
// Under the mutex: takes the reserved streams and their share of the published credit.
std::vector<std::shared_ptr<StreamState>> takeReservedOpens(ConnectionState& state);

// Builds the Error for a connection that ended.
Error endedError(const ConnectionEnd& end);

// Tells a test's path observer, if any, that `stream` of `state` took `step` on this thread.
inline void noteStep(const ConnectionState& state, std::int64_t stream, StreamStep step) {
    if (PathObserver* observer = pathObserverNow()) {
        observer->step(state.endpoint.lock().get(), state.isServer, stream, step);
    }
}

}  // namespace corvane::quic::detail
