// Restore of 50 live sessions by the session service (records read, control clients attached,
// pane variables and screens captured, new journal epochs written), beside 50 bare control
// clients that only attach ("tmux -C attach-session") and ask the same pane variables and
// captures. Both run in each iteration against the same 50 tmux servers, which outlive the
// service between iterations as they outlive the helper; the counters give both times per session
// and their ratio.
//
// Then the first list and the stop with 1 and 4 full terminals (full_terminals.hpp). Each
// iteration starts a service on them and times its first "list" from the start, beside the end
// of every restore (restored_ms, what the list waited for when it waited for the restores); then
// every terminal prints a line and the stop is timed (changed_stop_ms); then a service restores
// them again and is stopped with nothing printed since (unchanged_stop_ms). The reference of the
// stops is one checkpoint of one of those full terminals, its journal opened and checkpointed by
// itself (checkpoint_ms), and the counters give the ratios to it.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/journal.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tmux_pane_replies.hpp"
#include "full_terminals.hpp"

namespace {

using namespace corvane;
using namespace corvane::terminal;
using Clock = std::chrono::steady_clock;

// Also the number that must be running after each restore and the divisor of the times per
// session.
constexpr int restoredSessions = 50;

// Owns a uniquely named temporary directory for the length of one benchmark run and removes it
// with its contents at the end.
class RestoreBenchFolder {
  public:
    RestoreBenchFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string, and path_ can be taken from it only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-restore-XXXXXX");
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~RestoreBenchFolder() {
        // With the error code, remove_all reports a file system error here instead of throwing out
        // of a destructor; whatever could not be removed stays behind.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The same four variables as clientEnvironment, in the "NAME=value" form that process::run takes.
// A change to one belongs in the other, so that servers and clients agree.
process::RunOptions tmuxOptions(const std::filesystem::path& home) {
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TERM=xterm-256color",
                           "LANG=C.UTF-8"};
    return options;
}

TmuxControlClient::Environment clientEnvironment(const std::filesystem::path& home) {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"TERM", "xterm-256color"},
            {"LANG", "C.UTF-8"}};
}

// The stored sessions: a record, this launch's helper record and a server whose pane shows a
// screen and some history.
std::vector<TerminalSession> storeLiveSessions(const std::filesystem::path& root,
                                               const std::filesystem::path& home) {
    std::vector<TerminalSession> sessions;
    // Starts all the servers first and waits for their screens in a second loop, so the panes
    // print side by side instead of one after another.
    for (int index = 0; index < restoredSessions; ++index) {
        TerminalSession session = TerminalSession::make(Uuid::random().text(), "bench", "Bench",
                                                        TerminalProvider::shell, "/", {120, 40});
        // Set before the record is written, because the file is what a service created later on
        // this root has to go by.
        session.state = TerminalSession::State::running;
        const std::filesystem::path folder = root / session.id;
        TerminalFiles::directory(folder);
        TerminalFiles::write(session, folder / "session.json");
        TerminalFiles::write(TerminalHelperLaunch::current(), folder / "helper.json");
        // The socket path follows from the id and the root, so the bare clients and the final
        // kill-server can work it out again without storing it.
        const std::string socket = TerminalFiles::tmuxSocketPath(session.id, root);
        // "-d" lets the tmux command return while its server lives on, and the final sleep keeps
        // the pane open. The 500 numbers and the "ready" row make 501 rows; 40 are visible, so 461
        // go to the history and the history capture has something to read.
        process::run({"/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s",
                      session.tmuxName(), "-x", "120", "-y", "40",
                      "seq 1 500; printf '\\033[1;32mready\\033[0m'; exec sleep 3600"},
                     tmuxOptions(home));
        sessions.push_back(std::move(session));
    }
    // Each pane has printed its screen before anything is timed.
    for (const TerminalSession& session : sessions) {
        const std::string socket = TerminalFiles::tmuxSocketPath(session.id, root);
        // There is no pause between tries, as each one already runs a tmux process. The limit
        // turns a pane that never prints into an error instead of an endless wait.
        for (int attempt = 0;; ++attempt) {
            process::RunResult shown = process::run(
                {"/usr/bin/tmux", "-S", socket, "capture-pane", "-p", "-t", session.tmuxName()},
                tmuxOptions(home));
            // "ready" is printed last, so finding it means that the 500 numbers have been printed
            // as well.
            if (std::string(shown.output.begin(), shown.output.end()).find("ready") !=
                std::string::npos)
                break;
            if (attempt > 5000) throw std::runtime_error("a pane never showed its screen");
        }
    }
    return sessions;
}

