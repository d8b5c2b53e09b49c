// The launch of a terminal's program (a coding agent or the login shell) and the replacement of a
// running terminal's tmux server by a fresh server of its own on the short socket path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// The fixed pieces of the agents' launch commands. The login shell runs the command with
// "$0" = "corvane" and "$1" = the working folder; Claude's head also takes the session value
// and the settings path from "$1" and "$2".
constexpr std::string_view claudeHead =
    "cd -- \"$1\" || exit; shift; session=\"$1\"; settings=\"$2\"; shift 2; ";
// Claude's head shifts the folder away, saves the next two values and shifts them away too, so
// "$@" here holds just the options that follow. With the arguments corvane, folder, id, settings
// file, --flag, the command ends in the id, --settings, the file and --flag. The id and path
// travel as arguments, so they need no quoting in the command text.
constexpr std::string_view claudeTail = " \"$session\" --settings \"$settings\" \"$@\"";
// One shift is enough here: a resumed Codex conversation's id is written into the command text,
// quoted, instead of being passed as an argument.
constexpr std::string_view codexHead = "cd -- \"$1\" || exit; shift; ";
constexpr std::string_view codexScreenOption = " --no-alt-screen";
// The trailing space matters, because the quoted conversation id is appended directly.
constexpr std::string_view codexResumeOption = " --no-alt-screen resume ";
constexpr std::string_view codexTail = " \"$@\"";
// The agent takes the shell's place in the same process, so the exit status seen for that process
// is the agent's own.
constexpr std::string_view execWord = "exec ";
// The quoted tool folder goes between head and tail, which puts it ahead of the existing search
// path. "$PATH" is expanded by the shell that runs the command, not while the text is built.
constexpr std::string_view pathPrefixHead = "export PATH=";
constexpr std::string_view pathPrefixTail = ":\"$PATH\"; ";

// The reference points into `tools`, so it is good only while that map lives; the callers in this
// file copy it into a string. A role without an entry fails as unavailable instead of giving an
// empty path.
const std::string& approvedPath(const std::map<TerminalToolRole, std::string>& tools,
                                TerminalToolRole role) {
    const auto found = tools.find(role);
    if (found == tools.end()) throw TerminalFailure::unavailable();
    return found->second;
}

// The path with every symbolic link resolved.
std::string resolvedProgram(const std::string& path) {
    // canonical throws when the path does not exist, so a launch whose program has vanished fails
    // here.
    return std::filesystem::canonical(path).string();
}

// Waits until the process ends or `limit` passes; true when it ended. A pidfd becomes readable
// when the process exits, whether or not anyone reaps it, and never names a later process that
// reuses the id.
asio::awaitable<bool> launchAwaitProcessEnd(pid_t pid, std::chrono::nanoseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // No such process means that it ended before it could be opened, which counts as success.
        if (errno == ESRCH) co_return true;
        throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    asio::posix::stream_descriptor exit(co_await asio::this_coro::executor);
    // From here the descriptor owns the pidfd and closes it when the coroutine's frame goes, on a
    // timeout as well.
    exit.assign(pidfd);
    try {
        co_await withTimeout(
            exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable), limit);
    } catch (const std::system_error& error) {
        // Just the timeout becomes false. Another error, such as a cancelled wait, says nothing
        // about the process and is passed on.
        if (!isTimeout(error)) throw;
        co_return false;
    }
    co_return true;
}

}  // namespace

// Reads the first line of a reply of the form pid:controller, as replaceServer asks for it.
// "4242:mac" gives 4242 and "mac"; "4242:" gives an empty controller, which is still a valid
// identity. Only the first colon separates, so later ones stay in the controller. An empty reply
// or a line without a colon gives nullopt.
std::optional<TerminalSessions::ServerIdentity> TerminalSessions::serverIdentity(
    const std::vector<std::string>& lines) {
    const std::string_view line = lines.empty() ? std::string_view() : lines.front();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::int32_t pid = 0;
    const char* begin = line.data();
    const auto [end, error] = std::from_chars(begin, begin + colon, pid);
    // The number must fill everything before the colon: "12x:mac" stops early, ":mac" has no
    // digits, and a value too large for 32 bits reports an error. Ids below 2 are refused because
    // 0 and negative values name no single process and 1 is init.
    if (error != std::errc() || end != begin + colon || pid < 2) return std::nullopt;
    return ServerIdentity{pid, std::string(line.substr(colon + 1))};
}

