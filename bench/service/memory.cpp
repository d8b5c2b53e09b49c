// Memory of the real corvane-service program with terminals filling their scrollback, measured
// from outside while a phone (this process, through the transport library's client exports) does
// what phones do to them, and with six decks of 10⁶-point charts registered at once.
//
// The phone creates the terminals, each a login shell in a tmux server of its own with an 80 by
// 24 pane; every shell prints 100 MB of mixed output (compiler and build lines, coloured
// listings, warnings, base64) without output translation, all terminals at once. Then, one after
// another, with 10 s of quiet after each, what the phone does to every terminal:
//   first_chunk   a "read" from position 0: the first chunk of a checkpoint transfer;
//   whole_read    the rest of that transfer, chunk after chunk;
//   two_phones    a line is printed, then two reads of the new checkpoint whole at once;
//   print_reads   each terminal prints 10 MB more while the phone reads its checkpoint whole,
//                 again and again until the printing ends;
//   follow        a follow from position 0 with history repair until its repair came;
//   no_repair     a follow from position 0 without repair until its whole checkpoint came;
//   restart       the program stopped with SIGTERM (the tmux servers go on) and started again,
//                 the phone signed in again and its first list answered (every restore done).
// The decks case registers six decks at once through the control socket (`corvane-terminal
// presentation register`), each one slide whose chart draws a table of 10⁶ points, and waits for
// their builds to end.
// Counters, in MB of the program's resident memory (VmRSS from /proc):
// - service_idle_MB: started, the phone signed in, no terminal;
// - per_terminal_<row>_MB: (resident 10 s after that step - idle) / terminals, "prints" for the
//   print alone; the goal is at most 55;
// - decks_peak_MB, decks_MB: the peak while the six decks build (VmHWM) and the resident 10 s
//   after their builds, less idle.
// The program is the build's, or the one in the product folder CORVANE_BENCH_PRODUCT names
// (bin/corvane-terminal and libexec/corvane/corvane-service), so that builds can be measured side
// by side; the allocator's settings (LD_PRELOAD, MALLOC_CONF, GLIBC_TUNABLES, MIMALLOC_*) of this
// process's environment pass to the program.
#include <signal.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../platform/tests/support/resident_memory.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "../../service/tests/phone_sign_in.hpp"
#include "../../service/tests/product_programs.hpp"
#include "../../terminal/tests/mixed_output.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/terminal_follow_channel.hpp"

extern char** environ;

namespace {

using namespace corvane;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using transport_bridge::TransportController;
using Clock = std::chrono::steady_clock;
using Action = TerminalCommand::Action;

constexpr std::int64_t paneColumns = 80;
constexpr std::int64_t paneRows = 24;
constexpr int outputRepeats = 100;
constexpr int printWhileReadingRepeats = 10;
constexpr std::size_t mixedFileBytes = 1'000'000;
constexpr int decks = 6;
constexpr std::size_t deckPoints = 1'000'000;
constexpr auto quietWait = std::chrono::seconds(10);
constexpr auto stepLimit = std::chrono::minutes(10);

double megabytes(double bytes) {
    return bytes / 1e6;
}

template <class T>
T onController(asio::awaitable<T> operation) {
    return runBlocking(TransportController::shared().executor(), std::move(operation));
}

std::filesystem::path productFolder() {
    if (const char* named = ::getenv("CORVANE_BENCH_PRODUCT")) return named;
    return std::filesystem::path(CORVANE_SERVICE_PROGRAM).parent_path().parent_path().parent_path();
}

// The real program on a home of its own, and the phone signed in to it.
class MeasuredProgram {
  public:
    explicit MeasuredProgram(const std::filesystem::path& home) : home_(home) {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::unsetenv("TMUX");
        environment_ = {"HOME=" + home.string(),
                        "XDG_DATA_HOME=" + (home / "data").string(),
                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (home / "run").string(),
                        "PATH=/usr/bin:/bin",
                        "LANG=C.UTF-8"};
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable = *entry;
            for (std::string_view name :
                 {"LD_PRELOAD=", "MALLOC_CONF=", "GLIBC_TUNABLES=", "MIMALLOC_"})
                if (variable.starts_with(name)) environment_.emplace_back(variable);
        }
        start(true);
        std::this_thread::sleep_for(quietWait);
        idle_ = resident();
    }
    ~MeasuredProgram() {
        for (const std::string& id : ids_)
            tmux(id, {"kill-server"});
        try {
            stop();
        } catch (const std::exception&) {
        }
    }

