// Typing through the session service (lease check, stored receipt, guarded "send-keys" through
// the control client), beside a bare "tmux -C" client that writes the same "send-keys" lines and
// reads tmux's answers itself.
//
// keystrokeRoundTrip: one key typed into a login shell until its echo is in the session's
// journal, beside one bare "send-keys" until the echo's "%output" line arrives. The keys alternate
// between "x" and DEL, so the shell's line never fills. Counters: both mean round trips in
// microseconds and their ratio.
//
// typeOneMebibyte: 1 MiB typed as one input request (1024 guarded commands of 1024 bytes) into a
// pane that discards what it reads, beside the same 1024 commands through the bare client, each
// awaited before the next. Counters: both rates in MB/s and the ratio of the times.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {

// Benchmark-only access: a request run on the actor, then a wait until the journal moved.
struct TerminalSessionsTestAccess {
    // Runs on the service's strand, where it may touch the runtimes. It notes the journal
    // position, executes the request and then waits until the position differs. An input that
    // produces no output would keep it waiting.
    static asio::awaitable<void> typeUntilJournalled(std::shared_ptr<TerminalSessions> service,
                                                     TerminalCommand command) {
        // Looked up before the command is moved into execute below, and held by shared pointer
        // across the suspensions. An unknown id throws from at().
        auto runtime = service->runtimes_.at(*command.id);
        const std::string owner = runtime->session.owner;
        // Read before the request runs, because the echo may reach the journal while execute is
        // still suspended. Read afterwards, it could already include the echo, and the loop would
        // wait for output that had come.
        const std::uint64_t before = runtime->session.position;
        const TerminalReply reply = co_await service->execute(std::move(command), owner);
        if (!reply.receipt || reply.receipt->state != TerminalReceipt::State::delivered)
            throw std::runtime_error("the input was not delivered");
        // A wait that ends without new output, as after its five seconds, goes round again, so
        // five seconds is not a limit on the whole.
        while (runtime->session.position == before)
            co_await service->waitForChange(runtime, owner, std::chrono::seconds(5));
    }
    // Position 0 means that nothing has been journalled yet. If the shell has already written,
    // this returns without waiting.
    static asio::awaitable<void> awaitOutput(std::shared_ptr<TerminalSessions> service,
                                             std::string id) {
        auto runtime = service->runtimes_.at(id);
        while (runtime->session.position == 0)
            co_await service->waitForChange(runtime, runtime->session.owner,
                                            std::chrono::seconds(5));
    }
    // Blocks the calling thread until the coroutine is done, so it must be called from outside the
    // thread that runs the executor.
    static void type(std::shared_ptr<TerminalSessions> service,
                     const asio::any_io_executor& executor, TerminalCommand command) {
        runBlocking(executor, service->onStrand(typeUntilJournalled(service, std::move(command))));
    }
    static void waitForFirstOutput(std::shared_ptr<TerminalSessions> service,
                                   const asio::any_io_executor& executor, const std::string& id) {
        runBlocking(executor, service->onStrand(awaitOutput(service, id)));
    }
};

}  // namespace corvane::terminal

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;

constexpr std::size_t typedBytes = 1024 * 1024;
// Taken from the service, so the bare client's commands carry as many bytes as the service's own.
// typedBytes must be a multiple of it, since typeOneMebibyte cuts the text into full chunks only.
constexpr std::size_t typedChunkBytes = TerminalSessions::inputChunkBytes;

// A temporary folder that also becomes the process's XDG data and runtime location. Declare it
// before the session and the bare client: it is then set up before they start, and removed after
// their destructors have ended the tmux servers that use it.
class BenchFolder {
  public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX");
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it
        // holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
        ::unsetenv("TMUX");
    }
    ~BenchFolder() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A pane program that reads everything typed into it and shows nothing.
