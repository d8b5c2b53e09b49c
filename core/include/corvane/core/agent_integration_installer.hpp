// Connects the coding agents Codex and Claude Code to Corvane: registers the command-line tool
// corvane-terminal as their MCP server "corvane", links the phone skill folder into each agent's
// skills folder, and keeps one link to the tool in the user's ~/.local/bin that the registrations
// name, so that moving or replacing the app changes only that link.
//
// Nothing that is not provably the installer's own is changed: a state folder in the product
// folder keeps an ownership record of what it made, and an agent's configuration file is changed
// on a private copy that replaces the real file by a rename when the real file did not change
// meanwhile: Claude Code's by its own command line, Codex's by adding and taking out Corvane's
// own tables as text, which Codex's own programs then read back to check, so that every other
// byte of the user's file stays as it was. Codex's trust of Corvane's hooks is recorded the same
// way, with the hashes Codex's app-server reports, once the user allowed it; with that consent
// the registration also approves Corvane's own tools in Codex. Every outcome is a status line;
// nothing throws.
//
// Both operations block their caller (reconcile for up to tens of seconds while child processes
// run). One reconcile runs at a time in a process (the next waits) and across processes (the
// next is refused at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/agent_integration_status.hpp"

namespace corvane::core {

// The owner's choices the installer follows, as the app's user defaults (which the service
// shares) keep them: automatic integration turned off, and the agreement at the agents step that
// Codex runs Corvane's hooks, and Corvane's own tools, without asking.
namespace agent_integration_defaults {
inline constexpr std::string_view integrationsDisabled = "agentIntegrationsDisabled";
inline constexpr std::string_view codexHooksAllowed = "codexHooksAllowed";
}  // namespace agent_integration_defaults

// Codex's trust of the hooks each Codex launch passes. Codex runs a hook only once the user
// trusted it; with `allowed` (the user agreed that Codex runs Corvane's hooks without asking)
// and the integration on, reconcile records that trust for exactly these hooks, through
// Codex's own app-server; otherwise it takes out the trust it recorded.
struct AgentIntegrationHookTrust {
    bool allowed = false;
    // The hook overrides a launch of the Codex program `codex` passes ("--config" and
    // "hooks.<event>=…" in pairs), asked with the installer's environment.
    std::function<std::vector<std::string>(const std::string& codex,
                                           const std::map<std::string, std::string>& environment)>
        launchHooks;
};

class AgentIntegrationInstaller {
  public:
    using Environment = std::map<std::string, std::string>;

    // The bounds of every child process and configuration read.
    struct Limits {
        // A child still running this long after its start gets SIGTERM, and SIGKILL the grace
        // later; either way the command fails.
        std::chrono::milliseconds commandTimeout{15'000};
        std::chrono::milliseconds terminationGrace{1'000};
        // How long after a child's end its output may take to end (a grandchild holding it).
        std::chrono::milliseconds outputEndWait{1'000};
        // More output than this fails the command.
        std::size_t maxOutputBytes = 1'048'576;
        // A larger agent configuration file is refused.
        std::size_t maxConfigurationBytes = 4'194'304;
        // When not -1, a descriptor that becomes readable once the caller stops waiting: Codex's
        // app-server then ends at once (SIGTERM, SIGKILL the grace later) and its request fails.
        int stopDescriptor = -1;
    };

    // `home` is the user's home folder; `environment` the user's login environment, which finds
    // the agents' programs, names their configuration folders and is the whole environment of
    // every child started.
    AgentIntegrationInstaller(std::filesystem::path home, Environment environment);
    AgentIntegrationInstaller(std::filesystem::path home, Environment environment, Limits limits);

    // Brings links and registrations to the wanted state. `helper` is the corvane-terminal inside
    // the running app, `skill` its skill folder "corvane-phone". With `enabled` the links are
    // made, the helper is probed as an MCP server and registered with each installed agent;
    // without, whatever of this the installer owns is removed, except the helper link. Codex's
    // trust of the hooks follows `hookTrust`, reported as "codex-hooks" after "codex" whenever
    // there is something to tell.
    std::vector<AgentIntegrationStatus> reconcile(const std::filesystem::path& helper,
                                                  const std::filesystem::path& skill, bool enabled,
                                                  const AgentIntegrationHookTrust& hookTrust = {});

    // Codex's trust of the hooks a launch of the Codex program on the PATH passes, as Codex's own
    // app-server tells it with the user's configuration as it stands (the check behind the
    // "codex-hooks" status, made by Codex itself): true when it trusts every one, false when it
    // does not, none when it cannot tell (no Codex, no hooks, an app-server that fails). Changes
    // nothing; never throws. The service asks it once per start, since a copy of the product that
    // moved passes hooks of another path, which Codex trusts no longer.
    std::optional<bool> codexTrustsHooks(const std::filesystem::path& helper,
                                         const AgentIntegrationHookTrust& hookTrust) const;
    // Records Codex's trust of those hooks again as reconcile does, under its locks, when
    // `hookTrust.allowed` (the owner agreed at the agents step): the "codex-hooks" status, none
    // when there is nothing to record (no Codex, or not allowed). Links and registrations are left
    // as they are.
    std::optional<AgentIntegrationStatus> recordCodexHookTrust(
        const std::filesystem::path& helper, const AgentIntegrationHookTrust& hookTrust);

    // The same picture without changing anything, taking no lock and running no program; Codex's
    // trust of the hooks shows as "codex-hooks" when the files tell it is in place.
    std::vector<AgentIntegrationStatus> inspect(const std::filesystem::path& helper,
                                                const std::filesystem::path& skill) const;

    // The folder of "reconcile.lock", "ownership.json" and the scratch folders: "Corvane/
    // AgentIntegrations" in the data folder of `home` and `environment`.
    std::filesystem::path stateFolder() const;
    // The link ~/.local/bin/corvane-terminal that the registrations name.
    std::filesystem::path helperLink() const;

  private:
    std::filesystem::path home_;
    Environment environment_;
    Limits limits_;
};

}  // namespace corvane::core
