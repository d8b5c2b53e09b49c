// The app's one model of the coding-agent integrations: the automatic-integration switch (kept as
// "agentIntegrationsDisabled" in the app's user defaults), the installer's last statuses, and
// refreshes that run the installer off the main executor. A refresh not asked for by a person
// only looks (inspect) while the setup does not yet allow automatic changes; otherwise it brings
// the agents in line with the switch (reconcile). One refresh runs at a time; a switch turned
// while one runs is followed by one more refresh, as the first was asked. Codex's trust of
// Corvane's hooks follows the owner's agreement at the agents step, which turning the switch off
// takes back.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/core/agent_integration_status.hpp"
#include "corvane/host/setup_environment.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/user_defaults.hpp"

namespace corvane::host {

inline constexpr std::string_view agentIntegrationsDisabledKey =
    core::agent_integration_defaults::integrationsDisabled;
// The phone skill inside the product folder.
inline constexpr std::string_view agentSkillBelowFolder = "share/corvane/AgentSkills/corvane-phone";

// The process environment with the PATH of the user's login shell added (the shell from the
// account database; at most `limit` for the probe). Blocks; runs off the main executor.
std::map<std::string, std::string> userLoginEnvironment(std::chrono::nanoseconds limit);

// The installer's work for the user's home folder and login environment (the model's default
// work), blocking: inspect when `readOnly`, else reconcile with `enabled`. With
// `codexHooksAllowed` Codex's trust is recorded for the hooks a launch of the Codex program found
// passes, as the terminals' launcher makes them for `helper` and that program's version.
std::vector<core::AgentIntegrationStatus> runAgentIntegrations(
    const std::filesystem::path& home, const std::map<std::string, std::string>& environment,
    bool readOnly, bool enabled, bool codexHooksAllowed, const std::filesystem::path& helper,
    const std::filesystem::path& skill);

// The Settings row of Codex's trust of Corvane's hooks, from the installer's statuses: shown
// while the integration is on and Codex is there; "Trusted" once Codex runs them without asking,
// else "Not trusted" with what the owner does about it.
struct CodexHooksSetting {
    bool shown = false;
    std::string value;
    std::string caption;
    bool operator==(const CodexHooksSetting&) const = default;
};
CodexHooksSetting codexHooksSetting(const std::vector<core::AgentIntegrationStatus>& statuses,
                                    bool enabled);

class AgentIntegrationModel final : public HostAgentIntegrationModel,
                                    public std::enable_shared_from_this<AgentIntegrationModel> {
  public:
    using Statuses = std::vector<core::AgentIntegrationStatus>;
    // The installer's work with the tool and skill of this copy: inspect when `readOnly`, else
    // reconcile with `enabled`, recording Codex's trust of the hooks its launches pass when
    // `codexHooksAllowed`. Runs off the main executor and resumes on it.
    using Work = std::function<asio::awaitable<Statuses>(
        bool readOnly, bool enabled, bool codexHooksAllowed, std::filesystem::path helper,
        std::filesystem::path skill)>;

    static constexpr std::chrono::seconds loginEnvironmentLimit{5};

    struct Options {
        std::shared_ptr<UserDefaults> defaults;              // the standard domain
        std::optional<std::filesystem::path> productFolder;  // programs::installPrefix()
        Work work;  // the installer for the home folder and the user's login environment
    };

    static std::shared_ptr<AgentIntegrationModel> create(asio::any_io_executor main,
                                                         Options options);
    // The app's one instance, created on first use on `main`.
    static const std::shared_ptr<AgentIntegrationModel>& shared(const asio::any_io_executor& main);

    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override;
    Statuses statuses() const override { return statuses_; }
    Published<bool>& refreshing() override { return refreshing_; }
    void refresh(bool userInitiated) override;

  private:
    AgentIntegrationModel(asio::any_io_executor main, Options options);
    asio::awaitable<void> runRefresh(bool userInitiated, bool readOnly, bool startEnabled,
                                     bool codexHooksAllowed, std::filesystem::path helper,
                                     std::filesystem::path skill);

    asio::any_io_executor main_;
    std::shared_ptr<UserDefaults> defaults_;
    std::filesystem::path productFolder_;
    Work work_;
    Statuses statuses_;
    Published<bool> refreshing_{false};
    bool enabled_ = true;
};

}  // namespace corvane::host