std::string writeSinkShell(const std::filesystem::path& folder) {
    const std::filesystem::path script = folder / "sink-shell";
    // Raw mode hands bytes over without waiting for a newline, which the typed text does not
    // contain, and -echo keeps them from coming back as output. The temporary stream closes at the
    // end of this statement, so the script is complete before it is run.
    std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nexec cat > /dev/null\n";
    // The script is started as the session's shell, so it needs the execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The session service with one shell session, attached by the phone.
class ServiceSession {
  public:
    // With `awaitPrompt`, returns once the shell has written its prompt into the journal.
    ServiceSession(const std::filesystem::path& folder, const std::string& shell, bool awaitPrompt)
        : work_(asio::make_work_guard(context_)), runner_([this] { context_.run(); }) {
        TerminalSessions::Configuration configuration;
        configuration.root = folder / "Terminals";
        configuration.tmux = "/usr/bin/tmux";
        configuration.shell = shell;
        configuration.helper = "/usr/bin/true";
        configuration.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        configuration.helperLaunch = TerminalHelperLaunch::current();
        // The runner thread is already running the context here, so this blocking call can finish.
        service_ = runBlocking(executor(), TerminalSessions::create(executor(), configuration));
        runBlocking(executor(), service_->setEnabled(true));

        TerminalCommand create(TerminalCommand::Action::create, id_);
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        create.directory = folder.string();
        expectAccepted(handle(create));
        const TerminalReply attached =
            handle(TerminalCommand(TerminalCommand::Action::attach, id_));
        expectAccepted(attached);
        // The lease and epoch from the attach reply go into each later input request, so attaching
        // has to come before typing.
        lease_ = attached.lease.value_or("");
        epoch_ = attached.session->epoch;
        if (awaitPrompt) TerminalSessionsTestAccess::waitForFirstOutput(service_, executor(), id_);
    }
    // The order matters: the socket path needs the service's root, so the tmux server is killed
    // before the service is released. Then the work guard goes, stop() makes run() return even
    // with handlers pending, and the thread is joined before the context is destroyed.
    ~ServiceSession() {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", TerminalFiles::tmuxSocketPath(id_, service_->root()),
                      "kill-server"},
                     options);
        service_.reset();
        work_.reset();
        context_.stop();
        runner_.join();
    }

    TerminalCommand input(Bytes data) const {
        TerminalCommand command(TerminalCommand::Action::input, id_);
        // A new ID for each call makes two equal keystrokes two separate requests.
        command.requestID = Uuid::random().text();
        command.epoch = epoch_;
        command.lease = lease_;
        command.data = std::move(data);
        return command;
    }
    // Types and waits until the journal holds output that came after it.
    void typeUntilJournalled(Bytes data) {
        TerminalSessionsTestAccess::type(service_, executor(), input(std::move(data)));
    }
    // Returns once the receipt says delivered, without waiting for output, so it also suits a pane
    // that shows nothing.
    void type(Bytes data) { expectAccepted(handle(input(std::move(data)))); }

  private:
    asio::any_io_executor executor() { return context_.get_executor(); }
    TerminalReply handle(TerminalCommand command) {
        return runBlocking(executor(), service_->handle(std::move(command), "bench"));
    }
    // Throws on a refusal, and also on an accepted reply whose receipt is not in the delivered
    // state. A reply without a receipt passes on its accepted flag alone.
    static void expectAccepted(const TerminalReply& reply) {
        if (!reply.accepted) throw std::runtime_error(reply.error.value_or("refused"));
        if (reply.receipt && reply.receipt->state != TerminalReceipt::State::delivered)
            throw std::runtime_error("the input was not delivered");
    }

    // These three must stay in this order: the guard needs the context, and the thread starts in
    // the initializer list and runs it. Without the guard, run() could return before the first
    // request is posted.
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::shared_ptr<TerminalSessions> service_;
    std::string id_ = Uuid::random().text();
    std::string lease_;
    std::string epoch_;
};

// A bare control client: "tmux -C new-session" on pipes, read line by line.
class BareClient {
  public:
    BareClient(const std::filesystem::path& folder, const std::string& command)
        : socket_((folder / "bare.sock").string()) {
        process::SpawnOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + folder.string(),
                               "TERM=xterm-256color"};
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        // The server has its own socket and reads /dev/null as its configuration, so a user's tmux
        // settings do not affect the timing.
        child_.emplace(
            process::Child::spawn({"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null", "-C",
                                   "new-session", "-s", "bare", "-x", "80", "-y", "24", command},
                                  options));
        // Consumes tmux's answer to new-session itself. Left unread, its "%end" would be taken for
        // the answer to the first send-keys.
        while (!readLine().starts_with("%end")) {
        }
    }
    ~BareClient() {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", socket_, "kill-server"}, options);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t written = 0;
        // A pipe may take only part of a long line, so the loop goes on from the first unwritten
        // byte.
        while (written < text.size()) {
            const ssize_t count =
                ::write(child_->input().get(), text.data() + written, text.size() - written);
            if (count <= 0) throw std::runtime_error("tmux stopped reading");
            written += static_cast<std::size_t>(count);
        }
    }
    // Reads until a line that begins with `prefix`.
    void readUntil(std::string_view prefix) {
        // Drops the lines before the match and consumes the match too; whatever was read beyond it
        // stays in pending_.
        while (!readLine().starts_with(prefix)) {
        }
    }

  private:
    // Returns the next line without its newline and reads from the pipe only when no full line is
    // pending. After a read of "%begin 1\n%end 1\n%out", two calls return the two full lines, and
    // a third reads on to complete "%out".
    std::string readLine() {
        while (true) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char chunk[64 * 1024];
            const ssize_t count = ::read(child_->output().get(), chunk, sizeof chunk);
            // Zero is the end of the pipe, which would otherwise make this loop spin.
            if (count <= 0) throw std::runtime_error("tmux ended");
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    std::string socket_;
    std::optional<process::Child> child_;
    std::string pending_;
};

