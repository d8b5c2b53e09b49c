/*
 * Works out the shell command that brings a terminal tool onto this machine's search path, and
 * looks up the facts about npm and the agents' programs which that command depends on. Looking up
 * is slow, so it is kept apart from asking: refresh spawns runLookup on the caller's executor,
 * which has lookUp work on a pool thread and then stores the result in one shared state. current
 * copies the facts out of that state. installCommand starts nothing and reads only the facts it is
 * handed.
 */
#include "corvane/host/tool_install_hints.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "corvane/host/agent_integration_model.hpp"
#include "corvane/platform/blocking.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/terminal/tool_discovery.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using terminal::TerminalToolRole;

const log::Logger hintsLogger("net.halberk.corvane.host", "tool-hints");

// How long the login shell, and npm telling its global folder, may each take.
constexpr std::chrono::seconds lookupLimit{5};
// More than this of npm's answer is no folder.
constexpr std::size_t maximumPrefixBytes = 4096;

// The agents' packages and versions are those scripts/install-deps installs.
constexpr std::string_view codexPackage = "@openai/codex@0.177.3";
constexpr std::string_view claudePackage = "@anthropic-ai/claude-code@2.1.348";

// Only an npm whose folder this user may write goes without sudo. For unknown and missing the
// command installs npm first, and the && keeps the package's own install from running when that
// fails.
std::string npmCommand(std::string_view package, AgentInstallFacts::Npm npm) {
    using Npm = AgentInstallFacts::Npm;
    const std::string install = "npm install --global " + std::string(package);
    switch (npm) {
        case Npm::ownPrefix:
            return install;
        case Npm::administratorOnly:
            return "sudo " + install;
        case Npm::unknown:
        case Npm::missing:
            break;
    }
    // Debian's npm installs global packages' programs into /usr/local/bin, on every login
    // shell's search path.
    return "sudo apt-get install npm && sudo " + install;
}

// Whether this user may write `folder`, or, when it is missing, the nearest folder above it.
bool writableByThisUser(fs::path folder) {
    // Climbs to the first folder that exists and answers for that one, since new folders would
    // have to be made there. With /a present and /a/b missing, /a/b/c is tried first, then /a/b,
    // then /a, whose write permission is the answer. A relative path runs out at the empty path
    // and gives false.
    while (!folder.empty()) {
        // AT_EACCESS asks for the effective user and group, which a real write is judged by;
        // without it the real ones would be asked about.
        if (::faccessat(AT_FDCWD, folder.c_str(), F_OK, AT_EACCESS) == 0)
            return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
        // The root is its own parent, so without this the climb would not end if even the root
        // failed the test.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    return false;
}

// Folders carry the execute bit too, hence the test for a regular file. Links are followed, so a
// link to a program counts, and the error_code form turns a failed look at the path into false
// instead of an exception.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// npm's global folder, as the npm at `npm` tells it with `environment`.
std::optional<fs::path> npmGlobalPrefix(const std::string& npm,
                                        const std::map<std::string, std::string>& environment) {
    process::RunOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    options.timeout = lookupLimit;
    options.maxOutputBytes = maximumPrefixBytes;
    try {
        const process::RunResult result = process::run({npm, "prefix", "--global"}, options);
        if (!result.status.succeeded()) return std::nullopt;
        // Without a newline find gives npos, and substr then takes the whole output.
        std::string line = result.output.substr(0, result.output.find('\n'));
        const fs::path prefix(line);
        // This also turns away an empty answer, as an empty path is not absolute.
        if (!prefix.is_absolute()) return std::nullopt;
        return prefix;
    } catch (const process::ProcessError& error) {
        hintsLogger.notice("npm could not tell its global folder: {}", error.what());
        return std::nullopt;
    }
}

// The mutex guards both facts and running; neither may be touched without it.
struct LookupState {
    std::mutex mutex;
    AgentInstallFacts facts;
    bool running = false;
};

LookupState& lookupState() {
    // Made on first use and never deleted, so a lookup still under way when the process exits does
    // not find its state destroyed.
    static LookupState* const state = new LookupState();
    return *state;
}

// The lookup starts a login shell and npm, so it runs on a pool of its own, off the caller's
// executor, which it resumes on to tell `done`.
ElasticThreadPool& lookupPool() {
    static ElasticThreadPool* const pool = new ElasticThreadPool();
    return *pool;
}

asio::awaitable<void> runLookup(std::function<void()> done) {
    std::function<AgentInstallFacts()> work = [] {
        return ToolInstallHints::lookUp(userLoginEnvironment(lookupLimit));
    };
    // Stays empty when the lookup throws, which is how the steps below tell failure from success.
    std::optional<AgentInstallFacts> facts;
    try {
        facts = co_await awaitOnPool(lookupPool(), std::move(work));
    } catch (const std::exception& error) {
        hintsLogger.error("the agents' install commands were not looked up: {}", error.what());
    }
    LookupState& state = lookupState();
    {
        // The block ends the lock before done is called: done may well call current or refresh,
        // and locking this mutex twice on one thread would hang.
        const std::lock_guard lock(state.mutex);
        // After a failure the facts of the last successful lookup stay in place.
        if (facts) state.facts = std::move(*facts);
        // Cleared on failure too, or refresh would return early from then on.
        state.running = false;
    }
    if (facts && done) done();
}

}  // namespace

