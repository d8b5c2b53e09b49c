// Packing a 256 MiB clipboard file into an upload body, beside zlib's level-1 gzip writer alone
// on the same bytes (no digests, no checks, no move); and the streaming file digests
// (SHA256Hex::file, RecordingFiles::hash) beside SHA256Hex::data of the same bytes in memory.
// The "ratio" counter is ours over the reference, both measured in this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "corvane/core/recording_files.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/core/upload_records.hpp"
#include "corvane/platform/uuid.hpp"

namespace {

namespace core = corvane::core;
namespace fs = std::filesystem;

constexpr std::size_t benchSourceBytes = 256u << 20;

// Text-like bytes, so the compressor does real work without runs that vanish.
const std::string& benchSource() {
    static const std::string bytes = [] {
        std::string out(benchSourceBytes, '\0');
        std::mt19937 random(7);
        for (char& c : out)
            c = static_cast<char>('a' + random() % 20);
        return out;
    }();
    return bytes;
}

// A folder holding the source bytes as a file, removed with them when the program ends.
struct BenchFolder {
    fs::path path = fs::temp_directory_path() / ("corvane-bench-" + corvane::Uuid::random().text());
    BenchFolder() {
        fs::create_directory(path);
        std::ofstream(path / "source", std::ios::binary) << benchSource();
        // Written back before any timing, so the first run does not pay for it.
        const int fd = ::open((path / "source").c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& benchFolder() {
    static const BenchFolder folder;
    return folder.path;
}

double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double gzwriteAloneSeconds() {
    const fs::path out = benchFolder() / "reference.gz";
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    gzFile writer = gzdopen(fd, "wb1");
    const std::string& bytes = benchSource();
    for (std::size_t at = 0; at < bytes.size(); at += 262'144)
        gzwrite(writer, bytes.data() + at, 262'144);
    gzclose(writer);
    const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
    fs::remove(out);
    return seconds;
}

void PrepareBesideGzwrite(benchmark::State& state) {
    const fs::path body = benchFolder() / "upload.gz";
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto manifest = core::FileUploadManifest::prepare(
            corvane::Uuid::random().text(), "clipboard", {{"source", benchFolder() / "source"}},
            std::nullopt, body);
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(manifest);
        fs::remove(body);
        ours += seconds;
        reference += gzwriteAloneSeconds();
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchSourceBytes));
}
BENCHMARK(PrepareBesideGzwrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Times `fileDigest` on the source file beside SHA256Hex::data of the same bytes in memory.
template <class FileDigest>
void timeFileDigestBesideData(benchmark::State& state, FileDigest fileDigest) {
    const fs::path source = benchFolder() / "source";  // made before any timing
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fileDigest(source));
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core::SHA256Hex::data(corvane::asBytes(benchSource())));
        reference += secondsOf(std::chrono::steady_clock::now() - start);
        ours += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchSourceBytes));
}

void Sha256HexFileBesideData(benchmark::State& state) {
    timeFileDigestBesideData(state,
                             [](const fs::path& file) { return core::SHA256Hex::file(file); });
}
BENCHMARK(Sha256HexFileBesideData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The recording files' digest, which also refuses links and stops on request.
void RecordingFilesHashBesideData(benchmark::State& state) {
    timeFileDigestBesideData(state,
                             [](const fs::path& file) { return core::RecordingFiles::hash(file); });
}
BENCHMARK(RecordingFilesHashBesideData)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