// tmux reads "##" in a format as one plain "#", so doubling keeps text from being expanded:
// "a#{b}" becomes "a##{b}".
std::string TerminalSessions::literalTmuxFormat(std::string_view text) {
    std::string escaped;
    for (char character : text) {
        escaped += character;
        if (character == '#') escaped += '#';
    }
    return escaped;
}

// Passes awaitProbe a prober that fills in just the version and leaves the probe's other fields at
// their defaults. That prober ignores the provider it receives, so the codex value given below
// does not affect its lookup.
asio::awaitable<std::optional<std::string>> TerminalSessions::agentVersion(std::string executable) {
    TerminalProviderHooks::Prober versionProber =
        [](TerminalProvider, const std::string& program,
           const TerminalProviderHooks::Environment& environment) {
            TerminalProviderHooks::Probe versionOnly;
            versionOnly.version = TerminalProviderHooks::toolVersion(program, environment);
            return versionOnly;
        };
    const TerminalProviderHooks::Probe probe = co_await TerminalProviderHooks::awaitProbe(
        std::move(versionProber), TerminalProvider::codex, std::move(executable), environment_);
    co_return probe.version;
}

// Builds the launch in three parts: the program's resolved path, the shell command text, and the
// arguments which that text reads by position. The order in which arguments are appended must
// therefore match the shifts in claudeHead and codexHead. The login shell gets no command text. A
// missing approved path for an agent throws before its program is probed.
asio::awaitable<TerminalSessions::ProviderLaunch> TerminalSessions::providerLaunch(
    TerminalProvider provider, std::string directory, std::string id, ToolPaths approvedTools,
    std::optional<std::string> resume, std::optional<TerminalAgentOptions> agent,
    files::AtomicWriteBatch* batch) {
    AgentArguments agentArguments;
    if (agent)
        agentArguments =
            agent->arguments(provider, directory, resume.has_value(), files::homeFolder().string());
    TerminalProviderAccessMode accessMode = TerminalProviderAccessMode::standard;
    try {
        accessMode = TerminalToolPreparation::loadSettings(root_).providerMode;
    } catch (const std::exception&) {
        // Unreadable settings leave the agent with its own approval prompts.
    }
    const std::optional<std::filesystem::path> toolFolder =
        approvedToolDirectory(id, approvedTools, batch);
    const std::string pathPrefix = toolFolder ? std::string(pathPrefixHead) +
                                                    shellQuote(toolFolder->string()) +
                                                    std::string(pathPrefixTail)
                                              : std::string();
    ProviderLaunch result;
    result.args = {"corvane", directory};
    switch (provider) {
        case TerminalProvider::shell:
            result.executable = shell_;
            co_return result;
        case TerminalProvider::codex: {
            const std::string path = approvedPath(approvedTools, TerminalToolRole::codex);
            const std::string screen = resume ? std::string(codexResumeOption) + shellQuote(*resume)
                                              : std::string(codexScreenOption);
            // The service's own fixed sentence, quoted for the shell.
            const std::string firstLine =
                codexFirstLine_ ? "printf '%s\\n\\n' " + shellQuote(*codexFirstLine_) + "; "
                                : std::string();
            // The order counts: a folder that cannot be entered ends the shell before anything is
            // printed, and exec comes last because nothing after it would run.
            result.launch = std::string(codexHead) + firstLine + pathPrefix +
                            std::string(execWord) + shellQuote(path) + screen +
                            std::string(codexTail);
            const TerminalProviderHooks::Probe probe = co_await probeAgent(provider, path);
            std::vector<std::string> configuration = TerminalProviderHooks::codexArguments(
                helper_, accessMode, probe.notificationsSupported, probe.noDaemonSupported);
            // These arguments reach Codex through "$@", after the screen option or the resumed id:
            // first the hook configuration, then the agent's options, then the optional prompt as
            // the last argument.
            result.args.insert(result.args.end(), configuration.begin(), configuration.end());
            result.args.insert(result.args.end(), agentArguments.options.begin(),
                               agentArguments.options.end());
            if (agentArguments.firstPrompt) result.args.push_back(*agentArguments.firstPrompt);
            // The command text runs the approved path as given, while this field holds it with
            // links resolved, the same form that processExecutable returns for a running process.
            result.executable = resolvedProgram(path);
            co_return result;
        }
        case TerminalProvider::claude: {
            const std::string path = approvedPath(approvedTools, TerminalToolRole::claude);
            // Both options take the same session argument: --resume gets the id of an existing
            // conversation, --session-id the random one made below for a new conversation.
            const std::string_view sessionOption = resume ? "--resume" : "--session-id";
            result.launch = std::string(claudeHead) + pathPrefix + std::string(execWord) +
                            shellQuote(path) + " " + std::string(sessionOption) +
                            std::string(claudeTail);
            const std::filesystem::path settings = sessionFolder(id) / "claude-settings.json";
            const TerminalProviderHooks::Probe probe = co_await probeAgent(provider, path);
            const Bytes claudeSettings =
                TerminalProviderHooks::claudeSettings(helper_, probe.notificationsSupported);
            if (batch)
                TerminalFiles::writeData(claudeSettings, settings, *batch);
            else
                TerminalFiles::writeData(claudeSettings, settings);
            // claudeHead takes the session first and the settings path second, so these two must
            // stay in this order and ahead of every option.
            result.args.push_back(resume ? *resume : Uuid::random().text());
            result.args.push_back(settings.string());
            // Unreadable settings left accessMode at standard above, so this flag is added only
            // when the settings were read and ask for it.
            if (accessMode == TerminalProviderAccessMode::unattended)
                result.args.emplace_back("--dangerously-skip-permissions");
            result.args.insert(result.args.end(), agentArguments.options.begin(),
                               agentArguments.options.end());
            result.executable = resolvedProgram(path);
            co_return result;
        }
    }
    // Each of the three cases returns, so this is reached only with a value outside them.
    throw TerminalFailure::invalid();
}

