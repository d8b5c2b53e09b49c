// The QUIC layer end to end over real UDP on 127.0.0.1: a server and clients in one process.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"
#include "corvane/quic/test_paths.hpp"

namespace corvane::quic {
namespace {

using namespace std::chrono_literals;

// The same identity in PEM.
TestIdentity toPem(const TestIdentity& der) {
    const unsigned char* certificateBytes = der.certificate.data();
    X509* certificate =
        d2i_X509(nullptr, &certificateBytes, static_cast<long>(der.certificate.size()));
    const unsigned char* keyBytes = der.privateKey.data();
    EVP_PKEY* key =
        d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(der.privateKey.size()));
    auto collect = [](BIO* bio) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        Bytes bytes(data, data + length);
        BIO_free(bio);
        return bytes;
    };
    BIO* certificateBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateBio, certificate);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    TestIdentity pem{collect(certificateBio), collect(keyBio)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

const TestIdentity& identity() {
    static const TestIdentity value = makeTestIdentity();
    return value;
}

SocketAddress loopback(std::uint16_t port) {
    return SocketAddress::parse("127.0.0.1", port).value();
}

Bytes pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    return data;
}

// Polls `condition` for up to `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Wraps a UDP socket, counting datagrams and optionally dropping everything received.
class CountingSocket : public DatagramSocket {
  public:
    explicit CountingSocket(std::shared_ptr<DatagramSocket> inner, bool drop = false)
        : dropIncoming(drop), inner_(std::move(inner)) {}

    Error sendTo(ByteView datagram, const SocketAddress& to) override {
        ++sent;
        return inner_->sendTo(datagram, to);
    }
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override {
        for (;;) {
            auto got = inner_->receive(buffer, from);
            if (!got) return got;
            ++received;
            if (!dropIncoming.load()) return got;
        }
    }
    void close() override { inner_->close(); }
    SocketAddress localAddress() const override { return inner_->localAddress(); }

    std::atomic<bool> dropIncoming;
    std::atomic<int> sent{0};
    std::atomic<int> received{0};

  private:
    std::shared_ptr<DatagramSocket> inner_;
};

// A sender that answers the server's Retry and hears nothing else, so its handshake never
// finishes: every received datagram but a Retry packet is dropped. Once muted it sends nothing.
class RetryThenSilentSocket : public DatagramSocket {
  public:
    explicit RetryThenSilentSocket(std::shared_ptr<DatagramSocket> inner)
        : inner_(std::move(inner)) {}

    Error sendTo(ByteView datagram, const SocketAddress& to) override {
        if (muted) return {};
        {
            std::lock_guard lock(lastSentMutex_);
            lastSent_.assign(datagram.begin(), datagram.end());
        }
        return inner_->sendTo(datagram, to);
    }
    // Sends the last datagram the client sent once more, muted or not.
    Error resendLast(const SocketAddress& to) {
        Bytes datagram;
        {
            std::lock_guard lock(lastSentMutex_);
            datagram = lastSent_;
        }
        return inner_->sendTo(datagram, to);
    }
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override {
        for (;;) {
            auto got = inner_->receive(buffer, from);
            if (!got) return got;
            // A long header (0x80) of type Retry (3 in bits 4-5).
            if (got.value() > 0 && (buffer[0] & 0x80) != 0 && ((buffer[0] >> 4) & 3) == 3)
                return got;
        }
    }
    void close() override { inner_->close(); }
    SocketAddress localAddress() const override { return inner_->localAddress(); }

    std::atomic<bool> muted{false};

  private:
    std::shared_ptr<DatagramSocket> inner_;
    std::mutex lastSentMutex_;
    Bytes lastSent_;  // guarded by lastSentMutex_
};

// Records every datagram the client sends; while withheld, records without sending, so that a
// test can send what it chose in one burst.
class RecordingSocket : public DatagramSocket {
  public:
    explicit RecordingSocket(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

    Error sendTo(ByteView datagram, const SocketAddress& to) override {
        {
            std::lock_guard lock(sentMutex_);
            sent_.emplace_back(datagram.begin(), datagram.end());
        }
        if (withheld) return {};
        return inner_->sendTo(datagram, to);
    }
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override {
        return inner_->receive(buffer, from);
    }
    void close() override { inner_->close(); }
    SocketAddress localAddress() const override { return inner_->localAddress(); }

    std::vector<Bytes> sent() {
        std::lock_guard lock(sentMutex_);
        return sent_;
    }
    void sendNow(const std::vector<Bytes>& datagrams, const SocketAddress& to) {
        for (const Bytes& datagram : datagrams)
            EXPECT_FALSE(inner_->sendTo(datagram, to));
    }

    std::atomic<bool> withheld{false};

  private:
    std::shared_ptr<DatagramSocket> inner_;
    std::mutex sentMutex_;
    std::vector<Bytes> sent_;  // guarded by sentMutex_
};

std::shared_ptr<UdpSocket> socketOn(const char* ip) {
    auto socket = UdpSocket::bind(SocketAddress::parse(ip, 0).value());
    EXPECT_TRUE(socket) << ip;
    return socket ? socket.value() : nullptr;
}

// Datagrams sent in one segmented call come out of batch receives as the same datagrams, in
// order, whether the kernel coalesced them into one slot or not: a flight of full packets and a
// short last one, and more segments than one offloaded send takes (sent one by one instead).
TEST(UdpSocketTest, SegmentedSendsComeOutOfBatchReceivesAsTheSameDatagrams) {
    struct Case {
        std::size_t segmentSize;
        std::size_t bytes;
    };
    for (const Case& test : {Case{1200, 3 * 1200 + 500}, Case{50, 200 * 50}}) {
        auto sender = socketOn("127.0.0.1");
        auto receiver = socketOn("127.0.0.1");
        ASSERT_TRUE(sender && receiver);
        const Bytes sent = pattern(test.bytes);
        ASSERT_FALSE(sender->sendSegments(sent, test.segmentSize, receiver->localAddress()));
        std::vector<Bytes> expected;
        for (std::size_t at = 0; at < sent.size(); at += test.segmentSize) {
            const std::size_t length = std::min(test.segmentSize, sent.size() - at);
            expected.emplace_back(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                  sent.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        std::vector<std::uint8_t> buffers(16 * 65536);
        std::vector<ReceivedDatagram> slots(16);
        for (std::size_t slot = 0; slot < slots.size(); ++slot) {
            slots[slot].buffer = std::span(buffers).subspan(slot * 65536, 65536);
        }
        std::vector<Bytes> received;
        while (received.size() < expected.size()) {
            pollfd readable{receiver->pollDescriptor(), POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "after " << received.size();
            auto count = receiver->receiveAvailable(slots);
            ASSERT_TRUE(count);
            for (std::size_t slot = 0; slot < count.value(); ++slot) {
                const ReceivedDatagram& got = slots[slot];
                EXPECT_EQ(got.from.port(), sender->localAddress().port());
                const std::size_t step = got.segmentSize > 0 ? got.segmentSize : got.length;
                for (std::size_t at = 0; at < got.length; at += step) {
                    auto piece = got.buffer.subspan(at, std::min(step, got.length - at));
                    received.emplace_back(piece.begin(), piece.end());
                }
            }
        }
        EXPECT_EQ(received, expected) << test.segmentSize;
    }
}

class QuicTest : public ::testing::Test {
  protected:
    void startServer(ServerOptions options = {}) {
        options.certificate = identity().certificate;
        options.privateKey = identity().privateKey;
        auto server = Server::listen(std::move(options));
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(server.value());
    }

    ClientOptions clientOptions() {
        ClientOptions options;
        options.verifyPeer = [](const std::vector<Bytes>& chain) {
            return chain.size() == 1 && chain[0] == identity().certificate;
        };
        return options;
    }

    Result<std::shared_ptr<Connection>> dialServer(ClientOptions options,
                                                   std::shared_ptr<DatagramSocket> socket = {}) {
        if (!socket) socket = UdpSocket::forTarget(loopback(server_->port())).value();
        auto [ctx, cancel] = withTimeout(Context::background(), 10s);
        return dial(ctx, std::move(socket), loopback(server_->port()), std::move(options));
    }

    // Dials and accepts: the client's and the server's side of one connection.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(
        ClientOptions options) {
        auto accepted = std::async(std::launch::async, [this] {
            auto [ctx, cancel] = withTimeout(Context::background(), 10s);
            return server_->accept(ctx);
        });
        auto client = dialServer(std::move(options));
        auto server = accepted.get();
        EXPECT_TRUE(client) << client.error().message();
        EXPECT_TRUE(server) << server.error().message();
        if (!client || !server) return {};
        return {client.value(), server.value()};
    }
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect() {
        return connect(clientOptions());
    }

    static Context timeout(std::chrono::milliseconds duration = 10s) {
        return withTimeout(Context::background(), duration).context;
    }
    // Closes the server when it goes, however the test ends: declared after a path recorder,
    // so that the server's loop has stopped reporting before the recorder goes.
    struct ServerCloser {
        std::unique_ptr<Server>& server;
        ~ServerCloser() {
            if (server) server->close();
        }
    };
    static std::optional<std::set<std::string>> sendBurst(Connection& sender, Connection& receiver,
                                                          int count);

    std::unique_ptr<Server> server_;
};

TEST_F(QuicTest, HandshakeGivesBothSidesTheConnectionAndTheClientTheCertificate) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    ASSERT_EQ(client->peerCertificates().size(), 1u);
    EXPECT_EQ(client->peerCertificates()[0], identity().certificate);
    EXPECT_EQ(server->remoteAddress().ip(), "127.0.0.1");
    EXPECT_EQ(server->remoteAddress().port(), client->localAddress().port());
    EXPECT_FALSE(client->end());
    EXPECT_FALSE(client->context().done());
    EXPECT_EQ(server_->stats().connections, 1u);
}

TEST_F(QuicTest, OnePortTakesIPv4AndIPv6ClientsWithAPemIdentity) {
    if (!UdpSocket::bind(SocketAddress::parse("::1", 0).value())) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ServerOptions options;
    TestIdentity pem = toPem(identity());
    options.certificate = pem.certificate;
    options.privateKey = pem.privateKey;
    startServer(std::move(options));
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SocketAddress target = SocketAddress::parse(ip, server_->port()).value();
        auto accepted =
            std::async(std::launch::async, [this] { return server_->accept(timeout()); });
        auto client =
            dial(timeout(), UdpSocket::forTarget(target).value(), target, clientOptions());
        ASSERT_TRUE(client) << ip << ": " << client.error().message();
        auto server = accepted.get();
        ASSERT_TRUE(server) << ip;
        EXPECT_EQ(server.value()->remoteAddress().ip(), ip);
        EXPECT_EQ(client.value()->peerCertificates().at(0), identity().certificate) << ip;
    }
}

TEST_F(QuicTest, ServerSurvivesEmptyAndGarbageDatagrams) {
    startServer();
    auto raw = UdpSocket::forTarget(loopback(server_->port())).value();
    const Bytes garbage[] = {Bytes{}, Bytes{0x00}, Bytes{0xc0}, Bytes(1200, 0xff), pattern(1200)};
    for (const Bytes& datagram : garbage) {
        ASSERT_FALSE(raw->sendTo(datagram, loopback(server_->port())));
    }
    auto [client, server] = connect();
    EXPECT_TRUE(client && server);
}

TEST_F(QuicTest, HandshakeIsRefusedForAnotherAlpnOrARefusedCertificate) {
    startServer();
    struct Case {
        const char* name;
        std::function<void(ClientOptions&)> change;
    };
    const Case cases[] = {
        {"another ALPN", [](ClientOptions& o) { o.alpn = "corvane-other/1"; }},
        {"certificate refused",
         [](ClientOptions& o) { o.verifyPeer = [](auto&) { return false; }; }},
    };
    for (const Case& c : cases) {
        ClientOptions options = clientOptions();
        c.change(options);
        auto socket = std::make_shared<CountingSocket>(
            UdpSocket::forTarget(loopback(server_->port())).value());
        auto result = dialServer(std::move(options), socket);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), ErrorKind::handshakeFailed) << c.name;
        EXPECT_GT(socket->received.load(), 0) << c.name;  // the server answered and refused
    }
    auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
    auto accepted = server_->accept(ctx);
    EXPECT_FALSE(accepted) << "a refused handshake must not reach accept";
}

