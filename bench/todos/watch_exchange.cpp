// A 1 MiB exchange between the watch's courier and the phone's relay at 64 KiB chunks, in
// process, beside the work every exchange cannot avoid: SHA-256 and Base64 of the same bytes.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <cstdlib>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/todos/watch_courier.hpp"
#include "corvane/todos/watch_relay.hpp"

namespace todos = corvane::todos;

namespace {

constexpr std::size_t exchangeBytes = 1'048'576;
constexpr std::int64_t exchangeChunk = 65'536;

corvane::Bytes exchangePayload() {
    corvane::Bytes bytes(exchangeBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

}  // namespace

// The request goes up in 16 chunks, the relay echoes it as the Mac's reply, and it comes back in
// 16 chunks.
static void CourierRelayExchange(benchmark::State& state) {
    const corvane::Bytes payload = exchangePayload();
    corvane::TestExecutor test;
    todos::WatchMessageRelay relay(
        todos::WatchMessageDomain::todos, [] { return true; },
        [](std::string, corvane::Bytes request) -> asio::awaitable<corvane::Bytes> {
            co_return request;
        });
    todos::WatchMessageCourier courier(todos::WatchMessageDomain::todos, exchangeChunk,
                                       [&relay](std::string frame) -> asio::awaitable<std::string> {
                                           co_return co_await relay.receive(std::move(frame));
                                       });
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(test.executor(), courier.exchange(payload, "host-pin"),
                       [&](std::exception_ptr error, corvane::Bytes reply) {
                           if (error || reply != payload) std::abort();
                           done = true;
                       });
        test.runReady();
        if (!done) std::abort();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(exchangeBytes));
}
BENCHMARK(CourierRelayExchange)->Unit(benchmark::kMillisecond);

// The reference: one SHA-256 of the bytes.
static void Sha256OfTheBytes(benchmark::State& state) {
    const corvane::Bytes payload = exchangePayload();
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::sha256Hex(payload));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(exchangeBytes));
}
BENCHMARK(Sha256OfTheBytes)->Unit(benchmark::kMillisecond);

// The reference: Base64 of the bytes, written and read back.
static void Base64OfTheBytes(benchmark::State& state) {
    const corvane::Bytes payload = exchangePayload();
    for (auto _ : state) {
        const std::string text = corvane::base64Encode(payload);
        benchmark::DoNotOptimize(corvane::base64Decode(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(exchangeBytes));
}
BENCHMARK(Base64OfTheBytes)->Unit(benchmark::kMillisecond);

// Both once, side by side: "exchange_per_digest_and_base64" is how many times one exchange
// takes as long as one SHA-256 and one Base64 round trip of the same bytes.
static void CourierRelayRatio(benchmark::State& state) {
    const corvane::Bytes payload = exchangePayload();
    corvane::TestExecutor test;
    todos::WatchMessageRelay relay(
        todos::WatchMessageDomain::todos, [] { return true; },
        [](std::string, corvane::Bytes request) -> asio::awaitable<corvane::Bytes> {
            co_return request;
        });
    todos::WatchMessageCourier courier(todos::WatchMessageDomain::todos, exchangeChunk,
                                       [&relay](std::string frame) -> asio::awaitable<std::string> {
                                           co_return co_await relay.receive(std::move(frame));
                                       });
    double exchangeMs = 0;
    double referenceMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool done = false;
        asio::co_spawn(test.executor(), courier.exchange(payload, "host-pin"),
                       [&](std::exception_ptr error, corvane::Bytes) { done = !error; });
        test.runReady();
        const auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(corvane::sha256Hex(payload));
        benchmark::DoNotOptimize(corvane::base64Decode(corvane::base64Encode(payload)));
        const auto end = std::chrono::steady_clock::now();
        if (!done) std::abort();
        exchangeMs += std::chrono::duration<double, std::milli>(middle - start).count();
        referenceMs += std::chrono::duration<double, std::milli>(end - middle).count();
    }
    state.counters["exchange_per_digest_and_base64"] = exchangeMs / referenceMs;
}
BENCHMARK(CourierRelayRatio)->Unit(benchmark::kMillisecond)->Iterations(20);
