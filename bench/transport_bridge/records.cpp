// Decoding and encoding of a host status with eight paired phones and eight motion requests,
// the largest record the host side reads on every status change.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane/transport-bridge/status.hpp"

namespace {

using corvane::transport_bridge::HostTransportStatus;
namespace json = corvane::json;

// Written out by hand rather than through json::encode, so the decoding benchmark's input doesn't
// depend on the encoder.
std::string statusText() {
    std::string clients, motion;
    for (int i = 0; i < 8; ++i) {
        std::string n = std::to_string(i);
        // The comma goes in front of every element but the first: i = 0 adds none, so eight
        // elements get seven commas and no trailing one, which JSON forbids.
        if (i) clients += ",", motion += ",";
        clients += R"({"id":"client-)" + n + R"(-abcdef","name":"Phone )" + n +
                   R"(","fingerprint":"client-)" + n +
                   R"(-abc","addedUnix":1700000000,"lastSeenUnix":1700000100,"connected":true,)"
                   R"("selectedSourceTitle":"Display 1"})";
        // With i from 0 to 7 the suffix is one digit, so the IDs are distinct and equally long.
        motion += R"({"requestID":"BBBBBBBBBBBBBBBBBBBBB)" + n +
                  R"(","sourceID":"display-1","maximumDatagramBytes":1200,)"
                  R"("maximumFramesPerSecond":30,"viewport":{"normalizedX":0,"normalizedY":0,)"
                  R"("normalizedWidth":1,"normalizedHeight":1,"drawableWidth":1170,)"
                  R"("drawableHeight":2532,"generation":1},"active":true,)"
                  R"("directiveRevision":7,"sourceEpoch":9})";
    }
    // The identityRevision here is 2^64 - 1, the largest unsigned 64-bit value; a path through
    // double would round it to 2^64.
    return R"({"running":true,"port":7000,"publicKeyPin":"pin","invitationAvailable":false,)"
           R"("identityRevision":18446744073709551615,"clients":[)" +
           clients + R"(],"previewRequests":[],"motionRequests":[)" + motion +
           R"(],"clipboardAvailable":true})";
}

void decodeHostStatus(benchmark::State& state) {
    // Built before the loop, so its string concatenation is not timed.
    std::string text = statusText();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::decode<HostTransportStatus>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decodeHostStatus);

void encodeHostStatus(benchmark::State& state) {
    // Decoding the sample once, outside the timed loop, fills the record to encode.
    HostTransportStatus status = json::decode<HostTransportStatus>(statusText());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::encode(status);
        // Summed from the real output, whose length need not equal that of statusText().
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(encodeHostStatus);

}  // namespace
