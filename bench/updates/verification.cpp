// Folder verification speed: FolderVerifier over a signed folder of 48 files of 1 MiB each (random
// bytes), beside `sha256sum` hashing the same files in the same run. Both report MB/s; the
// verifier also reports how many times as fast as sha256sum it runs ("times_sha256sum", a ratio
// that holds on shared machines where absolute figures drift).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/updates/folder_verifier.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Every pass reads 48 * 1,048,576 = 50,331,648 bytes; setBytes reports from the same two
// constants, so the rate follows when either is changed.
constexpr int folderFiles = 48;
constexpr std::size_t fileBytes = 1 << 20;
// Signs the manifest and also gives the verifier its public key, so both uses must keep the same
// seed.
const Bytes benchSeed(32, 3);

struct SignedFolder {
    fs::path root;
    std::vector<std::string> files;
    SignedFolder() {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable string
        // and root is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-updates-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        // The fixed seed gives the same file contents in every run.
        std::mt19937_64 random(7);
        std::string bytes(fileBytes, '\0');
        fs::create_directories(root / "share/corvane");
        fs::create_directories(root / "lib");
        for (int i = 0; i < folderFiles; ++i) {
            for (char& byte : bytes)
                byte = static_cast<char>(random());
            const fs::path file = root / "lib" / ("part-" + std::to_string(i));
            // The temporary stream closes at the end of the statement, so each file is complete
            // before the manifest is written.
            std::ofstream(file, std::ios::binary) << bytes;
            files.push_back(file.string());
        }
        updates::writeSignedManifest(root, benchSeed);
    }
    ~SignedFolder() { fs::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, then removed when the static is destroyed
// at normal exit.
const SignedFolder& folder() {
    static const SignedFolder made;
    return made;
}

// One process gets all 48 paths, so a call pays for a single process start. A run that does not
// succeed aborts, so a failed hash never counts as a fast one.
void runSha256sum() {
    std::vector<std::string> command{"sha256sum"};
    command.insert(command.end(), folder().files.begin(), folder().files.end());
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    if (!process::run(command, options).status.succeeded()) std::abort();
}

double sha256sumSecondsPerCall() {
    constexpr int calls = 3;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        runSha256sum();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void setBytes(benchmark::State& state) {
    // Widened to 64 bits before multiplying, since the total passes the 32-bit signed range at 43
    // iterations.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * folderFiles *
                            std::int64_t(fileBytes));
}

void folderVerifier(benchmark::State& state) {
    const updates::FolderVerifier verifier(ed25519PublicKey(benchSeed));
    const double reference = sha256sumSecondsPerCall();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (verifier.verify(folder().root)) std::abort();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reference time for the same number of passes over the verifier's time: 0.2 s per call, 10
    // iterations and 0.5 s give 0.2 * 10 / 0.5 = 4.
    state.counters["times_sha256sum"] = reference * double(state.iterations()) / seconds;
    setBytes(state);
}

void sha256sum(benchmark::State& state) {
    for (auto _ : state)
        runSha256sum();
    setBytes(state);
}

BENCHMARK(folderVerifier)->Unit(benchmark::kMillisecond)->UseRealTime();
// The hashing happens in a child process, which this process's CPU time would miss, so wall time
// is the measure.
BENCHMARK(sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
