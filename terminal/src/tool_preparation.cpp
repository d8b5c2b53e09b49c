#include "corvane/terminal/tool_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::terminal {
namespace {

TerminalFailure inspectionFailure(const std::string& canonical) {
    return TerminalFailure::command("Could not safely inspect " +
                                    std::filesystem::path(canonical).filename().string() +
                                    ". Check its file permissions on the Mac.");
}

bool sameFileStatus(const struct stat& first, const struct stat& other) {
    return first.st_ino == other.st_ino && first.st_dev == other.st_dev &&
           first.st_size == other.st_size && first.st_mtim.tv_sec == other.st_mtim.tv_sec &&
           first.st_mtim.tv_nsec == other.st_mtim.tv_nsec &&
           first.st_ctim.tv_sec == other.st_ctim.tv_sec &&
           first.st_ctim.tv_nsec == other.st_ctim.tv_nsec;
}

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

}  // namespace

std::string title(TerminalToolRole role) {
    constexpr std::string_view table = "CorvaneTerminal";
    switch (role) {
        case TerminalToolRole::tmux:
            return localized(table, "tmux");
        case TerminalToolRole::shell:
            return localized(table, "Login shell");
        case TerminalToolRole::codex:
            return localized(table, "Codex");
        case TerminalToolRole::claude:
            return localized(table, "Claude");
        case TerminalToolRole::ripgrep:
            return localized(table, "ripgrep");
        case TerminalToolRole::git:
            break;
    }
    return localized(table, "Git");
}

std::optional<std::string> TerminalToolPreparation::executable(
    const std::optional<std::string>& path) {
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::access(path->c_str(), X_OK) != 0)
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
    const std::optional<std::string> tmuxPath =
        tmux ? tmux : TerminalToolDiscovery::executableOnPath("tmux", environment);
    return {{TerminalToolRole::tmux, executable(tmuxPath)},
            {TerminalToolRole::shell, executable(shell ? *shell : files::userAccount().shell)},
            {TerminalToolRole::codex, resolve("codex")},
            {TerminalToolRole::claude, resolve("claude")},
            {TerminalToolRole::ripgrep, resolve("rg")},
            {TerminalToolRole::git, resolve("git")}};
}

TerminalToolSnapshot TerminalToolPreparation::snapshot(const std::string& path) {
    std::error_code error;
    const std::string canonical = std::filesystem::canonical(path, error).string();
    if (error) throw inspectionFailure(path);
    files::FileDescriptor descriptor(
        ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!descriptor) throw inspectionFailure(canonical);
    struct stat first {};
    if (::fstat(descriptor.get(), &first) != 0 || !S_ISREG(first.st_mode))
        throw inspectionFailure(canonical);
    struct stat second {};
    struct stat byPath {};
    if (::fstat(descriptor.get(), &second) != 0 || ::stat(canonical.c_str(), &byPath) != 0 ||
        !sameFileStatus(first, second) || !sameFileStatus(first, byPath))
        throw inspectionFailure(canonical);
    TerminalToolSnapshot result;
    result.fingerprint = {canonical,
                          static_cast<std::uint64_t>(first.st_dev),
                          static_cast<std::uint64_t>(first.st_ino),
                          static_cast<std::int64_t>(first.st_size),
                          first.st_mtim.tv_sec,
                          first.st_mtim.tv_nsec,
                          first.st_ctim.tv_sec,
                          first.st_ctim.tv_nsec,
                          ""};
    return result;  // never quarantined: this system has no download quarantine
}

std::vector<TerminalToolStatus> TerminalToolPreparation::inspectKnownTools(
    const std::filesystem::path&, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux) {
    const auto known = knownTools(environment, shell, tmux);
    std::vector<TerminalToolStatus> statuses;
    for (TerminalToolRole role : json::allCases<TerminalToolRole>()) {
        TerminalToolStatus status;
        status.role = role;
        const std::optional<std::string>& path = known.at(role);
        if (!path) {
            status.state = TerminalToolStatus::State::missing;
            status.detail =
                role == TerminalToolRole::tmux
                    ? std::string(tmuxMissing)
                    : "Install " + title(role) + " before using it in unattended terminals.";
        } else {
            status.path = path;
            try {
                const TerminalToolSnapshot snap = snapshot(*path);
                status.state = TerminalToolStatus::State::ready;
                status.path = snap.fingerprint.path;
                status.detail = "Available for launch.";
            } catch (const TerminalFailure&) {
                status.state = TerminalToolStatus::State::blocked;
                status.detail =
                    "Corvane could not safely inspect " + title(role) + " at " + *path + ".";
            }
        }
        statuses.push_back(std::move(status));
    }
    // An agent is of no use while the terminal it runs in cannot start.
    const TerminalToolStatus* unmetDependency = nullptr;
    for (const TerminalToolStatus& status : statuses)
        if ((status.role == TerminalToolRole::tmux || status.role == TerminalToolRole::shell) &&
            status.state != TerminalToolStatus::State::ready) {
            unmetDependency = &status;
            break;
        }
    if (unmetDependency) {
        const std::string dependencyDetail =
            title(unmetDependency->role) + ". " + unmetDependency->detail;
        for (TerminalToolStatus& status : statuses)
            if ((status.role == TerminalToolRole::codex ||
                 status.role == TerminalToolRole::claude) &&
                status.state == TerminalToolStatus::State::ready) {
                status.state = TerminalToolStatus::State::blocked;
                status.detail = title(status.role) + " is installed, but its terminal requires " +
                                dependencyDetail;
            }
    }
    return statuses;
}

std::map<TerminalToolRole, std::string> TerminalToolPreparation::preflight(
    TerminalProvider provider, const std::filesystem::path& root, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux) {
    std::map<TerminalToolRole, std::string> usable;
    for (const TerminalToolStatus& status : inspectKnownTools(root, environment, shell, tmux)) {
        const bool required = requiredFor(provider, status.role);
        if (!required && !optionalRole(status.role)) continue;
        if (status.state != TerminalToolStatus::State::ready) {
            if (required) throw TerminalFailure::command(status.detail);
            continue;
        }
        if (status.path) usable[status.role] = *status.path;
    }
    return usable;
}

std::vector<TerminalToolStatus> TerminalToolPreparation::approveKnownTools(
    const std::filesystem::path& root, const Environment& environment,
    const std::optional<std::string>& shell, const std::optional<std::string>& tmux) {
    return inspectKnownTools(root, environment, shell, tmux);
}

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
    if (error || !std::filesystem::is_directory(resolved, error) || error)
        throw TerminalFailure::command(directory + " is not a folder on this Mac.");
}

}  // namespace corvane::terminal
