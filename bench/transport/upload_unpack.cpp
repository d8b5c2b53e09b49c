// Unpacking a 256 MiB upload body (its digest, every member inflated, the file written, flushed
// and hashed) beside zlib's inflate and SHA-256 of body and output alone on the same bytes (no
// files written). The "ratio" counter is ours over the reference, both measured in this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/upload_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace transport = corvane::transport;

// The size fits zlib's 32-bit input count, so the whole source goes through one deflate call.
constexpr std::size_t unpackSourceBytes = 256u << 20;

struct UnpackFolder {
    fs::path path =
        fs::temp_directory_path() / ("corvane-bench-unpack-" + corvane::Uuid::random().text());
    transport::FileUploadManifest manifest;
    std::string body;

    UnpackFolder() {
        fs::create_directory(path);
        // Text-like bytes, so the decompressor does real work.
        std::string source(unpackSourceBytes, '\0');
        // Each byte is one of the 20 letters from 'a' to 't'. That is about 4.3 bits of
        // information per byte, so the body cannot shrink much below 54% of the source. The fixed
        // seed repeats the same text in every run.
        std::mt19937 random(11);
        for (char& c : source)
            c = static_cast<char>('a' + random() % 20);
        z_stream stream{};
        // The added 16 selects the gzip format, which the reference's inflateInit2 expects in the
        // same way.
        deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // With room for the worst case, one Z_FINISH call can write everything; the string is then
        // cut to the real length.
        body.resize(deflateBound(&stream, source.size()));
        stream.next_in = reinterpret_cast<Bytef*>(source.data());
        stream.avail_in = static_cast<uInt>(source.size());
        stream.next_out = reinterpret_cast<Bytef*>(body.data());
        stream.avail_out = static_cast<uInt>(body.size());
        deflate(&stream, Z_FINISH);
        body.resize(stream.total_out);
        deflateEnd(&stream);
        manifest.id = corvane::Uuid::random().text();
        manifest.kind = "clipboard";
        manifest.files.push_back({"source.txt", static_cast<std::int64_t>(source.size()),
                                  corvane::sha256Hex(corvane::asBytes(source))});
        manifest.gzipBytes = static_cast<std::int64_t>(body.size());
        manifest.gzipSHA256 = corvane::sha256Hex(corvane::asBytes(body));
        std::ofstream(path / "body.gz", std::ios::binary) << body;
        // Flushing the body during set-up keeps its pending disk writes from falling into the
        // timed unpacking.
        const int fd = ::open((path / "body.gz").c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    ~UnpackFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const UnpackFolder& unpackFolder() {
    // The folder is built once and shared by both sides of the comparison, so they work on the
    // same body.
    static const UnpackFolder folder;
    return folder;
}

double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The reference: the body's digest, then inflate in 256 KiB pieces with a digest of the output.
double inflateAndDigestSeconds() {
    const std::string& body = unpackFolder().body;
    const auto start = std::chrono::steady_clock::now();
    // The result goes to DoNotOptimize so that the compiler cannot drop the hashing.
    benchmark::DoNotOptimize(corvane::sha256(corvane::asBytes(body)));
    corvane::Sha256 digest;
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    std::string out(262144, '\0');
    // Unless ZLIB_CONST is defined, next_in is a pointer to non-const bytes; inflate only reads
    // from it, so casting the const away does not change the body.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    // Z_OK means there is more to do. The end of the stream gives Z_STREAM_END, and that or an
    // error code stops the loop.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        // Only the part of the buffer filled by this call is hashed: with 200,000 bytes still
        // free, that is the first 62,144 of 262,144.
        digest.update(
            corvane::asBytes(std::string_view(out.data(), out.size() - stream.avail_out)));
    }
    inflateEnd(&stream);
    benchmark::DoNotOptimize(digest.finish());
    return secondsOf(std::chrono::steady_clock::now() - start);
}

void UnpackBesideInflateAndDigest(benchmark::State& state) {
    const UnpackFolder& folder = unpackFolder();
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The same folder and manifest are used in every pass, which is why the unpacked files are
        // removed below.
        auto paths = transport::unpackUploadBody(folder.path, folder.manifest);
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        // The removal comes after the clock has stopped, so it costs no measured time and the next
        // pass writes its files anew.
        for (const auto& path : paths)
            fs::remove(path);
        ours += seconds;
        reference += inflateAndDigestSeconds();
        // The reference above is left out of the iteration time and counts only towards the ratio.
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    // The rate is based on the unpacked size, not on the smaller compressed body.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpackSourceBytes));
}
// Three fixed passes are enough work here, as each one unpacks the full body and then runs the
// reference over it.
BENCHMARK(UnpackBesideInflateAndDigest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
