// The phone's file browser on the Mac side: a `list` of a folder of 10,000 files (every child
// described and sorted, the first page answered) beside a bare readdir + lstat + realpath walk of
// the same folder; and an `info` of a 250 MiB file whose digest is cached beside SHA256Hex::file
// of it. The "ratio" counter is ours over the reference, both measured in this run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "corvane/core/remote_file_store.hpp"
#include "corvane/core/sha256_hex.hpp"

namespace {

namespace core = corvane::core;
namespace fs = std::filesystem;
using Action = core::RemoteFileCommand::Action;

constexpr int listedFileCount = 10'000;
constexpr std::size_t largeFileBytes = 250u << 20;
const std::string benchOwner = "controller-1";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A folder of 10,000 small files and one 250 MiB file, with an enabled store whose operation
// folder is beside them; removed when the program ends. The store's actor runs on this thread.
struct BenchFiles {
    BenchFiles() {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::create_directory(root / "many");
        for (int i = 0; i < listedFileCount; ++i) {
            std::ofstream(root / "many" / ("File " + std::to_string(i) + ".txt")) << i;
        }
        std::string bytes(largeFileBytes, '\0');
        std::mt19937 random(7);
        for (char& c : bytes)
            c = static_cast<char>(random());
        std::ofstream(root / "large.bin", std::ios::binary) << bytes;
        // Written back before any timing, so the first run does not pay for it.
        const int fd = ::open((root / "large.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
        store =
            std::make_unique<core::RemoteFileStore>(context.get_executor(), root / "operations");
        run(store->setEnabled(true));
    }
    ~BenchFiles() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(context, std::move(operation), asio::use_future);
        context.restart();
        context.run();
        return result.get();
    }
    core::RemoteFileReply send(Action action, const fs::path& path) {
        return run(store->handle(core::RemoteFileCommand(action, path.string()), benchOwner));
    }

    fs::path root;
    asio::io_context context;
    std::unique_ptr<core::RemoteFileStore> store;
};

BenchFiles& benchFiles() {
    static BenchFiles files;
    return files;
}

// What any listing must do at least: read the names, look at each child without following it,
// and resolve it.
std::size_t bareWalk(const fs::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) std::abort();
    std::size_t described = 0;
    char resolved[PATH_MAX];
    while (const dirent* child = ::readdir(directory)) {
        const std::string_view name = child->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder.string() + "/" + child->d_name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && ::realpath(path.c_str(), resolved)) ++described;
    }
    ::closedir(directory);
    return described;
}

double secondsPerBareWalk(const fs::path& folder) {
    constexpr int rounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(bareWalk(folder));
    return secondsSince(start) / rounds;
}

void listOfTenThousandFiles(benchmark::State& state) {
    BenchFiles& files = benchFiles();
    const fs::path folder = files.root / "many";
    if (bareWalk(folder) != listedFileCount) state.SkipWithError("the folder is not complete");
    const core::RemoteFileReply first = files.send(Action::list, folder);
    if (!first.accepted || !first.entries || first.entries->size() != 200 || !first.nextOffset) {
        state.SkipWithError("the listing was refused or incomplete");
    }
    const double reference = secondsPerBareWalk(folder);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(files.send(Action::list, folder));
    const double ours = secondsSince(start) / static_cast<double>(state.iterations());
    state.counters["ratio_to_bare_walk"] = ours / reference;
    state.counters["bare_walk_ms"] = reference * 1e3;
}
BENCHMARK(listOfTenThousandFiles)->Unit(benchmark::kMillisecond);

void cachedInfoOf250MiB(benchmark::State& state) {
    BenchFiles& files = benchFiles();
    const fs::path large = files.root / "large.bin";
    // The first info digests the file and caches the digest; the timed ones find it there.
    const core::RemoteFileReply first = files.send(Action::info, large);
    if (!first.accepted || !first.entry || !first.entry->sha256) {
        state.SkipWithError("the info was refused or has no digest");
    }
    const auto referenceStart = std::chrono::steady_clock::now();
    const std::string hash = core::SHA256Hex::file(large);
    const double reference = secondsSince(referenceStart);
    if (first.entry && first.entry->sha256 != hash) state.SkipWithError("the digests differ");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(files.send(Action::info, large));
    const double ours = secondsSince(start) / static_cast<double>(state.iterations());
    state.counters["ratio_to_file_digest"] = ours / reference;
    state.counters["file_digest_ms"] = reference * 1e3;
}
BENCHMARK(cachedInfoOf250MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
