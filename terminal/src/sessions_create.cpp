// Creation of a terminal: its record, folder and dedicated tmux server, and the small tmux
// helpers that run one command against a session's server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// Follows links, so a link to a program passes. The test for a regular file is needed because
// access() also grants X_OK on a directory that may be entered.
bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Whether anything stands at the path (links not followed).
bool somethingExistsAt(const std::string& path) {
    // A link whose target is missing still counts as something, which stat() would not show.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Meant for a status from lstat: a link is then not a socket and is refused, as is a socket of
// another user.
bool isOwnSocketFile(const struct stat& status) {
    return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

std::int32_t statusCode(const process::ExitStatus& status) {
    constexpr std::int32_t signalledBase = 128;  // as a shell reports a signalled child
    // A child ended by SIGKILL, signal 9, gives 137; one that exited with 1 gives 1.
    return status.signal == 0 ? status.exitCode : signalledBase + status.signal;
}

// The tool roles the session's link folder offers, with their link names.
constexpr std::array<std::pair<TerminalToolRole, std::string_view>, 2> approvedToolLinks{
    std::pair{TerminalToolRole::ripgrep, std::string_view("rg")},
    std::pair{TerminalToolRole::git, std::string_view("git")}};

}  // namespace

std::vector<std::string> TerminalSessions::tmuxChildEnvironment() const {
    std::vector<std::string> entries;
    // tmux sets these two inside its own panes. If the helper was itself started in one, passing
    // them on would make the child believe it runs within that other server.
    for (const auto& [name, value] : environment_)
        if (name != "TMUX" && name != "TMUX_PANE") entries.push_back(name + "=" + value);
    return entries;
}

// Reads the environment again so that a change to the user's login files since the last read
// reaches the next terminal. tmux is searched for again as well, because PATH may have changed
// with it; a configured tmux stays.
asio::awaitable<void> TerminalSessions::refreshTerminalEnvironment() {
    environment_ = co_await TerminalToolDiscovery::loginEnvironment(inheritedEnvironment_, shell_,
                                                                    loginEnvironmentTimeout);
    if (!tmuxOverride_)
        tmux_ = TerminalToolDiscovery::executableOnPath("tmux", environment_).value_or("");
}

// Nothing means that no answer came: no usable socket, no launch, a time limit passed or a
// shutdown. A code other than 0 is an answer from tmux itself, and callers must keep the two
// apart.
asio::awaitable<std::optional<std::int32_t>> TerminalSessions::runTmux(
    std::string id, std::vector<std::string> arguments) {
    std::string socket;
    try {
        socket = TerminalFiles::tmuxSocketPath(id, root_);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    struct stat status {};
    if (::lstat(socket.c_str(), &status) != 0 || !isOwnSocketFile(status)) co_return std::nullopt;
    // Puts the program and the session's own socket in front, so has-session -t x becomes tmux -S
    // socket has-session -t x and does not reach the user's default server.
    arguments.insert(arguments.begin(), {tmux_, "-S", socket});
    process::SpawnOptions options;
    options.environment = tmuxChildEnvironment();
    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(arguments, options));
    } catch (const process::ProcessError&) {
        co_return std::nullopt;
    }
    std::optional<process::ExitStatus> ended;
    try {
        ended = co_await awaitTmuxCommand(*child, runTmuxLimit);
        // Nothing came back in time, or a shutdown intervened, so the child is brought to an end
        // before its object goes away.
        if (!ended) co_await process::awaitTermination(*child, tmuxTerminationGrace);
    } catch (const std::exception&) {
        co_return std::nullopt;  // the child is killed and reaped as it goes
    }
    if (!ended) co_return std::nullopt;
    co_return statusCode(*ended);
}

// Lists the child in tmuxCommands_ for as long as the wait lasts. The list holds a bare pointer,
// so the caller must keep the child alive until this returns, and the entry has to go on every way
// out.
asio::awaitable<std::optional<process::ExitStatus>> TerminalSessions::awaitTmuxCommand(
    process::Child& child, std::chrono::nanoseconds limit) {
    // Remembered so that a change of generation during the wait can be noticed; the exit status is
    // then discarded even if the command finished.
    const std::uint64_t generation = collectorGeneration_;
    // One that starts while a shutdown runs is of no use either: it is killed at once.
    const bool stopping = shuttingDown_;
    if (stopping) {
        try {
            child.sendSignal(SIGKILL);
        } catch (const process::ProcessError&) {
            // It has ended by itself.
        }
    }
    tmuxCommands_.insert(&child);
    std::optional<process::ExitStatus> ended;
    std::exception_ptr failure;
    try {
        ended = co_await process::awaitExit(child, limit);
    } catch (...) {
        // Held until the child is off the list; throwing straight away would leave a dangling
        // pointer in it.
        failure = std::current_exception();
    }
    tmuxCommands_.erase(&child);
    if (failure) std::rethrow_exception(failure);
    if (stopping || collectorGeneration_ != generation) co_return std::nullopt;
    co_return ended;
}

