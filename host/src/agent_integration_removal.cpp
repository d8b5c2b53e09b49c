/*
 * Takes the app's entries out of the agents' configuration and answers with one sentence for each
 * thing that stayed behind. It first notes which agents have an entry, from the ownership record
 * and from an inspection, then has the installer reconcile with its flag false and compares the
 * new report with those notes. That order matters, since reconciling may change both sources. The
 * tool link and the records go afterwards, and the records only when there is no problem to
 * report.
 */
#include "corvane/host/agent_integration_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using core::AgentIntegrationStatus;
namespace state = core::agent_integration_state;

// A record of a handful of paths; anything larger is not ours.
constexpr std::size_t maxRemovalRecordBytes = 64 * 1024;

struct RemovedAgent {
    std::string_view provider;
    std::string_view shownAs;
};
constexpr std::array<RemovedAgent, 2> removedAgents{
    {{"codex", "Codex"}, {"claude", "Claude Code"}}};

// The keys of the ownership record, when it is one JSON object of texts; else none.
std::set<std::string> ownershipKeys(const fs::path& record) {
    // A record that cannot be read or parsed counts as empty; then only what inspect() reports as
    // installed decides which agents are checked.
    try {
        const Bytes bytes = files::readFileBounded(record, maxRemovalRecordBytes);
        const json::MutableValue value = json::MutableValue::parse(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!value.isObject()) return {};
        std::set<std::string> keys;
        for (const auto& [key, member] : value.members()) {
            // One member that is not a text rejects the whole record, keys already gathered
            // included: {"codex": "a", "claude": 1} yields no keys at all.
            if (!member.isString()) return {};
            keys.insert(key);
        }
        return keys;
    } catch (const std::exception&) {
        return {};
    }
}

// The agent's configuration file, as its own program finds it in `environment`.
fs::path configurationFile(std::string_view provider, const fs::path& home,
                           const std::map<std::string, std::string>& environment) {
    if (provider == "codex") {
        const auto folder = environment.find("CODEX_HOME");
        return (folder != environment.end() ? fs::path(folder->second) : home / ".codex") /
               "config.toml";
    }
    const auto folder = environment.find("CLAUDE_CONFIG_DIR");
    // Without the variable the file lies directly in the home folder, unlike Codex's, which has a
    // folder of its own there.
    return (folder != environment.end() ? fs::path(folder->second) : home) / ".claude.json";
}

// `path` with the home folder written as "~".
std::string shortPath(const fs::path& path, const fs::path& home) {
    const std::string text = path.string();
    // The slash keeps a neighbour from matching: with home /home/ann, /home/ann/x becomes ~/x,
    // while /home/anna/x is left as it is.
    const std::string prefix = home.string() + "/";
    if (text.compare(0, prefix.size(), prefix) == 0) return "~/" + text.substr(prefix.size());
    return text;
}

// Uses lstat, so a link to a folder answers false, as does a missing path.
bool isRealRemovalFolder(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::vector<std::string> AgentIntegrationRemoval::run() const {
    core::AgentIntegrationInstaller installer(home, environment);
    const fs::path stateFolder = installer.stateFolder();
    const fs::path toolLink = installer.helperLink();
    const fs::path scripts = toolLink.parent_path();

    const std::set<std::string> owned = ownershipKeys(stateFolder / "ownership.json");
    std::set<std::string> installed;
    for (const AgentIntegrationStatus& status : installer.inspect(helper, skill))
        if (status.state == state::installed) installed.insert(status.provider);
    // Noted before reconcile(), so that a scripts folder that first appears during this run can be
    // told from an earlier one.
    const bool scriptsExisted = isRealRemovalFolder(scripts);

    const std::vector<AgentIntegrationStatus> after = installer.reconcile(helper, skill, false);
    std::vector<std::string> problems;
    for (const RemovedAgent& agent : removedAgents) {
        const std::string provider(agent.provider);
        if (!owned.contains(provider) && !installed.contains(provider)) continue;
        const AgentIntegrationStatus* reported = nullptr;
        for (const AgentIntegrationStatus& status : after)
            if (status.provider == provider) {
                reported = &status;
                break;
            }
        // Only a report of `disabled` clears the agent; no report at all counts as a problem too.
        if (reported && reported->state == state::disabled) continue;
        problems.push_back(
            localized("Corvane", "%@ still has a Corvane entry in %@.",
                      {agent.shownAs,
                       shortPath(configurationFile(agent.provider, home, environment), home)}));
    }
    // Codex's trust of Corvane's hooks, while the record holds it, must have been taken out.
    if (owned.contains("codex-hooks")) {
        // Starts false, so that a report without a "codex-hooks" entry is a problem as well.
        bool removed = false;
        for (const AgentIntegrationStatus& status : after)
            if (status.provider == "codex-hooks") removed = status.state == state::disabled;
        if (!removed)
            problems.push_back(
                localized("Corvane", "Codex still trusts Corvane's hooks in %@.",
                          {shortPath(configurationFile("codex", home, environment), home)}));
    }
    for (const AgentIntegrationStatus& status : after)
        if (status.provider == "corvane" && status.state == state::conflict) {
            problems.push_back(
                localized("Corvane", "Corvane's integration records could not be updated."));
            // One sentence is enough, however many such entries conflict.
            break;
        }

    // The tool link goes only when it names this copy's tool; a link to another copy, or a file
    // of the user's in its place, stays.
    std::error_code error;
    const fs::path target = fs::read_symlink(toolLink, error);
    // The link's text is compared as it was written, without resolving it. ENOENT means that the
    // link went between the two calls, which is the wanted outcome.
    if (!error && target == helper && ::unlink(toolLink.c_str()) != 0 && errno != ENOENT)
        problems.push_back(
            localized("Corvane", "%@ could not be removed.", {shortPath(toolLink, home)}));
    // A scripts folder that was there before stays, even when it is empty now.
    if (!scriptsExisted && isRealRemovalFolder(scripts) && fs::is_empty(scripts, error) && !error)
        ::rmdir(scripts.c_str());

    // A link that could not be removed also keeps the records, since it is listed in `problems`.
    if (problems.empty()) fs::remove_all(stateFolder, error);
    return problems;
}

}  // namespace corvane::host