TEST_F(QuicTest, BidirectionalEchoOfFourMebibytes) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    const Bytes payload = pattern(4 * 1024 * 1024);
    auto echo = std::async(std::launch::async, [server = server] {
        auto stream = server->acceptStream(timeout());
        if (!stream) return stream.error();
        auto data = stream.value()->readAll(timeout(), 8 * 1024 * 1024);
        if (!data) return data.error();
        if (Error error = stream.value()->write(timeout(), data.value())) return error;
        return stream.value()->closeWrite();
    });
    auto stream = client->openStream(timeout());
    ASSERT_TRUE(stream) << stream.error().message();
    auto writer = std::async(std::launch::async, [&] {
        if (Error error = stream.value()->write(timeout(), payload)) return error;
        return stream.value()->closeWrite();
    });
    auto reply = stream.value()->readAll(timeout(), 8 * 1024 * 1024);
    EXPECT_FALSE(writer.get());
    EXPECT_FALSE(echo.get());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply.value() == payload);
}

TEST_F(QuicTest, ConcurrentStreamsAndDatagramsKeepEveryStreamIntact) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    constexpr int streamCount = 16;
    constexpr std::size_t size = 256 * 1024;
    // The sixteen echoes share one connection and slow down together on a loaded machine.
    constexpr auto limit = 30s;
    std::vector<std::future<Error>> echoes;
    for (int i = 0; i < streamCount; ++i) {
        echoes.push_back(std::async(std::launch::async, [server = server, limit] {
            auto stream = server->acceptStream(timeout(limit));
            if (!stream) return stream.error();
            auto data = stream.value()->readAll(timeout(limit), size);
            if (!data) return data.error();
            if (Error error = stream.value()->write(timeout(limit), data.value())) return error;
            return stream.value()->closeWrite();
        }));
    }
    std::atomic<bool> sending{true};
    auto datagrams = std::async(std::launch::async, [&, client = client] {
        Bytes payload = pattern(1000);
        while (sending.load()) {
            (void)client->sendDatagram(payload);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::future<bool>> exchanges;
    for (int i = 0; i < streamCount; ++i) {
        exchanges.push_back(std::async(std::launch::async, [i, client = client, limit] {
            Bytes payload = pattern(size);
            for (auto& byte : payload)
                byte = static_cast<std::uint8_t>(byte ^ i);
            auto stream = client->openStream(timeout(limit));
            if (!stream) return false;
            auto writer = std::async(std::launch::async, [&] {
                if (stream.value()->write(timeout(limit), payload)) return false;
                return !stream.value()->closeWrite();
            });
            auto reply = stream.value()->readAll(timeout(limit), size);
            return writer.get() && reply && reply.value() == payload;
        }));
    }
    for (int i = 0; i < streamCount; ++i)
        EXPECT_TRUE(exchanges[i].get()) << "stream " << i;
    for (auto& echo : echoes)
        EXPECT_FALSE(echo.get());
    sending = false;
    datagrams.get();
}

// Each stream wakes only its own reader: two readers taking small reads on two streams of one
// connection, fed in turns while a third stream carries bulk data, must both see every byte. A
// wake-up lost to the other stream's reader leaves one waiting until its deadline.
TEST_F(QuicTest, TwoReadersOnTwoStreamsOfOneConnectionBothFinishUnderLoad) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    constexpr int pieces = 400;
    constexpr std::size_t pieceSize = 300;
    constexpr std::size_t bulkSize = 2 * 1024 * 1024;
    constexpr auto limit = 30s;
    auto host = std::async(std::launch::async, [server = server, limit] {
        std::vector<std::unique_ptr<Stream>> streams;
        for (int i = 0; i < 3; ++i) {
            auto stream = server->openUniStream(timeout(limit));
            if (!stream) return stream.error();
            streams.push_back(std::move(stream.value()));
        }
        auto bulk = std::async(std::launch::async, [&] {
            if (Error error = streams[2]->write(timeout(limit), pattern(bulkSize))) return error;
            return streams[2]->closeWrite();
        });
        Bytes all = pattern(pieces * pieceSize);
        for (int piece = 0; piece < pieces; ++piece) {
            for (int i = 0; i < 2; ++i) {
                ByteView part(all.data() + piece * pieceSize, pieceSize);
                if (Error error = streams[i]->write(timeout(limit), part)) return error;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (Error error = streams[i]->closeWrite()) return error;
        }
        return bulk.get();
    });
    std::vector<std::unique_ptr<Stream>> accepted;
    for (int i = 0; i < 3; ++i) {
        auto stream = client->acceptUniStream(timeout(limit));
        ASSERT_TRUE(stream) << stream.error().message();
        accepted.push_back(std::move(stream.value()));
    }
    // A stream is seen when its first data arrives, so they may come in any order.
    std::sort(accepted.begin(), accepted.end(),
              [](const auto& a, const auto& b) { return a->id() < b->id(); });
    auto readInSmallPieces = [limit](Stream& stream) -> Result<Bytes> {
        Bytes data;
        std::array<std::uint8_t, 97> buffer;
        for (;;) {
            auto got = stream.read(timeout(limit), buffer);
            if (!got) return got.error();
            if (got.value() == 0) return data;
            data.insert(data.end(), buffer.begin(), buffer.begin() + got.value());
        }
    };
    auto first = std::async(std::launch::async, [&] { return readInSmallPieces(*accepted[0]); });
    auto second = std::async(std::launch::async, [&] { return readInSmallPieces(*accepted[1]); });
    auto bulk = accepted[2]->readAll(timeout(limit), bulkSize);
    ASSERT_TRUE(bulk) << bulk.error().message();
    EXPECT_EQ(bulk.value(), pattern(bulkSize));
    for (auto* reader : {&first, &second}) {
        auto data = reader->get();
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(data.value(), pattern(pieces * pieceSize));
    }
    EXPECT_FALSE(host.get());
}

TEST_F(QuicTest, HostOpenedUnidirectionalStreamReachesTheClient) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    auto stream = server->openUniStream(timeout());
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream.value()->isBidirectional());
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("CVT1 push")));
    ASSERT_FALSE(stream.value()->closeWrite());
    auto incoming = client->acceptUniStream(timeout());
    ASSERT_TRUE(incoming);
    auto data = incoming.value()->readAll(timeout(), 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(asText(data.value()), "CVT1 push");
    EXPECT_EQ(incoming.value()->write(timeout(), toBytes("x")).kind(), ErrorKind::invalidArgument);
}