const fs::path ToolInstallHints::agentProgramsFolder = fs::path(CORVANE_AGENT_CLIS) / "bin";

std::optional<std::string> ToolInstallHints::installCommand(TerminalToolRole role,
                                                            const AgentInstallFacts& facts) {
    // A program that is already installed but off the search path needs a link and no install, so
    // this comes first. For /a/bin/x and a link folder /b that needs the administrator, the
    // command is "sudo ln -s /a/bin/x /b/x".
    if (const auto program = programOffSearchPath(role, facts))
        return std::string(facts.linkNeedsAdministrator ? "sudo " : "") + "ln -s " +
               program->string() + " " + (fs::path(linkFolder) / program->filename()).string();
    switch (role) {
        case TerminalToolRole::tmux:
            return "sudo apt-get install tmux";
        case TerminalToolRole::shell:
            return std::nullopt;
        case TerminalToolRole::codex:
            return npmCommand(codexPackage, facts.npm);
        case TerminalToolRole::claude:
            return npmCommand(claudePackage, facts.npm);
        case TerminalToolRole::ripgrep:
            return "sudo apt-get install ripgrep";
        case TerminalToolRole::git:
            return "sudo apt-get install git";
    }
    return std::nullopt;
}

std::optional<fs::path> ToolInstallHints::programOffSearchPath(TerminalToolRole role,
                                                               const AgentInstallFacts& facts) {
    if (role == TerminalToolRole::codex) return facts.codex;
    if (role == TerminalToolRole::claude) return facts.claude;
    return std::nullopt;
}

std::optional<std::string> ToolInstallHints::signInHint(TerminalToolRole role) {
    switch (role) {
        case TerminalToolRole::codex:
            return std::string("Run `codex`") + " once in Terminal to sign in";
        case TerminalToolRole::claude:
            return std::string("Run `claude`") + " once in Terminal to sign in";
        case TerminalToolRole::tmux:
        case TerminalToolRole::shell:
        case TerminalToolRole::ripgrep:
        case TerminalToolRole::git:
            return std::nullopt;
    }
    return std::nullopt;
}

// Starts npm and waits for it, so it must not run on an executor that has to stay responsive.
// Searches go by the environment passed in, not by this process's own.
AgentInstallFacts ToolInstallHints::lookUp(const std::map<std::string, std::string>& environment) {
    using Npm = AgentInstallFacts::Npm;
    AgentInstallFacts facts;
    if (const auto npm = terminal::TerminalToolDiscovery::executableOnPath("npm", environment)) {
        // When npm cannot tell its folder the result is administratorOnly, so the command offered
        // gets sudo.
        const std::optional<fs::path> prefix = npmGlobalPrefix(*npm, environment);
        // npm writes a global package below its folder's "lib" and links its programs into "bin".
        facts.npm =
            prefix && writableByThisUser(*prefix / "lib") && writableByThisUser(*prefix / "bin")
                ? Npm::ownPrefix
                : Npm::administratorOnly;
    } else {
        facts.npm = Npm::missing;
    }
    // Pairs each agent's role with the address of its field, so one loop body fills both. A field
    // stays empty unless the program is off the search path and present in agentProgramsFolder.
    for (const auto& [role, found] : {std::pair{TerminalToolRole::codex, &facts.codex},
                                      std::pair{TerminalToolRole::claude, &facts.claude}}) {
        const std::string name(json::rawText(role));
        const fs::path program = agentProgramsFolder / name;
        if (!terminal::TerminalToolDiscovery::executableOnPath(name, environment) &&
            isExecutableFile(program))
            *found = program;
    }
    facts.linkNeedsAdministrator = !writableByThisUser(fs::path(linkFolder));
    return facts;
}

AgentInstallFacts AgentInstallLookup::current() {
    LookupState& state = lookupState();
    const std::lock_guard lock(state.mutex);
    return state.facts;
}

void AgentInstallLookup::refresh(asio::any_io_executor main, std::function<void()> done) {
    LookupState& state = lookupState();
    {
        const std::lock_guard lock(state.mutex);
        // A refresh asked for during a lookup is dropped together with its done, which is then
        // never called. Callers cannot count on one call of done for each refresh.
        if (state.running) return;
        // Set under the same lock as the test above, so two callers at once cannot both start a
        // lookup.
        state.running = true;
    }
    asio::co_spawn(main, runLookup(std::move(done)), asio::detached);
}

}  // namespace corvane::host
