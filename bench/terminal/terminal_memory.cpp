// Memory of terminals filling their scrollback, through the session service (control client,
// actor, journal and its emulator), beside the tmux servers of the same terminals, and what each
// thing a phone does to them leaves behind.
//
// The service creates the terminals, each a login shell in a tmux server of its own with an 80 by
// 24 pane; every shell prints 100 MB of mixed output (compiler and build lines, coloured
// directory listings, warnings, base64) without output translation, all terminals at once. Then,
// one after another, with 10 s of quiet after each, what phones do to every terminal at once:
//   first_chunk   a phone's "read" from position 0: the first chunk of a checkpoint transfer;
//   whole_read    the same phone reads the rest of that transfer, chunk after chunk;
//   two_phones    a line is printed, and two phones each read the new checkpoint whole at once;
//   print_reads   each terminal prints 10 MB more while a phone reads its checkpoint whole, again
//                 and again until the printing ends;
//   follow        a follow from position 0 with history repair, until its repair is sent;
//   no_repair     a follow from position 0 without repair, until its whole checkpoint is sent;
//   restart       the service shut down (the tmux servers go on) and a new one restoring them.
// Counters, in MB of resident memory (VmRSS) of this process:
// - service_idle_MB: with the service running and no terminal;
// - per_terminal_end_MB: (resident when every terminal has journalled its 100 MB - idle) /
//   terminals;
// - per_terminal_<row>_MB: (resident 10 s after that step - idle) / terminals, "prints" for the
//   print alone; the goal is at most 55;
// - per_terminal_<row>_heap_MB: the same from the heap in use, as the allocator counts it: what
//   the service holds, without the freed pages the allocator keeps;
// - rows_and_tail_MB: what one terminal must hold: its emulator's rows (the bytes per cell
//   measured below, times the cells of its ring) and its journal's in-memory tail;
// - quiet_over_rows_and_tail: per_terminal_prints_MB / rows_and_tail_MB;
// - tmux_MB: the tmux servers' resident memory added up, per_tmux_MB for one of them;
// - rows_bytes_per_cell: heap bytes that one emulator's rows take per cell of its ring, measured
//   with the allocator's own count around filling a fresh emulator's whole scrollback with the
//   same output in this process.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/resident_memory.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "../../terminal/tests/mixed_output.hpp"
#include "corvane/platform/heap.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "sessions_access.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t paneColumns = 80;
constexpr std::int64_t paneRows = 24;
// The shell prints the mixed output file this many times: 100 MB in all, and 10 MB while phones
// read.
constexpr int outputRepeats = 100;
constexpr int printWhileReadingRepeats = 10;
constexpr std::size_t mixedFileBytes = 1'000'000;
constexpr auto quietWait = std::chrono::seconds(10);
constexpr auto stepLimit = std::chrono::minutes(10);
constexpr std::string_view owner = "bench";

using TemporaryFolder = testing_support::TemporaryFolder;

double megabytes(double bytes) {
    return bytes / 1e6;
}

