// What the setup tells the owner about installing and signing in to terminal tools: the command
// that installs each tool on this system (Debian's packages, and the agents' npm packages at the
// versions this project is tested with), and the sign-in hint of each agent.
//
// An agent's command depends on what this computer has, which AgentInstallLookup finds out off
// the main executor: with npm on the login shell's search path it is that npm's global install
// (with sudo only where its global folder needs it), and apt installs npm first only where there
// is none. An agent that this project's dependency step installed (scripts/install-deps, into a
// folder of its own that no login shell searches) is not installed again: the command links it
// into /usr/local/bin, which every login shell searches.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::host {

// What the agents' install commands depend on.
struct AgentInstallFacts {
    enum class Npm {
        unknown,           // not looked up yet
        missing,           // no npm on the login shell's search path
        ownPrefix,         // npm's global folder can be written by this user
        administratorOnly  // only with sudo
    };
    Npm npm = Npm::unknown;
    // The agents' programs in the dependency step's folder, where they are.
    std::optional<std::filesystem::path> codex;
    std::optional<std::filesystem::path> claude;
    // Whether the folder the link goes into needs sudo to be written.
    bool linkNeedsAdministrator = true;
    bool operator==(const AgentInstallFacts&) const = default;
};

struct ToolInstallHints {
    ToolInstallHints() = delete;

    // The folder the dependency step installs the agents' programs into ("bin" inside it), and
    // the folder their links go into.
    static const std::filesystem::path agentProgramsFolder;
    static constexpr std::string_view linkFolder = "/usr/local/bin";

    // The command a person runs in a terminal to install `role` on this computer as `facts`
    // describe it, e.g. "sudo apt-get install tmux"; nothing for the shell, which every account
    // has. For an agent in the dependency step's folder, the link that puts it on the search path.
    static std::optional<std::string> installCommand(terminal::TerminalToolRole role,
                                                     const AgentInstallFacts& facts = {});
    // The agent's program in the dependency step's folder, when `facts` found it there.
    static std::optional<std::filesystem::path> programOffSearchPath(
        terminal::TerminalToolRole role, const AgentInstallFacts& facts);
    // "Run `codex` once in Terminal to sign in" for an agent; nothing for the other tools.
    static std::optional<std::string> signInHint(terminal::TerminalToolRole role);

    // Finds the facts out in `loginEnvironment` (the environment a login shell has): npm on its
    // search path, npm's global folder ("npm prefix --global", within 5 s) and whether this user
    // can write it, the agents in the dependency step's folder that are not on the search path,
    // and whether the link folder can be written. Blocks for as long as npm takes.
    static AgentInstallFacts lookUp(const std::map<std::string, std::string>& loginEnvironment);
};

// The facts, looked up off the main executor and kept for the whole process; readers copy the
// last result.
class AgentInstallLookup {
  public:
    AgentInstallLookup() = delete;
    // The last result; `unknown` npm before the first lookup ends.
    static AgentInstallFacts current();
    // Looks the facts up again on a pool of its own, in the login environment of this user's
    // shell (started with a limit of 5 s), unless a lookup runs already; `done` then runs on
    // `main` once the new result is stored (not when `main` is gone by then).
    static void refresh(asio::any_io_executor main, std::function<void()> done);
};

}  // namespace corvane::host
