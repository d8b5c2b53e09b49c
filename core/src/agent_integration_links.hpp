// The three symbolic links the agent integration installer keeps: the helper link that the agents'
// registrations name, and the skill folder's link in each agent's skills folder. A link is
// changed or removed only when it is provably the installer's own: its text is the target's path,
// the target's path in the standard installed folder, or what the ownership record says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent_integration_readers.hpp"
#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/core/agent_integration_status.hpp"

namespace corvane::core::agent_integration {

struct ManagedLink {
    std::string name;                // "helper", "codex-skill" or "claude-skill"
    std::filesystem::path location;  // where the link stands
    std::filesystem::path target;    // what it points to in the running app
    std::string standardTarget;      // the target in the standard installed folder
};

// The helper link, ~/.local/bin/corvane-terminal.
std::filesystem::path helperLinkPath(const std::filesystem::path& home);
// Claude Code's configuration folder: CLAUDE_CONFIG_DIR, else ~/.claude.
std::filesystem::path claudeConfigurationFolder(
    const std::filesystem::path& home, const AgentIntegrationInstaller::Environment& environment);

// The three links, in the order they are handled.
std::vector<ManagedLink> managedLinks(const std::filesystem::path& home,
                                      const AgentIntegrationInstaller::Environment& environment,
                                      const std::filesystem::path& helper,
                                      const std::filesystem::path& skill);

// Makes (with `enabled`; the helper link always) or removes each link that is free or ours,
// keeping the record's entries in step, and appends a conflict for each left alone or that could
// not be changed.
void reconcileLinks(const std::vector<ManagedLink>& links, bool enabled, OwnershipRecord& record,
                    std::vector<AgentIntegrationStatus>& statuses);

// Appends a conflict for each link location held by something not ours; changes nothing.
void inspectLinks(const std::vector<ManagedLink>& links, const OwnershipRecord& record,
                  std::vector<AgentIntegrationStatus>& statuses);

}  // namespace corvane::core::agent_integration