std::vector<std::string> tmuxEnvironment(const std::filesystem::path& home) {
    return {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8"};
}

std::string tmuxAnswer(const std::filesystem::path& home, const std::string& socket,
                       std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
    process::RunOptions options;
    options.environment = tmuxEnvironment(home);
    std::string output = process::run(arguments, options).output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// Heap bytes per cell of a fresh emulator's rows once its whole scrollback holds `output`: what
// the emulator holds then, over the cells of its ring.
double rowsBytesPerCell(const std::string& output) {
    const std::size_t before = heap::bytesInUse();
    TerminalEmulator emulator(TerminalSize{paneColumns, paneRows});
    const termloom::CircularBufferLineList& ring = emulator.terminal().normalBuffer().lines();
    std::uint64_t position = 0;
    while (ring.count() < ring.maxLength()) {
        for (std::size_t at = 0; at < output.size(); at += TerminalSessions::outputChunkBytes) {
            const std::size_t end =
                std::min(output.size(), at + TerminalSessions::outputChunkBytes);
            TerminalEvent event;
            event.position = ++position;
            event.data = Bytes(output.begin() + static_cast<std::ptrdiff_t>(at),
                               output.begin() + static_cast<std::ptrdiff_t>(end));
            emulator.apply(event);
        }
    }
    return static_cast<double>(heap::bytesInUse() - before) /
           static_cast<double>(ring.maxLength() * paneColumns);
}

// Reads a terminal's checkpoint from position 0 to its end, chunk after chunk, as a phone that
// holds nothing of it does.
asio::awaitable<void> readWhole(std::shared_ptr<TerminalSessions> service, std::string id) {
    TerminalCommand first(TerminalCommand::Action::read, id);
    first.position = 0;
    TerminalReply reply = co_await service->handle(first, std::string(owner));
    if (!reply.checkpoint) throw std::runtime_error("a read from 0 got no checkpoint");
    const std::uint64_t position = reply.checkpointPosition.value_or(0);
    const std::int64_t total = reply.checkpointBytes.value_or(0);
    auto offset = static_cast<std::int64_t>(reply.checkpoint->size());
    while (offset < total) {
        TerminalCommand next(TerminalCommand::Action::read, id);
        next.position = position;
        next.checkpointOffset = offset;
        reply = co_await service->handle(next, std::string(owner));
        if (!reply.checkpoint || reply.checkpoint->empty())
            throw std::runtime_error("a checkpoint chunk did not come");
        offset += static_cast<std::int64_t>(reply.checkpoint->size());
    }
}

// The session service in this process on its own thread, and the terminals it created.
class MeasuredService {
  public:
    MeasuredService(const std::filesystem::path& home, int terminals)
        : home_(home), work_(asio::make_work_guard(context_)), runner_([this] { context_.run(); }) {
        start();
        for (int index = 0; index < terminals; ++index) {
            TerminalCommand create(TerminalCommand::Action::create, Uuid::random().text());
            create.provider = TerminalProvider::shell;
            create.size = TerminalSize{paneColumns, paneRows};
            create.directory = "/";
            const TerminalReply reply = handle(create);
            if (!reply.session) throw std::runtime_error(reply.error.value_or("create failed"));
            ids_.push_back(reply.session->id);
            names_.push_back(reply.session->tmuxName());
        }
    }
    ~MeasuredService() {
        for (const std::string& id : ids_)
            tmuxAnswer(home_, socket(id), {"kill-server"});
        if (service_) runBlocking(executor(), service_->shutdown());
        service_.reset();
        work_.reset();
        context_.stop();
        runner_.join();
    }

    const std::vector<std::string>& ids() const { return ids_; }
    std::string socket(const std::string& id) const {
        return TerminalFiles::tmuxSocketPath(id, root());
    }

    TerminalReply handle(TerminalCommand command) {
        return runBlocking(executor(), service_->handle(std::move(command), std::string(owner)));
    }

    // Types a command into every shell that prints `repeats` times the file, then a mark, and
    // returns once every journal holds the mark.
    void printEverywhere(const std::filesystem::path& file, int repeats,
                         const std::function<void()>& meanwhile = {}) {
        const std::string mark = "PRINTED-" + std::to_string(++prints_);
        // The echo of the typed command shows the mark cut in two; only its output shows it whole.
        const std::string command = "stty -opost; i=0; while [ $i -lt " + std::to_string(repeats) +
                                    " ]; do cat '" + file.string() + "'; i=$((i+1)); done; echo " +
                                    mark.substr(0, 4) + "''" + mark.substr(4);
        for (std::size_t index = 0; index < ids_.size(); ++index)
            tmuxAnswer(home_, socket(ids_[index]),
                       {"send-keys", "-t", names_[index], command, "Enter"});
        const auto start = Clock::now();
        for (;;) {
            if (meanwhile) meanwhile();
            if (runBlocking(executor(), TerminalSessionsTestAccess::tailsHold(service_, mark)))
                return;
            if (Clock::now() - start > stepLimit)
                throw std::runtime_error("the terminals did not journal their output in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Runs `reads` at once, each on the service's thread, and waits for all of them.
    void atOnce(std::vector<asio::awaitable<void>> reads) {
        std::vector<std::future<void>> done;
        for (asio::awaitable<void>& read : reads)
            done.push_back(asio::co_spawn(executor(), std::move(read), asio::use_future));
        for (std::future<void>& each : done)
            each.get();
    }
    void readEverywhereAtOnce(int phones) {
        std::vector<asio::awaitable<void>> reads;
        for (const std::string& id : ids_)
            for (int phone = 0; phone < phones; ++phone)
                reads.push_back(readWhole(service_, id));
        atOnce(std::move(reads));
    }
    void firstChunkEverywhere() {
        for (const std::string& id : ids_) {
            TerminalCommand read(TerminalCommand::Action::read, id);
            read.position = 0;
            if (!handle(read).checkpoint)
                throw std::runtime_error("a read from 0 got no checkpoint");
        }
    }

    // Follows every terminal from position 0 until each follow sent its catch-up: a repair, or
    // the last chunk of its checkpoint without one; the follows end with the service.
    void followEverywhere(bool repair) {
        auto caughtUp = std::make_shared<std::atomic<int>>(0);
        const TerminalSessions::FollowSender countCatchUp =
            [caughtUp](Bytes frame) -> asio::awaitable<void> {
            const TerminalFollowRecord record = TerminalFollowCodec::decode(frame);
            const bool lastChunk =
                record.checkpoint &&
                record.checkpoint->offset +
                        static_cast<std::int64_t>(record.checkpoint->chunk.size()) ==
                    record.checkpoint->compressedBytes;
            if (record.repair || lastChunk) caughtUp->fetch_add(1);
            co_return;
        };
        for (const std::string& id : ids_) {
            TerminalCommand follow(TerminalCommand::Action::follow, id);
            follow.followVersion = TerminalPolicy::followVersion;
            follow.position = 0;
            if (!repair) follow.noRepair = true;
            asio::co_spawn(
                executor(),
                service_->follow(std::move(follow), std::string(owner), std::nullopt, countCatchUp),
                asio::detached);
        }
        const auto start = Clock::now();
        while (caughtUp->load() < static_cast<int>(ids_.size())) {
            if (Clock::now() - start > stepLimit)
                throw std::runtime_error("the follows did not catch up in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Shuts the service down, which leaves the tmux servers running, and starts a new one that
    // restores them; returns once every restore ended.
    void restart() {
        runBlocking(executor(), service_->shutdown());
        service_.reset();
        start();
        runBlocking(executor(), service_->restoresFinished());
    }

    TerminalSessionsTestAccess::Held held() {
        return runBlocking(executor(), TerminalSessionsTestAccess::held(service_));
    }

  private:
    std::filesystem::path root() const { return home_ / "Terminals"; }
    asio::any_io_executor executor() { return context_.get_executor(); }

    void start() {
        TerminalSessions::Configuration configuration;
        configuration.root = root();
        configuration.tmux = "/usr/bin/tmux";
        configuration.shell = "/bin/sh";
        configuration.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}};
        configuration.helperLaunch = TerminalHelperLaunch::current();
        service_ = runBlocking(executor(), TerminalSessions::create(executor(), configuration));
        runBlocking(executor(), service_->setEnabled(true));
    }

    std::filesystem::path home_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::shared_ptr<TerminalSessions> service_;
    std::vector<std::string> ids_;
    std::vector<std::string> names_;
    int prints_ = 0;
};

void terminalsFillingTheirScrollback(benchmark::State& state) {
    // The heap the service program runs on.
    heap::returnFreedMemoryWhenQuiet();
    const auto terminals = static_cast<int>(state.range(0));
    TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    ::unsetenv("TMUX");
    const std::string output = terminal::testing::mixedOutput(mixedFileBytes);
    const std::filesystem::path mixedFile = folder.path() / "mixed.txt";
    std::ofstream(mixedFile, std::ios::binary) << output;
    const double bytesPerCell = rowsBytesPerCell(output);

    for (auto _ : state) {
        // What the measurement of the rows and an earlier iteration freed is not counted as idle:
        // the idle figures are taken once the allocator has had its quiet time too.
        std::this_thread::sleep_for(quietWait);
        const double idle = static_cast<double>(testing_support::residentBytes());
        const std::size_t idleHeap = heap::bytesInUse();
        const auto perTerminal = [&](double bytes) {
            return megabytes((bytes - idle) / terminals);
        };
        const auto perTerminalHeap = [&](std::size_t bytes) {
            return megabytes((static_cast<double>(bytes) - static_cast<double>(idleHeap)) /
                             terminals);
        };
        const auto afterQuiet = [&](const std::string& row) {
            std::this_thread::sleep_for(quietWait);
            state.counters["per_terminal_" + row + "_MB"] =
                perTerminal(static_cast<double>(testing_support::residentBytes()));
            state.counters["per_terminal_" + row + "_heap_MB"] =
                perTerminalHeap(heap::bytesInUse());
        };

        MeasuredService service(folder.path(), terminals);
        const auto start = Clock::now();
        service.printEverywhere(mixedFile, outputRepeats);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["per_terminal_end_MB"] =
            perTerminal(static_cast<double>(testing_support::residentBytes()));
        afterQuiet("prints");
        const double prints = state.counters["per_terminal_prints_MB"];
        double tmux = 0;
        for (const std::string& id : service.ids())
            tmux += static_cast<double>(testing_support::residentBytes(tmuxAnswer(
                folder.path(), service.socket(id), {"display-message", "-p", "#{pid}"})));
        const TerminalSessionsTestAccess::Held held = service.held();

        service.firstChunkEverywhere();
        afterQuiet("first_chunk");
        service.readEverywhereAtOnce(1);
        afterQuiet("whole_read");
        // A line printed moves every terminal on, so that both phones need a new transfer.
        service.printEverywhere(mixedFile, 0);
        service.readEverywhereAtOnce(2);
        afterQuiet("two_phones");
        service.printEverywhere(mixedFile, printWhileReadingRepeats,
                                [&] { service.readEverywhereAtOnce(1); });
        afterQuiet("print_reads");
        service.followEverywhere(true);
        afterQuiet("follow");
        service.followEverywhere(false);
        afterQuiet("no_repair");
        service.restart();
        afterQuiet("restart");

        const double rowsBytes = bytesPerCell * static_cast<double>(held.ringRows * paneColumns);
        const double rowsAndTail = rowsBytes + static_cast<double>(held.tailBytes) / terminals;
        state.counters["service_idle_MB"] = megabytes(idle);
        state.counters["rows_and_tail_MB"] = megabytes(rowsAndTail);
        state.counters["quiet_over_rows_and_tail"] = prints / megabytes(rowsAndTail);
        state.counters["tmux_MB"] = megabytes(tmux);
        state.counters["per_tmux_MB"] = megabytes(tmux / terminals);
        state.counters["rows_bytes_per_cell"] = bytesPerCell;
        state.counters["journal_MBps"] =
            static_cast<double>(output.size()) * outputRepeats * terminals / elapsed / 1e6;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(output.size()) * outputRepeats * terminals *
                            static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(terminalsFillingTheirScrollback)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
