/*
 * Connects the agents to this product, or disconnects them, and holds the resulting statuses for
 * the user interface. A refresh takes the switch and the remembered choices on the main executor,
 * hands copies of them to a pool thread where the blocking installer work runs, and stores the
 * statuses back on the main executor. One refresh runs at a time; if the switch differs at its end
 * from its value at the start, another follows. The free functions do the installer's work, find
 * the login environment and turn statuses into the text of the Codex hooks setting.
 */
#include "corvane/host/agent_integration_model.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/host/setup_memory.hpp"
#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/tool_discovery.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using terminal::TerminalToolDiscovery;

// The pool is made on first use and never deleted, so no static destructor takes it down at exit
// while work may still be running on it.
ElasticThreadPool& integrationPool() {
    static ElasticThreadPool* const pool = new ElasticThreadPool();
    return *pool;
}

asio::awaitable<AgentIntegrationModel::Statuses> installerWork(bool readOnly, bool enabled,
                                                               bool codexHooksAllowed,
                                                               fs::path helper, fs::path skill) {
    // The lambda copies all it needs because it runs on another thread. Both the login shell and
    // the installer block, which is why they are kept off the caller's executor.
    std::function<AgentIntegrationModel::Statuses()> work = [=] {
        return runAgentIntegrations(
            files::homeFolder(), userLoginEnvironment(AgentIntegrationModel::loginEnvironmentLimit),
            readOnly, enabled, codexHooksAllowed, helper, skill);
    };
    co_return co_await awaitOnPool(integrationPool(), std::move(work));
}

}  // namespace

std::vector<core::AgentIntegrationStatus> runAgentIntegrations(
    const fs::path& home, const std::map<std::string, std::string>& environment, bool readOnly,
    bool enabled, bool codexHooksAllowed, const fs::path& helper, const fs::path& skill) {
    core::AgentIntegrationInstaller installer(home, environment);
    // With `readOnly` the installer only inspects; `enabled` and `codexHooksAllowed` then have no
    // effect.
    if (readOnly) return installer.inspect(helper, skill);
    core::AgentIntegrationHookTrust hookTrust;
    hookTrust.allowed = codexHooksAllowed;
    // The hooks as the launcher passes them, which depend on the Codex version.
    hookTrust.launchHooks = [helper](const std::string& codex,
                                     const std::map<std::string, std::string>& environment) {
        return terminal::TerminalProviderHooks::codexLaunchHookOverrides(helper.string(), codex,
                                                                         environment);
    };
    return installer.reconcile(helper, skill, enabled, hookTrust);
}