TEST_F(QuicTest, ReadAllTakesTheRestAfterAPartialReadUpToItsLimit) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    struct Case {
        std::size_t size;
        std::size_t readFirst;  // bytes taken by read() before readAll
        std::size_t limit;      // for what readAll returns
        bool fits;
        bool closed = true;  // the sender ends the stream after its bytes
    };
    const Case cases[] = {
        {3000, 0, 3000, true},
        {3000, 7, 2993, true},
        {3000, 7, 2992, false},
        {0, 0, 0, true},
        {300 * 1024, 1, 300 * 1024, true},
        // Refused as soon as the bytes outgrow the limit, without waiting for an end.
        {3000, 0, 2999, false, false},
        {300 * 1024, 0, 200 * 1024, false, false},
    };
    for (const Case& test : cases) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream);
        const Bytes sent = pattern(test.size);
        ASSERT_FALSE(stream.value()->write(timeout(), sent));
        if (test.closed) {
            ASSERT_FALSE(stream.value()->closeWrite());
        }
        auto accepted = server->acceptStream(timeout());
        ASSERT_TRUE(accepted);
        Bytes first(test.readFirst);
        ASSERT_TRUE(accepted.value()->readExactly(timeout(), first)) << test.size;
        auto rest = accepted.value()->readAll(timeout(), test.limit);
        if (!test.fits) {
            EXPECT_EQ(rest.error().kind(), ErrorKind::tooLarge) << test.limit;
            continue;
        }
        ASSERT_TRUE(rest) << test.size << " " << test.readFirst;
        first.insert(first.end(), rest.value().begin(), rest.value().end());
        EXPECT_EQ(first, sent) << test.size << " " << test.readFirst;
    }
}

TEST_F(QuicTest, ReadExactlyFillsItsBufferAcrossWritesOrFailsAtAnEarlierEnd) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    struct Read {
        std::size_t size;
        bool filled;
    };
    struct Case {
        std::vector<std::size_t> writes;  // then the sender ends the stream
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {{1000, 2000, 300 * 1024}, {{3000, true}, {300 * 1024, true}, {1, false}}},
        {{4, 4}, {{0, true}, {3, true}, {5, true}, {0, true}, {1, false}}},
        {{2}, {{3, false}}},
        {{}, {{1, false}}},
    };
    for (const Case& test : cases) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream);
        Bytes sent;
        for (std::size_t size : test.writes) {
            const Bytes part = pattern(size);
            ASSERT_FALSE(stream.value()->write(timeout(), part));
            sent.insert(sent.end(), part.begin(), part.end());
        }
        ASSERT_FALSE(stream.value()->closeWrite());
        auto accepted = server->acceptStream(timeout());
        ASSERT_TRUE(accepted);
        Bytes received;
        for (const Read& read : test.reads) {
            Bytes buffer(read.size);
            EXPECT_EQ(accepted.value()->readExactly(timeout(), buffer), read.filled) << read.size;
            if (read.filled) received.insert(received.end(), buffer.begin(), buffer.end());
        }
        EXPECT_EQ(received, Bytes(sent.begin(), sent.begin() + received.size()));
    }
}

// Whole-stream readers on a connection whose window is smaller than their streams together take
// what arrives as it arrives, so the credit comes back and every stream completes.
TEST_F(QuicTest, ReadersOfWholeStreamsShareASmallConnectionWindow) {
    constexpr std::uint64_t window = 64 * 1024;
    constexpr int streams = 8;
    constexpr std::size_t streamBytes = 40 * 1024;
    ServerOptions options;
    options.transport.connectionWindow = window;
    options.transport.maxConnectionWindow = window;
    options.transport.streamWindow = window;
    options.transport.maxStreamWindow = window;
    startServer(std::move(options));
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    std::vector<std::future<Result<Bytes>>> reads;
    auto readAllAccepted = std::async(std::launch::async, [&, server = server] {
        for (int index = 0; index < streams; ++index) {
            auto accepted = server->acceptStream(timeout());
            if (!accepted) return false;
            reads.push_back(std::async(std::launch::async, [stream = std::move(accepted.value())] {
                return stream->readAll(timeout(), streamBytes);
            }));
        }
        return true;
    });
    const Bytes sent = pattern(streamBytes);
    for (int index = 0; index < streams; ++index) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream.value()->write(timeout(), sent));
        ASSERT_FALSE(stream.value()->closeWrite());
    }
    ASSERT_TRUE(readAllAccepted.get());
    for (auto& read : reads) {
        auto got = read.get();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value(), sent);
    }
}

TEST_F(QuicTest, StreamsHandedOutAheadOfTheirOpenKeepTheirIdsWhateverTheyDoFirst) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    // Three streams are handed out before any is written; the first is abandoned unwritten, the
    // last writes before the middle one.
    auto abandoned = client->openStream(timeout());
    auto middle = client->openStream(timeout());
    auto last = client->openStream(timeout());
    ASSERT_TRUE(abandoned && middle && last);
    abandoned.value()->cancelWrite(7);
    ASSERT_FALSE(last.value()->write(timeout(), toBytes("last")));
    ASSERT_FALSE(last.value()->closeWrite());
    ASSERT_FALSE(middle.value()->write(timeout(), toBytes("middle")));
    ASSERT_FALSE(middle.value()->closeWrite());
    std::map<std::int64_t, std::string> received;
    while (received.size() < 2) {
        auto accepted = server->acceptStream(timeout());
        ASSERT_TRUE(accepted);
        auto data = accepted.value()->readAll(timeout(), 100);
        if (data) received[accepted.value()->id()] = asText(data.value());
    }
    EXPECT_EQ(received[middle.value()->id()], "middle");
    EXPECT_EQ(received[last.value()->id()], "last");
}

// Opens, writes and finishes `count` send-only streams back to back on `sender`, so that the loop
// may still be writing the earlier ones when the next is handed out, and reads them all on
// `receiver`: the texts that arrived, in any order, or none when one did not come within 5 s.
std::optional<std::set<std::string>> QuicTest::sendBurst(Connection& sender, Connection& receiver,
                                                         int count) {
    for (int i = 0; i < count; ++i) {
        auto stream = sender.openUniStream(timeout());
        if (!stream) {
            ADD_FAILURE() << "stream " << i << ": " << stream.error().message();
            return std::nullopt;
        }
        if (stream.value()->write(timeout(), toBytes("event " + std::to_string(i))) ||
            stream.value()->closeWrite()) {
            ADD_FAILURE() << "stream " << i << " was not written";
            return std::nullopt;
        }
    }
    std::set<std::string> received;
    for (int i = 0; i < count; ++i) {
        auto incoming = receiver.acceptUniStream(timeout(5s));
        if (!incoming) return std::nullopt;
        auto data = incoming.value()->readAll(timeout(5s), 100);
        if (!data) return std::nullopt;
        received.insert(std::string(asText(data.value())));
    }
    return received;
}

