/*
 * Finds the programs a terminal needs, records which of them were approved, and decides whether a
 * session can start. knownTools resolves each role to a canonical path, and snapshot reads the
 * file's identity and quarantine mark through an open descriptor. approveKnownTools clears marks
 * and stores fingerprints in the approvals file under root; inspectKnownTools compares fresh
 * snapshots with that file and reports a status per role. preflight first prepares a signed agent
 * and its helpers, then inspects, and returns the usable paths or throws the reason. Signature
 * checks go through a verifier passed in by the caller.
 */
#include "corvane/terminal/tool_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/sha256.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

TerminalFailure inspectionFailure(const std::string& canonical) {
    // Only the file name goes into the message, not the whole path.
    return TerminalFailure::command(
        cannotInspectFile(std::filesystem::path(canonical).filename().string()));
}

// The change time is compared as well, because a write that puts the old modification time back
// still moves it.
bool sameFileStatus(const struct stat& first, const struct stat& other) {
    return first.st_ino == other.st_ino && first.st_dev == other.st_dev &&
           first.st_size == other.st_size && first.st_mtim.tv_sec == other.st_mtim.tv_sec &&
           first.st_mtim.tv_nsec == other.st_mtim.tv_nsec &&
           first.st_ctim.tv_sec == other.st_ctim.tv_sec &&
           first.st_ctim.tv_nsec == other.st_ctim.tv_nsec;
}

// An agent is required only for its own provider. For codex, the claude role is neither required
// nor optional, so preflight passes over it.
bool requiredFor(TerminalProvider provider, TerminalToolRole role) {
    switch (role) {
        case TerminalToolRole::tmux:
        case TerminalToolRole::shell:
            return true;
        case TerminalToolRole::codex:
            return provider == TerminalProvider::codex;
        case TerminalToolRole::claude:
            return provider == TerminalProvider::claude;
        case TerminalToolRole::ripgrep:
        case TerminalToolRole::git:
            return false;
    }
    return false;
}

bool optionalRole(TerminalToolRole role) {
    return role == TerminalToolRole::ripgrep || role == TerminalToolRole::git;
}

// Leaves out the change time, which removing the quarantine mark alters, and the hash, which is
// empty in snapshots taken without one.
bool sameIdentity(const TerminalToolFingerprint& first, const TerminalToolFingerprint& other) {
    return first.path == other.path && first.device == other.device && first.inode == other.inode &&
           first.size == other.size && first.modifiedSeconds == other.modifiedSeconds &&
           first.modifiedNanoseconds == other.modifiedNanoseconds;
}

std::string canonicalOrFail(const std::string& path) {
    std::error_code error;
    std::string canonical = std::filesystem::canonical(path, error).string();
    // Names the path that was passed in, because canonical is empty after an error.
    if (error) throw inspectionFailure(path);
    return canonical;
}

files::FileDescriptor openTool(const std::string& canonical) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which snapshot then refuses as not a
    // regular file. The path is already canonical, so O_NOFOLLOW fails only if its last part has
    // since become a link.
    files::FileDescriptor descriptor(
        ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) throw inspectionFailure(canonical);
    return descriptor;
}

// Roles without a signature give nothing, and callers take that to mean there is no signed file or
// helper to prepare.
std::optional<TerminalToolPreparation::AgentSignature> agentSignature(TerminalToolRole role) {
    if (role == TerminalToolRole::codex) return TerminalToolPreparation::codexSignature;
    if (role == TerminalToolRole::claude) return TerminalToolPreparation::claudeSignature;
    return std::nullopt;
}

// "A", "A and B", "A, B and C".
std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The last name is joined with "and", the ones before it with a comma; a single name gets
        // neither.
        if (index > 0) text += index + 1 == names.size() ? " and " : ", ";
        text += names[index];
    }
    return text;
}

// Runs the child with its outputs on /dev/null until it ends or the limit passes; at the limit its
// process group gets SIGTERM and, 0.1 s later, SIGKILL, so that what it started ends too, and it
// is reaped either way. Nothing when it cannot start or ran out of time.
std::optional<process::ExitStatus> runQuietly(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit) {
    // Set before the spawn, so the time taken to start the child counts towards the limit.
    const auto deadline = process::SteadyClock::now() + limit;
    process::SpawnOptions options;
    options.environment = process::currentEnvironment();
    options.newSession = true;
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(argv, options);
    } catch (const process::ProcessError&) {
        return std::nullopt;
    }
    // A failing exit is still a status and is returned; callers must check succeeded() themselves.
    if (std::optional<process::ExitStatus> status = child->waitUntil(deadline)) return status;
    child->terminate(TerminalToolPreparation::childTerminationGrace);
    return std::nullopt;
}

}  // namespace