// Has three answers: true, false, and nothing for unknown. A missing socket means false, because
// there is no server to hold the session. Any other trouble with the socket, or a tmux that does
// not answer, stays unknown, so that a caller does not take a terminal for ended when it may still
// run.
asio::awaitable<std::optional<bool>> TerminalSessions::tmuxSessionExists(std::string id,
                                                                         std::string name) {
    std::string socket;
    try {
        socket = TerminalFiles::tmuxSocketPath(id, root_);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    struct stat status {};
    // errno is read right after lstat, before another call can change it.
    if (::lstat(socket.c_str(), &status) != 0)
        co_return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    if (!isOwnSocketFile(status)) co_return std::nullopt;
    std::vector<std::string> query{"has-session", "-t", std::move(name)};
    const std::optional<std::int32_t> exit = co_await runTmux(id, std::move(query));
    if (!exit) co_return std::nullopt;
    co_return *exit == 0;
}

// Builds a folder of links to the tools found for the session and returns it, or nothing when
// there are none. With only git found, the folder gets the single link git. Given a batch, the
// folder's sync is left to the batch's commit.
std::optional<std::filesystem::path> TerminalSessions::approvedToolDirectory(
    const std::string& sessionID, const ToolPaths& tools, files::AtomicWriteBatch* batch) {
    std::vector<std::pair<std::string_view, std::string>> links;
    for (const auto& [role, linkName] : approvedToolLinks)
        if (auto found = tools.find(role); found != tools.end())
            links.emplace_back(linkName, found->second);
    if (links.empty()) return std::nullopt;
    // The ID becomes part of a path, so it is checked before any folder is made.
    if (!TerminalSession::validID(sessionID)) throw TerminalFailure::invalid();
    const std::filesystem::path folder = sessionFolder(sessionID) / "approved-bin";
    if (batch) {
        TerminalFiles::directory(folder, *batch);
        batch->syncFolder(folder);  // the links below
    } else {
        TerminalFiles::directory(folder);
    }
    // Running this again for the same tools changes nothing. A missing link is made and a link to
    // the same target is kept; any other entry of that name is refused rather than replaced.
    for (const auto& [linkName, target] : links) {
        const std::filesystem::path link = folder / linkName;
        struct stat status {};
        if (::lstat(link.c_str(), &status) != 0) {
            if (errno != ENOENT) throw TerminalFailure::storage();
            std::filesystem::create_symlink(target, link);
        } else if (S_ISLNK(status.st_mode)) {
            if (std::filesystem::read_symlink(link).string() != target)
                throw TerminalFailure::storage();
        } else {
            throw TerminalFailure::storage();
        }
    }
    return folder;
}

void TerminalSessions::addServerFiles(const std::string& sessionID,
                                      files::AtomicWriteBatch& batch) {
    if (!TerminalSession::validID(sessionID)) throw TerminalFailure::invalid();
    // Every terminal's server reads the one shared file: written again only when its text
    // differs, so that a create makes no write of it.
    const std::filesystem::path configuration = root_ / "tmux.conf";
    bool current = false;
    try {
        // The size of the expected text is also the read limit, so a longer file fails to read and
        // is written anew.
        current = asText(TerminalFiles::readData(configuration, tmuxConfiguration.size())) ==
                  tmuxConfiguration;
    } catch (const std::exception&) {
        // Missing, longer, or not readable: written again.
    }
    if (!current) TerminalFiles::writeData(asBytes(tmuxConfiguration), configuration, batch);
    TerminalFiles::write(helperLaunch_, sessionFolder(sessionID) / "helper.json", batch);
}

// For callers without a batch of their own: the same files, committed at once.
void TerminalSessions::writeServerFiles(const std::string& sessionID) {
    files::AtomicWriteBatch batch;
    addServerFiles(sessionID, batch);
    batch.commit();
}

// Starts tmux in control mode with one session and returns once the server has answered a first
// question. runtime is taken by reference across the waits, so the caller must hold it until the
// end.
asio::awaitable<void> TerminalSessions::startServer(Runtime& runtime,
                                                    std::shared_ptr<TmuxControlClient> client,
                                                    std::string tmuxExecutable,
                                                    std::string socketPath, std::string launch,
                                                    std::vector<std::string> launchArguments) {
    const TerminalSession& session = runtime.session;
    if (!TerminalSession::validID(session.id)) throw TerminalFailure::invalid();
    const std::filesystem::path configuration = root_ / "tmux.conf";

    // A copy, so that the values of this one session do not leak into environment_, which the
    // other terminals share.
    TmuxControlClient::Environment environment = environment_;
    const std::string user = files::userAccount().name;
    environment["HOME"] = files::homeFolder().string();
    environment["USER"] = user;
    environment["LOGNAME"] = user;
    environment["SHELL"] = shell_;
    environment["CORVANE_SESSION_ID"] = session.id;
    environment["CORVANE_TERMINAL_ROOT"] = root_.string();
    environment["CORVANE_TERMINAL_HELPER"] = helper_;
    environment["TERM_PROGRAM"] = "Corvane";
    environment["COLORTERM"] = "truecolor";
    // Comes after the assignments above, so a name on this list is removed even if it was set
    // there.
    for (std::string_view name : strippedEnvironment)
        environment.erase(std::string(name));

    // The variables given with -e go into the tmux session's own environment, besides the one the
    // server process starts with. The directory passes through literalTmuxFormat because tmux
    // expands formats in -c, and a folder named a#{b} would otherwise be changed.
    std::vector<std::string> arguments{"-S",  socketPath,
                                       "-f",  configuration.string(),
                                       "-C",  "new-session",
                                       "-s",  session.tmuxName(),
                                       "-x",  std::to_string(session.size.columns),
                                       "-y",  std::to_string(session.size.rows),
                                       "-c",  literalTmuxFormat(session.directory),
                                       "-e",  "CORVANE_SESSION_ID=" + session.id,
                                       "-e",  "CORVANE_TERMINAL_ROOT=" + root_.string(),
                                       "-e",  "CORVANE_TERMINAL_HELPER=" + helper_,
                                       shell_};
    // A plain shell needs nothing more. For an agent, the shell runs launch as an interactive
    // login shell, so the user's start-up files apply. The values after it are the script's own
    // arguments, and a POSIX shell takes the first of them as $0.
    if (session.provider != TerminalProvider::shell) {
        arguments.push_back("-ilc");
        arguments.push_back(std::move(launch));
        arguments.insert(arguments.end(), launchArguments.begin(), launchArguments.end());
    }
    // Made for this collectorID as well as the session, so the callbacks are tied to this one run
    // of the client.
    CollectorCallbacks callbacks = collectorCallbacks(session.id, runtime.collectorID);
    co_await client->start(tmuxExecutable, std::move(arguments), std::move(environment),
                           std::move(callbacks.output), std::move(callbacks.notification));
    // The hook of the configuration must have fixed the window size, or tmux would resize the
    // terminal to whichever client attaches.
    std::string askWindowSize = "show-options -gv window-size";
    const TmuxControlClient::Lines windowSize = co_await client->command(std::move(askWindowSize));
    if (windowSize.size() != 1 || windowSize.front() != "manual")
        throw TerminalFailure::command(std::string(startFailure));
}

asio::awaitable<TerminalSession> TerminalSessions::create(TerminalCommand command,
                                                          std::string owner, std::string id,
                                                          std::optional<std::string> resume) {
    if (countSessions().running + creatingSessions_ >= TerminalPolicy::maximumSessions)
        throw TerminalFailure::busy();
    if (!command.provider || !command.size || !command.size->isValid() ||
        (command.agent && !command.agent->isValid(*command.provider)))
        throw TerminalFailure::invalid();
    if (!TerminalSession::validID(id)) throw TerminalFailure::invalid();
    const TerminalProvider provider = *command.provider;

    const std::string directory = command.directory && !command.directory->empty()
                                      ? *command.directory
                                      : files::homeFolder().string();
    TerminalToolPreparation::preflightDirectory(directory, root_,
                                                &TerminalToolPreparation::fullDiskAccessProbe);
    validDirectory(directory);
    const std::string name =
        checkedName(command.name && !command.name->empty()
                        ? *command.name
                        : providerTitle(provider) + " \u00b7 " +
                              std::filesystem::path(directory).filename().string());

    if (!isExecutableFile(shell_))
        throw TerminalFailure::command(std::string(shellMissingPrefix) + shell_ +
                                       std::string(shellMissingSuffix));
    co_await refreshTerminalEnvironment();
    if (!isExecutableFile(tmux_)) throw TerminalFailure::command(std::string(tmuxMissing));
    const ToolPaths tools =
        TerminalToolPreparation::preflight(provider, root_, environment_, shell_, tmux_);
    const auto tmuxTool = tools.find(TerminalToolRole::tmux);
    if (tmuxTool == tools.end()) throw TerminalFailure::unavailable();
    const std::string tmux = tmuxTool->second;

    TerminalFiles::directory(root_);
    const std::string socket = TerminalFiles::shortTmuxSocketPath(id, root_);
    const std::filesystem::path folder = sessionFolder(id);
    if (somethingExistsAt(folder.string()) || somethingExistsAt(socket))
        throw TerminalFailure::storage();

    TerminalSession session =
        TerminalSession::make(id, owner, name, provider, directory, *command.size, now());
    session.conversationID = resume;
    session.agent = command.agent;
    auto client = TmuxControlClient::create(strand().get_inner_executor());

    // Every file the terminal starts with is written now, without waiting for the disk; the
    // batch then syncs them side by side, and each folder once, off the actor, so that the other
    // terminals' requests go on meanwhile. The journal then opens the files it finds.
    ++creatingSessions_;
    struct Creating {
        std::int64_t& count;
        bool counted = true;
        void end() {
            if (std::exchange(counted, false)) --count;
        }
        ~Creating() { end(); }
    } creating{creatingSessions_};
    std::shared_ptr<Runtime> runtime;
    ProviderLaunch launch;
    std::exception_ptr failure;
    try {
        auto batch = std::make_shared<files::AtomicWriteBatch>();
        TerminalJournal::prepareNew(folder / session.epoch, session.size, *batch);
        launch = co_await providerLaunch(provider, directory, id, tools, resume, session.agent,
                                         batch.get());
        if (provider != TerminalProvider::shell) session.executable = launch.executable;
        TerminalFiles::recordShortTmuxServer(folder, socket, *batch);
        addServerFiles(id, *batch);
        // The record goes in place last: a folder that has it has every other file.
        TerminalFiles::write(session, folder / "session.json", *batch);
        reachedCreateStep("files written");
        std::function<std::shared_ptr<Runtime>()> commit = [batch, session, client, folder,
                                                            &clock = clock()] {
            batch->commit();
            return std::make_shared<Runtime>(session, client, folder, clock);
        };
        runtime = co_await awaitOnPool(checkpointEncodingPool(),
                                       OwnedPoolWork::track(poolWork_, std::move(commit)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::rethrow_exception(failure);
    }

    runtimes_[id] = runtime;
    creating.end();  // counted as starting from here on
    wakeCatalogWatchers(owner);
    reachedCreateStep("files in place");
    try {
        co_await startServer(*runtime, client, tmux, socket, std::move(launch.launch),
                             std::move(launch.args));
        reachedCreateStep("server started");
        runtime->session.state = TerminalSession::State::running;
        persist(*runtime);
        reachedCreateStep("running recorded");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await undoFailedCreate(runtime, socket, tmux);
        std::rethrow_exception(failure);
    }
    reportCountsIfChanged();
    monitor(id);
    co_return runtime->session;
}

void TerminalSessions::reachedCreateStep(std::string_view step) const {
    if (createStep_) createStep_(step);
}

// Ends in one of two ways. If the server is surely gone, the runtime, its readers, its journal and
// its folder go as well. If it may still run, the session stays listed as failed and keeps its
// folder, so that the running server is not left without a record.
asio::awaitable<void> TerminalSessions::undoFailedCreate(std::shared_ptr<Runtime> runtime,
                                                         std::string socket, std::string tmux) {
    co_await runtime->client->close();
    // Without a socket there is no server to stop. With one, only a kill-server that ends
    // successfully in time counts as proof that it is gone.
    bool serverGone = true;
    if (somethingExistsAt(socket)) {
        serverGone = false;
        process::SpawnOptions options;
        options.environment = tmuxChildEnvironment();
        try {
            const std::vector<std::string> killArguments{tmux, "-S", socket, "kill-server"};
            process::Child child = process::Child::spawn(killArguments, options);
            std::optional<process::ExitStatus> ended =
                co_await awaitTmuxCommand(child, killServerLimit);
            serverGone = ended && ended->succeeded();
            // The time limit passed or a shutdown came, so the kill command itself is ended here;
            // serverGone is already false.
            if (!ended) co_await process::awaitTermination(child, tmuxTerminationGrace);
        } catch (const std::exception&) {
            // It did not launch or could not be watched: the server may still run.
        }
    }
    const std::string id = runtime->session.id;
    if (serverGone) {
        // Other work may have changed the map during the waits above, so the entry is removed only
        // if it is still this very runtime. The this-> is needed because the parameter hides the
        // method of the same name.
        if (this->runtime(id) == runtime.get()) removeRuntime(id);
        co_await closeReaders(runtime);
        // Closed before the folder that holds its files is deleted.
        if (runtime->journal) runtime->journal->close();
        std::error_code ignored;
        std::filesystem::remove_all(sessionFolder(id), ignored);
        reportCountsIfChanged();
        co_return;
    }
    runtime->session.state = TerminalSession::State::failed;
    runtime->session.failure = std::string(startFailure);
    try {
        persist(*runtime);
    } catch (const std::exception&) {
        // The record on disk stays as it was; the listing shows the failure.
    }
    reportCountsIfChanged();
}

}  // namespace corvane::terminal
