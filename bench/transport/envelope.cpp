// Cost of the export boundary: encoding an envelope into a C result text, and reading the host
// identity that every host start parses.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "corvane/transport/envelope.hpp"
#include "corvane/transport/identity.hpp"

namespace transport = corvane::transport;

// The range argument is the number of client entries in the record. Each entry is 84 bytes, so
// Arg(1) gives a record of 113 bytes and Arg(64) one of 5468 bytes, commas included.
static void EnvelopeWithRecord(benchmark::State& state) {
    std::string record = "{\"running\":true,\"clients\":[";
    for (int i = 0; i < state.range(0); ++i)
        record += std::string(i ? "," : "") + "{\"id\":\"" + std::string(43, 'a') +
                  "\",\"name\":\"Phone\",\"connected\":true}";
    record += "]}";
    for (auto _ : state) {
        transport::OperationResponse response;
        // responseOK takes the response by move, so each pass builds a new one and the copy of the
        // record is part of the measured time.
        response.host = corvane::json::RawValue{record};
        char* result = transport::responseOK(std::move(response));
        benchmark::DoNotOptimize(result);
        // The result belongs to the caller and is given back with free; without this every pass
        // would leak one envelope.
        std::free(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(EnvelopeWithRecord)->Arg(1)->Arg(64);

static void ParseIdentity(benchmark::State& state) {
    // The view below points into this buffer, so it has to outlive the loop.
    corvane::SecureBuffer json = transport::generateIdentity();
    std::string_view text = corvane::asText(json.view());
    for (auto _ : state) {
        transport::Identity identity = transport::parseIdentity(text);
        benchmark::DoNotOptimize(identity.publicKeyPin);
    }
}
BENCHMARK(ParseIdentity);

static void GenerateIdentity(benchmark::State& state) {
    for (auto _ : state) {
        corvane::SecureBuffer json = transport::generateIdentity();
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(GenerateIdentity);
