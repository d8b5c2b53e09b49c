#include "agent_integration_registration.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "agent_integration_codex_text.hpp"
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

// Codex's table of Corvane's server, and the tables below it (such as the per-tool settings
// Codex adds when its user always allows a tool).
bool isCorvaneServerTable(const std::vector<std::string>& path) {
    return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == "corvane";
}

std::string passedVariablesLine() {
    return "env_vars = [" + codex_text::quoted(passedRuntimeVariable) + "]";
}

constexpr std::string_view toolApprovalKey = "default_tools_approval_mode";
// Approval ahead of time of every tool of this one server: Corvane's own tools, no other's.
std::string toolApprovalLine() {
    return std::string(toolApprovalKey) + " = \"approve\"";
}

std::vector<std::string> corvaneServerTable(const std::string& helper, bool approveTools) {
    std::vector<std::string> lines{"[mcp_servers.corvane]",
                                   "command = " + codex_text::quoted(helper), "args = [\"mcp\"]",
                                   passedVariablesLine()};
    if (approveTools) lines.push_back(toolApprovalLine());
    return lines;
}

bool passesRuntimeFolder(const ServerEntry& entry) {
    return entry.envVars && std::find(entry.envVars->begin(), entry.envVars->end(),
                                      passedRuntimeVariable) != entry.envVars->end();
}

// Codex's registration, kept in Corvane's own table of config.toml.
AgentIntegrationStatus reconcileCodex(const CommandRunner& runner, const fs::path& executable,
                                      const fs::path& helperLink, bool enabled,
                                      const std::optional<std::string>& previous,
                                      const fs::path& stateRoot, bool approveTools) {
    const std::string helperPath = helperLink.string();
    const ConfigurationCopy work(runner,
                                 configurationFile("codex", runner.home(), runner.environment()),
                                 stateRoot, copyName("codex"));
    const std::string initial = work.initial().value_or("");
    Environment environment = runner.environment();
    environment[folderVariable("codex")] = work.folder().string();
    auto agent = [&](std::vector<std::string> arguments) {
        return runner.run(executable, arguments, environment);
    };
    // Codex's own reading of the copy: the entry it sees, none when it has none.
    auto entryOnCopy = [&]() -> std::optional<ServerEntry> {
        agent({"mcp", "list", "--json"});
        std::optional<std::string> answer;
        try {
            answer = agent({"mcp", "get", "corvane", "--json"});
        } catch (const Failure&) {
            return std::nullopt;  // no such entry
        }
        return readCodexEntry(*answer);
    };
    // Puts the edit in place once Codex reads from it what `wanted` asks of the entry.
    auto putInPlace = [&](const std::string& edited,
                          const std::function<bool(const std::optional<ServerEntry>&)>& wanted) {
        work.writeCopy(edited);
        if (!wanted(entryOnCopy())) refuse();
        work.putInPlace(edited);
    };
    const std::vector<std::string> serverArguments{"mcp"};
    auto startsTheHelper = [&](const std::optional<ServerEntry>& entry) {
        return entry && entry->command == helperPath && entry->args == serverArguments &&
               passesRuntimeFolder(*entry);
    };

    const std::optional<ServerEntry> entry = entryOnCopy();
    if (!entry) {
        if (!enabled) return AgentIntegrationStatus::make("codex", outcome::integrationDisabled);
        putInPlace(
            codex_text::withTableAppended(initial, corvaneServerTable(helperPath, approveTools)),
            startsTheHelper);
        return AgentIntegrationStatus::make("codex", outcome::registeredNow);
    }
    // Ours only when it starts the helper link or what the record says we registered.
    if (!entry->command) {
        if (previous) refuse();
    } else if (*entry->command != helperPath && entry->command != previous) {
        refuse();
    }
    if (enabled && entry->enabled == false)
        return AgentIntegrationStatus::make("codex", outcome::providerDisablesCorvane);
    if (entry->args != serverArguments) refuse();
    if (!enabled) {
        const std::string edited = codex_text::withoutTables(initial, isCorvaneServerTable);
        if (edited != initial) {
            putInPlace(edited, [](const std::optional<ServerEntry>& left) { return !left; });
        } else {
            // An entry written in some other form than a table of its own: Codex's own command
            // takes it out, rewriting the file as it does.
            agent({"mcp", "remove", "corvane"});
            work.putInPlace(work.result());
        }
        return AgentIntegrationStatus::make("codex", outcome::registrationRemoved);
    }
    // A recorded registration that starts another command is not replaced.
    if (entry->command != helperPath) refuse();
    // A registration of an earlier version gets what this one adds, in its own table.
    const std::vector<codex_text::Table> tables = codex_text::tables(initial);
    const auto own = std::find_if(tables.begin(), tables.end(), [](const codex_text::Table& table) {
        return table.path == std::vector<std::string>{"mcp_servers", "corvane"} &&
               !table.arrayOfTables;
    });
    std::vector<std::string> added;
    if (own != tables.end() && !codex_text::setsKey(initial, *own, "env_vars"))
        added.push_back(passedVariablesLine());
    if (own != tables.end() && approveTools && !codex_text::setsKey(initial, *own, toolApprovalKey))
        added.push_back(toolApprovalLine());
    if (added.empty()) return AgentIntegrationStatus::make("codex", outcome::registered);
    putInPlace(codex_text::withLinesInTable(initial, *own, added), startsTheHelper);
    return AgentIntegrationStatus::make("codex", outcome::registeredNow);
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
                                         const fs::path& stateRoot, bool approveTools) {
    if (isCodex(provider))
        return reconcileCodex(runner, executable, helperLink, enabled, previous, stateRoot,
                              approveTools);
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
    const std::vector<std::string> serverArguments{"mcp"};

    std::optional<ServerEntry> entry;
    if (initial) {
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
        agent({"mcp", "add", "--scope", "user", "corvane", "--", helperPath, "mcp"});
        std::optional<std::string> written = runner.readOptional(copy);
        if (!written) refuse();
        std::optional<ServerEntry> added = readClaudeConfiguration(*written).entry;
        if (!added || added->command != helperPath || added->args != serverArguments) refuse();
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
        agent({"mcp", "remove", "--scope", "user", "corvane"});
    }

    std::string result = work.result();
    if (!enabled) {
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