// Parameters are taken by value because the coroutine suspends: its frame then owns the strings
// and the environment until the client has closed.
asio::awaitable<void> attachAndCapture(asio::any_io_executor executor, std::string socket,
                                       std::string name,
                                       TmuxControlClient::Environment environment) {
    auto client = TmuxControlClient::create(executor);
    // Pane output and other lines are dropped, so this client does no journalling and its time
    // covers just the attach, the commands and the close.
    auto ignoreOutput = [](Bytes) -> asio::awaitable<void> { co_return; };
    auto ignoreLine = [](std::string) -> asio::awaitable<void> { co_return; };
    std::vector<std::string> arguments{"-S", socket, "-C", "attach-session", "-t", name};
    co_await client->start("/usr/bin/tmux", std::move(arguments), std::move(environment),
                           ignoreOutput, ignoreLine);
    const TmuxPaneVariables variables =
        TmuxPaneVariables::read(co_await client->command(TmuxPaneVariables::query(name)));
    // The variables have to be read first, since they decide whether there is history to fetch. A
    // pane with a history size of zero costs one command fewer.
    if (variables.valueOrZero(TmuxPaneVariables::historySize) > 0)
        co_await client->command(TmuxPaneCapture::historyCommand(name));
    co_await client->command(TmuxPaneCapture::visibleCommand(name));
    // Awaited before returning, so the client of one session is closed before bareClients starts
    // the next.
    co_await client->close();
}

// Attaches to the sessions one after another, so the measured time is the sum of all the
// attachments. The list is held by value because the loop refers to its elements across
// suspensions.
asio::awaitable<void> bareClients(asio::any_io_executor executor,
                                  std::vector<TerminalSession> sessions, std::filesystem::path root,
                                  TmuxControlClient::Environment environment) {
    for (const TerminalSession& session : sessions)
        co_await attachAndCapture(executor, TerminalFiles::tmuxSocketPath(session.id, root),
                                  session.tmuxName(), environment);
}