    double idle() const { return idle_; }
    double resident() const {
        return static_cast<double>(testing_support::residentBytes(std::to_string(child_->pid())));
    }
    double peak() const {
        return static_cast<double>(
            testing_support::peakResidentBytes(std::to_string(child_->pid())));
    }
    void resetPeak() const { testing_support::resetPeakResident(std::to_string(child_->pid())); }

    TerminalReply send(const TerminalCommand& command) {
        return onController(TransportController::shared().terminalCommand(command, pin_));
    }

    void createTerminals(int count) {
        for (int index = 0; index < count; ++index) {
            TerminalCommand create(Action::create, Uuid::random().text());
            create.provider = terminal::TerminalProvider::shell;
            create.size = terminal::TerminalSize{paneColumns, paneRows};
            create.directory = home_.string();
            const TerminalReply reply = send(create);
            if (!reply.session) throw std::runtime_error(reply.error.value_or("create failed"));
            ids_.push_back(reply.session->id);
            names_.push_back(reply.session->tmuxName());
        }
    }

    std::string tmux(const std::string& id, std::vector<std::string> arguments) const {
        arguments.insert(
            arguments.begin(),
            {"/usr/bin/tmux", "-S", terminal::TerminalFiles::tmuxSocketPath(id, terminalsRoot())});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "HOME=" + home_.string()};
        return process::run(arguments, options).output;
    }

    // Types a command into every shell that prints `repeats` times the file, then a mark;
    // returns once every pane shows the mark and the positions the phone lists stopped moving.
    void printEverywhere(const std::filesystem::path& file, int repeats,
                         const std::function<void()>& meanwhile = {}) {
        const std::string mark = "PRINTED-" + std::to_string(++prints_);
        // The echo of the typed command shows the mark cut in two; only its output shows it whole.
        const std::string command = "stty -opost; i=0; while [ $i -lt " + std::to_string(repeats) +
                                    " ]; do cat '" + file.string() + "'; i=$((i+1)); done; echo " +
                                    mark.substr(0, 4) + "''" + mark.substr(4);
        for (std::size_t index = 0; index < ids_.size(); ++index)
            tmux(ids_[index], {"send-keys", "-t", names_[index], command, "Enter"});
        const auto start = Clock::now();
        std::vector<std::uint64_t> positions;
        for (;;) {
            if (Clock::now() - start > stepLimit)
                throw std::runtime_error("the terminals did not print in time");
            if (meanwhile)
                meanwhile();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            bool shown = true;
            for (std::size_t index = 0; index < ids_.size(); ++index)
                shown = shown &&
                        tmux(ids_[index], {"capture-pane", "-p", "-t", names_[index]}).find(mark) !=
                            std::string::npos;
            std::vector<std::uint64_t> now;
            for (const terminal::TerminalSession& session :
                 send(TerminalCommand(Action::list))
                     .sessions.value_or(std::vector<terminal::TerminalSession>{}))
                now.push_back(session.position);
            if (shown && now == positions) return;
            positions = std::move(now);
        }
    }

    // Reads a terminal's checkpoint from position 0 to its end, chunk after chunk.
    asio::awaitable<void> readWhole(std::string id) {
        TransportController& bridge = TransportController::shared();
        TerminalCommand first(Action::read, id);
        first.position = 0;
        TerminalReply reply = co_await bridge.terminalCommand(first, pin_);
        if (!reply.checkpoint) throw std::runtime_error("a read from 0 got no checkpoint");
        const std::uint64_t position = reply.checkpointPosition.value_or(0);
        const std::int64_t total = reply.checkpointBytes.value_or(0);
        auto offset = static_cast<std::int64_t>(reply.checkpoint->size());
        while (offset < total) {
            TerminalCommand next(Action::read, id);
            next.position = position;
            next.checkpointOffset = offset;
            reply = co_await bridge.terminalCommand(next, pin_);
            if (!reply.checkpoint || reply.checkpoint->empty())
                throw std::runtime_error("a checkpoint chunk did not come");
            offset += static_cast<std::int64_t>(reply.checkpoint->size());
        }
    }
    void readEverywhereAtOnce(int phones) {
        std::vector<std::future<void>> done;
        for (const std::string& id : ids_)
            for (int phone = 0; phone < phones; ++phone)
                done.push_back(asio::co_spawn(TransportController::shared().executor(),
                                              readWhole(id), asio::use_future));
        for (std::future<void>& each : done)
            each.get();
    }
    void firstChunkEverywhere() {
        for (const std::string& id : ids_) {
            TerminalCommand read(Action::read, id);
            read.position = 0;
            if (!send(read).checkpoint) throw std::runtime_error("a read from 0 got no checkpoint");
        }
    }

    // Follows every terminal from position 0 until its repair, or the last chunk of its
    // checkpoint, came; the phone then leaves the follow.
    void followEverywhere(bool repair) {
        for (const std::string& id : ids_) {
            TerminalCommand follow(Action::follow, id);
            follow.followVersion = terminal::TerminalPolicy::followVersion;
            follow.position = 0;
            if (!repair) follow.noRepair = true;
            std::unique_ptr<transport_bridge::TerminalFollowChannel> channel =
                onController(TransportController::shared().openTerminalFollow(follow, pin_));
            for (;;) {
                std::optional<terminal::TerminalFollowRecord> record =
                    onController(channel->next());
                if (!record) throw std::runtime_error("the follow ended before its catch-up");
                if (record->repair) break;
                if (record->checkpoint &&
                    record->checkpoint->offset +
                            static_cast<std::int64_t>(record->checkpoint->chunk.size()) ==
                        record->checkpoint->compressedBytes)
                    break;
            }
        }
    }

    // Stops the program and starts it again; returns once the phone's first list, which waits
    // for every restore, is answered.
    void restart() {
        stop();
        start(false);
        send(TerminalCommand(Action::list));
    }

    // Registers the decks through the control socket at once, as agents do, and returns once
    // their builds have ended: the program's CPU time stopped growing for two seconds.
    void registerDecks(const std::vector<std::filesystem::path>& folders) {
        const std::string tool = (productFolder() / "bin/corvane-terminal").string();
        std::vector<process::Child> registering;
        process::SpawnOptions options;
        options.environment = environment_;
        for (const std::filesystem::path& folder : folders)
            registering.push_back(process::Child::spawn(
                {tool, "presentation", "register", folder.string()}, options));
        for (process::Child& child : registering)
            if (!child.wait().succeeded()) throw std::runtime_error("a deck was not registered");
        const auto start = Clock::now();
        for (long before = -1, now = cpuTicks(); now != before; before = now, now = cpuTicks()) {
            if (Clock::now() - start > stepLimit)
                throw std::runtime_error("the decks did not build in time");
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }

  private:
    // The program's user and system time so far, in clock ticks (/proc/PID/stat).
    long cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(child_->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index)
            if (index >= 14) ticks += std::stol(field);
        return ticks;
    }

    std::filesystem::path terminalsRoot() const { return home_ / "data" / "Corvane" / "Terminals"; }

    // Starts the program and signs the phone in: paired through the first invitation, signed
    // in again as the paired phone after a restart.
    void start(bool pairing) {
        process::SpawnOptions options;
        options.environment = environment_;
        options.output = process::Stream::pipe;
        child_.emplace(process::Child::spawn(
            {(productFolder() / "libexec/corvane/corvane-service").string(), "--port", "0"},
            options));
        const std::string invitation =
            service::testing::outputLineStartingWith(*child_, "corvane://");
        if (invitation.empty()) throw std::runtime_error("the service showed no invitation");
        pin_ = service::testing::invitationValue(invitation, "pin");
        const auto port = static_cast<std::uint16_t>(
            std::stoi(service::testing::invitationValue(invitation, "port")));
        const std::string token =
            pairing ? service::testing::invitationValue(invitation, "token") : std::string();
        if (!service::testing::phoneSignsIn(port, pin_, token, phone_))
            throw std::runtime_error("the phone was refused");
    }
    void stop() {
        if (!child_) return;
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        child_->sendSignal(SIGTERM);
        if (!child_->waitUntil(Clock::now() + std::chrono::seconds(60)))
            throw std::runtime_error("the service did not stop");
        child_.reset();
    }

    std::filesystem::path home_;
    std::vector<std::string> environment_;
    std::optional<process::Child> child_;
    std::string pin_;
    transport::test::TestPhone phone_;
    double idle_ = 0;
    std::vector<std::string> ids_;
    std::vector<std::string> names_;
    int prints_ = 0;
};

