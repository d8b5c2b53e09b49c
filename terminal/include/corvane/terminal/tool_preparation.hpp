// The checks the session service runs before it starts a terminal: that the working folder may be
// opened, and that the tools the terminal needs (tmux, the login shell and, for an agent, its
// program) are there and can be inspected safely.
//
// A tool is inspected through a descriptor opened on its canonical path without following a link:
// it must be a regular file, and the descriptor's status and the path's status must agree, so a
// file swapped while it is looked at is refused. This system keeps no download quarantine and no
// code signatures, so no tool is ever quarantined and nothing is prepared before a launch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/access_settings.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/tool_discovery.hpp"

namespace corvane::terminal {

// The tools of a terminal, in the order setup lists them (json::allCases<TerminalToolRole>()).
enum class TerminalToolRole { tmux, shell, codex, claude, ripgrep, git };

constexpr auto jsonEnumValues(TerminalToolRole) {
    using K = TerminalToolRole;
    return std::array{std::pair{K::tmux, std::string_view("tmux")},
                      std::pair{K::shell, std::string_view("shell")},
                      std::pair{K::codex, std::string_view("codex")},
                      std::pair{K::claude, std::string_view("claude")},
                      std::pair{K::ripgrep, std::string_view("ripgrep")},
                      std::pair{K::git, std::string_view("git")}};
}

// The tool's display name in the user's language ("Login shell" for the shell).
std::string title(TerminalToolRole role);

// What a folder-access probe found out.
enum class DirectoryAccessProbe { readable, denied, unknown };

constexpr auto jsonEnumValues(DirectoryAccessProbe) {
    using K = DirectoryAccessProbe;
    return std::array{std::pair{K::readable, std::string_view("readable")},
                      std::pair{K::denied, std::string_view("denied")},
                      std::pair{K::unknown, std::string_view("unknown")}};
}

// The identity of a tool file at the time it was inspected.
struct TerminalToolFingerprint {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::string sha256;  // empty: taken without hashing
    bool operator==(const TerminalToolFingerprint&) const = default;
};

struct TerminalToolSnapshot {
    TerminalToolFingerprint fingerprint;
    bool quarantined = false;
    bool operator==(const TerminalToolSnapshot&) const = default;
};

struct TerminalToolStatus {
    enum class State { ready, missing, blocked };
    TerminalToolRole role = TerminalToolRole::tmux;
    State state = State::missing;
    std::optional<std::string> path;
    bool approved = false;
    bool quarantined = false;
    std::string detail;
    bool operator==(const TerminalToolStatus&) const = default;
};

struct TerminalToolPreparation {
    TerminalToolPreparation() = delete;
    using Environment = TerminalToolDiscovery::Environment;
    using FullDiskAccessProbe = std::function<DirectoryAccessProbe()>;

    static constexpr std::size_t maximumDirectoryBytes = 4096;
    static constexpr std::string_view folderApprovalsUnreadable =
        "Terminal folder approvals could not be read. Prepare access again on the Mac.";
    static constexpr std::string_view tmuxMissing =
        "Install tmux on this Mac. Every Corvane terminal requires it, including Codex, Claude and "
        "shell sessions.";

    // The canonical path of an absolute path to a file this user may execute; else nothing.
    static std::optional<std::string> executable(const std::optional<std::string>& path);
    // The tool paths by role, each `executable` (absent when not found): tmux and the shell as
    // given (the shell defaults to the account's, tmux to "tmux" on the environment's PATH), the
    // others by name on the environment's PATH.
    static std::map<TerminalToolRole, std::optional<std::string>> knownTools(
        const Environment& environment, const std::optional<std::string>& shell,
        const std::optional<std::string>& tmux);
    // Throws TerminalFailure::command with the inspection sentence when the file cannot be opened,
    // is not a regular file or changed while it was inspected.
    static TerminalToolSnapshot snapshot(const std::string& path);
    // The six statuses in role order; never fails.
    static std::vector<TerminalToolStatus> inspectKnownTools(
        const std::filesystem::path& root, const Environment& environment,
        const std::optional<std::string>& shell, const std::optional<std::string>& tmux);
    // The ready tools the provider's terminal may use, by role; throws TerminalFailure::command
    // with the detail of the first required tool that is not ready.
    static std::map<TerminalToolRole, std::string> preflight(
        TerminalProvider provider, const std::filesystem::path& root,
        const Environment& environment, const std::optional<std::string>& shell,
        const std::optional<std::string>& tmux);
    // Throws unless the service may open the folder as a terminal's working directory: with a
    // `readable` probe any folder passes, else only one that a prepared folder, still the same
    // folder, opens. Linux has no per-application folder protection, so the service's probe
    // always answers `readable`.
    static void preflightDirectory(const std::string& directory, const std::filesystem::path& root,
                                   const FullDiskAccessProbe& fullDiskAccess);
    // The service's probe: every folder this user can read is open to it.
    static DirectoryAccessProbe fullDiskAccessProbe() { return DirectoryAccessProbe::readable; }

    // Tool approvals. This system keeps no approvals of its own yet: approving answers with the
    // inspection.
    static std::vector<TerminalToolStatus> approveKnownTools(
        const std::filesystem::path& root, const Environment& environment,
        const std::optional<std::string>& shell, const std::optional<std::string>& tmux);

    // The access settings in the terminals root.
    using AccessSettings = TerminalAccessSettings;
    using PreparedDirectory = TerminalPreparedDirectory;
    static constexpr std::string_view accessSettingsFile = "access-settings.json";
    static constexpr std::size_t accessSettingsLimit = 65536;
    static constexpr std::string_view folderChanged =
        "The selected terminal folder changed while Corvane inspected it. Choose it again.";

    // A missing file gives the defaults; throws when the file cannot be read or decoded.
    static AccessSettings loadSettings(const std::filesystem::path& root);
    // "standard" when the file cannot be read.
    static TerminalProviderAccessMode providerAccessMode(const std::filesystem::path& root);
    // Keeps the prepared folders of a readable file; passes on the write's failure.
    static void setProviderAccessMode(TerminalProviderAccessMode mode,
                                      const std::filesystem::path& root);
    // Records the folder's identity under its canonical path, replacing an entry of that path,
    // and returns the path; throws TerminalFailure, or the write's failure.
    static std::string prepareDirectoryAccess(const std::string& path,
                                              const std::filesystem::path& root);
    // The prepared paths in stored order; none when the file cannot be read.
    static std::vector<std::string> preparedDirectoryPaths(const std::filesystem::path& root);
    // The canonical path of an absolute folder path with the identity of the folder there,
    // opened without following a link in its last component; throws TerminalFailure.
    static PreparedDirectory directoryIdentity(const std::string& path);
    // The home folder's Desktop, Documents and Downloads, in that order.
    static std::vector<std::string> protectedDirectoryRoots();
    // Whether the prepared folder opens the requested one: it must be the folder or lie above it,
    // and a folder above a protected root does not open that root.
    static bool covers(std::string_view requested, std::string_view prepared,
                       const std::vector<std::string>& protectedRoots);

  private:
    // The check of a folder without Full Disk Access: a prepared folder that is still the same
    // folder must open it.
    static void preflightPreparedDirectory(const std::string& directory,
                                           const std::filesystem::path& root);
};

}  // namespace corvane::terminal