void restoreBesideBareClients(benchmark::State& state) {
    RestoreBenchFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    ::unsetenv("TMUX");
    const std::filesystem::path root = folder.path() / "Terminals";
    // Stored once, before the loop, so starting the servers and waiting for their panes stays
    // outside every measurement.
    const std::vector<TerminalSession> sessions = storeLiveSessions(root, folder.path());

    asio::io_context context;
    // Keeps run() going on the runner thread while the context is idle between the blocking calls
    // of this thread.
    auto work = asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    double restoreTime = 0, bareTime = 0;
    for (auto _ : state) {
        TerminalSessions::Configuration configuration;
        configuration.root = root;
        configuration.tmux = "/usr/bin/tmux";
        configuration.shell = "/bin/sh";
        configuration.environment = clientEnvironment(folder.path());
        configuration.helperLaunch = TerminalHelperLaunch::current();
        auto service =
            runBlocking(context.get_executor(),
                        TerminalSessions::create(context.get_executor(), std::move(configuration)));

        // Creating the service is left out of the time. The span covers enabling it and waiting
        // for restoresFinished, because the restores may still be going on when setEnabled
        // returns.
        const auto start = Clock::now();
        runBlocking(context.get_executor(), service->setEnabled(true));
        runBlocking(context.get_executor(), service->restoresFinished());
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // A session that failed to attach would make the restore look faster than it was, so the
        // run is given up unless all 50 are running.
        if (runBlocking(context.get_executor(), service->sessionCounts()).running !=
            restoredSessions)
            throw std::runtime_error("not every session was re-attached");
        // The service is shut down and released before the bare clients start, so the two
        // measurements do not overlap on the same servers. The time for the stop is not counted
        // here.
        runBlocking(context.get_executor(), service->shutdown());
        service.reset();
        restoreTime += elapsed;
        state.SetIterationTime(elapsed);

        const auto bareStart = Clock::now();
        runBlocking(context.get_executor(), bareClients(context.get_executor(), sessions, root,
                                                        clientEnvironment(folder.path())));
        bareTime += std::chrono::duration<double>(Clock::now() - bareStart).count();
    }
    // The servers are needed by every iteration and outlive each service, so they are ended only
    // after the loop.
    for (const TerminalSession& session : sessions)
        process::run(
            {"/usr/bin/tmux", "-S", TerminalFiles::tmuxSocketPath(session.id, root), "kill-server"},
            tmuxOptions(folder.path()));
    work.reset();
    context.stop();
    runner.join();

    // Three iterations of 50 sessions make 150 restores, so a summed time of 1.5 s shows as 10 ms
    // per session.
    const double restored = static_cast<double>(restoredSessions) * state.iterations();
    state.counters["restore_ms_per_session"] = restoreTime / restored * 1e3;
    state.counters["bare_ms_per_session"] = bareTime / restored * 1e3;
    // Both sums cover the same sessions and iterations, so their plain quotient is the ratio per
    // session too: 1.5 s against 1 s gives 1.5.
    state.counters["restore_over_bare"] = restoreTime / bareTime;
}
BENCHMARK(restoreBesideBareClients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends the list command through the service's command handler. A reply without sessions becomes
// an exception that carries the service's own error text when there is one, so a failure cannot
// pass for an empty list.
std::vector<TerminalSession> listedSessions(asio::io_context& context,
                                            const std::shared_ptr<TerminalSessions>& service) {
    const TerminalReply listed =
        runBlocking(context.get_executor(),
                    service->handle(TerminalCommand(TerminalCommand::Action::list), "bench"));
    if (!listed.sessions) throw std::runtime_error(listed.error.value_or("the list failed"));
    return *listed.sessions;
}

// One checkpoint of the stored session's journal, opened by itself: milliseconds.
double oneCheckpoint(const std::filesystem::path& root, const std::string& id) {
    // The record is read afresh because the epoch names the journal's folder and a restore writes
    // a new epoch; one remembered from before could name the wrong folder.
    const auto stored = TerminalFiles::read<TerminalSession>(root / id / "session.json", 1 << 20);
    TerminalJournal journal(root / id / stored.epoch, stored.epoch, stored.size);
    // Started after the journal has been opened, so loading it does not count towards the
    // checkpoint.
    const auto start = Clock::now();
    journal.saveCheckpoint();
    return millisecondsSince(start);
}

void firstListAndStopWithFullTerminals(benchmark::State& state) {
    // The benchmark's argument, 1 or 4, is the number of terminals. Each argument is a run of its
    // own with its own folder and servers.
    const auto terminals = static_cast<std::size_t>(state.range(0));
    testing_support::TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    ::unsetenv("TMUX");
    const std::filesystem::path root = folder.path() / "Terminals";
    const std::vector<std::string> sockets =
        bench::storeFullTerminals(root, folder.path(), static_cast<int>(terminals));

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    // Called twice in each iteration, always on the same root, so the second service finds what
    // the first one left on disk. Its callers start their clocks after it returns.
    const auto startService = [&] {
        return runBlocking(
            context.get_executor(),
            TerminalSessions::create(context.get_executor(),
                                     bench::fullTerminalsConfiguration(root, folder.path())));
    };
    double listTime = 0, restoredTime = 0, changedStopTime = 0, unchangedStopTime = 0,
           checkpointTime = 0;
    for (auto _ : state) {
        auto service = startService();
        // One start serves both times, so the restored time includes the list and
        // list_over_restored cannot exceed 1. A list after 5 ms with restores done after 50 ms
        // gives 0.1; a value near 1 means the list took about as long as the restores.
        const auto start = Clock::now();
        runBlocking(context.get_executor(), service->setEnabled(true));
        // Asked right after enabling, without waiting for restoresFinished, since waiting would
        // hide what the first list costs.
        const std::size_t listed = listedSessions(context, service).size();
        const double list = millisecondsSince(start);
        runBlocking(context.get_executor(), service->restoresFinished());
        restoredTime += millisecondsSince(start);
        listTime += list;
        // The library expects seconds, while the times here are summed in milliseconds.
        state.SetIterationTime(list / 1e3);
        if (listed != terminals) throw std::runtime_error("the first list missed a terminal");

        // Every terminal prints a line, and the stop finds it journalled.
        std::map<std::string, std::uint64_t> restoredAt;
        for (const TerminalSession& session : listedSessions(context, service)) {
            if (session.state != TerminalSession::State::running)
                throw std::runtime_error("a terminal was not re-attached");
            // The position has to be noted before the keys are sent; otherwise the new output
            // could already be part of it, and the wait below would look for growth that had
            // happened.
            restoredAt[session.id] = session.position;
            bench::fullTerminalTmuxAnswer(
                TerminalFiles::tmuxSocketPath(session.id, root),
                {"send-keys", "-t", session.tmuxName(), "echo changed", "Enter"});
        }
        // Goes round until every terminal's position has passed the noted one. If three of four
        // have grown, the fourth turns printed false and the loop sleeps and lists again. Any
        // growth counts, so the echo of the typed keys can be enough.
        for (bool printed = false; !printed;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            printed = true;
            for (const TerminalSession& session : listedSessions(context, service))
                printed = printed && session.position > restoredAt[session.id];
        }
        // Taken only after the wait, so neither typing the line nor polling for it is part of the
        // stop.
        auto stopStart = Clock::now();
        runBlocking(context.get_executor(), service->shutdown());
        changedStopTime += millisecondsSince(stopStart);
        // Released before the next service is started on the same root.
        service.reset();

        // Restored again, and stopped with nothing printed since.
        service = startService();
        runBlocking(context.get_executor(), service->setEnabled(true));
        // Waiting here keeps unfinished restore work out of the stop that is timed next.
        runBlocking(context.get_executor(), service->restoresFinished());
        stopStart = Clock::now();
        runBlocking(context.get_executor(), service->shutdown());
        unchangedStopTime += millisecondsSince(stopStart);
        service.reset();

        // Runs after the second service is gone, so nothing else in this benchmark has the journal
        // open. The map is ordered by id, so this is the terminal with the smallest id; one
        // terminal is enough for the reference.
        checkpointTime += oneCheckpoint(root, restoredAt.begin()->first);
    }
    // The terminals' servers survive both stops of every iteration, so they are ended here,
    // through the sockets returned when they were stored.
    for (const std::string& socket : sockets)
        bench::fullTerminalTmuxAnswer(socket, {"kill-server"});
    work.reset();
    context.stop();
    runner.join();

    const auto iterations = static_cast<double>(state.iterations());
    state.counters["list_ms"] = listTime / iterations;
    state.counters["restored_ms"] = restoredTime / iterations;
    state.counters["list_over_restored"] = listTime / restoredTime;
    state.counters["changed_stop_ms"] = changedStopTime / iterations;
    state.counters["unchanged_stop_ms"] = unchangedStopTime / iterations;
    state.counters["checkpoint_ms"] = checkpointTime / iterations;
    // The stop covers all terminals but the checkpoint only one. With four terminals, a stop of
    // 200 ms against a checkpoint of 50 ms gives 4, as much as four checkpoints in a row.
    state.counters["changed_stop_over_checkpoint"] = changedStopTime / checkpointTime;
    state.counters["unchanged_stop_over_checkpoint"] = unchangedStopTime / checkpointTime;
}
// The reported iteration time is that of the first list; the restores, stops and checkpoint show
// only in the counters.
BENCHMARK(firstListAndStopWithFullTerminals)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