std::set<std::string> burstTexts(int count) {
    std::set<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.insert("event " + std::to_string(i));
    return texts;
}

// Far more send-only streams than the receiver takes at once (100), both ways: each finished one
// gives its credit back.
TEST_F(QuicTest, FinishedSendOnlyStreamsGiveTheirCreditBackBothWays) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    constexpr int streamsPerBurst = 9;
    const std::pair<Connection*, Connection*> directions[] = {{server.get(), client.get()},
                                                              {client.get(), server.get()}};
    for (const auto& [sender, receiver] : directions) {
        SCOPED_TRACE(sender == server.get() ? "server to client" : "client to server");
        for (int burst = 0; burst < 20; ++burst) {
            EXPECT_EQ(sendBurst(*sender, *receiver, streamsPerBurst), burstTexts(streamsPerBurst))
                << "burst " << burst;
        }
    }
}

TEST_F(QuicTest, StreamWaitsEndWithDistinctErrors) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    auto stream = client->openStream(timeout());
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("x")));
    auto accepted = server->acceptStream(timeout());
    ASSERT_TRUE(accepted);
    Stream& peer = *accepted.value();
    std::uint8_t buffer[16];
    ASSERT_EQ(peer.read(timeout(), buffer).value(), 1u);

    // The stream's own deadline.
    peer.setReadDeadline(std::chrono::steady_clock::now() + 200ms);
    EXPECT_EQ(peer.read(timeout(), buffer).error().kind(), ErrorKind::deadlineExceeded);
    peer.setReadDeadline(std::nullopt);
    // The caller's context: expired and cancelled.
    EXPECT_EQ(peer.read(timeout(200ms), buffer).error().kind(), ErrorKind::expired);
    auto [ctx, cancel] = withCancel(Context::background());
    auto reader =
        std::async(std::launch::async, [&, &ctx = ctx] { return peer.read(ctx, buffer); });
    std::this_thread::sleep_for(50ms);
    cancel();
    EXPECT_EQ(reader.get().error().kind(), ErrorKind::cancelled);
    // A deadline set while the read sleeps without one ends it.
    auto undated = std::async(std::launch::async, [&] { return peer.read(timeout(), buffer); });
    peer.setReadDeadline(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(undated.get().error().kind(), ErrorKind::deadlineExceeded);
    peer.setReadDeadline(std::nullopt);
    // Data that arrives later is still read.
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("yz")));
    EXPECT_EQ(peer.read(timeout(), buffer).value(), 2u);

    // Backpressure: nobody reads this stream, so a large write blocks until its deadline.
    auto unread = client->openStream(timeout());
    ASSERT_TRUE(unread);
    unread.value()->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
    EXPECT_EQ(unread.value()->write(timeout(), pattern(16 * 1024 * 1024)).kind(),
              ErrorKind::deadlineExceeded);
}

TEST_F(QuicTest, PeerSeesResetAndStopSendingCodes) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);

    // RESET_STREAM: the client abandons its sending side with code 7.
    auto resetting = client->openStream(timeout());
    ASSERT_TRUE(resetting);
    ASSERT_FALSE(resetting.value()->write(timeout(), toBytes("partial")));
    auto resetPeer = server->acceptStream(timeout());
    ASSERT_TRUE(resetPeer);
    resetting.value()->cancelWrite(7);
    Error readError;
    std::vector<std::uint8_t> buffer(1024);
    for (;;) {
        auto got = resetPeer.value()->read(timeout(), buffer);
        if (!got) {
            readError = got.error();
            break;
        }
        ASSERT_NE(got.value(), 0u) << "a reset stream must not read as a clean end";
    }
    EXPECT_EQ(readError.kind(), ErrorKind::streamReset);
    EXPECT_EQ(readError.code(), 7u);
    EXPECT_EQ(resetting.value()->write(timeout(), toBytes("more")).kind(),
              ErrorKind::locallyCancelled);

    // STOP_SENDING: the server stops reading with code 9; the client's writes then fail.
    auto stopped = client->openStream(timeout());
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(stopped.value()->write(timeout(), toBytes("hello")));
    auto stopPeer = server->acceptStream(timeout());
    ASSERT_TRUE(stopPeer);
    stopPeer.value()->cancelRead(9);
    EXPECT_EQ(stopPeer.value()->read(timeout(), buffer).error().kind(),
              ErrorKind::locallyCancelled);
    Error writeError;
    const Bytes chunk = pattern(16 * 1024);
    ASSERT_TRUE(eventually([&] {
        writeError = stopped.value()->write(timeout(), chunk);
        return static_cast<bool>(writeError);
    }));
    EXPECT_EQ(writeError.kind(), ErrorKind::stopSending);
    // The code arrives with the end of the stream: once the server also ends its side.
    ASSERT_FALSE(stopPeer.value()->closeWrite());
    ASSERT_TRUE(stopped.value()->readAll(timeout(), 10));
    ASSERT_TRUE(eventually([&] { return stopped.value()->closeWrite().code() == 9u; }));
    EXPECT_EQ(stopped.value()->closeWrite().kind(), ErrorKind::stopSending);
}

TEST_F(QuicTest, ApplicationCloseIsSeenByBothSidesWithCodeAndReason) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    auto waiting = std::async(std::launch::async,
                              [client = client] { return client->acceptStream(timeout()); });
    server->close(5, "pairing invitation unavailable");

    auto local = server->end();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->cause, ConnectionEnd::Cause::applicationClose);
    EXPECT_EQ(local->side, Side::local);
    EXPECT_EQ(local->code, 5u);

    auto pending = waiting.get();
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().kind(), ErrorKind::connectionClosed);
    EXPECT_EQ(pending.error().message(), "connection closed by peer");
    ASSERT_TRUE(client->context().waitFor(5s));
    auto remote = client->end();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->cause, ConnectionEnd::Cause::applicationClose);
    EXPECT_EQ(remote->side, Side::peer);
    EXPECT_EQ(remote->code, 5u);
    EXPECT_EQ(remote->reason, "pairing invitation unavailable");
    EXPECT_EQ(client->openStream(timeout()).error().kind(), ErrorKind::connectionClosed);
}

// The peer's close followed, in the same burst, by replays of its earlier short-header packets:
// the server reads them in one batch after the close ended the connection, and they must find it
// closing and leave it alone. It records the close, delivers nothing more, forgets the connection
// once drained and keeps serving.
TEST_F(QuicTest, PacketsBehindAPeersCloseInOneBatchLeaveTheClosedConnectionAlone) {
    startServer();
    auto socket =
        std::make_shared<RecordingSocket>(UdpSocket::forTarget(loopback(server_->port())).value());
    auto accepted = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    auto client = dialServer(clientOptions(), socket);
    ASSERT_TRUE(client) << client.error().message();
    auto server = accepted.get();
    ASSERT_TRUE(server);
    for (int index = 0; index < 4; ++index) {
        auto stream = client.value()->openStream(timeout());
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream.value()->write(timeout(), pattern(3000)));
        ASSERT_FALSE(stream.value()->closeWrite());
        auto peer = server.value()->acceptStream(timeout());
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer.value()->readAll(timeout(), 10000).value(), pattern(3000));
    }
    std::vector<Bytes> replays;
    for (Bytes& datagram : socket->sent()) {
        if (!datagram.empty() && (datagram[0] & 0x80) == 0) replays.push_back(std::move(datagram));
    }
    ASSERT_FALSE(replays.empty());

    socket->withheld = true;
    client.value()->close(7, "bye");  // returns once the close went to the socket, its last send
    std::vector<Bytes> burst{socket->sent().back()};  // the close, held back
    while (burst.size() < 32) {
        burst.insert(burst.end(), replays.begin(),
                     replays.begin() +
                         static_cast<std::ptrdiff_t>(std::min(replays.size(), 32 - burst.size())));
    }
    socket->sendNow(burst, loopback(server_->port()));

    ASSERT_TRUE(server.value()->context().waitFor(5s));
    auto end = server.value()->end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cause, ConnectionEnd::Cause::applicationClose);
    EXPECT_EQ(end->side, Side::peer);
    EXPECT_EQ(end->code, 7u);
    EXPECT_EQ(end->reason, "bye");
    auto late = server.value()->acceptStream(timeout(1s));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::connectionClosed);
    EXPECT_TRUE(eventually([&] { return server_->stats().connections == 0; }));
    auto [again, againServer] = connect();
    ASSERT_TRUE(again && againServer);
    auto stream = again->openStream(timeout());
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("still serving")));
    ASSERT_FALSE(stream.value()->closeWrite());
    auto peer = againServer->acceptStream(timeout());
    ASSERT_TRUE(peer);
    EXPECT_EQ(asText(peer.value()->readAll(timeout(), 100).value()), "still serving");
}

