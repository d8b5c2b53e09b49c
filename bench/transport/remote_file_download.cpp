// A 250 MiB document body downloaded over "/files/" by the client session's transferRemoteFile
// (a fresh local copy, checked against the grant's digest) beside curl fetching the same URL with
// the same bearer token into a file. The "ratio" counter is ours over curl, both measured in this
// run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/remote_files.hpp"
#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::transport;

// The body is exactly as large as the transfer limit. It is also a multiple of 8, which the fill
// loop in DownloadBench relies on to stay inside the buffer.
constexpr std::int64_t downloadBytes = maximumRemoteFileTransferBytes;  // 250 MiB
// This must equal the client id that SignedIn signs in with, because the grant is made out to this
// owner and then used by that session.
const std::string owner = "benchmark-client";

// What the app side answers to a download: the file the grant is to serve.
struct DownloadReply {
    bool accepted = true;
    std::string transferPath;
    std::int64_t transferBytes = 0;
    std::string transferSHA256;
    static constexpr auto jsonFields() {
        using S = DownloadReply;
        return std::tuple{json::field("accepted", &S::accepted),
                          json::field("transferPath", &S::transferPath),
                          json::field("transferBytes", &S::transferBytes),
                          json::field("transferSHA256", &S::transferSHA256)};
    }
};

struct DownloadBench {
    // The random name keeps runs from sharing a folder.
    fs::path root = fs::temp_directory_path() / ("corvane-bench-download-" + Uuid::random().text());
    fs::path source = root / "source.bin";
    std::unique_ptr<SignedIn> signedIn;
    RemoteFileGrant grant;

    DownloadBench() {
        fs::create_directories(root);
        std::string content(static_cast<std::size_t>(downloadBytes), '\0');
        // The fixed seed makes the content, and so its digest, the same in every run.
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < content.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + i, &word, 8);
        }
        // The temporary stream is closed at the end of this statement, so the file is completely
        // written before a grant is made for it.
        std::ofstream(source, std::ios::binary) << content;
        const std::string digest = sha256Hex(asBytes(content));

        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = (root / "uploads").string();
        signedIn = std::make_unique<SignedIn>(ServerRoutes{}, std::move(options));
        // The sign-in handler in SignedIn does not itself add a client record, so the phone is
        // entered here under the same id before the grant is asked for.
        signedIn->server->withIdentity([](IdentityKeeper& keeper) {
            keeper.record().clients.push_back({owner, "Benchmark", "", 0, 0});
        });
        signedIn->server->setTerminalsAvailable(true);
        // The app side's download reply, turned into a grant as the remote file channel does.
        const std::string reply =
            json::encode(DownloadReply{true, source.string(), downloadBytes, digest});
        const std::string granted = signedIn->server->authorizeRemoteFileTransfer(
            reply, owner, "0F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6");
        const json::Document document = json::Document::parse(granted);
        // Only the "grant" member of the reply is wanted; it is dumped back to text because decode
        // works from text.
        grant = json::decode<RemoteFileGrant>(document.root().find("grant")->dump());
    }
    ~DownloadBench() {
        // The session and the host close first, since the host's upload directory lies inside the
        // folder removed below.
        signedIn.reset();
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, which a destructor
        // must not do.
        fs::remove_all(root, ignored);
    }

    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(grant.port) + "/files/" + grant.id;
    }
};

DownloadBench& downloadBench() {
    // The set-up runs once, on the first call, and the same grant then serves every download of
    // the run, by the session and by curl.
    static DownloadBench bench;
    return bench;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double curlSeconds(const fs::path& into) {
    DownloadBench& bench = downloadBench();
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    options.timeout = std::chrono::minutes(5);
    const auto start = std::chrono::steady_clock::now();
    // -f turns an HTTP error status into a failing exit code, -k skips the certificate check, and
    // -s keeps curl quiet.
    const process::RunResult result =
        process::run({"/usr/bin/curl", "-k", "-s", "-f", "-o", into.string(), "-H",
                      "Authorization: Bearer " + bench.grant.token, bench.url()},
                     options);
    // The clock stops before the checks below, but the time does include starting the curl
    // process.
    const double seconds = secondsSince(start);
    // The exit status is tested first, so the size of the file is read only when curl reported
    // success. A negative result tells the caller that the run does not count.
    if (!result.status.succeeded() ||
        fs::file_size(into) != static_cast<std::uintmax_t>(downloadBytes)) {
        return -1;
    }
    return seconds;
}

void TransferRemoteFileBesideCurl(benchmark::State& state) {
    DownloadBench& bench = downloadBench();
    const fs::path ours = bench.root / "ours.bin";
    const fs::path theirs = bench.root / "curl.bin";
    double oursTotal = 0;
    double curlTotal = 0;
    for (auto _ : state) {
        // Both old copies are removed outside the timed spans, so each download writes a new file
        // and neither side pays for the removal.
        fs::remove(ours);
        const auto start = std::chrono::steady_clock::now();
        bench.signedIn->session->transferRemoteFile(Context::background(), bench.grant,
                                                    ours.string());
        const double seconds = secondsSince(start);
        fs::remove(theirs);
        const double reference = curlSeconds(theirs);
        if (reference < 0) return state.SkipWithError("curl did not fetch the whole body");
        oursTotal += seconds;
        curlTotal += reference;
        // Only the session's time is reported as the iteration time; curl's run shows up in the
        // ratio alone.
        state.SetIterationTime(seconds);
    }
    // This divides the sums over all iterations: 1.5 s of ours against 1.2 s of curl gives 1.25,
    // so a value above 1 means the session was slower.
    state.counters["ratio"] = oursTotal / curlTotal;
    state.SetBytesProcessed(state.iterations() * downloadBytes);
}
// Manual time makes the library use the value from SetIterationTime. The iteration count is fixed
// because each pass moves the body twice.
BENCHMARK(TransferRemoteFileBesideCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
