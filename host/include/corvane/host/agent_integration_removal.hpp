// Takes the app's agent integrations back out when it is uninstalled: the integration installer
// switches them off (it removes only what its ownership record says it made, Codex's trust of
// Corvane's hooks among it), the removal checks that no agent that held our entry or that trust
// still does, removes the tool link ~/.local/bin/corvane-terminal
// when it points at this copy's tool, and removes the integration records once all is clean. Each
// thing that stayed is one sentence. It never edits an agent's configuration itself.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane::host {

struct AgentIntegrationRemoval {
    std::filesystem::path home;
    // The login environment; CODEX_HOME and CLAUDE_CONFIG_DIR name the agents' folders.
    std::map<std::string, std::string> environment;
    std::filesystem::path helper;  // bin/corvane-terminal of this copy
    std::filesystem::path skill;   // share/corvane/AgentSkills/corvane-phone of this copy

    // The sentences of what stayed, in the order found; empty when everything of ours is gone.
    // Blocks while the installer works; never throws.
    std::vector<std::string> run() const;
};

}  // namespace corvane::host
