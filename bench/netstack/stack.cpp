// The stack's own cost: TCP through the interface's loopback (no tunnel, no pipe) and reading a
// DNS reply.
#include <benchmark/benchmark.h>

#include <thread>

#include "corvane/netstack/dns.hpp"
#include "corvane/netstack/stack.hpp"

namespace {

using namespace corvane;
using namespace corvane::netstack;

// Two independent benchmarks. The first dials the stack's own address, so one stack holds both
// ends of a connection; each iteration sends 1 MiB from a writer thread while the timed thread
// reads it. The second builds its reply once and parses that same buffer in every iteration.
void tcpLoopback(benchmark::State& state) {
    StackOptions options;
    options.localAddresses = {"192.0.2.1"};
    options.output = [](ByteView) {};
    auto stack = Stack::create(std::move(options));
    if (!stack) {
        state.SkipWithError(stack.error().message().c_str());
        return;
    }
    // Port 0 leaves the choice to the stack, so the dial below has to ask the listener which port
    // it got.
    auto listener = (*stack)->listenTcp(0);
    auto client = (*stack)->dialTcp(Context::background(),
                                    *SocketAddress::parse("192.0.2.1", (*listener)->port()));
    auto server = (*listener)->accept(Context::background());
    if (!client || !server) {
        state.SkipWithError("loopback connection failed");
        return;
    }
    const std::size_t chunk = 1 << 20;
    Bytes payload(chunk, 0x5A);
    Bytes buffer(64 * 1024);
    for (auto _ : state) {
        // Writing from a second thread lets the reads drain the connection meanwhile, should a
        // write wait for room. Starting and joining it is part of the measured time.
        std::thread writer([&] { (*client)->write(Context::background(), payload); });
        std::size_t received = 0;
        // A read may return less than asked; with a 64 KiB buffer, 1 MiB takes at least 16 reads.
        while (received < chunk) {
            auto length = (*server)->read(Context::background(), buffer);
            if (!length || *length == 0) break;
            received += *length;
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(tcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void parseReply(benchmark::State& state) {
    Bytes reply = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   2,   0,   0,   0, 0, 4, 'h', 'o',
                   's',  't',  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0,   1};
    for (int i = 0; i < 2; ++i) {
        Bytes record = {0xC0, 12, 0, 1, 0,   1,  0,   0,
                        0,    60, 0, 4, 198, 51, 100, static_cast<std::uint8_t>(7 + i)};
        reply.insert(reply.end(), record.begin(), record.end());
    }
    for (auto _ : state) {
        DnsReply parsed = parseDnsReply(reply, 0x1234, "host.example", RecordType::a);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(parseReply);

}  // namespace
