// Packing a 50 MiB site (50 files of 1 MiB: read, compressed, hashed, written) beside zlib's
// deflate at the same level alone on the same bytes in memory; and installing its archive
// (hashed, inflated, each file written and hashed, moved into place) beside inflate and SHA-256
// of the archive and its output alone. The "ratio" counter is ours over the reference, both
// measured in this run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/content_bundles.hpp"

namespace {

namespace fs = std::filesystem;
namespace transport = corvane::transport;

constexpr std::size_t siteFiles = 50;
constexpr std::size_t siteFileBytes = 1u << 20;

struct BenchSite {
    fs::path top =
        fs::temp_directory_path() / ("corvane-bench-content-" + corvane::Uuid::random().text());
    fs::path source = top / "site";
    fs::path root = top / std::string(64, 'a');
    std::string contents;  // every file's bytes in path order
    transport::PreparedContent packed;
    std::string archive;

    BenchSite() {
        fs::create_directories(source);
        fs::create_directories(root);
        // Text-like bytes, so the compressor does real work.
        std::mt19937 random(7);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < siteFiles; ++i)
            names.push_back(i == 0 ? "index.html" : "page-" + std::to_string(1000 + i) + ".html");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string bytes(siteFileBytes, '\0');
            for (char& c : bytes)
                c = static_cast<char>('a' + random() % 20);
            std::ofstream(source / name, std::ios::binary) << bytes;
            contents += bytes;
        }
        packed = transport::prepareContent(source.string(), "", "");
        std::ifstream in(packed.archive, std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~BenchSite() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
        fs::remove(packed.archive, ignored);
    }
};

const BenchSite& benchSite() {
    static const BenchSite site;
    return site;
}

double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The reference of packing: deflate at the default level in 256 KiB pieces, output discarded.
double deflateSeconds() {
    const std::string& contents = benchSite().contents;
    const auto start = std::chrono::steady_clock::now();
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(262144, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
    stream.avail_in = static_cast<uInt>(contents.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&stream, Z_FINISH);
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&stream);
    return secondsOf(std::chrono::steady_clock::now() - start);
}

// The reference of installing: the archive's digest, then inflate in 256 KiB pieces with a
// digest of the output.
double inflateAndDigestSeconds() {
    const std::string& archive = benchSite().archive;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(corvane::sha256(corvane::asBytes(archive)));
    corvane::Sha256 digest;
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    std::string out(262144, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
    stream.avail_in = static_cast<uInt>(archive.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        digest.update(
            corvane::asBytes(std::string_view(out.data(), out.size() - stream.avail_out)));
    }
    inflateEnd(&stream);
    benchmark::DoNotOptimize(digest.finish());
    return secondsOf(std::chrono::steady_clock::now() - start);
}

void PrepareBesideDeflate(benchmark::State& state) {
    const BenchSite& site = benchSite();
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const transport::PreparedContent prepared = transport::prepareContent(site.source, "", "");
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        fs::remove(prepared.archive);
        ours += seconds;
        reference += deflateSeconds();
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.contents.size()));
}
BENCHMARK(PrepareBesideDeflate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void InstallBesideInflateAndDigest(benchmark::State& state) {
    const BenchSite& site = benchSite();
    const corvane::files::ConfinedFolder store(site.root);
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        transport::installContent(site.root, site.packed.archive, site.packed.receipt);
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        store.removeTree(site.packed.receipt.id);
        ours += seconds;
        reference += inflateAndDigestSeconds();
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.contents.size()));
}
BENCHMARK(InstallBesideInflateAndDigest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
