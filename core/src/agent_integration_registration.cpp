#include "agent_integration_registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_integration_readers.hpp"
#include "corvane/platform/files.hpp"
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

// A private folder in the state folder for the agent to work in, removed with everything in it
// when this goes.
class ScratchFolder {
  public:
    explicit ScratchFolder(const fs::path& stateRoot) : path_(stateRoot / Uuid::random().text()) {
        files::createFolders(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void writeAll(int fd, std::string_view bytes, std::string_view operation, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw files::FileError(files::FileErrorKind::io, errno, operation, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The agent's copy of the configuration file: a new file, 0600, never through a link.
void writeCopy(const fs::path& path, std::string_view bytes) {
    constexpr std::string_view operation = "copy the configuration file";
    files::FileDescriptor file(::open(path.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      files::privateFileMode));
    if (!file) throw files::FileError(files::FileErrorKind::io, errno, operation, path);
    writeAll(file.get(), bytes, operation, path);
}

bool unchanged(const std::optional<std::string>& current,
               const std::optional<std::string>& initial) {
    return current == initial;
}

// Replaces the configuration file with `contents` by a rename of a complete file beside it, with
// the file's own permissions (0600 for a new one), unless the file is no longer `initial`.
void putInPlace(const CommandRunner& runner, const fs::path& file,
                const std::optional<std::string>& initial, std::string_view contents) {
    mode_t mode = files::privateFileMode;
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) refuse();
        mode = status.st_mode & 07777;
    }
    const fs::path temporary = file.parent_path() / (".corvane-" + Uuid::random().text());
    files::FileDescriptor written(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!written) refuse();
    struct RemoveUnlessRenamed {
        const fs::path& path;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlink(path.c_str());
        }
    } guard{temporary};
    // The umask narrowed the mode the file was created with.
    if (::fchmod(written.get(), mode) != 0) refuse();
    try {
        writeAll(written.get(), contents, "write the configuration file", temporary);
    } catch (const files::FileError&) {
        refuse();
    }
    if (::fsync(written.get()) != 0) refuse();
    written.reset();
    if (!unchanged(runner.readOptional(file), initial)) refuse();
    if (::rename(temporary.c_str(), file.c_str()) != 0) refuse();
    guard.renamed = true;
    files::FileDescriptor folder(
        ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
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
    const fs::path file = configurationFile(provider, runner.home(), runner.environment());
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) refuse();
    const std::optional<std::string> initial = runner.readOptional(file);

    ScratchFolder scratch(stateRoot);
    const fs::path copy = scratch.path() / copyName(provider);
    if (initial) writeCopy(copy, *initial);
    Environment environment = runner.environment();
    environment[folderVariable(provider)] = scratch.path().string();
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

    std::optional<std::string> result = runner.readOptional(copy);
    if (!result) refuse();
    if (!isCodex(provider) && !enabled) {
        if (std::optional<std::string> edited = withoutCorvaneDisabled(*result))
            result = std::move(edited);
    }
    if (!unchanged(runner.readOptional(file), initial)) refuse();
    fs::create_directories(file.parent_path());
    if (!initial || *result != *initial) putInPlace(runner, file, initial, *result);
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
