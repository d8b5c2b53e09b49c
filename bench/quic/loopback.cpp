// QUIC on loopback: request/reply round trips on fresh streams and the datagram send rate.

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "corvane/quic/quic.hpp"
#include "corvane/quic/test_identity.hpp"

namespace {

using namespace corvane;
using namespace corvane::quic;
using namespace std::chrono_literals;

// A server that echoes every stream and counts datagrams, and one client connected to it.
struct Loopback {
    Loopback() {
        TestIdentity identity = makeTestIdentity();
        ServerOptions options;
        options.certificate = identity.certificate;
        options.privateKey = identity.privateKey;
        options.bindAddress = SocketAddress::parse("127.0.0.1", 0).value();
        server = std::move(Server::listen(std::move(options)).value());
        SocketAddress target = SocketAddress::parse("127.0.0.1", server->port()).value();
        std::thread acceptor(
            [this] { serverSide = server->accept(Context::background()).value(); });
        ClientOptions client;
        client.verifyPeer = [certificate = identity.certificate](const std::vector<Bytes>& chain) {
            return !chain.empty() && chain[0] == certificate;
        };
        connection = dial(Context::background(), UdpSocket::forTarget(target).value(), target,
                          std::move(client))
                         .value();
        acceptor.join();
        echo = std::thread([this] {
            for (;;) {
                auto stream = serverSide->acceptStream(Context::background());
                if (!stream) return;
                // A stream that starts with "P" is a ping-pong stream: echo each read at once.
                std::vector<std::uint8_t> buffer(1 << 16);
                auto first = stream.value()->read(Context::background(), buffer);
                if (!first || first.value() == 0) continue;
                if (buffer[0] == 'P') {
                    pingPongs.emplace_back(
                        [stream = std::shared_ptr<Stream>(std::move(stream.value())), buffer,
                         length = first.value()]() mutable {
                            for (;;) {
                                if (stream->write(Context::background(),
                                                  ByteView(buffer.data(), length))) {
                                    return;
                                }
                                auto got = stream->read(Context::background(), buffer);
                                if (!got || got.value() == 0) return;
                                length = got.value();
                            }
                        });
                    continue;
                }
                Bytes request(buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(first.value()));
                auto rest = stream.value()->readAll(Context::background(), 1 << 20);
                if (!rest) continue;
                request.insert(request.end(), rest.value().begin(), rest.value().end());
                (void)stream.value()->write(Context::background(), request);
                (void)stream.value()->closeWrite();
            }
        });
        datagrams = std::thread([this] {
            while (serverSide->receiveDatagram(Context::background()))
                ++received;
        });
    }
    ~Loopback() {
        connection.reset();
        serverSide->close(0, "done");
        echo.join();
        datagrams.join();
        for (auto& thread : pingPongs)
            thread.join();
    }

    std::unique_ptr<Server> server;
    std::shared_ptr<Connection> serverSide;
    std::shared_ptr<Connection> connection;
    std::thread echo;
    std::thread datagrams;
    std::vector<std::thread> pingPongs;
    std::atomic<std::uint64_t> received{0};
};

Loopback& loopback() {
    static Loopback instance;
    return instance;
}

// One request and its reply on a fresh stream each time: the control-request pattern. Stream
// credit comes back only when the peer's streams have fully closed (after the delayed ACK of
// the reply), so runs of more than 16 requests include those waits.
void streamRoundTrip(benchmark::State& state) {
    Loopback& setup = loopback();
    Bytes request(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        auto stream = setup.connection->openStream(Context::background());
        if (!stream) {
            state.SkipWithError(stream.error().message().c_str());
            return;
        }
        (void)stream.value()->write(Context::background(), request);
        (void)stream.value()->closeWrite();
        auto reply = stream.value()->readAll(Context::background(), 1 << 20);
        if (!reply || reply.value().size() != request.size()) {
            state.SkipWithError("echo failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(streamRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

// Round trips of 64 bytes on one open stream: the transport's own latency.
void pingPong(benchmark::State& state) {
    Loopback& setup = loopback();
    auto stream = setup.connection->openStream(Context::background());
    if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
    }
    Bytes message(64, 'P');
    std::vector<std::uint8_t> buffer(64);
    for (auto _ : state) {
        (void)stream.value()->write(Context::background(), message);
        std::size_t got = 0;
        while (got < message.size()) {
            auto read = stream.value()->read(Context::background(), std::span(buffer).subspan(got));
            if (!read || read.value() == 0) {
                state.SkipWithError("ping-pong failed");
                return;
            }
            got += read.value();
        }
    }
    (void)stream.value()->closeWrite();
}
BENCHMARK(pingPong)->UseRealTime();

// 1000-byte datagrams at the rate the connection sustains: the sender lets at most 256 be
// outstanding (sent and not yet received), since sends beyond what congestion control allows are
// dropped, not queued without bound.
void datagramSend(benchmark::State& state) {
    Loopback& setup = loopback();
    Bytes payload(1000, 0x17);
    const std::uint64_t start = setup.received.load();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto waitUntil = std::chrono::steady_clock::now() + 20ms;
        while (sent - (setup.received.load() - start) >= 256 &&
               std::chrono::steady_clock::now() < waitUntil) {
            std::this_thread::yield();
        }
        if (Error error = setup.connection->sendDatagram(payload)) {
            state.SkipWithError(error.message().c_str());
            return;
        }
        ++sent;
    }
    std::this_thread::sleep_for(50ms);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
    state.counters["delivered"] = benchmark::Counter(
        static_cast<double>(setup.received.load() - start) / static_cast<double>(sent));
}
BENCHMARK(datagramSend)->UseRealTime()->MinTime(1.0);

}  // namespace
