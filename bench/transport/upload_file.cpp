// A 256 MiB upload body sent by the client session's uploadFile to a host on loopback, which
// checks, unpacks and hands it over (the host application accepting at once), beside the same
// bytes written over the bare TLS layer to a server that reads and drops them. The "ratio"
// counter is ours over the reference, both measured in this run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "corvane/https/stream.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/upload_server.hpp"
#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::transport;

// This is 268,435,456 bytes: a multiple of 8 for the fill loop, and small enough for zlib's 32-bit
// input count, so the source can be handed over in one piece.
constexpr std::size_t uploadSourceBytes = 256u << 20;

struct UploadBench {
    fs::path root = fs::temp_directory_path() / ("corvane-bench-upload-" + Uuid::random().text());
    std::string content;
    std::string body;
    fs::path bodyPath = root / "body.gz";
    std::unique_ptr<SignedIn> signedIn;
    std::future<void> host;
    // The flag is atomic because the destructor sets it while the host thread reads it.
    std::atomic<bool> stopping{false};

    UploadBench() {
        fs::create_directories(root);
        content.resize(uploadSourceBytes);
        // Random bytes hardly compress, so the gzip body stays about as large as the source and
        // the transfer carries the full amount. The fixed seed repeats the same content in every
        // run.
        std::mt19937_64 random(5);
        for (std::size_t i = 0; i < content.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + i, &word, 8);
        }
        z_stream stream{};
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own format. Level 1 keeps the set-up short.
        deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // deflateBound gives the largest size the output can reach, so the single Z_FINISH call
        // below can complete; the string is then cut to the bytes really written.
        body.resize(deflateBound(&stream, content.size()));
        stream.next_in = reinterpret_cast<Bytef*>(content.data());
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = reinterpret_cast<Bytef*>(body.data());
        stream.avail_out = static_cast<uInt>(body.size());
        deflate(&stream, Z_FINISH);
        body.resize(stream.total_out);
        deflateEnd(&stream);
        // The session uploads from this file, while the copy in memory serves the manifest's
        // digest and the bare TLS reference.
        std::ofstream(bodyPath, std::ios::binary) << body;

        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = (root / "host").string();
        signedIn = std::make_unique<SignedIn>(ServerRoutes{}, std::move(options));
        // The phone is recorded under the id SignedIn signs in with, as its sign-in handler adds
        // no record itself.
        signedIn->server->withIdentity([](IdentityKeeper& keeper) {
            keeper.record().clients.push_back({"benchmark-client", "Benchmark", "", 0, 0});
        });
        signedIn->server->setClipboardAvailable(true);
        // The host application: accepts every upload at once.
        host = std::async(std::launch::async, [this] {
            // Each wait for an upload is limited to one second, so the loop looks at the flag
            // again even when nothing arrives. A wait that ends in an exception is swallowed and
            // the next one starts.
            while (!stopping) {
                try {
                    auto [ctx, cancel] =
                        withTimeout(Context::background(), std::chrono::seconds(1));
                    FileUploadDelivery delivery = signedIn->server->receiveFileUpload(ctx);
                    signedIn->server->completeFileUpload(delivery.id, {true, std::nullopt, ""},
                                                         true);
                } catch (const std::exception&) {
                }
            }
        });
    }
    ~UploadBench() {
        // The order matters: the flag ends the loop, the wait lets the thread finish with
        // signedIn, and only then is signedIn destroyed. The wait can last about a second if the
        // thread has just begun to receive.
        stopping = true;
        host.wait();
        signedIn.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Each call makes a new upload id and hashes both the source and the body again, so it is
    // called outside the timed span.
    FileUploadManifest manifest() const {
        FileUploadManifest manifest;
        manifest.id = Uuid::random().text();
        manifest.kind = "clipboard";
        manifest.files.push_back(
            {"source.bin", static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content))});
        manifest.gzipBytes = static_cast<std::int64_t>(body.size());
        manifest.gzipSHA256 = sha256Hex(asBytes(body));
        return manifest;
    }
};

UploadBench& uploadBench() {
    // Generating and compressing the source happens once, on the first call, and later calls share
    // the result.
    static UploadBench bench;
    return bench;
}

