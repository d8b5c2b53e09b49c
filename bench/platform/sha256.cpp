// SHA-256 of 16 MB and of a hook payload's 200 bytes, in MB/s of input, beside OpenSSL's EVP
// digest on the same bytes, so that the platform's own hashing shows it keeps up with the library
// it replaced.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <random>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/sha256.hpp"

namespace {

const corvane::Bytes& input(std::size_t size) {
    static const corvane::Bytes bytes = [] {
        std::mt19937 generator(5);
        corvane::Bytes out(16 * 1024 * 1024);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(generator());
        return out;
    }();
    static corvane::Bytes prefix;
    prefix.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    return prefix;
}

void PlatformSha256(benchmark::State& state) {
    const corvane::Bytes& in = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        corvane::Sha256Digest digest = corvane::sha256(in);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OpenSSLSha256(benchmark::State& state) {
    const corvane::Bytes& in = input(static_cast<std::size_t>(state.range(0)));
    EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    corvane::Sha256Digest expected = corvane::sha256(in);
    corvane::Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(in.data(), in.size(), digest.data(), &length, method, nullptr) != 1 ||
        digest != expected)
        state.SkipWithError("the digests differ");
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), digest.data(), &length, method, nullptr);
        benchmark::DoNotOptimize(digest.data());
    }
    EVP_MD_free(method);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(PlatformSha256)->Arg(200)->Arg(16 * 1024 * 1024);
BENCHMARK(OpenSSLSha256)->Arg(200)->Arg(16 * 1024 * 1024);

}  // namespace
