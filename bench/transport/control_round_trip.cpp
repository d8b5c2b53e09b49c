// One control request and its reply through the client session's exchange, against the real host
// on loopback, beside a raw UDP echo of the same size in alternating rounds: each trip opens a
// stream, sends the request, and reads the whole reply, which the host's handler for the route
// writes on the thread it runs on (a handler that may wait, as most of the host's are). Beside
// it, one input event from the phone to its acknowledgement: written on the session's input
// stream, taken by a stand-in host app that posts it at once, and acknowledged back on the same
// stream. The median and the 99th percentile of each round trip are reported as counters; the
// control round trip also gives the echo's median, the ratio of the medians, and the context
// switches and CPU time per trip of both ends (both live in this process), figures the machine's
// load changes less than the times.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../quic/udp_echo.hpp"
#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;
using namespace std::chrono_literals;

constexpr int rounds = 5;
constexpr int tripsPerRound = 500;

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

double microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// Context switches (voluntary and not) and CPU seconds of every thread of this process so far.
struct ProcessUsage {
    double switches = 0;
    double cpuSeconds = 0;
    static ProcessUsage now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return {static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw),
                seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    }
};

void ControlRoundTrip(benchmark::State& state) {
    ServerRoutes routes;
    routes.controls["echo"] = [](ControlRequest& call) -> std::optional<Bytes> {
        return Bytes(call.bytes.begin(), call.bytes.end());
    };
    SignedIn signedIn(std::move(routes));
    bench::UdpEcho echo;
    // The argument is the padding's length; the echo carries as many bytes as the whole request.
    const std::string request = "{\"type\":\"echo\",\"pad\":\"" +
                                std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"}";
    std::vector<double> all, ours, theirs, switches, cpu;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> trips;
            const ProcessUsage before = ProcessUsage::now();
            for (int trip = 0; trip < tripsPerRound; ++trip) {
                const auto start = std::chrono::steady_clock::now();
                SecureBuffer reply = signedIn.session->exchange(Context::background(),
                                                                SecureBuffer(asBytes(request)));
                trips.push_back(microsecondsSince(start));
                if (reply.size() != request.size()) {
                    state.SkipWithError("the echo did not come back whole");
                    return;
                }
            }
            const ProcessUsage after = ProcessUsage::now();
            switches.push_back((after.switches - before.switches) / tripsPerRound);
            cpu.push_back((after.cpuSeconds - before.cpuSeconds) * 1e6 / tripsPerRound);
            all.insert(all.end(), trips.begin(), trips.end());
            ours.push_back(percentile(trips, 0.5));
            theirs.push_back(echo.roundTrip(request.size(), tripsPerRound));
        }
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["median_us"] = percentile(ours, 0.5);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["udp_echo_us"] = percentile(theirs, 0.5);
    state.counters["ratio"] = percentile(ours, 0.5) / percentile(theirs, 0.5);
    state.counters["switches_per_trip"] = percentile(switches, 0.5);
    state.counters["cpu_us_per_trip"] = percentile(cpu, 0.5);
}
BENCHMARK(ControlRoundTrip)
    ->Arg(16)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void InputEventToAcknowledgement(benchmark::State& state) {
    SignedIn signedIn;
    signedIn.server->setInputAvailable(true);
    watchDisplay(signedIn);
    // The host app: posts every event it is handed (release-alls need no answer).
    ContextAndCancel hostApp = withCancel(Context::background());
    std::thread poster([&] {
        while (auto request = signedIn.server->receiveInputEvent(hostApp.context)) {
            if (request->requestID.empty()) continue;
            try {
                signedIn.server->completeInputEvent(request->requestID, true, "", std::nullopt);
            } catch (const Error&) {
            }
        }
    });
    InputEvent event;
    event.sourceID = benchmarkDisplay;
    event.pointer = PointerInput{"move", 1, 0, "", 0, 0, 0};
    std::uint64_t sequence = 0;
    std::int64_t notPosted = 0;
    std::vector<double> microseconds;
    for (auto _ : state) {
        event.sequence = ++sequence;
        event.clientMonotonicTimeNS = sequence;
        const auto start = std::chrono::steady_clock::now();
        signedIn.session->sendInputEvent(Context::background(), event);
        const InputAck ack = signedIn.session->receiveInputAck(Context::background());
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!ack.posted || ack.sequence != sequence) ++notPosted;
    }
    hostApp.cancel();
    poster.join();
    state.counters["median_us"] = percentile(microseconds, 0.5);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
    state.counters["not_posted"] = static_cast<double>(notPosted);
}
BENCHMARK(InputEventToAcknowledgement)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
