#include "corvane/host/tool_install_hints.hpp"

namespace corvane::host {

std::optional<std::string> ToolInstallHints::installCommand(terminal::TerminalToolRole role) {
    using terminal::TerminalToolRole;
    // The agents' packages and versions are those scripts/install-deps installs; Debian's npm
    // installs global packages' programs into /usr/local/bin, on every login shell's PATH.
    switch (role) {
        case TerminalToolRole::tmux:
            return "sudo apt-get install tmux";
        case TerminalToolRole::shell:
            return std::nullopt;
        case TerminalToolRole::codex:
            return "sudo apt-get install npm && sudo npm install --global @openai/codex@0.177.3";
        case TerminalToolRole::claude:
            return "sudo apt-get install npm && sudo npm install --global "
                   "@anthropic-ai/claude-code@2.1.348";
        case TerminalToolRole::ripgrep:
            return "sudo apt-get install ripgrep";
        case TerminalToolRole::git:
            return "sudo apt-get install git";
    }
    return std::nullopt;
}

std::optional<std::string> ToolInstallHints::signInHint(terminal::TerminalToolRole role) {
    using terminal::TerminalToolRole;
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

}  // namespace corvane::host