// Tells whether the session has a tmux server to itself. replaceServer then stops the whole
// server; otherwise it ends just the one session.
bool TerminalSessions::dedicatedServer(const std::string& id) const {
    return TerminalFiles::serverFlag(sessionFolder(id) / "dedicated-tmux.json");
}

// Makes sure the short path is free, then records it as the session's server socket. Whatever else
// occupies the path causes a storage failure and is left in place.
void TerminalSessions::prepareShortSocket(const std::string& id, bool dedicated,
                                          const std::string& currentSocket,
                                          const std::string& shortSocket) {
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link is not followed and fails the socket
    // test below.
    if (::lstat(shortSocket.c_str(), &status) != 0) {
        if (errno != ENOENT) throw TerminalFailure::storage();
    } else {
        // Only this session's own left-over socket may be taken over: tmux leaves its socket
        // file behind when its server ends.
        const bool ownLeftover = dedicated && currentSocket == shortSocket &&
                                 S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
        if (!ownLeftover || ::unlink(shortSocket.c_str()) != 0) throw TerminalFailure::storage();
    }
    // Recorded last, so a refused path leaves the session's record as it was.
    TerminalFiles::recordShortTmuxServer(sessionFolder(id), shortSocket);
}

// Asks the old server who controls the session, ends the old server or session, then starts a new
// one on the short socket. False means that someone else has control and nothing was changed. Once
// the old one has ended, a failed start marks the session failed and is rethrown, since there is
// nothing to go back to.
asio::awaitable<bool> TerminalSessions::replaceServer(std::shared_ptr<Runtime> runtime,
                                                      ToolPaths tools, std::string launch,
                                                      std::vector<std::string> launchArguments,
                                                      std::optional<std::string> lease) {
    Runtime& live = *runtime;
    const std::string id = live.session.id;
    const std::string name = live.session.tmuxName();
    const std::string tmux = approvedPath(tools, TerminalToolRole::tmux);
    const std::string shortSocket = TerminalFiles::shortTmuxSocketPath(id, root_);
    const std::string currentSocket = TerminalFiles::tmuxSocketPath(id, root_);
    const bool dedicated = dedicatedServer(id);

    std::shared_ptr<TmuxControlClient> oldClient = live.client;
    std::string askServer = "display-message -p -t " + name + " '#{pid}:#{@corvane-controller}'";
    // The pid has to be read now: once the server is told to stop, it can no longer be asked, and
    // the wait below needs it.
    const TmuxControlClient::Lines answer = co_await oldClient->command(std::move(askServer));
    const std::optional<ServerIdentity> server = serverIdentity(answer);
    if (!server) throw TerminalFailure::unavailable();
    const std::string& controller = server->controller;

    // Without a lease, the replacement is refused while the controller is "mac" or a client
    // reports control mode "0", meaning an ordinary attached terminal. With a lease, the
    // controller stored in tmux must equal it.
    if (!lease) {
        std::string listClients = "list-clients -t " + name + " -F '#{client_control_mode}'";
        const TmuxControlClient::Lines clients =
            co_await oldClient->command(std::move(listClients));
        if (controller == "mac") co_return false;
        for (const std::string& client : clients)
            if (client == "0") co_return false;
    } else if (controller != *lease) {
        co_return false;
    }
    // The awaits above let other work run, so the runtime may have been removed, have ended or
    // have changed lease since. No suspension lies between these checks and the swap of the client
    // below.
    if (this->runtime(id) != runtime.get() || live.session.state != TerminalSession::State::running)
        throw TerminalFailure::notFound();
    if (lease && live.lease != lease) co_return false;

    // While this is set, refreshProcess and recoverCollector leave the runtime alone, so the old
    // server's end is not taken for the program's exit or a lost connection.
    live.replacingServer = true;
    auto client = TmuxControlClient::create(strand().get_inner_executor());
    // The id and client change before the close suspends: recoverCollector ignores a call carrying
    // the old id, and a status pass that queried the old client sees the mismatch and stops.
    live.collectorID = Uuid::random();
    live.client = client;
    co_await oldClient->close();

    const TerminalFailure stillRunning = TerminalFailure::command(std::string(serverSurvived));
    if (dedicated) {
        std::vector<std::string> killServer{"kill-server"};
        // The command's status is not used; the end of the server process is what counts.
        // prepareShortSocket may unlink this server's socket, which must wait until the process is
        // gone.
        co_await runTmux(id, std::move(killServer));
        bool ended = false;
        try {
            ended = co_await launchAwaitProcessEnd(server->pid, dedicatedStopLimit);
        } catch (...) {
            live.replacingServer = false;
            throw;
        }
        if (!ended) {
            live.replacingServer = false;
            throw stillRunning;
        }
    } else {
        // A server that is not dedicated may hold other sessions, so only this one is ended, and a
        // zero exit status is the proof that it was.
        std::vector<std::string> killSession{"kill-session", "-t", name};
        if (co_await runTmux(id, std::move(killSession)) != 0) {
            live.replacingServer = false;
            throw stillRunning;
        }
    }

    // C++ does not allow co_await inside a catch handler, so the exception is kept and the cleanup
    // that awaits runs after it.
    std::exception_ptr failure;
    bool startFailed = false;
    try {
        prepareShortSocket(id, dedicated, currentSocket, shortSocket);
        // Set only once the short path has been prepared. If that step throws, the flag stays
        // false and no kill-server is sent, as this launch has started no server.
        startFailed = true;
        writeServerFiles(id);
        co_await startServer(live, client, tmux, shortSocket, std::move(launch),
                             std::move(launchArguments));
        startFailed = false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await client->close();
        struct stat status {};
        if (startFailed && ::lstat(shortSocket.c_str(), &status) == 0) {
            std::vector<std::string> killServer{"kill-server"};
            co_await runTmux(id, std::move(killServer));
        }
        live.session.state = TerminalSession::State::failed;
        live.session.controller.reset();
        live.lease.reset();
        live.session.failure = std::string(restartFailed);
        append(live, TerminalEvent::Kind::exit, std::nullopt, std::nullopt);
        try {
            live.journal->saveCheckpoint();
        } catch (const std::exception&) {
            // The journal itself holds the exit; the checkpoint catches up later.
        }
        try {
            persist(live);
        } catch (const std::exception&) {
            // The record on disk catches up with the next write of the session.
        }
        live.replacingServer = false;
        std::rethrow_exception(failure);
    }

    // Worked out from the state as it is after the start, because the owner may have been revoked
    // or terminals turned off during the awaits. Revoked outranks disabled, and both outrank the
    // lease; with none of them the option is not set here.
    std::optional<std::string> controllerValue;
    if (revoked_.contains(live.session.owner))
        controllerValue = "revoked";
    else if (!enabled_)
        controllerValue = "disabled";
    else
        controllerValue = live.lease;
    if (controllerValue) {
        try {
            std::string setController =
                "set-option -t " + name + " @corvane-controller " + *controllerValue;
            co_await client->command(std::move(setController));
        } catch (const std::exception&) {
            // Without the option the guard matches no lease, which refuses guarded input.
        }
    }
    // The program now runs under a server started by this helper, so reloadFromEarlierHelper skips
    // the session from now on.
    live.fromEarlierHelper = false;
    live.replacingServer = false;
    co_return true;
}

}  // namespace corvane::terminal
