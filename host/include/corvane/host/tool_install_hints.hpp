// What the setup tells the owner about installing and signing in to terminal tools: the command
// that installs each tool on this system (Debian's packages, and the agents' npm packages at the
// versions this project is tested with), and the sign-in hint of each agent.
#pragma once

#include <optional>
#include <string>

#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::host {

struct ToolInstallHints {
    ToolInstallHints() = delete;
    // The command a person runs in a terminal to install `role`, e.g. "sudo apt-get install
    // tmux"; nothing for the shell, which every account has.
    static std::optional<std::string> installCommand(terminal::TerminalToolRole role);
    // "Run `codex` once in Terminal to sign in" for an agent; nothing for the other tools.
    static std::optional<std::string> signInHint(terminal::TerminalToolRole role);
};

}  // namespace corvane::host
