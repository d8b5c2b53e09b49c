// An agent's MCP registration of Corvane, worked out on a private copy of its configuration file
// in a scratch folder, the result put in place by a rename only when the user's file did not
// change meanwhile; and the read-only inspection of it. Claude Code's is made and removed by its
// own command line. Codex's is Corvane's own table in config.toml, added and taken out as text
// (codex_text) so that every other byte stays as it was, and checked by Codex's own command line
// on the copy: it starts the helper link with "mcp", passes XDG_RUNTIME_DIR through from Codex's
// environment by name (Codex starts servers with a cleaned environment) and, with the owner's
// consent at the agents step, approves Corvane's own tools ahead of time, so that their calls do
// not stop at Codex's approval prompt.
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
// ownership record's value). With `approveTools` (the owner agreed at the agents step) a Codex
// registration approves Corvane's own tools. The status on success; Failure, the file layer's,
// the JSON reader's or the process layer's error otherwise.
AgentIntegrationStatus reconcileProvider(const CommandRunner& runner, std::string_view provider,
                                         const std::filesystem::path& executable,
                                         const std::filesystem::path& helperLink, bool enabled,
                                         const std::optional<std::string>& previous,
                                         const std::filesystem::path& stateRoot,
                                         bool approveTools = false);

// The variable a Codex registration passes through to Corvane's server by name: never as a value,
// which would be wrong at the next login.
inline constexpr std::string_view passedRuntimeVariable = "XDG_RUNTIME_DIR";

// What the configuration file says of the registration, read only and never failing.
AgentIntegrationStatus inspectProvider(const CommandRunner& runner, std::string_view provider,
                                       const std::filesystem::path& helperLink,
                                       const std::filesystem::path& helper);

// Whether `name` is a scratch folder's name: a UUID in its upper-case text form.
bool isScratchName(std::string_view name);

}  // namespace corvane::core::agent_integration