TEST_F(QuicTest, IdleConnectionEndsWithIdleTimeout) {
    ServerOptions options;
    options.transport.idleTimeout = 400ms;
    startServer(std::move(options));
    ClientOptions client = clientOptions();
    client.transport.keepAlive = Duration::zero();
    auto [clientSide, serverSide] = connect(std::move(client));
    ASSERT_TRUE(clientSide && serverSide);
    ASSERT_TRUE(clientSide->context().waitFor(10s));
    ASSERT_TRUE(serverSide->context().waitFor(10s));
    EXPECT_EQ(clientSide->end()->cause, ConnectionEnd::Cause::idleTimeout);
    EXPECT_EQ(serverSide->end()->cause, ConnectionEnd::Cause::idleTimeout);
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
    ServerOptions options;
    options.transport.idleTimeout = 600ms;
    startServer(std::move(options));
    ClientOptions client = clientOptions();
    client.transport.keepAlive = 100ms;
    auto [clientSide, serverSide] = connect(std::move(client));
    ASSERT_TRUE(clientSide && serverSide);
    EXPECT_FALSE(clientSide->context().waitFor(1500ms));
    EXPECT_FALSE(serverSide->end());
}

TEST_F(QuicTest, ConnectionToARestartedServerEndsWithStatelessReset) {
    ServerOptions options;
    options.statelessResetKey = Bytes(32, 0x5a);
    startServer(options);
    options.port = server_->port();
    auto socket =
        std::make_shared<CountingSocket>(UdpSocket::forTarget(loopback(server_->port())).value());
    auto accepted = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    auto client = dialServer(clientOptions(), socket);
    ASSERT_TRUE(client) << client.error().message();
    auto serverSide = accepted.get();  // held: dropping it would close the connection
    ASSERT_TRUE(serverSide);
    // One exchange first, so the client has confirmed the handshake and sends only short-header
    // packets, the only kind a stateless reset answers.
    auto ping = client.value()->openStream(timeout());
    ASSERT_TRUE(ping);
    ASSERT_FALSE(ping.value()->write(timeout(), toBytes("ping")));
    ASSERT_FALSE(ping.value()->closeWrite());
    auto pingPeer = serverSide.value()->acceptStream(timeout());
    ASSERT_TRUE(pingPeer);
    ASSERT_TRUE(pingPeer.value()->readAll(timeout(), 10));
    ASSERT_FALSE(pingPeer.value()->closeWrite());
    ASSERT_TRUE(ping.value()->readAll(timeout(), 10));

    // The first server goes away without the client hearing its close, and a new one with the
    // same key takes the port.
    socket->dropIncoming = true;
    int receivedBefore = socket->received.load();
    server_.reset();
    ASSERT_TRUE(eventually([&] { return socket->received.load() > receivedBefore; }));  // the close
    std::this_thread::sleep_for(200ms);  // and anything still in flight from the old server
    startServer(options);
    socket->dropIncoming = false;
    auto stream = client.value()->openStream(timeout());
    ASSERT_TRUE(stream);
    (void)stream.value()->write(timeout(), pattern(200));
    ASSERT_TRUE(client.value()->context().waitFor(10s));
    EXPECT_EQ(client.value()->end()->cause, ConnectionEnd::Cause::statelessReset);
}

TEST_F(QuicTest, DatagramsFlowAndTooLargeReportsWhatFits) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(client->datagramsNegotiated());
    const std::size_t limit = client->maxDatagramPayload();
    EXPECT_GE(limit, 1000u);
    EXPECT_LT(limit, 1200u);  // 1200-byte packets and no path MTU probing

    for (std::size_t size : {std::size_t{1}, limit}) {
        Bytes payload = pattern(size);
        bool arrived = false;
        // Datagrams are unreliable; loopback rarely drops, so a few tries suffice.
        for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
            ASSERT_FALSE(client->sendDatagram(payload));
            auto got = server->receiveDatagram(timeout(1s));
            arrived = got && got.value() == payload;
        }
        EXPECT_TRUE(arrived) << size;
    }
    for (std::size_t size : {limit + 1, std::size_t{65536}}) {
        Error error = client->sendDatagram(Bytes(size));
        EXPECT_EQ(error.kind(), ErrorKind::tooLarge) << size;
        EXPECT_EQ(error.maxPayload(), limit) << size;
    }
    auto back = server->sendDatagram(toBytes("CVA1 audio"));
    EXPECT_FALSE(back);
    auto got = client->receiveDatagram(timeout(2s));
    ASSERT_TRUE(got);
    EXPECT_EQ(asText(got.value()), "CVA1 audio");
}

TEST_F(QuicTest, DatagramsAreRefusedWhenThePeerDidNotEnableThem) {
    ServerOptions options;
    options.transport.datagrams = false;
    startServer(std::move(options));
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    EXPECT_FALSE(client->datagramsNegotiated());
    EXPECT_EQ(client->sendDatagram(toBytes("x")).kind(), ErrorKind::notNegotiated);
}

TEST_F(QuicTest, ThirtyThirdStreamWaitsForCreditUntilOneFinishes) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 32; ++i) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream) << i;
        ASSERT_FALSE(stream.value()->write(timeout(), toBytes("x")));
        streams.push_back(std::move(stream.value()));
    }
    EXPECT_EQ(client->openStream(timeout(300ms)).error().kind(), ErrorKind::expired);

    auto opening =
        std::async(std::launch::async, [client = client] { return client->openStream(timeout()); });
    auto first = server->acceptStream(timeout());
    ASSERT_TRUE(first);
    EXPECT_EQ(opening.wait_for(200ms), std::future_status::timeout);
    // Finish the accepted stream in both directions (the server may accept any of the 32
    // first); its credit goes back to the client.
    const auto peer = std::find_if(streams.begin(), streams.end(), [&](const auto& stream) {
        return stream->id() == first.value()->id();
    });
    ASSERT_NE(peer, streams.end());
    ASSERT_FALSE((*peer)->closeWrite());
    ASSERT_TRUE(first.value()->readAll(timeout(), 10));
    ASSERT_FALSE(first.value()->closeWrite());
    ASSERT_TRUE((*peer)->readAll(timeout(), 10));
    auto opened = opening.get();
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_NE(opened.value()->id(), (*peer)->id());
}

TEST_F(QuicTest, ClientRunsOverACallerSuppliedSocket) {
    startServer();
    auto socket =
        std::make_shared<CountingSocket>(UdpSocket::forTarget(loopback(server_->port())).value());
    auto accepted = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    auto client = dialServer(clientOptions(), socket);
    ASSERT_TRUE(client) << client.error().message();
    auto server = accepted.get();
    ASSERT_TRUE(server);
    int sentAfterHandshake = socket->sent.load();
    auto stream = client.value()->openStream(timeout());
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("ping")));
    ASSERT_FALSE(stream.value()->closeWrite());
    auto peer = server.value()->acceptStream(timeout());
    ASSERT_TRUE(peer);
    EXPECT_EQ(asText(peer.value()->readAll(timeout(), 10).value()), "ping");
    EXPECT_GT(sentAfterHandshake, 0);
    EXPECT_GT(socket->sent.load(), sentAfterHandshake);
    EXPECT_GT(socket->received.load(), 0);
}

TEST_F(QuicTest, RetryValidatesAddressesBeforeAnyConnectionState) {
    ServerOptions options;
    options.retryThreshold = 0;  // every client proves its address first
    startServer(std::move(options));
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    EXPECT_GE(server_->stats().retriesSent, 1u);
    auto stream = client->openStream(timeout());
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream.value()->write(timeout(), toBytes("after retry")));
    ASSERT_FALSE(stream.value()->closeWrite());
    auto peer = server->acceptStream(timeout());
    ASSERT_TRUE(peer);
    EXPECT_EQ(asText(peer.value()->readAll(timeout(), 100).value()), "after retry");
}

