// A follow through the session service, measured on the following device's screen: the service
// runs a login shell in tmux, and a client decodes every frame on a thread of its own and applies
// it to its own emulator, as a phone does.
//
// followThroughput: "cat" of an 8 MiB file in the pane until the client's screen has drawn the
// line after it, beside a bare "tmux -C" client that reads the same pane output as "%output"
// lines. Counters: pane bytes per second on the client's screen and through the bare reader, and
// the ratio of the times.
//
// keystrokeToEcho: one key typed through the service until its echo is on the client's screen,
// beside the same key until its echo is in the session's journal (the input round trip alone),
// and beside the same key sent with "send-keys" by a bare "tmux -C" client until its "%output"
// echo (tmux alone). The keys alternate between "x" and DEL. Counters: median and 99th
// percentile of each, in microseconds, and the screen's median over tmux's.
//
// encodeFullRecord: the actor's part of sending one record of 124 output events of 4,096 bytes
// (the most a record takes, 523,776 of 524,288 bytes as the journal counts them): the frame.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {

// Benchmark-only access: typing until the session's journal moved.
struct TerminalSessionsTestAccess {
    static asio::awaitable<void> typeUntilJournalled(std::shared_ptr<TerminalSessions> service,
                                                     TerminalCommand command) {
        auto runtime = service->runtimes_.at(*command.id);
        const std::string owner = runtime->session.owner;
        const std::uint64_t before = runtime->session.position;
        const TerminalReply reply = co_await service->execute(std::move(command), owner);
        if (!reply.receipt || reply.receipt->state != TerminalReceipt::State::delivered)
            throw std::runtime_error("the input was not delivered");
        while (runtime->session.position == before)
            co_await service->waitForChange(runtime, owner, std::chrono::seconds(5));
    }
    static void type(std::shared_ptr<TerminalSessions> service,
                     const asio::any_io_executor& executor, TerminalCommand command) {
        runBlocking(executor, service->onStrand(typeUntilJournalled(service, std::move(command))));
    }
};

}  // namespace corvane::terminal

namespace {

using namespace corvane;
using namespace corvane::terminal;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t catBytes = 8 * 1024 * 1024;
constexpr std::string_view doneMark = "FOLLOW-DONE";

double secondsOf(SteadyClock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

class FollowBenchFolder {
  public:
    FollowBenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX");
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
        ::unsetenv("TMUX");
    }
    ~FollowBenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Lines of printable text, as a build log would show them.
std::filesystem::path writeCatFile(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "output.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t index = 0; written < catBytes; ++index) {
        line = "line " + std::to_string(index) + " compiling module_" + std::to_string(index % 97) +
               ".cpp with flags -O2 -g -Wall\n";
        out << line;
        written += line.size();
    }
    return file;
}

// The device's side of a follow: frames queued by the send callback, decoded and applied to the
// client's own emulator on a thread of its own.
class FollowClient {
  public:
    explicit FollowClient(TerminalSize size) : emulator_(size), worker_([this] { run(); }) {}
    ~FollowClient() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        framesQueued_.notify_one();
        worker_.join();
    }

    TerminalSessions::FollowSender sender() {
        return [this](Bytes frame) { return deliver(this, std::move(frame)); };
    }

    // Waits until the screen has applied the event at `position`.
    void waitForPosition(std::uint64_t position) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60),
                               [&] { return position_ >= position; }))
            throw std::runtime_error("the client's screen did not reach the position");
    }
    // Waits until the output applied since the last mark holds `mark`.
    void waitForMark(std::string_view mark) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(120),
                               [&] { return tail_.find(mark) != std::string::npos; }))
            throw std::runtime_error("the client's screen did not show the mark");
        tail_.clear();
    }
    std::uint64_t position() {
        std::lock_guard lock(mutex_);
        return position_;
    }
    std::uint64_t appliedBytes() {
        std::lock_guard lock(mutex_);
        return appliedBytes_;
    }

  private:
    static asio::awaitable<void> deliver(FollowClient* client, Bytes frame) {
        {
            std::lock_guard lock(client->mutex_);
            client->frames_.push_back(std::move(frame));
        }
        client->framesQueued_.notify_one();
        co_return;
    }

    void run() {
        std::unique_lock lock(mutex_);
        Bytes checkpoint;
        while (true) {
            framesQueued_.wait(lock, [&] { return stopping_ || !frames_.empty(); });
            if (stopping_) return;
            Bytes frame = std::move(frames_.front());
            frames_.pop_front();
            lock.unlock();
            const TerminalFollowRecord record = TerminalFollowCodec::decode(frame);
            std::uint64_t bytes = 0;
            std::string text;
            if (record.checkpoint) {
                const TerminalFollowCheckpoint& chunk = *record.checkpoint;
                checkpoint.insert(checkpoint.end(), chunk.chunk.begin(), chunk.chunk.end());
                if (static_cast<std::int64_t>(checkpoint.size()) == chunk.compressedBytes) {
                    emulator_.restore(TerminalCompression::decompress(checkpoint, chunk.rawBytes),
                                      chunk.position);
                    checkpoint.clear();
                }
            }
            if (record.events)
                for (const TerminalEvent& event : *record.events) {
                    emulator_.apply(event);
                    if (!event.data) continue;
                    bytes += event.data->size();
                    text.append(event.data->begin(), event.data->end());
                }
            lock.lock();
            position_ = emulator_.position();
            appliedBytes_ += bytes;
            tail_ += text;
            if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
            changed_.notify_all();
        }
    }

    TerminalEmulator emulator_;
    std::mutex mutex_;
    // Two conditions, so that a queued frame wakes only the worker and an applied frame only
    // the waiters: a shared one would wake the benchmark's thread for every frame it ignores.
    std::condition_variable framesQueued_;
    std::condition_variable changed_;
    std::deque<Bytes> frames_;
    std::uint64_t position_ = 0;
    std::uint64_t appliedBytes_ = 0;
    std::string tail_;
    bool stopping_ = false;
    std::thread worker_;
};

