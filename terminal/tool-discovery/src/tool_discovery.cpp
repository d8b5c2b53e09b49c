#include "corvane/terminal/tool_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::terminal {
namespace {

using Environment = TerminalToolDiscovery::Environment;

// A regular file, reached through any symbolic links, that this user may execute. (As root,
// access() allows any folder, hence the file type test.)
bool isExecutableRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The empty file a login shell's answer is redirected into: in the user's private runtime folder
// under a fresh random name, created exclusively and without following a link, and removed when
// this goes.
class ProbeAnswerFile {
  public:
    static std::optional<ProbeAnswerFile> create() {
        std::filesystem::path folder = files::runtimeFolder();
        try {
            files::createFolders(folder);
            files::keepFolderPrivate(folder);
        } catch (const files::FileError&) {
            return std::nullopt;
        }
        std::filesystem::path path = folder / Uuid::random().text();
        files::FileDescriptor created(::open(path.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             files::privateFileMode));
        if (!created) return std::nullopt;
        return ProbeAnswerFile(std::move(path));
    }

    ProbeAnswerFile(ProbeAnswerFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ProbeAnswerFile& operator=(ProbeAnswerFile&&) = delete;
    ~ProbeAnswerFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ProbeAnswerFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// What `command` prints when the login shell `shell` runs it, or nothing when the shell is no
// executable file, cannot start, fails, overruns `timeout` or prints more than the limit or
// something that is not UTF-8.
asio::awaitable<std::optional<std::string>> shellOutput(std::string command, std::string shell,
                                                        Environment environment,
                                                        std::chrono::nanoseconds timeout) {
    if (!isExecutableRegularFile(shell)) co_return std::nullopt;
    std::optional<ProbeAnswerFile> answer = ProbeAnswerFile::create();
    if (!answer) co_return std::nullopt;

    process::SpawnOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    // Without a controlling terminal an interactive shell does no job control, and whatever its
    // start-up files leave running ends with it.
    options.newSession = true;
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(
            {shell, "-ilc", command + " > " + shellQuote(answer->path().string())}, options);
    } catch (const process::ProcessError&) {
        co_return std::nullopt;
    }

    std::optional<process::ExitStatus> status;
    try {
        status = co_await process::awaitExit(*child, timeout);
        if (!status) {
            co_await process::awaitTermination(*child, TerminalToolDiscovery::terminationGrace);
            co_return std::nullopt;
        }
    } catch (const process::ProcessError&) {
        co_return std::nullopt;  // the child is killed and reaped as it goes
    }
    if (!status->succeeded()) co_return std::nullopt;

    std::string text;
    try {
        text = std::string(asText(
            files::readFileBounded(answer->path(), TerminalToolDiscovery::maximumOutputBytes)));
    } catch (const files::FileError&) {
        co_return std::nullopt;
    }
    if (!utf8::isValid(text)) co_return std::nullopt;
    co_return text;
}

// The text without the line ends at either end.
std::string_view withoutOuterLineEnds(std::string_view text) {
    constexpr std::string_view lineEnds = "\r\n";
    std::size_t first = text.find_first_not_of(lineEnds);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(lineEnds);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> TerminalToolDiscovery::searchDirectories(const Environment& environment) {
    std::vector<std::string> directories;
    auto found = environment.find("PATH");
    if (found == environment.end()) return directories;
    std::set<std::string_view> kept;
    std::string_view rest = found->second;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (entry.empty() || entry.front() != '/') continue;
        if (kept.insert(entry).second) directories.emplace_back(entry);
    }
    return directories;
}

std::optional<std::string> TerminalToolDiscovery::executableOnPath(std::string_view name,
                                                                   const Environment& environment) {
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (const std::string& directory : searchDirectories(environment)) {
        std::string candidate = directory;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (isExecutableRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

asio::awaitable<Environment> TerminalToolDiscovery::loginEnvironment(
    Environment environment, std::string shell, std::chrono::nanoseconds timeout) {
    std::optional<std::string> output =
        co_await shellOutput(std::string(loginPathCommand), std::move(shell), environment, timeout);
    if (!output) co_return environment;
    std::string merged = environment["PATH"];
    std::string_view login = withoutOuterLineEnds(*output);
    if (!merged.empty() && !login.empty()) merged += ':';
    merged += login;
    environment["PATH"] = std::move(merged);
    co_return environment;
}

asio::awaitable<std::optional<std::string>> TerminalToolDiscovery::resolveExecutable(
    std::string name, Environment environment, std::optional<std::string> shell,
    std::chrono::nanoseconds timeout) {
    if (std::optional<std::string> found = executableOnPath(name, environment)) co_return found;
    if (!shell) co_return std::nullopt;
    Environment merged =
        co_await loginEnvironment(std::move(environment), std::move(*shell), timeout);
    co_return executableOnPath(name, merged);
}

}  // namespace corvane::terminal