TEST_F(QuicTest, UnfinishedHandshakesAreCappedAndDroppedAtTheHandshakeTimeout) {
    ServerOptions options;
    options.maxHandshakes = 1;
    options.retryThreshold = 1;
    options.transport.handshakeTimeout = 1500ms;
    startServer(std::move(options));

    // A client that never hears the server holds the only handshake slot.
    auto silent = std::make_shared<CountingSocket>(
        UdpSocket::forTarget(loopback(server_->port())).value(), /*dropIncoming=*/true);
    auto stalled = std::async(std::launch::async, [&] {
        ClientOptions o = clientOptions();
        o.transport.handshakeTimeout = 2500ms;
        return dialServer(std::move(o), silent);
    });
    ASSERT_TRUE(eventually([&] { return server_->stats().handshakes == 1; }));

    ClientOptions refused = clientOptions();
    refused.transport.handshakeTimeout = 500ms;
    auto second = dialServer(std::move(refused));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::handshakeTimeout);
    EXPECT_GE(server_->stats().initialsDropped, 1u);

    // The server drops the stalled handshake at its timeout and admits the next client.
    ASSERT_TRUE(eventually([&] { return server_->stats().handshakes == 0; }));
    auto [client, server] = connect();
    EXPECT_TRUE(client && server);
    EXPECT_FALSE(stalled.get());
}

// Dials that never finish their handshakes, each from its own port on one of `ips`, until the
// test ends.
class StalledHandshakes {
  public:
    StalledHandshakes(std::uint16_t port, ClientOptions options,
                      const std::vector<const char*>& ips) {
        options.transport.handshakeTimeout = 60s;
        for (const char* ip : ips) {
            auto socket = std::make_shared<RetryThenSilentSocket>(socketOn(ip));
            sockets_.push_back(socket);
            dials_.push_back(std::async(std::launch::async, [this, socket, port, options] {
                return dial(stop_.context, socket, loopback(port), options);
            }));
        }
    }
    // No more retransmissions: the server keeps what it holds, and nothing new arrives.
    void mute() {
        for (auto& socket : sockets_)
            socket->muted = true;
    }
    // Each client's last Initial once more: a copy the server still knows, or a stranger to a
    // server that has dropped its handshake.
    void resendLastInitials(std::uint16_t port) {
        for (auto& socket : sockets_)
            EXPECT_FALSE(socket->resendLast(loopback(port)));
    }
    ~StalledHandshakes() {
        stop_.cancel();
        for (auto& dialling : dials_)
            EXPECT_FALSE(dialling.get()) << "a silent client finished its handshake";
    }

  private:
    ContextAndCancel stop_ = withCancel(Context::background());
    std::vector<std::shared_ptr<RetryThenSilentSocket>> sockets_;
    std::vector<std::future<Result<std::shared_ptr<Connection>>>> dials_;
};

TEST_F(QuicTest, OneAddressHoldsAtMostItsShareOfTheHandshakeSlots) {
    ServerOptions options;
    options.retryThreshold = 0;  // every sender must answer a Retry first
    options.transport.handshakeTimeout = 60s;
    startServer(std::move(options));
    {
        StalledHandshakes stalled(server_->port(), clientOptions(),
                                  std::vector<const char*>(150, "127.0.0.2"));
        // Every sender answered its Retry; past the address's share the proven Initials were
        // dropped.
        ASSERT_TRUE(eventually(
            [&] {
                const ServerStats stats = server_->stats();
                return stats.retriesSent >= 150 && stats.initialsDropped >= 142;
            },
            30s));
        stalled.mute();
        const ServerStats stats = server_->stats();
        EXPECT_LE(stats.handshakes, 8u);
        EXPECT_LE(stats.busiestAddressHandshakes, 8u);

        // A phone on a local route, with its 3 s handshake limit, still gets in.
        auto accepted =
            std::async(std::launch::async, [this] { return server_->accept(timeout()); });
        ClientOptions local = clientOptions();
        local.transport = clientTransportSettings(3s);
        auto phone = dialServer(local, socketOn("127.0.0.3"));
        ASSERT_TRUE(phone) << phone.error().message();
        auto serverSide = accepted.get();
        ASSERT_TRUE(serverSide);
        EXPECT_EQ(serverSide.value()->remoteAddress().ip(), "127.0.0.3");
    }
}

