// The start of corvane-terminal as the agents' hooks and tool calls see it, beside references in
// the same run: `--help` beside /bin/true, and a hook event and the MCP server's first answer
// (initialize) beside a small C program that connects to the control socket and closes it. The
// service is the fake helper of the tool's tests, in a product folder laid out as the tests do;
// the hook also runs for a session with its record (`HookKnownSession`), which it reads and reports
// an event of before its request, and against the real corvane-service in a folder of its own
// (`HookRealService`), since the reference only connects and the time a service takes to answer
// is in the hook's figure. Each case is one start, repeated 50 times; compare the medians. On a
// loaded machine the scheduler's delays in waking the waiting parent outweigh what is measured: run
// it under a real-time policy there (`chrt -f 5 bench_terminal_cli_startup`), which its children
// inherit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int startsPerCase = 50;
constexpr const char* hookSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* sessionStartPayload =
    R"({"hook_event_name":"SessionStart","session_id":"c1"})";
// A session of the fake's folder with its record, as the service writes it for an agent's
// terminal: the hook reads it, binds the conversation (once) and reports the event before it asks
// for the communication rule.
constexpr const char* knownSession = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";
constexpr const char* initializeRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

void placeHardLinked(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to);
}

// The program that answers on the control socket.
enum class Service { fake, real };

