// Base64 encoding of a checkpoint-sized state (30 MB) in MB/s of input, beside OpenSSL's
// EVP_EncodeBlock on the same bytes. Each round makes its text anew, as a checkpoint does.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "corvane/platform/bytes.hpp"

namespace {

constexpr std::size_t kInputBytes = 30 * 1000 * 1000;

// Mostly zeros with scattered values, as the cells of a terminal's history are.
const corvane::Bytes& input() {
    static const corvane::Bytes bytes = [] {
        std::mt19937 generator(3);
        corvane::Bytes out(kInputBytes);
        for (auto& b : out)
            b = generator() % 4 == 0 ? std::uint8_t(generator()) : 0;
        return out;
    }();
    return bytes;
}

void base64Encode(benchmark::State& state) {
    const corvane::Bytes& in = input();
    if (corvane::base64Decode(corvane::base64Encode(in)) != in)
        state.SkipWithError("the text does not decode back");
    for (auto _ : state) {
        std::string text = corvane::base64Encode(in);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * in.size()));
}

void opensslEncodeBlock(benchmark::State& state) {
    const corvane::Bytes& in = input();
    for (auto _ : state) {
        std::string text((in.size() + 2) / 3 * 4 + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), in.data(), int(in.size()));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * in.size()));
}

BENCHMARK(base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(opensslEncodeBlock)->Unit(benchmark::kMillisecond);

}  // namespace