// The session service with one shell session attached by the device, and one follow of it.
class FollowedSession {
  public:
    explicit FollowedSession(const std::filesystem::path& folder)
        : work_(asio::make_work_guard(context_)), runner_([this] { context_.run(); }) {
        TerminalSessions::Configuration configuration;
        configuration.root = folder / "Terminals";
        configuration.tmux = "/usr/bin/tmux";
        configuration.shell = "/bin/sh";
        configuration.helper = "/usr/bin/true";
        configuration.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        configuration.helperLaunch = TerminalHelperLaunch::current();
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
        lease_ = attached.lease.value_or("");
        epoch_ = attached.session->epoch;

        TerminalCommand follow(TerminalCommand::Action::follow, id_);
        follow.followVersion = TerminalPolicy::followVersion;
        follow.noRepair = true;
        asio::co_spawn(executor(),
                       service_->follow(follow, "bench", std::nullopt, client_.sender()),
                       asio::detached);
    }
    ~FollowedSession() {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", TerminalFiles::tmuxSocketPath(id_, service_->root()),
                      "kill-server"},
                     options);
        runBlocking(executor(), service_->setEnabled(false));
        service_.reset();
        work_.reset();
        context_.stop();
        runner_.join();
    }

    FollowClient& client() { return client_; }

    TerminalCommand input(Bytes data) const {
        TerminalCommand command(TerminalCommand::Action::input, id_);
        command.requestID = Uuid::random().text();
        command.epoch = epoch_;
        command.lease = lease_;
        command.data = std::move(data);
        return command;
    }
    void type(Bytes data) { expectAccepted(handle(input(std::move(data)))); }
    void typeUntilJournalled(Bytes data) {
        TerminalSessionsTestAccess::type(service_, executor(), input(std::move(data)));
    }

  private:
    asio::any_io_executor executor() { return context_.get_executor(); }
    TerminalReply handle(TerminalCommand command) {
        return runBlocking(executor(), service_->handle(std::move(command), "bench"));
    }
    static void expectAccepted(const TerminalReply& reply) {
        if (!reply.accepted) throw std::runtime_error(reply.error.value_or("refused"));
        if (reply.receipt && reply.receipt->state != TerminalReceipt::State::delivered)
            throw std::runtime_error("the input was not delivered");
    }

    FollowClient client_{TerminalSize{80, 24}};
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::shared_ptr<TerminalSessions> service_;
    std::string id_ = Uuid::random().text();
    std::string lease_;
    std::string epoch_;
};

// A bare control client: "tmux -C new-session" on pipes, read line by line.
class BareReader {
  public:
    explicit BareReader(const std::filesystem::path& folder)
        : socket_((folder / "bare.sock").string()) {
        process::SpawnOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + folder.string(),
                               "TERM=xterm-256color"};
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        child_.emplace(
            process::Child::spawn({"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null", "-C",
                                   "new-session", "-s", "bare", "-x", "80", "-y", "24", "/bin/sh"},
                                  options));
        readUntil("%output");  // the prompt
    }
    ~BareReader() {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", socket_, "kill-server"}, options);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t count =
                ::write(child_->input().get(), text.data() + written, text.size() - written);
            if (count <= 0) throw std::runtime_error("tmux stopped reading");
            written += static_cast<std::size_t>(count);
        }
    }
    // Reads lines until one holds `mark`.
    void readUntil(std::string_view mark) {
        while (true) {
            const std::string line = readLine();
            if (line.find(mark) != std::string::npos) return;
        }
    }
    // Reads "%output" lines until the pane output they carry, taken together, holds `mark`: tmux
    // may cut the mark between two lines.
    void readOutputUntil(std::string_view mark) {
        static constexpr std::string_view prefix = "%output ";
        std::string tail;
        while (true) {
            const std::string line = readLine();
            if (!line.starts_with(prefix)) continue;
            const std::size_t text = line.find(' ', prefix.size());
            if (text == std::string::npos) continue;
            tail.append(line, text + 1);
            if (tail.find(mark) != std::string::npos) return;
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
    }

  private:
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
            if (count <= 0) throw std::runtime_error("tmux ended");
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    std::string socket_;
    std::optional<process::Child> child_;
    std::string pending_;
};