// A product folder with the tool, its drawing half and the service, which runs for the whole
// program.
class ProductFolder {
  public:
    explicit ProductFolder(Service service) {
        char pattern[] = "/tmp/cvbench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        placeHardLinked(CORVANE_TERMINAL_PROGRAM, tool());
        placeHardLinked(CORVANE_TERMINAL_DRAWING_PROGRAM,
                        root_ / "libexec/corvane/corvane-terminal-drawing");
        const fs::path program = root_ / "libexec/corvane/corvane-service";
        placeHardLinked(
            service == Service::fake ? CORVANE_FAKE_HELPER_PROGRAM : CORVANE_SERVICE_PROGRAM,
            program);
        fs::create_directories(root_ / "home");
        fs::create_directory(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        process::SpawnOptions options;
        options.environment = environment();
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::null;
        // The fake says "ready" once it listens; the real service prints its pairing invitation
        // once its control socket listens.
        const std::vector<std::string> arguments =
            service == Service::fake
                ? std::vector<std::string>{program.string(), (root_ / "helper-log.jsonl").string(),
                                           "{}"}
                : std::vector<std::string>{program.string(), "--port", "0"};
        const std::string_view readyLine = service == Service::fake ? "ready" : "corvane://";
        if (service == Service::fake) writeKnownSession();
        service_.emplace(process::Child::spawn(arguments, options));
        for (std::string line; !ready_ && readLine(line);)
            ready_ = line.starts_with(readyLine);
    }
    ~ProductFolder() {
        service_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    bool ready() const { return ready_; }
    fs::path tool() const { return root_ / "bin/corvane-terminal"; }
    std::vector<std::string> environment() const {
        return {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    }

  private:
    void writeKnownSession() const {
        const fs::path folder = root_ / "home/.local/share/Corvane/Terminals" / knownSession;
        fs::create_directories(folder);
        terminal::TerminalSession session = terminal::TerminalSession::make(
            knownSession, "owner", "agent", terminal::TerminalProvider::claude, "/", {80, 24});
        session.state = terminal::TerminalSession::State::running;
        terminal::TerminalFiles::write(session, folder / "session.json");
    }

    // The service's next line of output, false at its end.
    bool readLine(std::string& line) {
        line.clear();
        char block[4096];
        while (pending_.find('\n') == std::string::npos) {
            const ssize_t count = ::read(service_->output().get(), block, sizeof block);
            if (count <= 0) return false;
            pending_.append(block, static_cast<std::size_t>(count));
        }
        const std::size_t end = pending_.find('\n');
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
    }

    fs::path root_;
    std::optional<process::Child> service_;
    std::string pending_;
    bool ready_ = false;
};

ProductFolder& folder(Service service = Service::fake) {
    if (service == Service::real) {
        static ProductFolder real(Service::real);
        return real;
    }
    static ProductFolder fake(Service::fake);
    return fake;
}

// One start of `arguments` to its end in the folder of `service`, timed; fails the case unless it
// exits with 0.
void timeOneRun(benchmark::State& state, const std::vector<std::string>& arguments,
                std::optional<std::string> input = std::nullopt, Service service = Service::fake) {
    if (!folder(service).ready()) return state.SkipWithError("the service did not start");
    for (auto _ : state) {
        process::RunOptions options;
        options.environment = folder(service).environment();
        options.input = input;
        options.errorOutput = process::Stream::null;
        options.newSession = false;
        const auto start = std::chrono::steady_clock::now();
        const process::RunResult run = process::run(arguments, options);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!run.status.succeeded()) return state.SkipWithError("the program failed");
    }
}

void True(benchmark::State& state) {
    timeOneRun(state, {"/bin/true"});
}

void Help(benchmark::State& state) {
    timeOneRun(state, {folder().tool().string(), "--help"});
}

void ControlSocketConnect(benchmark::State& state) {
    timeOneRun(state, {CORVANE_CONTROL_SOCKET_CONNECT_PROGRAM});
}

void ControlSocketConnectRealService(benchmark::State& state) {
    timeOneRun(state, {CORVANE_CONTROL_SOCKET_CONNECT_PROGRAM}, std::nullopt, Service::real);
}

void Hook(benchmark::State& state) {
    timeOneRun(state, {folder().tool().string(), "hook", hookSession}, sessionStartPayload);
}

void HookKnownSession(benchmark::State& state) {
    timeOneRun(state, {folder().tool().string(), "hook", knownSession}, sessionStartPayload);
}

void HookRealService(benchmark::State& state) {
    timeOneRun(state, {folder(Service::real).tool().string(), "hook", hookSession},
               sessionStartPayload, Service::real);
}

// From the start of `mcp` to the end of its first line, the answer to initialize.
void MCPFirstAnswer(benchmark::State& state) {
    if (!folder().ready()) return state.SkipWithError("the service did not start");
    for (auto _ : state) {
        process::SpawnOptions options;
        options.environment = folder().environment();
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        const auto start = std::chrono::steady_clock::now();
        process::Child server = process::Child::spawn({folder().tool().string(), "mcp"}, options);
        const std::string request = initializeRequest;
        if (::write(server.input().get(), request.data(), request.size()) !=
            static_cast<ssize_t>(request.size()))
            return state.SkipWithError("the server took no request");
        std::string line;
        char block[4096];
        for (ssize_t count = 0; line.find('\n') == std::string::npos &&
                                (count = ::read(server.output().get(), block, sizeof block)) > 0;)
            line.append(block, static_cast<std::size_t>(count));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (line.find(R"("protocolVersion")") == std::string::npos)
            return state.SkipWithError("the server gave no initialize answer");
        server.input().reset();
        if (!server.wait().succeeded()) return state.SkipWithError("the server failed");
    }
}

void eachStartOnce(benchmark::internal::Benchmark* benchmark) {
    benchmark->UseManualTime()
        ->Iterations(1)
        ->Repetitions(startsPerCase)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(True)->Apply(eachStartOnce);
BENCHMARK(Help)->Apply(eachStartOnce);
BENCHMARK(ControlSocketConnect)->Apply(eachStartOnce);
BENCHMARK(Hook)->Apply(eachStartOnce);
BENCHMARK(HookKnownSession)->Apply(eachStartOnce);
BENCHMARK(ControlSocketConnectRealService)->Apply(eachStartOnce);
BENCHMARK(HookRealService)->Apply(eachStartOnce);
BENCHMARK(MCPFirstAnswer)->Apply(eachStartOnce);

}  // namespace
