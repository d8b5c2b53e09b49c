/*
 * Decides, for each of the installer's symbolic links, whether its location is free, ours or
 * someone else's, and acts on that. managedLinks builds the list, look reads the file system for
 * one location, and isOurs judges the text found there. reconcileLinks then creates, repoints or
 * removes links and edits the caller's record in memory, while inspectLinks applies the same test
 * without changing anything. Both add a status only for trouble, so a link in good order leaves no
 * trace in the list.
 */
#include "agent_integration_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <system_error>

#include "corvane/platform/programs.hpp"

namespace corvane::core::agent_integration {
namespace {

namespace fs = std::filesystem;
namespace outcome = agent_integration_outcome;

// What stands at a link's location.
struct Found {
    std::optional<std::string> existing;  // the text of a symbolic link there, as stored
    bool occupied = false;                // an entry is reached there (links followed), or a link
};

Found look(const fs::path& location) {
    Found found;
    std::string buffer(PATH_MAX + 1, '\0');
    ssize_t length = ::readlink(location.c_str(), buffer.data(), buffer.size());
    // readlink cuts silently when the buffer is too small, so a result that fills it is dropped as
    // possibly incomplete. A failure, such as a location that is no link, leaves `existing` empty
    // too.
    if (length >= 0 && static_cast<std::size_t>(length) < buffer.size())
        found.existing = buffer.substr(0, static_cast<std::size_t>(length));
    struct stat status {};
    // stat follows links and so fails on a dangling one; the second test keeps such a link from
    // passing as a free location.
    found.occupied = ::stat(location.c_str(), &status) == 0 || found.existing.has_value();
    return found;
}

// Compares exact text, so a link that reaches the same file by another spelling is not ours. The
// record covers an app that has moved: a link to /old/helper stays ours while the record holds
// /old/helper under its name.
bool isOurs(const ManagedLink& link, const std::string& existing, const OwnershipRecord& record) {
    if (existing == link.target.string() || existing == link.standardTarget) return true;
    auto recorded = record.find(link.name);
    return recorded != record.end() && existing == recorded->second;
}

// Makes the link's folder (the user's own: default mode, existing links followed) and the link.
bool create(const ManagedLink& link) {
    std::error_code error;
    fs::create_directories(link.location.parent_path(), error);
    // The error is tested, not the result, because create_directories also returns false when the
    // folder already exists.
    if (error) return false;
    // symlink fails if anything stands at the location, so an entry that appeared after look is
    // not overwritten.
    return ::symlink(link.target.c_str(), link.location.c_str()) == 0;
}

// Removes the link itself, never what it points to.
bool remove(const ManagedLink& link) {
    return ::unlink(link.location.c_str()) == 0;
}

std::string standardTarget(std::string_view belowInstallFolder) {
    return (fs::path(programs::systemInstallFolder) / belowInstallFolder).string();
}

}  // namespace

fs::path helperLinkPath(const fs::path& home) {
    return home / ".local/bin/corvane-terminal";
}

fs::path claudeConfigurationFolder(const fs::path& home,
                                   const AgentIntegrationInstaller::Environment& environment) {
    auto found = environment.find("CLAUDE_CONFIG_DIR");
    if (found == environment.end() || found->second.empty()) return home / ".claude";
    return home / found->second;  // an absolute value stands for itself
}

std::vector<ManagedLink> managedLinks(const fs::path& home,
                                      const AgentIntegrationInstaller::Environment& environment,
                                      const fs::path& helper, const fs::path& skill) {
    const std::string programs = std::string(programs::programsFolder);
    const std::string skillBelowInstall =
        std::string(programs::resourcesFolder) + "/AgentSkills/corvane-phone";
    // The names are also the keys of the ownership record, and reconcileLinks tests for "helper";
    // renaming one cuts it off from what was recorded.
    return {
        {"helper", helperLinkPath(home), helper, standardTarget(programs + "/corvane-terminal")},
        {"codex-skill", home / ".agents/skills/corvane-phone", skill,
         standardTarget(skillBelowInstall)},
        {"claude-skill", claudeConfigurationFolder(home, environment) / "skills/corvane-phone",
         skill, standardTarget(skillBelowInstall)},
    };
}

void reconcileLinks(const std::vector<ManagedLink>& links, bool enabled, OwnershipRecord& record,
                    std::vector<AgentIntegrationStatus>& statuses) {
    for (const ManagedLink& link : links) {
        const bool install = enabled || link.name == "helper";
        const Found found = look(link.location);
        bool done = true;
        if (!found.existing) {
            if (found.occupied) {
                done = false;
            } else if (install) {
                done = create(link);
                if (done) record[link.name] = link.target.string();
            } else {
                // Forgets a link that is already gone, so that a later one with the old text is
                // not taken for ours on the record's word.
                record.erase(link.name);
            }
        } else if (!isOurs(link, *found.existing, record)) {
            done = false;
        } else if (!install) {
            done = remove(link);
            // After a failed removal the entry stays, and the next run can still recognise the
            // link.
            if (done) record.erase(link.name);
        } else if (*found.existing == link.target.string()) {
            // The link is right, but the record may lack it or hold an older path.
            record[link.name] = link.target.string();
        } else {
            // Ours, but with the standard or the recorded text. The old link must go first; if
            // create then fails, the next run finds the location free and tries again.
            done = remove(link) && create(link);
            if (done) record[link.name] = link.target.string();
        }
        if (!done)
            statuses.push_back(
                AgentIntegrationStatus::make(link.name, outcome::userEntryPreserved));
    }
}

void inspectLinks(const std::vector<ManagedLink>& links, const OwnershipRecord& record,
                  std::vector<AgentIntegrationStatus>& statuses) {
    for (const ManagedLink& link : links) {
        const Found found = look(link.location);
        const bool conflict =
            found.existing ? !isOurs(link, *found.existing, record) : found.occupied;
        if (conflict)
            statuses.push_back(
                AgentIntegrationStatus::make(link.name, outcome::userEntryPreserved));
    }
}

}  // namespace corvane::core::agent_integration
