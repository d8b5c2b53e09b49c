/*
 * Asks the installer whether Codex trusts a helper's hooks and, where the user's defaults permit,
 * has it record a missing trust. The result is reported as recorded only after a second query
 * confirms it.
 */
#include "corvane/service/codex_hook_trust.hpp"

#include <optional>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/terminal/provider_hooks.hpp"

namespace corvane::service {
namespace {

const log::Logger trustLogger("net.halberk.corvane", "codex-hooks");

}  // namespace

CodexHookTrust checkCodexHookTrust(const CodexHookTrustCheck& check, UserDefaults& defaults) {
    namespace keys = core::agent_integration_defaults;
    core::AgentIntegrationHookTrust hookTrust;
    // An unset permission counts as refused and an unset disable switch as off. With both set to
    // true the result is false, so disabling wins.
    hookTrust.allowed = defaults.boolean(keys::codexHooksAllowed).value_or(false) &&
                        !defaults.boolean(keys::integrationsDisabled).value_or(false);
    // The callback holds its own copy of the helper, so it does not depend on the lifetime of the
    // caller's check.
    hookTrust.launchHooks = [helper = check.helper](
                                const std::string& codex,
                                const std::map<std::string, std::string>& environment) {
        return terminal::TerminalProviderHooks::codexLaunchHookOverrides(helper.string(), codex,
                                                                         environment);
    };
    core::AgentIntegrationInstaller::Limits limits;
    limits.stopDescriptor = check.stopDescriptor;
    core::AgentIntegrationInstaller installer(check.home, check.environment, limits);
    const std::optional<bool> trusted = installer.codexTrustsHooks(check.helper, hookTrust);
    // No answer is kept apart from a plain no: nothing is recorded or logged.
    if (!trusted) return CodexHookTrust::unknown;
    if (*trusted) return CodexHookTrust::trusted;
    if (hookTrust.allowed) {
        const std::optional<core::AgentIntegrationStatus> recorded =
            installer.recordCodexHookTrust(check.helper, hookTrust);
        // An installed state alone is not enough. If the second query has no answer, the empty
        // optional does not equal true, and the result is untrusted.
        if (recorded && recorded->state == core::agent_integration_state::installed &&
            installer.codexTrustsHooks(check.helper, hookTrust) == true) {
            trustLogger.notice("Codex's trust of the hooks of {} was recorded again",
                               check.helper.string());
            return CodexHookTrust::recorded;
        }
    }
    trustLogger.notice("Codex does not trust the hooks of {}: its terminals' turns will not show",
                       check.helper.string());
    return CodexHookTrust::untrusted;
}

}  // namespace corvane::service
