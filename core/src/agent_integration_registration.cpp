#include "agent_integration_registration.hpp"

#include <utility>
#include <vector>

#include "agent_integration_copy.hpp"
#include "agent_integration_readers.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core::agent_integration {
namespace {

namespace fs = std::filesystem;
namespace outcome = agent_integration_outcome;
using Environment = AgentIntegrationInstaller::Environment;

bool isCodex(std::string_view provider) {
    return provider == "codex";
}

// The variable that names the agent's configuration folder.
std::string folderVariable(std::string_view provider) {
    return isCodex(provider) ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
}

std::optional<std::string> variable(const Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// The name of the configuration file's copy in the scratch folder.
std::string_view copyName(std::string_view provider) {
    return isCodex(provider) ? "config.toml" : ".claude.json";
}

[[noreturn]] void refuse() {
    throw Failure(Failure::Kind::conflict);
}

}  // namespace

fs::path configurationFile(std::string_view provider, const fs::path& home,
                           const Environment& environment) {
    std::optional<std::string> folder = variable(environment, folderVariable(provider));
    if (isCodex(provider)) return (folder ? home / *folder : home / ".codex") / "config.toml";
    // An absolute value stands for itself; a relative one is taken from the home folder, where
    // the agents run.
    return (folder ? home / *folder : home) / ".claude.json";
}

AgentIntegrationStatus reconcileProvider(const CommandRunner& runner, std::string_view provider,
                                         const fs::path& executable, const fs::path& helperLink,
                                         bool enabled, const std::optional<std::string>& previous,
                                         const fs::path& stateRoot) {
    const std::string helperPath = helperLink.string();
    const ConfigurationCopy work(runner,
                                 configurationFile(provider, runner.home(), runner.environment()),
                                 stateRoot, copyName(provider));
    const std::optional<std::string>& initial = work.initial();
    const fs::path& copy = work.copy();
    Environment environment = runner.environment();
    environment[folderVariable(provider)] = work.folder().string();
    auto agent = [&](std::vector<std::string> arguments) {
        return runner.run(executable, arguments, environment);
    };
    const std::vector<std::string> get{"mcp", "get", "corvane", "--json"};
    const std::vector<std::string> serverArguments{"mcp"};

    std::optional<ServerEntry> entry;
    if (isCodex(provider)) {
        agent({"mcp", "list", "--json"});
        std::optional<std::string> answer;
        try {
            answer = agent(get);
        } catch (const Failure&) {
            // No such entry.
        }
        if (answer) entry = readCodexEntry(*answer);
    } else if (initial) {
        ClaudeConfiguration configuration = readClaudeConfiguration(*initial);
        if (enabled && configuration.disablesCorvane)
            return AgentIntegrationStatus::make(std::string(provider),
                                                outcome::providerDisablesCorvane);
        entry = configuration.entry;
    }

    if (!entry) {
        if (!enabled)
            return AgentIntegrationStatus::make(std::string(provider),
                                                outcome::integrationDisabled);
        if (isCodex(provider)) {
            agent({"mcp", "add", "corvane", "--", helperPath, "mcp"});
            agent(get);
        } else {
            agent({"mcp", "add", "--scope", "user", "corvane", "--", helperPath, "mcp"});
            std::optional<std::string> written = runner.readOptional(copy);
            if (!written) refuse();
            std::optional<ServerEntry> added = readClaudeConfiguration(*written).entry;
            if (!added || added->command != helperPath || added->args != serverArguments) refuse();
        }
    } else {
        // Ours only when it starts the helper link or what the record says we registered.
        if (!entry->command) {
            if (previous) refuse();
        } else if (*entry->command != helperPath && entry->command != previous) {
            refuse();
        }
        if (enabled && entry->enabled == false)
            return AgentIntegrationStatus::make(std::string(provider),
                                                outcome::providerDisablesCorvane);
        if (entry->args != serverArguments) refuse();
        if (enabled) {
            // A recorded registration that starts another command is not replaced.
            if (entry->command != helperPath) refuse();
            return AgentIntegrationStatus::make(std::string(provider), outcome::registered);
        }
        if (isCodex(provider))
            agent({"mcp", "remove", "corvane"});
        else
            agent({"mcp", "remove", "--scope", "user", "corvane"});
    }

    std::string result = work.result();
    if (!isCodex(provider) && !enabled) {
        if (std::optional<std::string> edited = withoutCorvaneDisabled(result))
            result = std::move(*edited);
    }
    work.putInPlace(result);
    return AgentIntegrationStatus::make(
        std::string(provider), enabled ? outcome::registeredNow : outcome::registrationRemoved);
}

AgentIntegrationStatus inspectProvider(const CommandRunner& runner, std::string_view provider,
                                       const fs::path& helperLink, const fs::path& helper) {
    const std::string name(provider);
    std::optional<std::string> bytes;
    try {
        bytes =
            runner.readOptional(configurationFile(provider, runner.home(), runner.environment()));
    } catch (...) {
        // An unreadable file counts as none.
    }
    std::optional<std::string> command;
    bool found = false;
    if (bytes && isCodex(provider)) {
        const std::string text = decodeLossily(*bytes);
        if (text.find("[mcp_servers.corvane]") != std::string::npos) {
            found = true;
            command = text.find(helperLink.string()) != std::string::npos ? helperLink.string()
                                                                          : std::string();
        }
    } else if (bytes) {
        try {
            std::optional<ServerEntry> entry = readClaudeConfiguration(*bytes).entry;
            if (entry) {
                found = true;
                command = entry->command;
            }
        } catch (...) {
            // Invalid JSON or no object: no entry.
        }
    }
    if (!found) return AgentIntegrationStatus::make(name, outcome::notSetUp);
    if (command == helperLink.string() || command == helper.string())
        return AgentIntegrationStatus::make(name, outcome::registered);
    return AgentIntegrationStatus::make(name, outcome::configurationPreserved);
}

bool isScratchName(std::string_view name) {
    std::optional<Uuid> uuid = Uuid::parse(name);
    return uuid && uuid->text() == name;
}

}  // namespace corvane::core::agent_integration
