// The checks the session service runs before it starts a terminal: that the working folder may be
// opened, and that the tools the terminal needs (tmux, the login shell and, for an agent, its
// program) are there and can be inspected safely; and the user's approval of the tools found.
//
// A tool is inspected through a descriptor opened on its canonical path without following a link:
// it must be a regular file, and the descriptor's status and the path's status must agree, so a
// file swapped while it is looked at is refused. The file that is hashed and approved is the one
// measured through that descriptor.
//
// Downloaded tools may carry the quarantine mark, the extended attribute
// "user.com.apple.quarantine". Approving a tool removes it from the tool's main executable at the
// user's request alone, without a signature check; the helpers Codex carries lose it only after a
// passing code-signature check by the configured CodeSignatureVerifier. Linux programs carry no
// such signatures, so without a verifier no helper is ever unquarantined.
//
// Approval is informational: a launch requires its tools to be ready, not approved.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/access_settings.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sentences.hpp"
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
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::string sha256;  // lower-case hexadecimal; empty: taken without hashing
    bool operator==(const TerminalToolFingerprint&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalToolFingerprint;
        return std::tuple{json::field("path", &S::path),
                          json::field("device", &S::device),
                          json::field("inode", &S::inode),
                          json::field("size", &S::size),
                          json::field("modifiedSeconds", &S::modifiedSeconds),
                          json::field("modifiedNanoseconds", &S::modifiedNanoseconds),
                          json::field("changedSeconds", &S::changedSeconds),
                          json::field("changedNanoseconds", &S::changedNanoseconds),
                          json::field("sha256", &S::sha256)};
    }
};

struct TerminalToolSnapshot {
    TerminalToolFingerprint fingerprint;
    bool quarantined = false;
    bool operator==(const TerminalToolSnapshot&) const = default;
};

struct TerminalToolStatus {
    enum class State { ready, missing, blocked };
    TerminalToolRole role = TerminalToolRole::tmux;
    std::optional<std::string> path;  // canonical; absent when the tool was not found
    State state = State::missing;
    std::string detail;
    bool approved = false;     // the stored fingerprint matches the file there now
    bool quarantined = false;  // the tool or a helper it carries is still quarantined
    bool operator==(const TerminalToolStatus&) const = default;
    static constexpr auto jsonFields();
};

constexpr auto jsonEnumValues(TerminalToolStatus::State) {
    using K = TerminalToolStatus::State;
    return std::array{std::pair{K::ready, std::string_view("ready")},
                      std::pair{K::missing, std::string_view("missing")},
                      std::pair{K::blocked, std::string_view("blocked")}};
}

constexpr auto TerminalToolStatus::jsonFields() {
    using S = TerminalToolStatus;
    return std::tuple{
        json::field("role", &S::role),         json::field("path", &S::path),
        json::field("state", &S::state),       json::field("detail", &S::detail),
        json::field("approved", &S::approved), json::field("quarantined", &S::quarantined)};
}

// "tool-approvals.json": the fingerprint each tool had when the user last approved it, by the
// role's raw value.
struct TerminalToolApprovals {
    std::map<std::string, TerminalToolFingerprint> tools;
    bool operator==(const TerminalToolApprovals&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("tools", &TerminalToolApprovals::tools)};
    }
};

// Checks a code signature: given the five arguments of the check ("--verify", "--strict", "-R",
// the requirement, the path), true only when the file carries a signature that meets the
// requirement. An empty verifier answers false.
using CodeSignatureVerifier = std::function<bool(const std::vector<std::string>& arguments)>;

// Runs a signature-checking program with the five arguments, its outputs on /dev/null: true only
// when it exits with 0 within the limit. At the limit the program gets SIGTERM, then SIGKILL 0.1 s
// later, and is always reaped.
class ProgramSignatureVerifier {
  public:
    static constexpr std::chrono::milliseconds defaultLimit{5000};
    explicit ProgramSignatureVerifier(std::filesystem::path program,
                                      std::chrono::milliseconds limit = defaultLimit);
    bool operator()(const std::vector<std::string>& arguments) const;

  private:
    std::filesystem::path program_;
    std::chrono::milliseconds limit_;
};

struct TerminalToolPreparation {
    TerminalToolPreparation() = delete;
    using Environment = TerminalToolDiscovery::Environment;
    using FullDiskAccessProbe = std::function<DirectoryAccessProbe()>;

    static constexpr std::size_t maximumDirectoryBytes = 4096;
    static constexpr std::string_view folderApprovalsUnreadable =
        terminal::folderApprovalsUnreadable;
    static constexpr std::string_view tmuxMissing = terminal::tmuxMissing;

    static constexpr std::string_view approvalsFile = "tool-approvals.json";
    static constexpr std::size_t approvalsLimit = 65536;
    // The extended attribute that marks a downloaded file (unprivileged attributes live under
    // "user.").
    static constexpr std::string_view quarantineAttribute = "user.com.apple.quarantine";
    // Files are hashed in reads of this many bytes.
    static constexpr std::size_t hashChunkBytes = 65536;
    static constexpr std::string_view toolMissing = terminal::toolMissing;

    // The signature each agent program must carry: its code-signing identifier and its maker's
    // team.
    struct AgentSignature {
        std::string_view identifier;
        std::string_view team;
    };
    static constexpr AgentSignature codexSignature{"codex", "2DC432GLL2"};
    static constexpr AgentSignature claudeSignature{"com.anthropic.claude-code", "Q6L2SF6YDW"};
    // A helper executable an agent carries beside its own, with the identifier it must be
    // signed with.
    struct ProviderHelper {
        std::string path;
        std::string identifier;
        bool operator==(const ProviderHelper&) const = default;
    };

