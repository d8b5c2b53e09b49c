// An agent's MCP registration of Corvane: made, kept or removed through the agent's own command
// line, run on a private copy of its configuration file in a scratch folder, the result put in
// place by a rename only when the user's file did not change meanwhile; and the read-only
// inspection of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent_integration_runner.hpp"
#include "corvane/core/agent_integration_status.hpp"

namespace corvane::core::agent_integration {

// The agent's configuration file: Codex's "config.toml" in CODEX_HOME (else ~/.codex), Claude
// Code's ".claude.json" in CLAUDE_CONFIG_DIR (else in the home folder itself).
std::filesystem::path configurationFile(std::string_view provider,
                                        const std::filesystem::path& home,
                                        const AgentIntegrationInstaller::Environment& environment);

// Brings `provider`'s registration of the helper link `helperLink` to the wanted state with the
// agent's program `executable`, trusting an entry whose command is the link or `previous` (the
// ownership record's value). The status on success; Failure, the file layer's, the JSON
// reader's or the process layer's error otherwise.
AgentIntegrationStatus reconcileProvider(const CommandRunner& runner, std::string_view provider,
                                         const std::filesystem::path& executable,
                                         const std::filesystem::path& helperLink, bool enabled,
                                         const std::optional<std::string>& previous,
                                         const std::filesystem::path& stateRoot);

// What the configuration file says of the registration, read only and never failing.
AgentIntegrationStatus inspectProvider(const CommandRunner& runner, std::string_view provider,
                                       const std::filesystem::path& helperLink,
                                       const std::filesystem::path& helper);

// Whether `name` is a scratch folder's name: a UUID in its upper-case text form.
bool isScratchName(std::string_view name);

}  // namespace corvane::core::agent_integration
