// One line of the agent-integration status list that the host app shows: what a line is about
// (an agent, a managed link, or the integration as a whole), its state and one sentence for the
// user. Every outcome of the agent integration installer is one of the outcomes below.
#pragma once

#include <string>
#include <string_view>

#include "corvane/core/sentences.hpp"

namespace corvane::core {

// The state texts, never translated.
namespace agent_integration_state {
inline constexpr std::string_view installed = "Installed";
inline constexpr std::string_view notInstalled = "Not installed";
inline constexpr std::string_view disabled = "Disabled";
inline constexpr std::string_view conflict = "Conflict";
inline constexpr std::string_view needsSessionReload = "Needs session reload";
}  // namespace agent_integration_state

// A state with its English detail sentence, one of the keys of sentences::table.
struct AgentIntegrationOutcome {
    std::string_view state;
    std::string_view detail;
};

// Every outcome the installer can report.
namespace agent_integration_outcome {
using namespace agent_integration_state;
// The state folder cannot be made.
inline constexpr AgentIntegrationOutcome stateUnwritable{conflict,
                                                         sentences::integrationStateUnwritable};
// The lock file cannot be opened.
inline constexpr AgentIntegrationOutcome lockUnavailable{conflict,
                                                         sentences::integrationLockUnavailable};
// Another process holds the lock file.
inline constexpr AgentIntegrationOutcome refreshRunning{conflict,
                                                        sentences::integrationRefreshRunning};
// A managed link's place holds something not ours, or changing the link failed.
inline constexpr AgentIntegrationOutcome userEntryPreserved{
    conflict, sentences::integrationUserEntryPreserved};
// The command-line tool inside the app does not answer as an MCP server.
inline constexpr AgentIntegrationOutcome handshakeFailed{conflict,
                                                         sentences::integrationHandshakeFailed};
// The agent's program is not on the search path.
inline constexpr AgentIntegrationOutcome providerMissing{notInstalled,
                                                         sentences::integrationProviderMissing};
// The agent's registration was refused or failed.
inline constexpr AgentIntegrationOutcome configurationPreserved{
    conflict, sentences::integrationConfigurationPreserved};
// Integration is on, but the agent's own configuration turns our server off.
inline constexpr AgentIntegrationOutcome providerDisablesCorvane{
    disabled, sentences::integrationProviderDisablesCorvane};
// The registration is there and right.
inline constexpr AgentIntegrationOutcome registered{installed, sentences::integrationRegistered};
// Integration is off and nothing of ours is there.
inline constexpr AgentIntegrationOutcome integrationDisabled{disabled,
                                                             sentences::integrationDisabled};
// The registration was written just now.
inline constexpr AgentIntegrationOutcome registeredNow{needsSessionReload,
                                                       sentences::integrationRegisteredNow};
// Integration is off and our registration was removed just now.
inline constexpr AgentIntegrationOutcome registrationRemoved{
    disabled, sentences::integrationRegistrationRemoved};
// Inspection finds no registration.
inline constexpr AgentIntegrationOutcome notSetUp{disabled, sentences::integrationNotSetUp};
// Codex runs Corvane's hooks without asking: their trust is recorded, or the user gave it in
// Codex.
inline constexpr AgentIntegrationOutcome hooksTrusted{installed, sentences::codexHooksTrusted};
// The trust could not be recorded: the user gives it in Codex's own review of the hooks.
inline constexpr AgentIntegrationOutcome hooksNeedReview{notInstalled,
                                                         sentences::codexHooksNeedReview};
// The trust the installer recorded was taken out just now.
inline constexpr AgentIntegrationOutcome hooksTrustRemoved{disabled,
                                                           sentences::codexHooksTrustRemoved};
// The trust the installer recorded could not be taken out.
inline constexpr AgentIntegrationOutcome hooksTrustKept{conflict, sentences::codexHooksTrustKept};
// Writing the ownership record at the end failed.
inline constexpr AgentIntegrationOutcome ownershipUnsaved{conflict,
                                                          sentences::integrationOwnershipUnsaved};
}  // namespace agent_integration_outcome

struct AgentIntegrationStatus {
    // "codex" or "claude" (an agent), "codex-hooks" (Codex's trust of Corvane's hooks),
    // "helper", "codex-skill" or "claude-skill" (a managed link), or "corvane" (the integration
    // as a whole).
    std::string provider;
    std::string state;
    std::string detail;

    // A status of `provider` with the outcome's detail in the user's language.
    static AgentIntegrationStatus make(std::string provider, AgentIntegrationOutcome outcome);

    const std::string& id() const { return provider; }
    // The provider capitalised word by word, a hyphen starting a word: "Claude-Skill".
    std::string title() const;

    bool operator==(const AgentIntegrationStatus&) const = default;
};

}  // namespace corvane::core