// The typed command shows "FOLLOW-DO""NE" in its echo; only its output shows the mark itself.
std::string catCommand(const std::filesystem::path& file) {
    return "cat " + file.string() + "; echo FOLLOW-DO\"\"NE";
}

void followThroughput(benchmark::State& state) {
    FollowBenchFolder folder;
    const std::filesystem::path file = writeCatFile(folder.path());
    FollowedSession session(folder.path());
    BareReader bare(folder.path());
    double serviceTime = 0, bareTime = 0;
    std::uint64_t paneBytes = 0;
    const std::string command = catCommand(file);
    const std::string typed = command + "\r";
    for (auto _ : state) {
        const std::uint64_t before = session.client().appliedBytes();
        auto start = SteadyClock::now();
        session.type(Bytes(typed.begin(), typed.end()));
        session.client().waitForMark(doneMark);
        const double elapsed = secondsOf(SteadyClock::now() - start);
        serviceTime += elapsed;
        paneBytes += session.client().appliedBytes() - before;
        state.SetIterationTime(elapsed);

        start = SteadyClock::now();
        bare.send("send-keys -t bare -l '" + command + "'");
        bare.send("send-keys -t bare Enter");
        bare.readOutputUntil(doneMark);
        bareTime += secondsOf(SteadyClock::now() - start);
    }
    const double rounds = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(paneBytes) / rounds;
    state.counters["client_MBps"] = bytes * rounds / serviceTime / 1e6;
    state.counters["bare_MBps"] = bytes * rounds / bareTime / 1e6;
    state.counters["client_over_bare"] = serviceTime / bareTime;
    state.SetBytesProcessed(static_cast<std::int64_t>(paneBytes));
}
BENCHMARK(followThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

void keystrokeToEcho(benchmark::State& state) {
    FollowBenchFolder folder;
    FollowedSession session(folder.path());
    BareReader bare(folder.path());
    session.client().waitForPosition(1);  // the prompt is on the client's screen
    const std::vector<Bytes> keys{Bytes{'x'}, Bytes{0x7F}};
    // The same keys as tmux names them.
    const std::vector<std::string> tmuxKeys{"x", "BSpace"};
    std::vector<double> onScreen, journalled, throughTmux;
    std::size_t round = 0;
    for (auto _ : state) {
        const Bytes& key = keys[round++ % keys.size()];
        const std::uint64_t before = session.client().position();
        auto start = SteadyClock::now();
        session.type(key);
        session.client().waitForPosition(before + 1);
        const double elapsed = secondsOf(SteadyClock::now() - start);
        onScreen.push_back(elapsed);
        state.SetIterationTime(elapsed);

        const Bytes& back = keys[round++ % keys.size()];
        const std::uint64_t shown = session.client().position();
        start = SteadyClock::now();
        session.typeUntilJournalled(back);
        journalled.push_back(secondsOf(SteadyClock::now() - start));
        session.client().waitForPosition(shown + 1);

        for (const std::string& key : tmuxKeys) {
            start = SteadyClock::now();
            bare.send("send-keys -t bare " + key);
            bare.readUntil("%output");
            throughTmux.push_back(secondsOf(SteadyClock::now() - start));
        }
    }
    state.counters["screen_median_us"] = percentile(onScreen, 0.5) * 1e6;
    state.counters["screen_p99_us"] = percentile(onScreen, 0.99) * 1e6;
    state.counters["journal_median_us"] = percentile(journalled, 0.5) * 1e6;
    state.counters["journal_p99_us"] = percentile(journalled, 0.99) * 1e6;
    state.counters["tmux_median_us"] = percentile(throughTmux, 0.5) * 1e6;
    state.counters["tmux_p99_us"] = percentile(throughTmux, 0.99) * 1e6;
    state.counters["screen_over_tmux"] = percentile(onScreen, 0.5) / percentile(throughTmux, 0.5);
}
BENCHMARK(keystrokeToEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

TerminalFollowRecord fullRecord() {
    TerminalFollowRecord record;
    std::vector<TerminalEvent> events;
    std::string text;
    for (std::size_t line = 0; text.size() < 124 * 4096; ++line)
        text += "\x1b[32mok\x1b[0m test_case_" + std::to_string(line) + " passed in " +
                std::to_string(line % 1000) + " ms\r\n";
    for (std::uint64_t index = 0; index < 124; ++index) {
        TerminalEvent event;
        event.position = index + 1;
        event.data = Bytes(text.begin() + static_cast<std::ptrdiff_t>(index * 4096),
                           text.begin() + static_cast<std::ptrdiff_t>((index + 1) * 4096));
        events.push_back(std::move(event));
    }
    record.events = std::move(events);
    return record;
}

void encodeFullRecord(benchmark::State& state) {
    const TerminalFollowRecord record = fullRecord();
    std::size_t frameBytes = 0;
    for (auto _ : state) {
        Bytes frame = TerminalFollowCodec::encode(record);
        frameBytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["frame_bytes"] = static_cast<double>(frameBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 124 * 4096);
}
BENCHMARK(encodeFullRecord)->Unit(benchmark::kMillisecond);

}  // namespace
