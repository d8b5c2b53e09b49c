/*
 * Brings the installed links, each agent's registration and Codex's hook trust to the wanted
 * state, and remembers in ownership.json what the installer put there. A reconcile takes the
 * process-wide lock, then the file lock, and only then loads the record; the steps after that
 * share this record and one list of statuses, and the record is saved again at the end. Recording
 * the hook trust alone goes through the same locks and record, while the inspecting methods take
 * no lock and save nothing. Trouble with one agent becomes a status and does not keep the next
 * from its turn.
 */
#include "corvane/core/agent_integration_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>
#include <system_error>

#include "agent_integration_hook_trust.hpp"
#include "agent_integration_links.hpp"
#include "agent_integration_readers.hpp"
#include "agent_integration_registration.hpp"
#include "agent_integration_runner.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/terminal/tool_discovery.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
namespace outcome = agent_integration_outcome;
using namespace agent_integration;

constexpr std::string_view ownershipFileName = "ownership.json";
constexpr std::string_view lockFileName = "reconcile.lock";
constexpr std::array<std::string_view, 2> providers = {"codex", "claude"};
// Far above any record of five paths and five hooks' trust.
constexpr std::size_t maxOwnershipRecordBytes = 64 * 1024;

// One reconcile at a time in this process.
std::mutex& reconcileLock() {
    static std::mutex lock;
    return lock;
}

OwnershipRecord loadOwnershipRecord(const fs::path& stateFolder) {
    try {
        Bytes bytes =
            files::readFileBounded(stateFolder / ownershipFileName, maxOwnershipRecordBytes);
        return readOwnershipRecord(asText(bytes));
    } catch (const files::FileError&) {
        return {};
    }
}