std::string title(TerminalToolRole role) {
    constexpr std::string_view table = localizationTable;
    switch (role) {
        case TerminalToolRole::tmux:
            return localized(table, "tmux");
        case TerminalToolRole::shell:
            return localized(table, loginShellTitle);
        case TerminalToolRole::codex:
            return localized(table, "Codex");
        case TerminalToolRole::claude:
            return localized(table, "Claude");
        case TerminalToolRole::ripgrep:
            return localized(table, "ripgrep");
        case TerminalToolRole::git:
            // git leaves the switch to share the final return, so every path through the function
            // returns a title.
            break;
    }
    return localized(table, "Git");
}

// Gives nothing for a path that is unset, empty, relative or not executable by this process.
// Otherwise links are resolved, so the result names the real file, which providerHelpers needs to
// find the folders around it.
std::optional<std::string> TerminalToolPreparation::executable(
    const std::optional<std::string>& path) {
    if (!path || path->empty() || path->front() != '/' || ::access(path->c_str(), X_OK) != 0)
        return std::nullopt;
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(*path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

std::map<TerminalToolRole, std::optional<std::string>> TerminalToolPreparation::knownTools(
    const Environment& environment, const std::optional<std::string>& shell,
    const std::optional<std::string>& tmux) {
    auto resolve = [&](std::string_view name) {
        return executable(TerminalToolDiscovery::executableOnPath(name, environment));
    };
    // A tmux path that was passed in replaces the search: if it is not executable the role is
    // missing, with no fallback to PATH. The shell likewise falls back to the account's shell only
    // when none was given.
    const std::optional<std::string> tmuxPath =
        tmux ? tmux : TerminalToolDiscovery::executableOnPath("tmux", environment);
    // Every role gets an entry, empty when not found, because callers look roles up with at(),
    // which throws on an absent key.
    return {{TerminalToolRole::tmux, executable(tmuxPath)},
            {TerminalToolRole::shell, executable(shell ? *shell : files::userAccount().shell)},
            {TerminalToolRole::codex, resolve("codex")},
            {TerminalToolRole::claude, resolve("claude")},
            {TerminalToolRole::ripgrep, resolve("rg")},
            {TerminalToolRole::git, resolve("git")}};
}

// Status is read before and after the optional hashing, and once more by path. All three must
// agree, so the fingerprint describes one unchanged file that the path still leads to. The
// descriptor stays the caller's to close.
TerminalToolSnapshot TerminalToolPreparation::snapshot(int descriptor, const std::string& canonical,
                                                       bool includeHash) {
    struct stat first {};
    if (::fstat(descriptor, &first) != 0 || !S_ISREG(first.st_mode))
        throw inspectionFailure(canonical);
    std::string digest;
    if (includeHash) {
        // approve takes two hashing snapshots of one descriptor, and the first leaves the offset
        // at the end of the file.
        if (::lseek(descriptor, 0, SEEK_SET) != 0) throw inspectionFailure(canonical);
        Sha256 hash;
        std::vector<std::uint8_t> chunk(hashChunkBytes);
        while (true) {
            const ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
            // A read interrupted by a signal is simply repeated; errno has a meaning only when
            // count is negative.
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throw inspectionFailure(canonical);
            if (count == 0) break;
            hash.update(ByteView(chunk.data(), static_cast<std::size_t>(count)));
        }
        digest = hexEncode(hash.finish());
    }
    struct stat second {};
    struct stat byPath {};
    // The first comparison catches a file changed in place while it was hashed, the second a file
    // replaced under the same path.
    if (::fstat(descriptor, &second) != 0 || ::stat(canonical.c_str(), &byPath) != 0 ||
        !sameFileStatus(first, second) || !sameFileStatus(first, byPath))
        throw inspectionFailure(canonical);
    TerminalToolSnapshot result;
    // The digest stays empty when no hash was asked for, so fingerprints of the two kinds cannot
    // be compared by hash.
    result.fingerprint = {canonical,
                          static_cast<std::uint64_t>(first.st_dev),
                          static_cast<std::uint64_t>(first.st_ino),
                          static_cast<std::uint64_t>(first.st_size),
                          first.st_mtim.tv_sec,
                          first.st_mtim.tv_nsec,
                          first.st_ctim.tv_sec,
                          first.st_ctim.tv_nsec,
                          std::move(digest)};
    const std::string attribute(quarantineAttribute);
    // A zero size asks only for the attribute's length, so any result from 0 up means the mark is
    // there, whatever it contains.
    if (::fgetxattr(descriptor, attribute.c_str(), nullptr, 0) >= 0)
        result.quarantined = true;
    else if (errno != ENODATA && errno != ENOTSUP)
        // No user attributes on this file system (ENOTSUP) means nothing there is quarantined.
        throw inspectionFailure(canonical);
    return result;
}

TerminalToolSnapshot TerminalToolPreparation::snapshot(const std::string& path, bool includeHash) {
    const std::string canonical = canonicalOrFail(path);
    // Opened once and held to the end, so that status, hash and attribute all come from the same
    // file.
    const files::FileDescriptor descriptor = openTool(canonical);
    return snapshot(descriptor.get(), canonical, includeHash);
}

// Takes a hashed snapshot, removes the mark, and takes another through the same descriptor. The
// two must agree on path, identity, size, modification time and hash, or the approval fails.
TerminalToolFingerprint TerminalToolPreparation::approve(const std::string& path) {
    const std::string canonical = canonicalOrFail(path);
    const files::FileDescriptor descriptor = openTool(canonical);
    const TerminalToolSnapshot before = snapshot(descriptor.get(), canonical, true);
    if (before.quarantined) {
        const std::string attribute(quarantineAttribute);
        // ENODATA means the mark went away in the meantime, which is the wanted result.
        if (::fremovexattr(descriptor.get(), attribute.c_str()) != 0 && errno != ENODATA)
            throw inspectionFailure(canonical);
    }
    const TerminalToolSnapshot after = snapshot(descriptor.get(), canonical, true);
    const TerminalToolFingerprint& earlier = before.fingerprint;
    const TerminalToolFingerprint& later = after.fingerprint;
    // Removing the mark changes the status change time, so that is not compared.
    if (after.quarantined || earlier.path != later.path || earlier.device != later.device ||
        earlier.inode != later.inode || earlier.size != later.size ||
        earlier.modifiedSeconds != later.modifiedSeconds ||
        earlier.modifiedNanoseconds != later.modifiedNanoseconds || earlier.sha256 != later.sha256)
        throw inspectionFailure(canonical);
    // The later fingerprint is returned because it holds the change time left by removing the
    // mark; status compares that time, so the earlier one would not count as approved.
    return later;
}

std::string TerminalToolPreparation::signatureRequirement(std::string_view identifier,
                                                          std::string_view team) {
    // The leading = tells codesign that the requirement follows as text; without it the argument
    // would be taken as the name of a file.
    return "=anchor apple generic and identifier \"" + std::string(identifier) + "\" " +
           "and certificate 1[field.1.2.840.113635.100.6.2.6] exists " +
           "and certificate leaf[field.1.2.840.113635.100.6.1.13] exists " +
           "and certificate leaf[subject.OU] = \"" + std::string(team) + "\"";
}

bool TerminalToolPreparation::isSigned(const std::string& path, std::string_view identifier,
                                       std::string_view team,
                                       const CodeSignatureVerifier& verifier) {
    // Without a verifier nothing counts as signed, so prepareSigned leaves every mark in place.
    if (!verifier) return false;
    return verifier({"--verify", "--strict", "-R", signatureRequirement(identifier, team), path});
}

ProgramSignatureVerifier::ProgramSignatureVerifier(std::filesystem::path program,
                                                   std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

bool ProgramSignatureVerifier::operator()(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::optional<process::ExitStatus> status = runQuietly(argv, limit_);
    // A program that cannot start or runs past the limit gives no status, which counts as a failed
    // check.
    return status && status->succeeded();
}

// Works from the install layout: for "/opt/x/bin/codex" the base is "/opt/x" and one candidate is
// "/opt/x/codex-path/rg". A main file that is not directly in a "bin" folder has no helpers.
// mainPath should be canonical, since a link elsewhere would lead to the wrong base.
std::vector<TerminalToolPreparation::ProviderHelper> TerminalToolPreparation::providerHelpers(
    TerminalToolRole role, const std::string& mainPath) {
    if (role != TerminalToolRole::codex) return {};
    const std::filesystem::path folder = std::filesystem::path(mainPath).parent_path();
    if (folder.filename() != "bin") return {};
    const std::string base = folder.parent_path().string();
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> candidates{{
        {"bin/codex-code-mode-host", "codex-code-mode-host"},
        {"codex-path/rg", "com.openai.codex.rg"},
        {"codex-resources/voice/bin/codex-voice-host", "com.openai.codex.voice-host"},
        {"codex-resources/zsh/bin/zsh", "com.openai.codex.zsh"},
    }};
    std::vector<ProviderHelper> helpers;
    for (const auto& [below, identifier] : candidates) {
        std::string path = base + "/" + std::string(below);
        // A helper that is absent or not executable is left out without an error, as installs may
        // carry only some of them.
        if (::access(path.c_str(), X_OK) == 0)
            helpers.push_back({std::move(path), std::string(identifier)});
    }
    return helpers;
}

// Clears the mark of a file whose signature passes. The order matters: check, confirm the file is
// unchanged, approve, then check signature and identity again. An unmarked file returns at once
// without running the verifier.
void TerminalToolPreparation::prepareSigned(const std::string& path, std::string_view identifier,
                                            std::string_view team,
                                            const CodeSignatureVerifier& verifier) {
    const TerminalToolSnapshot first = snapshot(path, false);
    if (!first.quarantined) return;
    // A refused signature keeps the mark: the system decides when the file first runs.
    if (!isSigned(path, identifier, team, verifier)) return;
    // The verifier opens the file by path on its own, so this confirms that the path still holds
    // what was inspected before the mark is touched.
    if (snapshot(path, false) != first) return;
    const TerminalToolFingerprint approved = approve(path);
    // approve compares only its own two snapshots, so the signature is checked again for the
    // content it accepted.
    if (!isSigned(path, identifier, team, verifier)) throw inspectionFailure(approved.path);
    const TerminalToolFingerprint now = snapshot(path, false).fingerprint;
    // Full equality cannot be asked for here: this snapshot has no hash, while the approved
    // fingerprint has one.
    if (!sameIdentity(now, approved)) throw inspectionFailure(approved.path);
}

void TerminalToolPreparation::prepareSignedProvider(TerminalToolRole role, const std::string& path,
                                                    const CodeSignatureVerifier& verifier) {
    const std::optional<AgentSignature> signature = agentSignature(role);
    if (!signature) return;
    // A failure on the main file is passed on and the helpers are not reached, unlike a failure on
    // a helper, which is dropped below. Neither case writes to the approvals file.
    prepareSigned(path, signature->identifier, signature->team, verifier);
    for (const ProviderHelper& helper : providerHelpers(role, path)) {
        try {
            prepareSigned(helper.path, helper.identifier, signature->team, verifier);
        } catch (const TerminalFailure&) {
            // The next helper is still prepared; inspection reports this one's state.
        }
    }
}

std::map<std::string, TerminalToolFingerprint> TerminalToolPreparation::loadApprovals(
    const std::filesystem::path& root) {
    const std::filesystem::path file = root / approvalsFile;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
    // Tested before the error, because a missing file can set the error code as well. No file
    // simply means no approvals yet; other failures to inspect it throw.
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (error) throw files::FileError(files::FileErrorKind::io, error.value(), "inspect", file);
    return TerminalFiles::read<TerminalToolApprovals>(file, approvalsLimit).tools;
}

// Describes a tool that could be inspected. Its state is ready even when it is quarantined or not
// approved; those are separate flags, and the detail text tells the user.
TerminalToolStatus TerminalToolPreparation::status(
    TerminalToolRole role, const TerminalToolSnapshot& snapshot,
    const std::optional<TerminalToolFingerprint>& approved,
    const std::vector<std::string>& quarantinedHelpers) {
    TerminalToolStatus result;
    result.role = role;
    result.path = snapshot.fingerprint.path;
    result.state = TerminalToolStatus::State::ready;
    // Inspection does not hash, so the hash is not compared.
    result.approved = approved && sameIdentity(*approved, snapshot.fingerprint) &&
                      approved->changedSeconds == snapshot.fingerprint.changedSeconds &&
                      approved->changedNanoseconds == snapshot.fingerprint.changedNanoseconds;
    result.detail = std::string(snapshot.quarantined ? availableQuarantined : availableForLaunch);
    // The flag picks the singular wording when exactly one helper is marked.
    if (!quarantinedHelpers.empty())
        result.detail += bundledHelpersQuarantined(joinedNames(quarantinedHelpers),
                                                   quarantinedHelpers.size() == 1);
    result.quarantined = snapshot.quarantined || !quarantinedHelpers.empty();
    return result;
}

// Gives one status for each role: missing without a path, blocked when the snapshot fails,
// otherwise ready. A tool's failure becomes its status, so one bad file does not hide the others.
// Nothing is hashed and no mark is changed.
std::vector<TerminalToolStatus> TerminalToolPreparation::inspectKnownTools(
    const std::filesystem::path& root, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux) {
    std::map<std::string, TerminalToolFingerprint> approvals;
    try {
        approvals = loadApprovals(root);
    } catch (const std::exception&) {
        approvals = {};  // an unreadable store approves nothing
    }
    const auto known = knownTools(environment, shell, tmux);
    std::vector<TerminalToolStatus> statuses;
    for (TerminalToolRole role : json::allCases<TerminalToolRole>()) {
        const std::optional<std::string>& path = known.at(role);
        if (!path) {
            TerminalToolStatus status;
            status.role = role;
            status.state = TerminalToolStatus::State::missing;
            status.detail = role == TerminalToolRole::tmux ? std::string(tmuxMissing)
                                                           : installBeforeUse(title(role));
            statuses.push_back(std::move(status));
            continue;
        }
        TerminalToolSnapshot taken;
        try {
            taken = snapshot(*path, false);
        } catch (const TerminalFailure&) {
            TerminalToolStatus status;
            status.role = role;
            status.path = path;
            status.state = TerminalToolStatus::State::blocked;
            status.detail = cannotInspectTool(title(role), *path);
            statuses.push_back(std::move(status));
            continue;
        }
        std::vector<std::string> quarantinedHelpers;
        for (const ProviderHelper& helper : providerHelpers(role, *path)) {
            try {
                if (snapshot(helper.path, false).quarantined)
                    quarantinedHelpers.push_back(
                        std::filesystem::path(helper.path).filename().string());
            } catch (const TerminalFailure&) {
                // A helper that cannot be inspected is left out.
            }
        }
        // Approvals are keyed by the role's raw text, so renaming a raw value would orphan the
        // stored entry.
        const auto stored = approvals.find(std::string(json::rawText(role)));
        statuses.push_back(status(
            role, taken, stored == approvals.end() ? std::nullopt : std::optional(stored->second),
            quarantinedHelpers));
    }
    // An agent is of no use while the terminal it runs in cannot start.
    const TerminalToolStatus* unmetDependency = nullptr;
    // Takes the first of tmux and shell that is not ready; its detail becomes the reason shown for
    // the agents.
    for (const TerminalToolStatus& status : statuses)
        if ((status.role == TerminalToolRole::tmux || status.role == TerminalToolRole::shell) &&
            status.state != TerminalToolStatus::State::ready) {
            unmetDependency = &status;
            break;
        }
    if (unmetDependency) {
        const std::string dependency = title(unmetDependency->role);
        // Only ready agents are changed, so a missing one keeps its own message. The pointer stays
        // valid because statuses no longer grows, and its detail is untouched because tmux and
        // shell are skipped.
        for (TerminalToolStatus& status : statuses)
            if ((status.role == TerminalToolRole::codex ||
                 status.role == TerminalToolRole::claude) &&
                status.state == TerminalToolStatus::State::ready) {
                status.state = TerminalToolStatus::State::blocked;
                status.detail =
                    agentNeedsTerminal(title(status.role), dependency, unmetDependency->detail);
            }
    }
    return statuses;
}

// For each tool found, prepares its signed helpers, approves the file and stores the fingerprint.
// A tool that fails is passed over, and the closing inspection shows the state that was reached.
std::vector<TerminalToolStatus> TerminalToolPreparation::approveKnownTools(
    const std::filesystem::path& root, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux,
    const CodeSignatureVerifier& verifier) {
    TerminalToolApprovals approvals;
    try {
        approvals.tools = loadApprovals(root);
    } catch (const std::exception&) {
        approvals = {};  // a damaged store is rewritten from scratch
    }
    const auto known = knownTools(environment, shell, tmux);
    for (TerminalToolRole role : json::allCases<TerminalToolRole>()) {
        const std::optional<std::string>& path = known.at(role);
        if (!path) continue;
        // Helpers are unquarantined only through a passing signature check, never by approval.
        if (const std::optional<AgentSignature> signature = agentSignature(role))
            for (const ProviderHelper& helper : providerHelpers(role, *path)) {
                try {
                    prepareSigned(helper.path, helper.identifier, signature->team, verifier);
                } catch (const TerminalFailure&) {
                    // Inspection reports the helper's state.
                }
            }
        TerminalToolFingerprint fingerprint;
        try {
            fingerprint = approve(*path);
        } catch (const TerminalFailure&) {
            continue;  // an older approval of this role stays
        }
        approvals.tools.insert_or_assign(std::string(json::rawText(role)), std::move(fingerprint));
        // Written after each tool, so approvals already made are on disk if a later step throws. A
        // failed write is not caught here and ends the run.
        TerminalFiles::write(approvals, root / approvalsFile);
    }
    return inspectKnownTools(root, environment, shell, tmux);
}

void TerminalToolPreparation::prepare(const std::string& path) {
    if (path.empty() || path.front() != '/' || ::access(path.c_str(), X_OK) != 0)
        throw TerminalFailure::command(std::string(toolMissing));
    // The result is not needed: the call is made because it throws when the file cannot be opened,
    // is not regular or changes while being read.
    snapshot(path, false);
}

// For the shell provider this requires tmux and the shell, adds ripgrep and git if they are ready,
// and ignores both agents. An agent provider also requires its own agent.
std::map<TerminalToolRole, std::string> TerminalToolPreparation::preflight(
    TerminalProvider provider, const std::filesystem::path& root, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux,
    const CodeSignatureVerifier& verifier) {
    if (provider != TerminalProvider::shell) {
        const TerminalToolRole agent = provider == TerminalProvider::codex
                                           ? TerminalToolRole::codex
                                           : TerminalToolRole::claude;
        // An agent that was not found is left to the inspection below, which reports it as missing
        // and so makes preflight throw.
        if (const std::optional<std::string> path =
                knownTools(environment, shell, tmux).at(agent)) {
            try {
                prepareSignedProvider(agent, *path, verifier);
            } catch (const TerminalFailure&) {
                // The inspection below reports the file's state.
            }
        }
    }
    std::map<TerminalToolRole, std::string> usable;
    for (const TerminalToolStatus& status : inspectKnownTools(root, environment, shell, tmux)) {
        const bool required = requiredFor(provider, status.role);
        if (!required && !optionalRole(status.role)) continue;
        if (status.state != TerminalToolStatus::State::ready) {
            // The first required tool that is not ready ends the preflight, with its detail as the
            // message; an optional one is just absent from the result.
            if (required) throw TerminalFailure::command(status.detail);
            continue;
        }
        if (status.path) usable[status.role] = *status.path;
    }
    return usable;
}

DirectoryAccessProbe TerminalToolPreparation::probeDirectoryAccess(
    const std::string& path, const std::string& shell, std::chrono::milliseconds timeout) {
    // The path is a positional parameter, never part of the command text.
    const std::optional<process::ExitStatus> status =
        runQuietly({shell, "-c", "ls -A -- \"$1\" >/dev/null", "corvane-probe", path}, timeout);
    // No status means the shell could not start or ran out of time, which says nothing about the
    // folder. Any failing exit counts as denied, including one for a folder that does not exist.
    if (!status) return DirectoryAccessProbe::unknown;
    return status->succeeded() ? DirectoryAccessProbe::readable : DirectoryAccessProbe::denied;
}

// Checks the form of the path, then chooses by the probe: with full disk access the folder is
// resolved and inspected here, otherwise the work goes to preflightPreparedDirectory.
void TerminalToolPreparation::preflightDirectory(const std::string& directory,
                                                 const std::filesystem::path& root,
                                                 const FullDiskAccessProbe& fullDiskAccess) {
    const bool readable = fullDiskAccess() == DirectoryAccessProbe::readable;
    // Checked in both cases: a NUL would end the path the system opens before the checked one.
    if (directory.empty() || directory.front() != '/' || directory.size() > maximumDirectoryBytes ||
        directory.find('\0') != std::string::npos)
        throw TerminalFailure::invalid();
    if (!readable) return preflightPreparedDirectory(directory, root);
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(directory, error);
    // The first error is that of canonical and must be read before is_directory overwrites it; the
    // last one is that of is_directory itself.
    if (error || !std::filesystem::is_directory(resolved, error) || error)
        throw TerminalFailure::command(notAFolder(directory));
}

}  // namespace corvane::terminal
