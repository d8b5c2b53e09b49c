#include "corvane/host/tool_install_hints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace corvane::host {
namespace {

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
// project installs and tests with, so that a pin moved in one place is caught in the other.
TEST(ToolInstallHints, EachToolIsInstalledAsOnThisProjectsOwnMachines) {
    const std::string pinned = pinnedAgentPackages();
    ASSERT_FALSE(pinned.empty()) << "scripts/install-deps names no agent packages";
    std::istringstream packages(pinned);
    std::string codex, claude;
    packages >> codex >> claude;
    ASSERT_TRUE(codex.starts_with("@openai/codex@")) << pinned;
    ASSERT_TRUE(claude.starts_with("@anthropic-ai/claude-code@")) << pinned;

    const std::pair<TerminalToolRole, std::optional<std::string>> cases[] = {
        {TerminalToolRole::tmux, "sudo apt-get install tmux"},
        {TerminalToolRole::shell, std::nullopt},
        {TerminalToolRole::codex, "sudo apt-get install npm && sudo npm install --global " + codex},
        {TerminalToolRole::claude,
         "sudo apt-get install npm && sudo npm install --global " + claude},
        {TerminalToolRole::ripgrep, "sudo apt-get install ripgrep"},
        {TerminalToolRole::git, "sudo apt-get install git"},
    };
    for (const auto& [role, command] : cases)
        EXPECT_EQ(ToolInstallHints::installCommand(role), command) << static_cast<int>(role);
}

}  // namespace
}  // namespace corvane::host