// Reports failure by its result, so that a run that has already changed files can still return its
// statuses.
bool saveOwnershipRecord(const fs::path& stateFolder, const OwnershipRecord& record) {
    try {
        files::writeFileAtomically(stateFolder / ownershipFileName, writeOwnershipRecord(record));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Removes the scratch folders that a reconcile ended by a crash left behind: real folders of this
// user named by an upper-case UUID, never reached through a link. They may hold a copy of an
// agent's configuration, account data among it.
void removeLeftoverScratchFolders(const fs::path& stateFolder) {
    // Call only with the file lock held, or the scratch folder of a reconcile still running in
    // another process could be deleted. If the state folder cannot be opened, the iterator is
    // already at its end and the loop does nothing.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(stateFolder, error)) {
        if (!isScratchName(entry.path().filename().string())) continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// Brings Codex's trust of the launch hooks to the wish and keeps what is trusted in the record.
void reconcileCodexHookTrust(const CommandRunner& runner, const std::string& codex,
                             const fs::path& helper, bool enabled,
                             const AgentIntegrationHookTrust& hookTrust, OwnershipRecord& record,
                             const fs::path& state, std::vector<AgentIntegrationStatus>& statuses) {
    const std::string key(hookTrustRecordKey);
    std::optional<HookTrustRecord> trust;
    if (auto kept = record.find(key); kept != record.end())
        trust = readHookTrustRecord(kept->second);
    // Takes the helper's own path, not the link the agents are registered with, because the hook
    // commands are searched for this text.
    HookTrustWish wish{enabled, hookTrust.allowed, {}, helper.string()};
    if (enabled && hookTrust.allowed && hookTrust.launchHooks) {
        try {
            wish.launchHooks = hookTrust.launchHooks(codex, runner.environment());
        } catch (const std::exception&) {
            // No hooks to trust: told as trust that could not be recorded.
        }
    }
    std::optional<AgentIntegrationStatus> status =
        reconcileHookTrust(runner, codex, wish, trust, state);
    // After a failed attempt `trust` still holds what was kept, so the same record is written
    // back; the entry goes only when nothing is kept any more.
    if (trust)
        record[key] = writeHookTrustRecord(*trust);
    else
        record.erase(key);
    if (status) statuses.push_back(std::move(*status));
}

// The agents are registered with the helper's link, so with a conflict at that path they could
// start something other than this helper.
bool hasHelperConflict(const std::vector<AgentIntegrationStatus>& statuses) {
    for (const AgentIntegrationStatus& status : statuses)
        if (status.provider == "helper" && status.state == agent_integration_state::conflict)
            return true;
    return false;
}

}  // namespace

AgentIntegrationInstaller::AgentIntegrationInstaller(fs::path home, Environment environment)
    : AgentIntegrationInstaller(std::move(home), std::move(environment), Limits{}) {}

AgentIntegrationInstaller::AgentIntegrationInstaller(fs::path home, Environment environment,
                                                     Limits limits)
    : home_(std::move(home)), environment_(std::move(environment)), limits_(limits) {}

fs::path AgentIntegrationInstaller::stateFolder() const {
    return files::dataFolder(home_, environment_) / "AgentIntegrations";
}

fs::path AgentIntegrationInstaller::helperLink() const {
    return helperLinkPath(home_);
}

std::vector<AgentIntegrationStatus> AgentIntegrationInstaller::reconcile(
    const fs::path& helper, const fs::path& skill, bool enabled,
    const AgentIntegrationHookTrust& hookTrust) {
    // The mutex comes first and makes a second thread wait its turn; a file lock held by another
    // process is instead told as refreshRunning.
    std::lock_guard processWide(reconcileLock());
    const fs::path state = stateFolder();
    try {
        files::createFolders(state);
    } catch (const std::exception&) {
        return {AgentIntegrationStatus::make("corvane", outcome::stateUnwritable)};
    }
    std::optional<files::FileDescriptor> fileLock;
    try {
        fileLock = files::tryLockExclusively(state / lockFileName);
    } catch (const std::exception&) {
        return {AgentIntegrationStatus::make("corvane", outcome::lockUnavailable)};
    }
    if (!fileLock) return {AgentIntegrationStatus::make("corvane", outcome::refreshRunning)};
    // The file lock is released (its descriptor closed) before the process-wide lock, as the
    // descriptor is destroyed first.

    removeLeftoverScratchFolders(state);
    OwnershipRecord record = loadOwnershipRecord(state);
    std::vector<AgentIntegrationStatus> statuses;
    reconcileLinks(managedLinks(home_, environment_, helper, skill), enabled, record, statuses);
    // The two returns below leave before the last save, so what was done to the links must be
    // recorded here.
    saveOwnershipRecord(state, record);  // tried again at the end

    CommandRunner runner(home_, environment_, limits_);
    // A disabled integration is not probed, so a helper that no longer works cannot block its own
    // removal.
    if (enabled) {
        if (hasHelperConflict(statuses)) return statuses;
        std::optional<std::string> answer;
        try {
            // The helper itself is run, not its link. A throw and an answer that fails
            // probeAnswered end alike: no agent is registered with a helper that does not respond
            // properly.
            answer = runner.run(helper, {"mcp"}, environment_, std::string(probeRequests()));
        } catch (const std::exception&) {
        }
        if (!answer || !probeAnswered(*answer)) {
            statuses.push_back(AgentIntegrationStatus::make("corvane", outcome::handshakeFailed));
            return statuses;
        }
    }

    const fs::path link = helperLink();
    for (std::string_view provider : providers) {
        const std::string name(provider);
        std::optional<std::string> executable =
            terminal::TerminalToolDiscovery::executableOnPath(provider, environment_);
        // The record keeps its entries for a missing program, so the registration and, for Codex,
        // the hook trust can still be taken out once it is found again.
        if (!executable) {
            statuses.push_back(AgentIntegrationStatus::make(name, outcome::providerMissing));
            continue;
        }
        std::optional<std::string> previous;
        if (auto found = record.find(name); found != record.end()) previous = found->second;
        try {
            AgentIntegrationStatus status = reconcileProvider(
                runner, provider, *executable, link, enabled, previous, state, hookTrust.allowed);
            // Ownership follows the outcome: needsSessionReload records the link passed above, and
            // disabled forgets it, but only when disabling was asked for. With other states the
            // entry stays as it was, so a change that did not happen does not lose track of an
            // earlier one.
            if (status.state == agent_integration_state::needsSessionReload)
                record[name] = link.string();
            else if (status.state == agent_integration_state::disabled && !enabled)
                record.erase(name);
            statuses.push_back(std::move(status));
        } catch (const std::exception&) {
            statuses.push_back(AgentIntegrationStatus::make(name, outcome::configurationPreserved));
        }
        // Runs even after the registration threw, since the hook trust has its own entry in the
        // record and its own status.
        if (provider == "codex")
            reconcileCodexHookTrust(runner, *executable, helper, enabled, hookTrust, record, state,
                                    statuses);
    }

    if (!saveOwnershipRecord(state, record))
        statuses.push_back(AgentIntegrationStatus::make("corvane", outcome::ownershipUnsaved));
    return statuses;
}

std::optional<bool> AgentIntegrationInstaller::codexTrustsHooks(
    const fs::path& helper, const AgentIntegrationHookTrust& hookTrust) const {
    const std::optional<std::string> codex =
        terminal::TerminalToolDiscovery::executableOnPath("codex", environment_);
    // Consent is not looked at here: the question is whether the hooks are trusted as things
    // stand. A missing program, or no function to make the overrides, gives none.
    if (!codex || !hookTrust.launchHooks) return std::nullopt;
    try {
        const CommandRunner runner(home_, environment_, limits_);
        return codexTrustsLaunchHooks(runner, *codex, hookTrust.launchHooks(*codex, environment_),
                                      helper.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<AgentIntegrationStatus> AgentIntegrationInstaller::recordCodexHookTrust(
    const fs::path& helper, const AgentIntegrationHookTrust& hookTrust) {
    const std::optional<std::string> codex =
        terminal::TerminalToolDiscovery::executableOnPath("codex", environment_);
    // Checked before any lock is taken: without consent reconcileCodexHookTrust would remove the
    // trust, which is not this method's work.
    if (!codex || !hookTrust.allowed) return std::nullopt;
    // The same locks in the same order as in reconcile, as both save the whole record they loaded
    // and could otherwise overwrite each other's entries.
    std::lock_guard processWide(reconcileLock());
    const fs::path state = stateFolder();
    std::optional<files::FileDescriptor> fileLock;
    try {
        files::createFolders(state);
        fileLock = files::tryLockExclusively(state / lockFileName);
    } catch (const std::exception&) {
        return AgentIntegrationStatus::make("corvane", outcome::lockUnavailable);
    }
    if (!fileLock) return AgentIntegrationStatus::make("corvane", outcome::refreshRunning);
    OwnershipRecord record = loadOwnershipRecord(state);
    std::vector<AgentIntegrationStatus> statuses;
    const CommandRunner runner(home_, environment_, limits_);
    // Passing true for `enabled`, together with the consent checked above, selects recording and
    // never removal.
    reconcileCodexHookTrust(runner, *codex, helper, true, hookTrust, record, state, statuses);
    if (!saveOwnershipRecord(state, record))
        statuses.push_back(AgentIntegrationStatus::make("corvane", outcome::ownershipUnsaved));
    if (statuses.empty()) return std::nullopt;
    return statuses.front();
}

std::vector<AgentIntegrationStatus> AgentIntegrationInstaller::inspect(
    const fs::path& helper, const fs::path& skill) const {
    // No lock is taken, so while a reconcile runs the record may be from before or after its
    // saves.
    const OwnershipRecord record = loadOwnershipRecord(stateFolder());
    std::vector<AgentIntegrationStatus> statuses;
    inspectLinks(managedLinks(home_, environment_, helper, skill), record, statuses);
    const CommandRunner runner(home_, environment_, limits_);
    for (std::string_view provider : providers) {
        if (!terminal::TerminalToolDiscovery::executableOnPath(provider, environment_)) {
            statuses.push_back(
                AgentIntegrationStatus::make(std::string(provider), outcome::providerMissing));
            continue;
        }
        statuses.push_back(inspectProvider(runner, provider, helperLink(), helper));
        if (provider != "codex") continue;
        std::optional<HookTrustRecord> trust;
        // The kept record is only compared with the text of Codex's configuration;
        // codexTrustsHooks is the method that asks Codex itself.
        if (auto kept = record.find(std::string(hookTrustRecordKey)); kept != record.end())
            trust = readHookTrustRecord(kept->second);
        if (std::optional<AgentIntegrationStatus> hooks =
                inspectHookTrust(runner, trust, helper.string()))
            statuses.push_back(std::move(*hooks));
    }
    return statuses;
}

}  // namespace corvane::core
