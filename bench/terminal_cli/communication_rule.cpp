// One communication-rule request of the tool (a new connection, the peer check, one request
// frame out and one reply frame back) beside a bare Unix-socket echo of the same request bytes
// over a new connection, in the same run; the rule's ratio counter is its time over the echo's.
//
// The tool accepts only the corvane-service of its own product folder, so the program lays one
// out in a temporary folder: itself as bin/<name> and as libexec/corvane/corvane-service. The
// second serves the control socket and the echo socket; the first runs the benchmarks.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/requests.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::string_view serveArgument = "--serve-for-benchmark";
// Set for the copies in the laid-out folder.
constexpr const char* layoutVariable = "CORVANE_BENCH_PRODUCT_FOLDER";
constexpr std::string_view ruleSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
double ruleSeconds = 0;

fs::path echoSocketPath() {
    return files::runtimeFolder() / "echo";
}

int listenOn(const fs::path& path) {
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0)
        std::abort();
    return listener;
}

int connectTo(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

void sendAll(int fd, ByteView bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += static_cast<std::size_t>(count);
    }
}

bool receiveExactly(int fd, std::uint8_t* into, std::size_t size) {
    for (std::size_t read = 0; read < size;) {
        const ssize_t count = ::recv(fd, into + read, size - read, 0);
        if (count <= 0) return false;
        read += static_cast<std::size_t>(count);
    }
    return true;
}

// The request frame the rule sends.
SecureBuffer ruleRequestFrame() {
    local_ipc::Request request{"communicationRule:reply:", {}};
    request.arguments.emplace_back(std::string(ruleSession));
    return local_ipc::encodeFrame(local_ipc::encodeRequest(request).view());
}

// The helper side: answers every rule request and echoes every echo connection's bytes.
[[noreturn]] void serve() {
    const fs::path control = local_ipc::controlSocketPath();
    files::createFolders(control.parent_path());
    const int controlListener = listenOn(control);
    const int echoListener = listenOn(echoSocketPath());
    const std::size_t requestBytes = ruleRequestFrame().size();
    std::thread([echoListener, requestBytes] {
        std::vector<std::uint8_t> buffer(requestBytes);
        for (;;) {
            const int fd = ::accept4(echoListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (receiveExactly(fd, buffer.data(), buffer.size())) sendAll(fd, buffer);
            ::close(fd);
        }
    }).detach();
    const SecureBuffer reply = local_ipc::encodeFrame(
        local_ipc::encodeResponse({std::string(R"({"urgentOnly":true})"), std::nullopt}).view());
    std::vector<std::uint8_t> buffer(requestBytes);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(controlListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (receiveExactly(fd, buffer.data(), buffer.size())) sendAll(fd, reply.view());
        ::close(fd);
    }
}

// Why a rule request fails, for the benchmark's error.
std::string failureOfRule() {
    local_ipc::Request request{"communicationRule:reply:", {}};
    request.arguments.emplace_back(std::string(ruleSession));
    try {
        const Bytes reply = terminal_cli::requestService(std::chrono::seconds(1), request);
        return std::string(asText(reply));
    } catch (const std::exception& error) {
        return error.what();
    }
}

void communicationRule(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!terminal_cli::communicationRuleUrgentOnly(ruleSession)) {
            state.SkipWithError(("the rule request failed: " + failureOfRule()).c_str());
            return;
        }
    }
    ruleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}

void bareSocketEcho(benchmark::State& state) {
    const SecureBuffer frame = ruleRequestFrame();
    std::vector<std::uint8_t> back(frame.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int fd = connectTo(echoSocketPath());
        sendAll(fd, frame.view());
        if (!receiveExactly(fd, back.data(), back.size())) state.SkipWithError("no echo");
        ::close(fd);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    if (ruleSeconds > 0 && seconds > 0) state.counters["ruleOverEcho"] = ruleSeconds / seconds;
}

BENCHMARK(communicationRule)->Unit(benchmark::kMicrosecond);
BENCHMARK(bareSocketEcho)->Unit(benchmark::kMicrosecond);

// Lays out the product folder and runs the benchmarks from its bin folder, beside the server.
int runInLayout(int argc, char** argv) {
    char pattern[] = "/tmp/cvb-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path client = folder / "bin" / self.filename();
    const fs::path server = folder / "libexec/corvane/corvane-service";
    for (const fs::path& copy : {client, server}) {
        fs::create_directories(copy.parent_path());
        fs::copy_file(self, copy);
    }
    fs::create_directory(folder / "run");
    fs::permissions(folder / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv(layoutVariable, folder.c_str(), 1);
    process::SpawnOptions options;
    options.environment = process::currentEnvironment();
    options.output = process::Stream::pipe;
    std::optional<process::Child> helper =
        process::Child::spawn({server.string(), std::string(serveArgument)}, options);
    char ready[6] = {};
    if (::read(helper->output().get(), ready, sizeof ready) != sizeof ready) return 1;
    std::vector<std::string> arguments(argv, argv + argc);
    arguments[0] = client.string();
    process::SpawnOptions clientOptions;
    clientOptions.environment = process::currentEnvironment();
    clientOptions.input = process::Stream::inherit;
    clientOptions.output = process::Stream::inherit;
    clientOptions.errorOutput = process::Stream::inherit;
    process::Child benchmarks = process::Child::spawn(arguments, clientOptions);
    const process::ExitStatus status = benchmarks.wait();
    helper.reset();
    fs::remove_all(folder);
    return status.succeeded() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == serveArgument) serve();
    if (std::getenv(layoutVariable) == nullptr) return runInLayout(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
