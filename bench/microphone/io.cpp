// The plug-in's IO path (its source compiled in, as a test build): DoIOOperation of 512 frames as
// ReadInput on the microphone and as ProcessOutput by the producer, beside a memcpy of 512
// floats. Allocations and mutex locks made during the timed calls are counted; both must be 0.
#include <dlfcn.h>
#include <pthread.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "corvane/microphone/driver.h"
#include "corvane/microphone/value.hpp"
#include "corvane/platform/process.hpp"

namespace {

// Raised just around the calls being measured, so that the benchmark library's own allocations and
// locks between them are left out. It is one flag for the whole process: what another thread does
// while it is up is counted too.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> locks{0};

}  // namespace

// Every allocation of the process, the plug-in's included, passes here.
void* operator new(std::size_t size) {
    // The counter is a plain atomic, so counting neither allocates nor locks, and cannot call back
    // into these hooks.
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    // malloc(0) may return null, which would be taken for exhausted memory here, while operator
    // new must give a real pointer even for size 0; hence the 1.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
// Replaced together with operator new, because memory that came from malloc has to go back through
// free.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
// The compiler may call this sized form instead; free needs no size.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

// And every mutex lock: the plug-in's calls resolve to this program's definition first.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    // RTLD_NEXT skips this definition and finds the next one in the search order. Calling
    // pthread_mutex_lock by name would recurse without end.
    static const Lock real = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    // Counted before the lock is taken, so an attempt that has to wait counts as well.
    if (counting.load(std::memory_order_relaxed)) locks.fetch_add(1);
    return real(mutex);
}