void terminalsThroughAPhone(benchmark::State& state) {
    const auto terminals = static_cast<int>(state.range(0));
    testing_support::TemporaryFolder folder;
    const std::filesystem::path mixedFile = folder.path() / "mixed.txt";
    std::ofstream(mixedFile, std::ios::binary) << terminal::testing::mixedOutput(mixedFileBytes);
    for (auto _ : state) {
        MeasuredProgram program(folder.path() / "home");
        const auto afterQuiet = [&](const std::string& row) {
            std::this_thread::sleep_for(quietWait);
            state.counters["per_terminal_" + row + "_MB"] =
                megabytes((program.resident() - program.idle()) / terminals);
        };
        program.createTerminals(terminals);
        const auto start = Clock::now();
        program.printEverywhere(mixedFile, outputRepeats);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        afterQuiet("prints");
        program.firstChunkEverywhere();
        afterQuiet("first_chunk");
        program.readEverywhereAtOnce(1);
        afterQuiet("whole_read");
        // A line printed moves every terminal on, so that both reads need a new transfer.
        program.printEverywhere(mixedFile, 0);
        program.readEverywhereAtOnce(2);
        afterQuiet("two_phones");
        program.printEverywhere(mixedFile, printWhileReadingRepeats,
                                [&] { program.readEverywhereAtOnce(1); });
        afterQuiet("print_reads");
        program.followEverywhere(true);
        afterQuiet("follow");
        program.followEverywhere(false);
        afterQuiet("no_repair");
        program.restart();
        afterQuiet("restart");
        state.counters["service_idle_MB"] = megabytes(program.idle());
    }
}
BENCHMARK(terminalsThroughAPhone)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A deck of one slide whose chart draws a table of 10⁶ points of noisy values.
void writeChartDeck(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "deck.md", std::ios::binary)
        << "---\ndeck: 1\n---\n\n# Load\n\n```chart\n"
           "{\"type\":\"point\",\"data\":\"days.csv\",\"x\":\"day\",\"y\":\"load\"}\n```\n";
    std::ofstream table(folder / "days.csv", std::ios::binary);
    table << "day,load\n";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < deckPoints; ++i) {
        state = state * 1664525u + 1013904223u;
        char row[64];
        std::snprintf(row, sizeof row, "d%07zu,%u\n", i, (state >> 8) % 1001);
        table << row;
    }
}

void chartDecksRegisteredAtOnce(benchmark::State& state) {
    testing_support::TemporaryFolder folder;
    std::vector<std::filesystem::path> folders;
    for (int index = 0; index < decks; ++index) {
        folders.push_back(folder.path() / "decks" / ("deck" + std::to_string(index)));
        writeChartDeck(folders.back());
    }
    for (auto _ : state) {
        MeasuredProgram program(folder.path() / "home");
        program.resetPeak();
        const auto start = Clock::now();
        program.registerDecks(folders);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["decks_peak_MB"] = megabytes(program.peak() - program.idle());
        std::this_thread::sleep_for(quietWait);
        state.counters["decks_MB"] = megabytes(program.resident() - program.idle());
        state.counters["service_idle_MB"] = megabytes(program.idle());
    }
}
BENCHMARK(chartDecksRegisteredAtOnce)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