    // The canonical path of an absolute path this user may execute (any entry access(X_OK)
    // allows: a folder too, which inspection then refuses); else nothing.
    static std::optional<std::string> executable(const std::optional<std::string>& path);
    // The tool paths by role, each `executable` (absent when not found): tmux and the shell as
    // given (the shell defaults to the account's, tmux to "tmux" on the environment's PATH), the
    // others by name on the environment's PATH.
    static std::map<TerminalToolRole, std::optional<std::string>> knownTools(
        const Environment& environment, const std::optional<std::string>& shell,
        const std::optional<std::string>& tmux);
    // The file's fingerprint (hashed when asked) and quarantine mark, measured through one
    // descriptor. Throws TerminalFailure::command with the inspection sentence when the file
    // cannot be opened, is not a regular file, changed while it was inspected, or its attributes
    // cannot be read.
    static TerminalToolSnapshot snapshot(const std::string& path, bool includeHash = false);
    static TerminalToolSnapshot snapshot(int descriptor, const std::string& canonical,
                                         bool includeHash);
    // Hashes the file, removes its quarantine mark through the same descriptor, hashes it again
    // and returns the fingerprint after the removal; throws the inspection failure when the file
    // changed in between or the mark stays.
    static TerminalToolFingerprint approve(const std::string& path);
    // Whether the file is signed with `identifier` by `team`, as `verifier` answers.
    static bool isSigned(const std::string& path, std::string_view identifier,
                         std::string_view team, const CodeSignatureVerifier& verifier);
    // The requirement text a signature must meet.
    static std::string signatureRequirement(std::string_view identifier, std::string_view team);
    // The helpers Codex carries beside an executable in a folder "bin", those this user may
    // execute, in a fixed order, their paths as formed; none for the other roles.
    static std::vector<ProviderHelper> providerHelpers(TerminalToolRole role,
                                                       const std::string& mainPath);
    // Removes the quarantine mark of a quarantined file only when it is signed as asked and did
    // not change meanwhile; a refused signature leaves the mark without failing. Throws the
    // inspection failure.
    static void prepareSigned(const std::string& path, std::string_view identifier,
                              std::string_view team, const CodeSignatureVerifier& verifier);
    // prepareSigned for an agent's program and then, ignoring their failures, its helpers;
    // nothing for the other roles.
    static void prepareSignedProvider(TerminalToolRole role, const std::string& path,
                                      const CodeSignatureVerifier& verifier);
    // The stored approvals; none when the file is missing. Throws when it cannot be read or
    // decoded.
    static std::map<std::string, TerminalToolFingerprint> loadApprovals(
        const std::filesystem::path& root);
    // The status of a tool that was found and inspected.
    static TerminalToolStatus status(TerminalToolRole role, const TerminalToolSnapshot& snapshot,
                                     const std::optional<TerminalToolFingerprint>& approved,
                                     const std::vector<std::string>& quarantinedHelpers);
    // The six statuses in role order; never fails.
    static std::vector<TerminalToolStatus> inspectKnownTools(
        const std::filesystem::path& root, const Environment& environment,
        const std::optional<std::string>& shell, const std::optional<std::string>& tmux);
    // Approves every tool found (the agents' helpers only through a passing signature check),
    // storing each fingerprint as it is taken, then inspects. A tool that cannot be approved is
    // skipped; throws only when the store cannot be written (approvals written by then stay).
    // The main executables are approved at the user's request alone, without a signature check.
    static std::vector<TerminalToolStatus> approveKnownTools(
        const std::filesystem::path& root, const Environment& environment,
        const std::optional<std::string>& shell, const std::optional<std::string>& tmux,
        const CodeSignatureVerifier& verifier = {});
    // Throws TerminalFailure::command with toolMissing unless the path is absolute and
    // executable, or the inspection failure when it cannot be inspected.
    static void prepare(const std::string& path);
    // The ready tools the provider's terminal may use, by role; throws TerminalFailure::command
    // with the detail of the first required tool that is not ready. An agent's program and its
    // helpers are prepared first (prepareSignedProvider); that never fails the preflight.
    static std::map<TerminalToolRole, std::string> preflight(
        TerminalProvider provider, const std::filesystem::path& root,
        const Environment& environment, const std::optional<std::string>& shell,
        const std::optional<std::string>& tmux, const CodeSignatureVerifier& verifier = {});
    // Throws unless the service may open the folder as a terminal's working directory: with a
    // `readable` probe any folder passes, else only one that a prepared folder, still the same
    // folder, opens. Linux has no per-application folder protection, so the service's probe
    // always answers `readable`.
    static void preflightDirectory(const std::string& directory, const std::filesystem::path& root,
                                   const FullDiskAccessProbe& fullDiskAccess);
    // The service's probe: every folder this user can read is open to it.
    static DirectoryAccessProbe fullDiskAccessProbe() { return DirectoryAccessProbe::readable; }
    // Lists the folder with `shell` (`ls -A -- "$1"`, the path as a positional parameter, the
    // outputs on /dev/null): exit 0 is `readable`, another status `denied`; a shell that cannot
    // start or outlasts the limit (then SIGTERM, SIGKILL 0.1 s later, reaped) is `unknown`.
    static DirectoryAccessProbe probeDirectoryAccess(const std::string& path,
                                                     const std::string& shell,
                                                     std::chrono::milliseconds timeout);
    static constexpr std::chrono::milliseconds childTerminationGrace{100};

    // The access settings in the terminals root.
    using AccessSettings = TerminalAccessSettings;
    using PreparedDirectory = TerminalPreparedDirectory;
    static constexpr std::string_view accessSettingsFile = "access-settings.json";
    static constexpr std::size_t accessSettingsLimit = 65536;
    static constexpr std::string_view folderChanged = terminal::folderChanged;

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