namespace {

using namespace corvane;
using namespace corvane::microphone;

// The buffers below hold one float per frame, so a block is 512 floats, or 2,048 bytes.
constexpr std::uint32_t frames = 512;
// The time handed to the plug-in. Nothing here advances it, so each call sees the same instant.
std::atomic<std::uint64_t> benchClock{1'000'000'000};

void timebase(const CVXHost*, std::uint32_t* numerator, std::uint32_t* denominator) {
    *numerator = 1;
    *denominator = 1;
}
std::uint64_t hostTime(const CVXHost*) {
    return benchClock.load();
}
// The path names the same program that LoadedPlugIn spawns as its producer; change the two
// together.
CVXHost benchHost{timebase, hostTime, nullptr, "/usr/bin/sleep"};

// The plug-in with a pinned process producing on feed client 1.
struct LoadedPlugIn {
    CVXDriverRef driver = nullptr;
    std::optional<process::Child> producer;

    // The order matters: the driver is initialized first, the producer must be running before its
    // pid can be registered as client 1, and the start command comes once IO runs on both devices.
    // Client 2 is the reader that BM_ReadInput uses.
    LoadedPlugIn() {
        const CVXUUID type = CVX_UUID_PLUGIN_TYPE;
        driver = static_cast<CVXDriverRef>(CorvaneMicrophoneCreate(nullptr, &type));
        (*driver)->Initialize(driver, &benchHost);
        producer.emplace(process::Child::spawn({"/usr/bin/sleep", "1000"}, {}));
        const CVXClientInfo info{1, producer->pid(), 1, nullptr};
        (*driver)->AddDeviceClient(driver, kCVXObjectFeed, &info);
        (*driver)->StartIO(driver, kCVXObjectFeed, 1);
        (*driver)->StartIO(driver, kCVXObjectMicrophone, 2);
        OwnedValue control(makeValue(plist::Value::dictionary(
            {{"command", plist::Value::string("start")}, {"token", plist::Value::integer(1)}})));
        // The property's data is the pointer itself, passed by address, hence the size of 8.
        // `control` keeps ownership and has to live through the call.
        CVXValue* handle = control.get();
        const CVXPropertyAddress address{kCVXPropertyProducerControl, kCVXScopeGlobal, 0};
        // Sent under the producer's pid, not this process's. A refusal throws, so the benchmarks
        // do not go on to time a plug-in without its producer.
        if ((*driver)->SetPropertyData(driver, kCVXObjectPlugIn, producer->pid(), &address, 0,
                                       nullptr, 8, &handle) != 0)
            throw std::runtime_error("the producer did not start");
    }
};

// Built on first use and shared by both plug-in benchmarks, which call it before they start
// counting.
LoadedPlugIn& plugIn() {
    static LoadedPlugIn loaded;
    return loaded;
}

// The totals are not reset between runs, hence the differences. They cover the whole loop: one
// allocation in each of 1,000 iterations would show as 1000.
void reportCounts(benchmark::State& state, std::uint64_t allocationsBefore,
                  std::uint64_t locksBefore) {
    state.counters["allocations"] = double(allocations.load() - allocationsBefore);
    state.counters["locks"] = double(locks.load() - locksBefore);
}

void BM_ProcessOutput(benchmark::State& state) {
    LoadedPlugIn& loaded = plugIn();
    std::vector<float> samples(frames, 0.25f);
    CVXIOCycleInfo cycle{};
    double position = 0;
    const std::uint64_t allocationsBefore = allocations.load(), locksBefore = locks.load();
    for (auto _ : state) {
        cycle.outputTime.sampleTime = position;
        counting.store(true, std::memory_order_relaxed);
        (*loaded.driver)
            ->DoIOOperation(loaded.driver, kCVXObjectFeed, kCVXObjectFeedStream, 1,
                            kCVXOperationProcessOutput, frames, &cycle, samples.data(), nullptr);
        counting.store(false, std::memory_order_relaxed);
        // Each block follows the last without a gap: 0, 512, 1024 and so on.
        position += frames;
    }
    reportCounts(state, allocationsBefore, locksBefore);
}
BENCHMARK(BM_ProcessOutput);

void BM_ReadInput(benchmark::State& state) {
    LoadedPlugIn& loaded = plugIn();
    std::vector<float> samples(frames, 0.25f);
    CVXIOCycleInfo cycle{};
    // Written once, so that every read finds its samples.
    for (double position = 0; position < 32768; position += frames) {
        // Positions 0 to 32256 in steps of 512, which is 64 blocks, written outside the timed loop
        // and with counting off.
        cycle.outputTime.sampleTime = position;
        (*loaded.driver)
            ->DoIOOperation(loaded.driver, kCVXObjectFeed, kCVXObjectFeedStream, 1,
                            kCVXOperationProcessOutput, frames, &cycle, samples.data(), nullptr);
    }
    std::vector<float> buffer(frames);
    double position = 0;
    const std::uint64_t allocationsBefore = allocations.load(), locksBefore = locks.load();
    for (auto _ : state) {
        cycle.inputTime.sampleTime = position;
        counting.store(true, std::memory_order_relaxed);
        (*loaded.driver)
            ->DoIOOperation(loaded.driver, kCVXObjectMicrophone, kCVXObjectMicrophoneStream, 2,
                            kCVXOperationReadInput, frames, &cycle, buffer.data(), nullptr);
        counting.store(false, std::memory_order_relaxed);
        benchmark::DoNotOptimize(buffer.data());
        // Goes back to 0 after the block at 32256, since 32256 + 512 reaches 32768, so reads stay
        // within the samples written above.
        position = position + frames >= 32768 ? 0 : position + frames;
    }
    reportCounts(state, allocationsBefore, locksBefore);
}
BENCHMARK(BM_ReadInput);

// The reference: copying the same 512 samples without any ring, with the same counting.
void BM_MemcpyOf512Floats(benchmark::State& state) {
    std::vector<float> source(frames, 0.25f), destination(frames);
    for (auto _ : state) {
        counting.store(true, std::memory_order_relaxed);
        std::memcpy(destination.data(), source.data(), frames * sizeof(float));
        counting.store(false, std::memory_order_relaxed);
        benchmark::DoNotOptimize(destination.data());
        // Together with DoNotOptimize this makes the compiler treat the copied bytes as read, so
        // it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOf512Floats);

}  // namespace