// Writes each byte as two hex digits, since -H takes keys as hex codes: 'x' becomes " 78" and DEL
// " 7f". A 1024-byte chunk gives a line of 20 + 3 * 1024 = 3092 characters.
std::string sendKeysLine(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = "send-keys -t bare -H";
    for (std::uint8_t byte : bytes) {
        line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

void keystrokeRoundTrip(benchmark::State& state) {
    BenchFolder folder;
    ServiceSession session(folder.path(), "/bin/sh", true);
    BareClient bare(folder.path(), "/bin/sh");
    // Unread, this line would pass for the echo of the first key.
    bare.readUntil("%output");  // the prompt
    const std::vector<Bytes> keys{Bytes{'x'}, Bytes{0x7F}};
    double serviceTime = 0, bareTime = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        const Bytes& key = keys[round++ % keys.size()];
        auto start = Clock::now();
        session.typeUntilJournalled(key);
        const double elapsed = seconds(Clock::now() - start);
        serviceTime += elapsed;
        // Only the service's time becomes the benchmark's reported time; the bare client's shows
        // up in the counters alone.
        state.SetIterationTime(elapsed);

        start = Clock::now();
        bare.send(sendKeysLine(key));
        bare.readUntil("%output");
        bareTime += seconds(Clock::now() - start);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["service_us"] = serviceTime / rounds * 1e6;
    // Seconds in total to microseconds per key: 0.2 s over 400 rounds gives 500.
    state.counters["bare_us"] = bareTime / rounds * 1e6;
    state.counters["service_over_bare"] = serviceTime / bareTime;
}
// The count is even, so 200 "x" are matched by 200 DEL and the shell's line ends empty.
BENCHMARK(keystrokeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void typeOneMebibyte(benchmark::State& state) {
    BenchFolder folder;
    const std::string sink = writeSinkShell(folder.path());
    // The sink writes nothing, so waiting for a prompt would not end.
    ServiceSession session(folder.path(), sink, false);
    BareClient bare(folder.path(), sink);
    Bytes text(typedBytes);
    for (std::size_t index = 0; index < text.size(); ++index)
        text[index] = static_cast<std::uint8_t>('a' + index % 26);
    // The lines are built before the timing starts, so the bare figure covers only writing them
    // and reading the answers.
    std::vector<std::string> bareLines;
    for (std::size_t offset = 0; offset < text.size(); offset += typedChunkBytes)
        bareLines.push_back(sendKeysLine(
            Bytes(text.begin() + static_cast<std::ptrdiff_t>(offset),
                  text.begin() + static_cast<std::ptrdiff_t>(offset + typedChunkBytes))));
    double serviceTime = 0, bareTime = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        session.type(text);
        const double elapsed = seconds(Clock::now() - start);
        serviceTime += elapsed;
        state.SetIterationTime(elapsed);

        start = Clock::now();
        for (const std::string& line : bareLines) {
            bare.send(line);
            // One command is in flight at a time: the next line is sent after the "%end" of the
            // last.
            bare.readUntil("%end");
        }
        bareTime += seconds(Clock::now() - start);
    }
    const double total = static_cast<double>(typedBytes) * static_cast<double>(state.iterations());
    // MB means 10^6 bytes here: five rounds are 5,242,880 bytes, which in 0.5 s make about 10.5
    // MB/s.
    state.counters["service_MBps"] = total / serviceTime / 1e6;
    state.counters["bare_MBps"] = total / bareTime / 1e6;
    // A ratio of times, not of rates, so a value above 1 means that the service took longer.
    state.counters["service_over_bare"] = serviceTime / bareTime;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(typeOneMebibyte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