TEST_F(QuicTest, AtTheTotalCapAProvenAddressTakesTheOldestSlotOfTheBusiestAddress) {
    ServerOptions options;
    options.maxHandshakes = 4;
    options.maxHandshakesPerAddress = 2;
    options.transport.handshakeTimeout = 60s;
    startServer(std::move(options));
    // 127.0.0.2's first handshake is admitted before its second.
    StalledHandshakes oldest(server_->port(), clientOptions(), {"127.0.0.2"});
    ASSERT_TRUE(eventually([&] { return server_->stats().handshakes == 1; }));
    StalledHandshakes stalled(server_->port(), clientOptions(),
                              {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_TRUE(eventually([&] {
        const ServerStats stats = server_->stats();
        return stats.handshakes == 4 && stats.busiestAddressHandshakes == 2;
    }));
    oldest.mute();
    stalled.mute();

    // An address at its share gets nothing more, even after answering the Retry.
    ClientOptions quick = clientOptions();
    quick.transport = clientTransportSettings(1s);
    auto refused = dialServer(quick, socketOn("127.0.0.2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::handshakeTimeout);
    EXPECT_EQ(server_->stats().handshakesReplaced, 0u);

    // A new address is sent a Retry, then replaces one of 127.0.0.2's two handshakes.
    auto accepted = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    auto newcomer = dialServer(clientOptions(), socketOn("127.0.0.5"));
    ASSERT_TRUE(newcomer) << newcomer.error().message();
    ASSERT_TRUE(accepted.get());
    const ServerStats stats = server_->stats();
    EXPECT_GE(stats.retriesSent, 1u);
    EXPECT_EQ(stats.handshakesReplaced, 1u);
    EXPECT_EQ(stats.handshakes, 3u);
    EXPECT_EQ(stats.busiestAddressHandshakes, 1u);

    // It was the oldest that went: its Initial, sent again, is new to the server and admitted
    // afresh (had the newer one gone, the copy would reach the handshake still held).
    oldest.resendLastInitials(server_->port());
    EXPECT_TRUE(eventually([&] {
        const ServerStats now = server_->stats();
        return now.handshakes == 4 && now.busiestAddressHandshakes == 2;
    }));
}

TEST_F(QuicTest, ServerCloseEndsConnectionsAndAccept) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    auto accepting = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    server_->close();
    EXPECT_EQ(accepting.get().error().kind(), ErrorKind::connectionClosed);
    ASSERT_TRUE(client->context().waitFor(5s));
    EXPECT_EQ(client->end()->cause, ConnectionEnd::Cause::applicationClose);
    EXPECT_EQ(client->end()->side, Side::peer);
    EXPECT_EQ(server->end()->cause, ConnectionEnd::Cause::applicationClose);
    EXPECT_EQ(server->end()->side, Side::local);
}

// ---- Answering on the loop, and the threads a request passes

// A kernel UDP socket seen through a wrapper that the loop still reads as a kernel socket (poll
// descriptor and batch receives pass through), which can drop the next datagram sent.
class DroppingSocket : public DatagramSocket {
  public:
    explicit DroppingSocket(std::shared_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}

    int pollDescriptor() const override { return inner_->pollDescriptor(); }
    Result<std::size_t> receiveAvailable(std::span<ReceivedDatagram> batch) override {
        return inner_->receiveAvailable(batch);
    }
    Error sendSegments(ByteView packets, std::size_t segmentSize,
                       const SocketAddress& to) override {
        if (dropNext.exchange(false)) return {};
        return inner_->sendSegments(packets, segmentSize, to);
    }
    Error sendTo(ByteView datagram, const SocketAddress& to) override {
        if (dropNext.exchange(false)) return {};
        return inner_->sendTo(datagram, to);
    }
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddress& from) override {
        return inner_->receive(buffer, from);
    }
    void close() override { inner_->close(); }
    SocketAddress localAddress() const override { return inner_->localAddress(); }

    std::atomic<bool> dropNext{false};

  private:
    std::shared_ptr<UdpSocket> inner_;
};

// What the answerer of these tests does, by a request's first byte: 'E' echoes it once it ended,
// 'Z' ends it with an empty reply, 'S' replies "stop" before the request's end, 'W' never
// decides, 'X' throws, and anything else is handed on.
StreamAnswer answerByKind(ByteView received, bool ended) {
    switch (received.empty() ? 0 : received[0]) {
        case 'E':
            if (!ended) return StreamAnswer::waitForMore();
            return StreamAnswer::replyWith(Bytes(received.begin(), received.end()));
        case 'Z':
            return ended ? StreamAnswer::replyWith({}) : StreamAnswer::waitForMore();
        case 'S':
            return StreamAnswer::replyWith(Bytes{'s', 't', 'o', 'p'});
        case 'W':
            return StreamAnswer::waitForMore();
        case 'X':
            throw std::runtime_error("an answerer fault");
        default:
            return StreamAnswer::accept();
    }
}

// A request of `size` bytes (at least 5): its kind, its whole length in four digits, a pattern.
Bytes request(char kind, std::size_t size) {
    Bytes bytes = pattern(size);
    const std::string header = kind + std::to_string(10000 + size).substr(1);
    std::copy(header.begin(), header.end(), bytes.begin());
    return bytes;
}

Context tenSeconds() {
    return withTimeout(Context::background(), 10s).context;
}

// Reads exactly buffer.size() bytes; the error that came first otherwise.
Error readFully(Stream& stream, std::span<std::uint8_t> buffer) {
    for (std::size_t filled = 0; filled < buffer.size();) {
        auto got = stream.read(tenSeconds(), buffer.subspan(filled));
        if (!got) return got.error();
        if (got.value() == 0) return Error(ErrorKind::connectionClosed, "stream ended early");
        filled += got.value();
    }
    return {};
}

// Reads the request its header announces and answers `word`, ":" and the request, or "reset:"
// and the code of a reset that came first.
void answerWholeRequest(Stream& stream, std::string_view word) {
    Bytes request(5);
    Error error = readFully(stream, request);
    if (!error) {
        request.resize(std::stoul(std::string(request.begin() + 1, request.end())));
        error = readFully(stream, std::span(request).subspan(5));
    }
    std::string reply =
        error.kind() == ErrorKind::streamReset ? "reset:" + std::to_string(error.code())
        : error                                ? "error:" + error.message()
                : std::string(word) + ":" + std::string(request.begin(), request.end());
    (void)stream.writeAndClose(tenSeconds(), asBytes(reply));
}

// The host's side of the streams handed on, until `ctx` ends: each answered "accepted:...".
void answerAcceptedStreams(Connection& server, const Context& ctx) {
    for (;;) {
        auto accepted = server.acceptStream(ctx);
        if (!accepted) return;
        answerWholeRequest(*accepted.value(), "accepted");
    }
}

// A thread of the host's that waits for the streams an answerer hands over and answers each
// "handed:..."; `answerer()` is answerByKind, with the whole of an 'H' request handed over here.
class HandedStreams {
  public:
    HandedStreams() : thread_([this] { answerEach(); }) {}
    ~HandedStreams() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HandedStreams(const HandedStreams&) = delete;
    HandedStreams& operator=(const HandedStreams&) = delete;

    StreamAnswerer answerer() {
        return [this](ByteView received, bool ended) {
            if (received.empty() || received[0] != 'H') return answerByKind(received, ended);
            if (!ended) return StreamAnswer::waitForMore();
            return StreamAnswer::handTo([this](std::unique_ptr<Stream> stream) {
                {
                    std::lock_guard lock(mutex_);
                    streams_.push_back(std::move(stream));
                }
                changed_.notify_all();
            });
        };
    }

  private:
    void answerEach() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !streams_.empty(); });
            if (streams_.empty()) return;
            std::unique_ptr<Stream> stream = std::move(streams_.front());
            streams_.pop_front();
            lock.unlock();
            answerWholeRequest(*stream, "handed");
            stream.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Stream>> streams_;
    std::thread thread_;
};

// Answers the streams handed on by a thread of its own until it goes or the connection ends.
class AcceptedStreams {
  public:
    explicit AcceptedStreams(std::shared_ptr<Connection> server)
        : stop_(withCancel(server->context())),
          thread_([this, server] { answerAcceptedStreams(*server, stop_.context); }) {}
    ~AcceptedStreams() {
        stop_.cancel();
        thread_.join();
    }
    AcceptedStreams(const AcceptedStreams&) = delete;
    AcceptedStreams& operator=(const AcceptedStreams&) = delete;

  private:
    ContextAndCancel stop_;
    std::thread thread_;
};

std::string text(const Result<Bytes>& bytes) {
    return bytes ? std::string(bytes.value().begin(), bytes.value().end())
                 : "error: " + bytes.error().message();
}

TEST_F(QuicTest, AnAnswererRepliesOnTheLoopOrHandsTheStreamOnWithItsBytes) {
    test::PathRecorder recorder;
    startServer();
    ServerCloser closer{server_};
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    HandedStreams handed;
    server->answerStreams(handed.answerer());
    AcceptedStreams acceptor(server);

    enum class Sends { whole, noEnd, headerThenReset };
    struct Case {
        const char* name;
        char kind;
        std::size_t size;
        Sends sends;
        std::string reply;  // "=": the request itself; "accepted:=": accepted with the request
        bool writesOnceReleased = false;  // the client writes on once its stream is let go
    };
    const std::vector<Case> cases{
        {"a request in one packet, echoed on the loop", 'E', 16, Sends::whole, "="},
        {"a request of three packets, echoed once whole", 'E', 3000, Sends::whole, "="},
        {"an empty reply ends the stream", 'Z', 100, Sends::whole, ""},
        {"handed on with every byte", 'A', 3000, Sends::whole, "accepted:="},
        {"handed over to a thread with every byte", 'H', 3000, Sends::whole, "handed:="},
        {"an answerer's fault hands the stream on", 'X', 20, Sends::whole, "accepted:="},
        {"kept waiting past the longest wait, handed on", 'W', 20, Sends::noEnd, "accepted:="},
        {"a reply before the request's end", 'S', 20, Sends::noEnd, "stop"},
        {"a reply before the request's end, written to once the stream is gone", 'S', 20,
         Sends::noEnd, "stop", true},
        {"a reset while it waits reaches the reader", 'W', 20, Sends::headerThenReset, "reset:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sent = request(c.kind, c.size);
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream);
        switch (c.sends) {
            case Sends::whole:
                ASSERT_FALSE(stream.value()->writeAndClose(timeout(), sent));
                break;
            case Sends::noEnd:
                ASSERT_FALSE(stream.value()->write(timeout(), sent));
                break;
            case Sends::headerThenReset:
                ASSERT_FALSE(stream.value()->write(timeout(), ByteView(sent).first(5)));
                stream.value()->cancelWrite(7);
                break;
        }
        std::string expected = c.reply;
        const std::string whole(sent.begin(), sent.end());
        if (expected == "=") expected = whole;
        if (expected == "accepted:=") expected = "accepted:" + whole;
        if (expected == "handed:=") expected = "handed:" + whole;
        EXPECT_EQ(text(stream.value()->readAll(timeout(), 1 << 20)), expected);
        if (c.kind == 'S') {
            // The peer was told to stop: writing on fails, once its word has come, also when the
            // stream was let go before the writer asked.
            if (c.writesOnceReleased) {
                ASSERT_TRUE(recorder.waitForStep(false, stream.value()->id(),
                                                 detail::StreamStep::released));
            }
            auto ctx = timeout();
            const Bytes more = pattern(64 * 1024);
            Error error;
            do {
                error = stream.value()->write(ctx, more);
            } while (!error);
            EXPECT_EQ(error.kind(), ErrorKind::stopSending) << error.message();
        }
    }
    client->close(0, "done");
}

// Bytes answered on the loop are dropped there, and their connection credit comes back with
// them, as a stream's credit does once it ends: far more requests than the host's windows and
// stream limit allow at once are each answered in turn.
TEST_F(QuicTest, RequestsAnsweredOnTheLoopGiveTheirCreditBack) {
    ServerOptions options;
    options.transport.streamWindow = options.transport.maxStreamWindow = 8 * 1024;
    options.transport.connectionWindow = options.transport.maxConnectionWindow = 8 * 1024;
    startServer(options);
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    server->answerStreams(answerByKind);
    for (int trip = 0; trip < 80; ++trip) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream) << trip;
        ASSERT_FALSE(stream.value()->writeAndClose(timeout(), request('Z', 3000)));
        ASSERT_EQ(text(stream.value()->readAll(timeout(), 1 << 20)), "") << trip;
    }
}