double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The reference: the body over TLS 1.3 on loopback in 1 MiB writes, read and dropped.
double bareTlsSeconds(const Bytes& certificate,
                      const std::shared_ptr<https::TlsServerCredentials>& credentials) {
    const std::string& body = uploadBench().body;
    // Port 0 lets the system pick a free port, which is read back for the client.
    auto listener = https::SocketListener::listen("127.0.0.1", 0);
    const std::uint16_t port = listener.value()->port();
    // The server side needs its own thread, because the TLS handshake and the transfer need both
    // ends running at once. The lambda uses this function's locals by reference.
    auto reader = std::async(std::launch::async, [&] {
        auto socket = listener.value()->accept(Context::background());
        auto tls =
            https::TlsStream::accept(Context::background(), std::move(socket.value()), credentials);
        Bytes buffer(262144);
        std::size_t total = 0;
        while (total < body.size()) {
            auto n = tls.value()->read(Context::background(), buffer);
            // A failed read or a closed connection ends the loop early, so the reader cannot spin
            // on a dead stream.
            if (!n || *n == 0) break;
            total += *n;
        }
        (void)tls.value()->write(Context::background(), asBytes(std::string_view("ok")));
    });
    // The span covers connecting and the TLS handshake as well as the body.
    const auto start = std::chrono::steady_clock::now();
    auto socket = https::SocketStream::connect(Context::background(), "127.0.0.1", port);
    https::TlsClientOptions options;
    options.pinnedCertificate = certificate;
    options.alpn = {"http/1.1"};
    auto tls = https::TlsStream::connect(Context::background(), std::move(socket.value()), options);
    // The last piece is whatever remains: a body of 2,500,000 bytes would go out as two writes of
    // 1,048,576 and one of 402,848.
    for (std::size_t at = 0; at < body.size(); at += 1048576) {
        const std::size_t size = std::min<std::size_t>(1048576, body.size() - at);
        (void)tls.value()->write(Context::background(),
                                 asBytes(std::string_view(body).substr(at, size)));
    }
    // The reader answers after its read loop, so waiting here makes the time include the receiving
    // side and not just the handing of bytes to the socket.
    std::uint8_t answer[2];
    (void)tls.value()->read(Context::background(), answer);
    const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
    // The reader must be done before the listener and the other locals it refers to are destroyed.
    reader.wait();
    return seconds;
}

void UploadFileBesideBareTls(benchmark::State& state) {
    UploadBench& bench = uploadBench();
    Server& server = *bench.signedIn->server;
    // The lambda returns by value, so the certificate is a copy that can be used after
    // withIdentity has returned.
    const Bytes certificate =
        server.withIdentity([](IdentityKeeper& keeper) { return keeper.record().certificateDER; });
    // The key is copied into its own buffer for loading the credentials and cleared right after,
    // so this copy does not stay around for the whole benchmark.
    SecureBuffer key = server.withIdentity([](IdentityKeeper& keeper) {
        return SecureBuffer(keeper.record().privateKeyPKCS8.view());
    });
    auto credentials =
        https::TlsServerCredentials::load(certificate, key.view(), {"http/1.1"}).value();
    key.clear();
    const std::string pin = server.status().publicKeyPin;
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        // Every pass gets a new manifest and a grant for it; both are made before the clock
        // starts, so only uploadFile is timed.
        const FileUploadManifest manifest = bench.manifest();
        FileUploadGrant grant =
            bench.signedIn->session->authorizeFileUpload(Context::background(), pin, manifest);
        const auto start = std::chrono::steady_clock::now();
        FileUploadResult result = bench.signedIn->session->uploadFile(
            Context::background(), manifest, bench.bodyPath.string(), grant);
        const double seconds = secondsOf(std::chrono::steady_clock::now() - start);
        // An upload that was not accepted ends the benchmark with an error instead of entering the
        // ratio.
        if (!result.accepted) return state.SkipWithError("the upload was not accepted");
        ours += seconds;
        // The reference runs in the same pass, right after the upload, so both sides meet similar
        // machine conditions. Its time goes into the ratio only.
        reference += bareTlsSeconds(certificate, credentials);
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = ours / reference;
    // The rate counts the compressed body that crosses the connection, not the source.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench.body.size()));
}
BENCHMARK(UploadFileBesideBareTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
