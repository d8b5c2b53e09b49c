#include "corvane/host/tool_install_hints.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using terminal::TerminalToolRole;

// The agents' npm packages, each with its version, as scripts/install-deps pins them.
std::string pinnedAgentPackages() {
    std::ifstream script("../scripts/install-deps");
    std::stringstream text;
    text << script.rdbuf();
    std::smatch found;
    const std::string all = text.str();
    if (!std::regex_search(all, found, std::regex(R"(agent_packages=\(([^)]*)\))"))) return {};
    return found[1];
}

// Each command installs its tool on Debian; the agents' are the packages and versions this
// project installs and tests with, so that a pin moved in one place is caught in the other. An
// agent goes through the npm this computer has, with sudo only where its global folder needs it;
// apt installs npm only where there is none (or before anything is known). An agent the dependency
// step installed off the search path is linked into it instead.
TEST(ToolInstallHints, EachToolIsInstalledAsThisComputerHasIt) {
    const std::string pinned = pinnedAgentPackages();
    ASSERT_FALSE(pinned.empty()) << "scripts/install-deps names no agent packages";
    std::istringstream packages(pinned);
    std::string codex, claude;
    packages >> codex >> claude;
    ASSERT_TRUE(codex.starts_with("@openai/codex@")) << pinned;
    ASSERT_TRUE(claude.starts_with("@anthropic-ai/claude-code@")) << pinned;

    using Npm = AgentInstallFacts::Npm;
    AgentInstallFacts offPath;
    offPath.npm = Npm::ownPrefix;
    offPath.codex = "/usr/local/lib/corvane-agent-clis/bin/codex";
    AgentInstallFacts offPathWritable = offPath;
    offPathWritable.linkNeedsAdministrator = false;
    struct Case {
        const char* name;
        AgentInstallFacts facts;
        TerminalToolRole role;
        std::optional<std::string> command;
    };
    const auto facts = [](Npm npm) {
        AgentInstallFacts made;
        made.npm = npm;
        return made;
    };
    const Case cases[] = {
        {"tmux", {}, TerminalToolRole::tmux, "sudo apt-get install tmux"},
        {"the shell", {}, TerminalToolRole::shell, std::nullopt},
        {"ripgrep", {}, TerminalToolRole::ripgrep, "sudo apt-get install ripgrep"},
        {"git", {}, TerminalToolRole::git, "sudo apt-get install git"},
        {"tmux with npm", facts(Npm::ownPrefix), TerminalToolRole::tmux,
         "sudo apt-get install tmux"},
        {"nothing known yet",
         {},
         TerminalToolRole::codex,
         "sudo apt-get install npm && sudo npm install --global " + codex},
        {"no npm", facts(Npm::missing), TerminalToolRole::codex,
         "sudo apt-get install npm && sudo npm install --global " + codex},
        {"no npm, Claude", facts(Npm::missing), TerminalToolRole::claude,
         "sudo apt-get install npm && sudo npm install --global " + claude},
        {"npm, a folder of the user's", facts(Npm::ownPrefix), TerminalToolRole::codex,
         "npm install --global " + codex},
        {"npm, a folder of the user's, Claude", facts(Npm::ownPrefix), TerminalToolRole::claude,
         "npm install --global " + claude},
        {"npm, a system folder", facts(Npm::administratorOnly), TerminalToolRole::codex,
         "sudo npm install --global " + codex},
        {"npm, a system folder, Claude", facts(Npm::administratorOnly), TerminalToolRole::claude,
         "sudo npm install --global " + claude},
        {"Codex off the search path", offPath, TerminalToolRole::codex,
         "sudo ln -s /usr/local/lib/corvane-agent-clis/bin/codex /usr/local/bin/codex"},
        {"Codex off the search path, a writable link folder", offPathWritable,
         TerminalToolRole::codex,
         "ln -s /usr/local/lib/corvane-agent-clis/bin/codex /usr/local/bin/codex"},
        {"Claude beside a Codex off the search path", offPath, TerminalToolRole::claude,
         "npm install --global " + claude},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToolInstallHints::installCommand(c.role, c.facts), c.command) << c.name;
}

// The lookup on this computer's real npm and the agents the dependency step installed: npm on the
// search path or not, its global folder named by the environment (one this user owns, where the
// command needs no sudo), and the agents found off the search path only while it does not hold
// them.
TEST(ToolInstallHints, TheLookupFindsNpmAndTheAgentsOffTheSearchPath) {
    const fs::path npm = "/usr/bin/npm";
    if (!fs::exists(npm)) GTEST_SKIP() << "no npm at " << npm;
    char name[] = "/tmp/corvane-tool-hints-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    fs::create_directories(folder / "empty");
    using Npm = AgentInstallFacts::Npm;
    const std::string agents = ToolInstallHints::agentProgramsFolder.string();
    const bool agentsInstalled = fs::exists(ToolInstallHints::agentProgramsFolder / "codex");

    const AgentInstallFacts without =
        ToolInstallHints::lookUp({{"PATH", (folder / "empty").string()}});
    EXPECT_EQ(without.npm, Npm::missing);

    const AgentInstallFacts withNpm =
        ToolInstallHints::lookUp({{"PATH", "/usr/bin:/bin"},
                                  {"HOME", folder.string()},
                                  {"NPM_CONFIG_PREFIX", (folder / "npm-global").string()}});
    EXPECT_EQ(withNpm.npm, Npm::ownPrefix);
    EXPECT_EQ(withNpm.linkNeedsAdministrator, ::access("/usr/local/bin", W_OK) != 0);
    const std::string command =
        ToolInstallHints::installCommand(TerminalToolRole::codex, withNpm).value_or("");
    if (!agentsInstalled) {
        EXPECT_TRUE(command.starts_with("npm install --global @openai/codex@")) << command;
    } else {
        EXPECT_EQ(command, std::string(withNpm.linkNeedsAdministrator ? "sudo " : "") + "ln -s " +
                               agents + "/codex /usr/local/bin/codex");
        EXPECT_EQ(withNpm.codex, ToolInstallHints::agentProgramsFolder / "codex");
        EXPECT_EQ(withNpm.claude, ToolInstallHints::agentProgramsFolder / "claude");
        // With the folder on the search path, nothing is off it.
        const AgentInstallFacts onPath =
            ToolInstallHints::lookUp({{"PATH", agents + ":/usr/bin:/bin"},
                                      {"HOME", folder.string()},
                                      {"NPM_CONFIG_PREFIX", (folder / "npm-global").string()}});
        EXPECT_EQ(onPath.codex, std::nullopt);
        EXPECT_EQ(onPath.claude, std::nullopt);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane::host