// The threads a request passes, from the caller's write to its read of the reply: on a client
// whose loop waits for work, the caller sends the request itself; an answer on the host's loop
// leaves from the thread that read the request; the client's loop wakes the caller. That makes
// three hand-offs (the network both ways, and the client's loop to the caller). A host thread
// that the loop hands the stream to, or that accepts it, and that writes the reply itself adds
// one (the loop to it). Such a thread sends the reply itself when the host's loop is lent to it;
// when the loop is still at work, the reply goes out with the loop's next write: one more, and
// only then.
TEST_F(QuicTest, ARequestAnsweredOnTheHostsLoopPassesThreeThreadHandOffs) {
    test::PathRecorder recorder;
    startServer();
    ServerCloser closer{server_};
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    HandedStreams handed;
    server->answerStreams(handed.answerer());
    AcceptedStreams acceptor(server);
    auto exchange = [&client = client](const Bytes& sent) -> std::optional<std::int64_t> {
        auto stream = client->openStream(timeout());
        if (!stream || stream.value()->writeAndClose(timeout(), sent)) return std::nullopt;
        auto reply = stream.value()->readAll(timeout(), 1 << 20);
        if (!reply || reply.value().empty()) return std::nullopt;
        return stream.value()->id();
    };
    ASSERT_TRUE(exchange(request('E', 16)));  // after it, nothing of the handshake is left

    struct Case {
        const char* name;
        char kind;
        std::size_t size;
        int mostHandOffs;
    };
    for (const Case& c : {Case{"16 bytes answered on the loop", 'E', 16, 3},
                          Case{"3000 bytes answered on the loop", 'E', 3000, 3},
                          Case{"16 bytes handed over to a host thread", 'H', 16, 4},
                          Case{"3000 bytes handed over to a host thread", 'H', 3000, 4},
                          Case{"16 bytes answered by a host thread", 'A', 16, 4}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(recorder.waitUntilClientQuiet());
        auto id = exchange(request(c.kind, c.size));
        ASSERT_TRUE(id);
        const std::vector<std::thread::id> path = recorder.requestPath(*id);
        ASSERT_EQ(path.size(), 9u);
        EXPECT_EQ(path.front(), std::this_thread::get_id());
        EXPECT_EQ(path[1], std::this_thread::get_id()) << "the caller did not send its request";
        EXPECT_EQ(path.back(), std::this_thread::get_id());
        // The host's loop is the thread that read the request off the network.
        const bool loopSentTheReply = path[6] == path[2] && path[5] != path[2];
        EXPECT_LE(test::handOffs(path), c.mostHandOffs + (loopSentTheReply ? 1 : 0));
    }
    client->close(0, "done");
}

// A loop spins a little before it sleeps only while the work it waits for comes within the spin:
// a client that gets a message now and then, each after a pause longer than any spin, has its
// loop sleep through the pauses rather than spin, however busy it was before.
TEST_F(QuicTest, ALoopWhoseWorkComesAfterLongPausesSleepsWithoutSpinning) {
    test::PathRecorder recorder;
    startServer();
    ServerCloser closer{server_};
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    server->answerStreams(answerByKind);
    for (int exchange = 0; exchange < 20; ++exchange) {
        auto stream = client->openStream(timeout());
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream.value()->writeAndClose(timeout(), request('E', 16)));
        ASSERT_TRUE(stream.value()->readAll(timeout(), 1 << 20));
    }
    auto pushed = server->openUniStream(timeout());
    ASSERT_TRUE(pushed);
    ASSERT_FALSE(pushed.value()->write(timeout(), toBytes("first")));
    auto incoming = client->acceptUniStream(timeout());
    ASSERT_TRUE(incoming);
    std::array<std::uint8_t, 16> buffer{};
    ASSERT_TRUE(incoming.value()->read(timeout(), buffer));

    const std::size_t before = recorder.clientLoopSpins().size();
    constexpr int messages = 30;
    for (int message = 0; message < messages; ++message) {
        // The pause is what is tested: it outlasts any spin, the more so on a busy machine.
        std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(pushed.value()->write(timeout(), toBytes("m")));
        auto got = incoming.value()->read(timeout(), buffer);
        ASSERT_TRUE(got);
        ASSERT_EQ(got.value(), 1u);
    }
    const std::vector<bool> spins = recorder.clientLoopSpins();
    ASSERT_GE(spins.size(), before + messages);
    EXPECT_TRUE(std::find(spins.begin(), spins.end(), true) != spins.end())
        << "the loop never spun, not even while it was busy";
    // After the first few pauses, which cost it the credit its busy time had earned.
    const auto settled = spins.begin() + static_cast<std::ptrdiff_t>(before + messages / 2);
    EXPECT_EQ(std::count(settled, spins.end(), true), 0)
        << "of " << spins.end() - settled << " waits of an idle loop";
    client->close(0, "done");
}

// A request sent from the caller's own thread starts the loss timer all the same: its packet
// lost, it goes again well before the connection would next wake for anything else (here, with
// no keep-alive, only its idle timeout).
TEST_F(QuicTest, ARequestTheCallerSentIsSentAgainWhenItsPacketIsLost) {
    test::PathRecorder recorder;
    startServer();
    ServerCloser closer{server_};
    auto socket =
        std::make_shared<DroppingSocket>(UdpSocket::forTarget(loopback(server_->port())).value());
    ClientOptions options = clientOptions();
    options.transport.keepAlive = Duration::zero();
    auto accepted = std::async(std::launch::async, [this] { return server_->accept(timeout()); });
    std::shared_ptr<Connection> client;
    {
        auto dialled = dialServer(std::move(options), socket);
        ASSERT_TRUE(dialled) << dialled.error().message();
        client = dialled.value();
    }
    auto server = accepted.get();
    ASSERT_TRUE(server);
    server.value()->answerStreams(answerByKind);
    auto exchange = [&client](const Bytes& sent, const Context& ctx) -> Result<Bytes> {
        auto stream = client->openStream(ctx);
        if (!stream) return stream.error();
        if (Error error = stream.value()->writeAndClose(ctx, sent)) return error;
        return stream.value()->readAll(ctx, 1 << 20);
    };
    const Bytes sent = request('E', 16);
    ASSERT_TRUE(exchange(sent, timeout()));
    ASSERT_TRUE(recorder.waitUntilClientQuiet());
    socket->dropNext = true;
    auto again = exchange(sent, timeout(5s));
    EXPECT_FALSE(socket->dropNext) << "nothing was sent";
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again.value() == sent);
}

// Callers on many threads end streams at once, so they race the loop thread and each other for
// the loop: every reply, answered on the loop or by the host's thread, belongs to its request.
TEST_F(QuicTest, ManyCallersRacingForTheLoopEachGetTheirOwnReply) {
    startServer();
    auto [client, server] = connect();
    ASSERT_TRUE(client && server);
    server->answerStreams(answerByKind);
    AcceptedStreams acceptor(server);
    constexpr int callers = 8;
    constexpr int tripsEach = 40;
    std::vector<std::future<int>> wrong;
    for (int caller = 0; caller < callers; ++caller) {
        wrong.push_back(std::async(std::launch::async, [caller, client = client] {
            int mismatches = 0;
            for (int trip = 0; trip < tripsEach; ++trip) {
                const char kind = trip % 3 == 0 ? 'A' : 'E';
                Bytes sent = request(kind, 16 + static_cast<std::size_t>(trip * 97 % 3000));
                sent.back() = static_cast<std::uint8_t>(caller);
                auto stream = client->openStream(timeout());
                if (!stream || stream.value()->writeAndClose(timeout(), sent)) {
                    ++mismatches;
                    continue;
                }
                const std::string whole(sent.begin(), sent.end());
                const std::string expected = kind == 'A' ? "accepted:" + whole : whole;
                mismatches += text(stream.value()->readAll(timeout(), 1 << 20)) != expected;
            }
            return mismatches;
        }));
    }
    for (int caller = 0; caller < callers; ++caller)
        EXPECT_EQ(wrong[caller].get(), 0) << "caller " << caller;
    client->close(0, "done");
}

}  // namespace
}  // namespace corvane::quic
