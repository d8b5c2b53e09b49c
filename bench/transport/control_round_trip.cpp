// One control request and its reply through the client session's exchange, against the real host
// on loopback: each iteration opens a stream, sends the request, and reads the whole reply. Beside
// it, one input event from the phone to its acknowledgement: written on the session's input
// stream, taken by a stand-in host app that posts it at once, and acknowledged back on the same
// stream. The median and the 99th percentile of each round trip are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signed_in.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;
using namespace std::chrono_literals;

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

void ControlRoundTrip(benchmark::State& state) {
    ServerRoutes routes;
    routes.controls["echo"] = [](ControlRequest& call) -> std::optional<Bytes> {
        return Bytes(call.bytes.begin(), call.bytes.end());
    };
    SignedIn signedIn(std::move(routes));
    const std::string request =
        "{\"type\":\"echo\",\"pad\":\"" + std::string(state.range(0), 'x') + "\"}";
    std::vector<double> microseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SecureBuffer reply =
            signedIn.session->exchange(Context::background(), SecureBuffer(asBytes(request)));
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(reply.size());
    }
    state.counters["median_us"] = percentile(microseconds, 0.5);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
}
BENCHMARK(ControlRoundTrip)->Arg(16)->Arg(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
