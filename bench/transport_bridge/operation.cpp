// The cost of the bridge around a library call, each beside its reference in the same run:
// - decoding a result envelope that carries a host status with eight paired phones and eight
//   motion requests (copy, release, decode, wipe), beside the plain decoding of the same status;
// - a motion datagram sent through the controller's blocking pool, beside the library's export
//   called on the benchmark's own thread. No host runs, so both stop at the library's first
//   check: the difference is the pool hop and the resumption of the caller.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/platform/actor.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/response.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport_bridge;

std::string benchStatusText() {
    std::string clients, motion;
    for (int i = 0; i < 8; ++i) {
        std::string n = std::to_string(i);
        if (i) clients += ",", motion += ",";
        clients += R"({"id":"client-)" + n + R"(-abcdef","name":"Phone )" + n +
                   R"(","fingerprint":"client-)" + n +
                   R"(-abc","addedUnix":1700000000,"lastSeenUnix":1700000100,"connected":true,)"
                   R"("selectedSourceTitle":"Display 1"})";
        motion += R"({"requestID":"BBBBBBBBBBBBBBBBBBBBB)" + n +
                  R"(","sourceID":"display-1","maximumDatagramBytes":1200,)"
                  R"("maximumFramesPerSecond":30,"viewport":{"normalizedX":0,"normalizedY":0,)"
                  R"("normalizedWidth":1,"normalizedHeight":1,"drawableWidth":1170,)"
                  R"("drawableHeight":2532,"generation":1},"active":true,)"
                  R"("directiveRevision":7,"sourceEpoch":9})";
    }
    return R"({"running":true,"port":7000,"publicKeyPin":"pin","invitationAvailable":false,)"
           R"("identityRevision":18446744073709551615,"clients":[)" +
           clients + R"(],"previewRequests":[],"motionRequests":[)" + motion +
           R"(],"clipboardAvailable":true})";
}

// Results allocated here with malloc, as the library allocates its own.
const TransportExports& mallocResults() {
    static const TransportExports table = [] {
        TransportExports exports = libraryExports();
        exports.resultLength = [](const char* text) {
            return static_cast<int32_t>(std::strlen(text));
        };
        exports.freeResult = [](char* text) { std::free(text); };
        return exports;
    }();
    return table;
}

void statusRecordDecode(benchmark::State& state) {
    const std::string text = benchStatusText();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::decode<HostTransportStatus>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(statusRecordDecode);

void statusEnvelopeDecode(benchmark::State& state) {
    replaceTransportExports(&mallocResults());
    const std::string text = R"({"ok":true,"host":)" + benchStatusText() + "}";
    for (auto _ : state) {
        char* result = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(result, text.c_str(), text.size() + 1);
        benchmark::DoNotOptimize(decodeOperation(result));
    }
    replaceTransportExports(nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(statusEnvelopeDecode);

const Bytes benchDatagram(1200, 0x42);

void motionDatagramDirect(benchmark::State& state) {
    for (auto _ : state) {
        char* result = CorvaneSendMotionDatagram("BBBBBBBBBBBBBBBBBBBBBB", benchDatagram.data(),
                                                 static_cast<int32_t>(benchDatagram.size()));
        benchmark::DoNotOptimize(result);
        CorvaneFreeResult(result);
    }
}
BENCHMARK(motionDatagramDirect)->UseRealTime();

asio::awaitable<void> sendThroughController() {
    try {
        co_await TransportController::shared().sendMotionDatagram("BBBBBBBBBBBBBBBBBBBBBB",
                                                                  benchDatagram);
    } catch (const TransportBridgeError&) {
        // No host runs: the library's refusal is the expected answer.
    }
}

void motionDatagramThroughBlocking(benchmark::State& state) {
    const asio::any_io_executor executor = TransportController::shared().executor();
    for (auto _ : state)
        runBlocking(executor, sendThroughController());
}
BENCHMARK(motionDatagramThroughBlocking)->UseRealTime();

}  // namespace