// Blocks the calling thread until the login shell has answered or failed, so it belongs on a pool
// thread and not on the main executor.
std::map<std::string, std::string> userLoginEnvironment(std::chrono::nanoseconds limit) {
    TerminalToolDiscovery::Environment environment;
    for (const std::string& entry : process::currentEnvironment()) {
        // The split is at the first equals sign, so "A=b=c" gives the name "A" and the value
        // "b=c". An entry without one is left out, and of two entries with the same name the first
        // stays.
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    // A context of its own lets this function wait for a coroutine without relying on the caller's
    // executor; run() returns once the answer or its exception is there.
    asio::io_context own(1);
    auto answer = asio::co_spawn(
        own,
        TerminalToolDiscovery::loginEnvironment(environment, files::userAccount().shell, limit),
        asio::use_future);
    own.run();
    // If the login environment cannot be found out, this process's own environment is used
    // instead.
    try {
        return answer.get();
    } catch (const std::exception&) {
        return environment;
    }
}

CodexHooksSetting codexHooksSetting(const std::vector<core::AgentIntegrationStatus>& statuses,
                                    bool enabled) {
    namespace state = core::agent_integration_state;
    // These point into `statuses` and are used only within this call. Either may stay null, and if
    // a provider were listed twice the last entry would count.
    const core::AgentIntegrationStatus* codex = nullptr;
    const core::AgentIntegrationStatus* hooks = nullptr;
    for (const core::AgentIntegrationStatus& status : statuses) {
        if (status.provider == "codex") codex = &status;
        if (status.provider == "codex-hooks") hooks = &status;
    }
    // With the integrations switched off, no Codex status, or Codex not installed, the default
    // setting is returned.
    if (!enabled || !codex || codex->state == state::notInstalled) return {};
    if (hooks && hooks->state == state::installed)
        return {true, hostText("Trusted"), hooks->detail};
    // Not recorded, or not agreed to yet: Codex's own review is the way either way.
    std::string_view value = "Not trusted";
    // Without a hooks entry the value stays "Not trusted" and the detail is made from the outcome
    // that asks for a review. With an entry in the conflict state the value is "Still trusted" and
    // the detail is the entry's own.
    if (hooks && hooks->state == state::notInstalled) value = "Could not record";
    if (hooks && hooks->state == state::conflict) value = "Still trusted";
    return {true, hostText(value),
            hooks ? hooks->detail
                  : core::AgentIntegrationStatus::make(
                        "codex-hooks", core::agent_integration_outcome::hooksNeedReview)
                        .detail};
}

std::shared_ptr<AgentIntegrationModel> AgentIntegrationModel::create(asio::any_io_executor main,
                                                                     Options options) {
    // The model must be owned by a shared_ptr, as runRefresh() calls shared_from_this().
    return std::shared_ptr<AgentIntegrationModel>(
        new AgentIntegrationModel(std::move(main), std::move(options)));
}

const std::shared_ptr<AgentIntegrationModel>& AgentIntegrationModel::shared(
    const asio::any_io_executor& main) {
    // Only the first call's executor is used; later calls get the same model whatever they pass.
    static const std::shared_ptr<AgentIntegrationModel> instance = create(main, {});
    return instance;
}

AgentIntegrationModel::AgentIntegrationModel(asio::any_io_executor main, Options options)
    : main_(std::move(main)),
      defaults_(options.defaults ? std::move(options.defaults) : UserDefaults::standard()),
      productFolder_(options.productFolder ? std::move(*options.productFolder)
                                           : programs::installPrefix()),
      work_(options.work ? std::move(options.work) : Work(installerWork)) {
    // The stored value has the opposite sense of the field: a key never set reads as false, so the
    // integrations start enabled.
    enabled_ = !defaults_->boolean(agentIntegrationsDisabledKey).value_or(false);
}

// The choices are stored before the refresh at the end, because refresh() reads the hook agreement
// from the same defaults. Changing the switch, either way, also takes the agents step off the
// deferred ones.
void AgentIntegrationModel::setEnabled(bool enabled) {
    enabled_ = enabled;
    defaults_->set(agentIntegrationsDisabledKey, !enabled);
    SetupMemoryStore memory(defaults_);
    // Disconnecting takes back the agreement that Codex runs Corvane's hooks without asking:
    // connecting again asks for it again.
    if (!enabled) memory.setCodexHooksAllowed(false);
    std::set<SetupStepID> deferred = memory.deferredSteps();
    if (deferred.erase(SetupStepID::agents) > 0) memory.setDeferredSteps(deferred);
    refresh(true);
}

void AgentIntegrationModel::refresh(bool userInitiated) {
    // A refresh asked for while one runs is dropped; the running one catches a switch change.
    if (refreshing_.value() || productFolder_.empty()) return;
    // The flag is set before the coroutine is spawned, so a second call is dropped even if the
    // first has not begun its work.
    refreshing_.set(true);
    const SetupMemoryStore memory(defaults_);
    // A refresh the user asked for is never read-only; for the others the setup memory decides.
    const bool readOnly = !userInitiated && memory.agentIntegrationsReadOnly();
    asio::co_spawn(main_,
                   runRefresh(userInitiated, readOnly, enabled_, memory.codexHooksAllowed(),
                              programs::programPath(programs::Program::terminal, productFolder_),
                              productFolder_ / std::string(agentSkillBelowFolder)),
                   asio::detached);
}

asio::awaitable<void> AgentIntegrationModel::runRefresh(bool userInitiated, bool readOnly,
                                                        bool startEnabled, bool codexHooksAllowed,
                                                        fs::path helper, fs::path skill) {
    // Keeps the model alive across the wait below, even if its other owners let go of it
    // meanwhile.
    const std::shared_ptr<AgentIntegrationModel> self = shared_from_this();
    try {
        statuses_ = co_await work_(readOnly, startEnabled, codexHooksAllowed, helper, skill);
    } catch (const std::exception&) {
        // The work could not run (the pool is shutting down): the last statuses stay.
    }
    // The flag is cleared before the comparison, since refresh() returns at once while it is set.
    // If the run began with the switch on and it is off now, the second run starts with the new
    // value.
    refreshing_.set(false);
    if (enabled_ != startEnabled) refresh(userInitiated);
}

}  // namespace corvane::host
