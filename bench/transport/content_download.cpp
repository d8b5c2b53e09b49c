// A 50 MiB content bundle fetched by the client session's nextContent (the poll, the archive
// streamed into the download file, the install that hashes and unpacks it) beside a bare QUIC
// stream of the same archive bytes that the host opens and the phone writes into a file. The
// "ratio" counter is ours over the bare stream, both measured in this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/client_content.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::transport;

constexpr std::size_t siteBytes = 52428800;  // 50 MiB, the largest site
const std::string owner = "benchmark-client";

// Shared state of the benchmark: a host with one queued site and a signed-in phone. Member order
// matters, since phoneRoot is initialised from root.
struct ContentBench {
    fs::path root = fs::temp_directory_path() / ("corvane-bench-content-" + Uuid::random().text());
    fs::path phoneRoot = root / "phone" / std::string(64, 'a');
    HostEnd hostEnd;
    std::unique_ptr<SignedIn> signedIn;
    std::string siteID;
    std::string archiveContents;  // read once, so that the bare stream only sends
    std::int64_t archiveBytes = 0;

    ContentBench() {
        fs::create_directories(root / "site");
        std::string content(siteBytes, '\0');
        // The fixed seed gives the same site in every run. Random bytes hardly compress, so the
        // archive stays close to 50 MiB. The size is a multiple of 8, so the last word copied ends
        // exactly at the end of the string.
        std::mt19937_64 random(11);
        for (std::size_t i = 0; i < content.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + i, &word, 8);
        }
        // The temporary stream closes at the end of this statement, so the page is completely
        // written before the show is queued.
        std::ofstream(root / "site" / "index.html", std::ios::binary) << content;

        ServerOptions options;
        options.deliveryDirectory = (root / "deliveries").string();
        signedIn = std::make_unique<SignedIn>(hostEnd.routes(), std::move(options));
        // The record carries the same owner string that the delivery is queued for below.
        signedIn->server->withIdentity([](IdentityKeeper& keeper) {
            keeper.record().clients.push_back({owner, "Benchmark", "", 0, 0});
        });
        signedIn->server->setTerminalsAvailable(true);
        ContentCommand show;
        show.action = "show";
        show.source = (root / "site").string();
        const ContentResult queued = queueDelivery(*signedIn->server, owner, std::move(show));
        if (!queued.delivery) throw std::runtime_error("the show was not queued: " + queued.error);
        siteID = queued.delivery->contentID;
        // The archive is named after the delivery's id, while siteID keeps the content's id for
        // the later delete.
        std::ifstream in(root / "deliveries" / (queued.delivery->id + ".gz"), std::ios::binary);
        archiveContents.assign(std::istreambuf_iterator<char>(in), {});
        archiveBytes = static_cast<std::int64_t>(archiveContents.size());
    }
    ~ContentBench() {
        // The session and server go first, because the server's delivery folder lies inside the
        // tree removed next. The error code keeps a failed removal from throwing out of the
        // destructor.
        signedIn.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

ContentBench& contentBench() {
    static ContentBench bench;
    return bench;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The archive's bytes on a stream the host opens, written by the phone into a file; false when
// not all of them arrived.
bool bareStreamInto(ContentBench& bench, quic::Connection& hostSide, const fs::path& into) {
    // The host writes on its own thread while this one reads: flow control can hold back a large
    // write until the receiver has taken data.
    auto sent = std::async(std::launch::async, [&] {
        auto stream = hostSide.openUniStream(Context::background());
        return stream && !(*stream)->write(Context::background(), asBytes(bench.archiveContents)) &&
               !(*stream)->closeWrite();
    });
    std::int64_t received = 0;
    // If no stream is accepted, received stays 0 and the comparison at the end returns false.
    if (auto stream =
            bench.signedIn->session->connection().acceptUniStream(Context::background())) {
        files::FileDescriptor file(
            ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, files::privateFileMode));
        std::vector<std::uint8_t> buffer(contentStreamChunkBytes);
        for (;;) {
            auto read = (*stream)->read(Context::background(), buffer);
            // An error and the end of the stream both leave the loop; the byte count tells a short
            // transfer from a whole one.
            if (!read || read.value() == 0) break;
            // A failed or partial write stops before its chunk is counted, so the total falls
            // short and the result is false.
            if (::write(file.get(), buffer.data(), read.value()) !=
                static_cast<ssize_t>(read.value()))
                break;
            received += static_cast<std::int64_t>(read.value());
        }
    }
    // get() waits for the writer to finish, so the caller's time covers both ends.
    return sent.get() && received == bench.archiveBytes;
}

void NextContentBesideBareStream(benchmark::State& state) {
    ContentBench& bench = contentBench();
    quic::Connection& hostSide = bench.hostEnd.noteOn(*bench.signedIn);
    ContentCommand remove;
    remove.action = "delete";
    remove.id = bench.siteID;
    double oursTotal = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        // Removes the previous round's install before the clock starts, so that each fetch has to
        // install the bundle again.
        localContent(bench.phoneRoot, remove);
        const auto start = std::chrono::steady_clock::now();
        const std::optional<ContentDelivery> delivery =
            bench.signedIn->session->nextContent(Context::background(), bench.phoneRoot);
        // Taken before the result is checked and before the bare stream runs, so neither counts as
        // ours.
        const double seconds = secondsSince(start);
        if (!delivery || !delivery->error.empty())
            return state.SkipWithError("the bundle was not installed");
        const auto bareStart = std::chrono::steady_clock::now();
        if (!bareStreamInto(bench, hostSide, bench.root / "bare.gz"))
            return state.SkipWithError("the bare stream did not bring the whole archive");
        bareTotal += secondsSince(bareStart);
        oursTotal += seconds;
        state.SetIterationTime(seconds);
    }
    // Above 1 means nextContent took longer: totals of 0.9 s and 0.6 s give 1.5.
    state.counters["ratio"] = oursTotal / bareTotal;
    state.SetBytesProcessed(state.iterations() * bench.archiveBytes);
}
// Manual time makes the reported figure cover nextContent alone, without the delete or the bare
// stream.
BENCHMARK(NextContentBesideBareStream)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
