// Cost of one request relayed through the host request queue: the hand-over to a waiting app-side
// thread, the reply filed by id, and the in-flight slot taken and given back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corvane/transport/request_queue.hpp"

namespace transport = corvane::transport;
using Request = transport::HostRequest<corvane::json::RawValue>;
using Queue = transport::HostRequestQueue<Request, corvane::json::RawValue>;

static void ExchangeRoundTrip(benchmark::State& state) {
    Queue queue(transport::terminalQueueLimits);
    auto [appContext, stopApp] = corvane::withCancel(corvane::Context::background());
    // The thread holds the queue by reference and the context by copy, so it must be joined before
    // the queue goes out of scope.
    std::thread appSide([&queue, ctx = appContext] {
        while (true) {
            corvane::Received<Request> received = queue.receive(ctx);
            // Cancelling the context makes receive come back without a value, which is the
            // thread's way out.
            if (!received.ok()) return;
            (void)queue.complete(received.value->requestID, corvane::json::RawValue{"{}"});
        }
    });
    const corvane::Context end = corvane::Context::background();
    for (auto _ : state) {
        // The slot lives until the end of the pass, so one request at most is in flight here.
        std::optional<transport::InFlightSlot> slot = queue.takeSlot();
        Queue::Exchanged result = queue.exchange(
            end, std::chrono::seconds(5), std::chrono::seconds(25), [](const std::string& id) {
                // The queue supplies the id, and the app side completes the request under that
                // same id, which is how the reply finds its waiter.
                return Request{id, "client", corvane::json::RawValue{"{}"}};
            });
        benchmark::DoNotOptimize(result.answered);
    }
    // The cancel has to come before the join, or the join would wait on a thread still blocked in
    // receive.
    stopApp();
    appSide.join();
}
BENCHMARK(ExchangeRoundTrip)->UseRealTime();

static void SlotTakeAndRelease(benchmark::State& state) {
    Queue queue(transport::terminalQueueLimits);
    for (auto _ : state) {
        std::optional<transport::InFlightSlot> slot = queue.takeSlot();
        benchmark::DoNotOptimize(slot.has_value());
    }
}
BENCHMARK(SlotTakeAndRelease);
