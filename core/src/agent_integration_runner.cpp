/*
 * Runs child programs and reads configuration files under the limits given at construction. Both
 * methods are const and keep nothing between calls, so they need no order. Crossing a limit ends
 * in Failure, while errors of the system keep the type of the layer that met them, which lets a
 * caller tell the two apart.
 */
#include "agent_integration_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::core::agent_integration {

// The child sees the `environment` argument alone. The stored environment_ is not merged in, so a
// caller that wants it passes environment() or a changed copy.
std::string CommandRunner::run(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments,
                               const AgentIntegrationInstaller::Environment& environment,
                               const std::string& input) const {
    process::RunOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    options.workingDirectory = home_;
    options.input = input;
    options.errorOutput = process::Stream::null;
    options.maxOutputBytes = limits_.maxOutputBytes;
    options.timeout = limits_.commandTimeout;
    options.terminationGrace = limits_.terminationGrace;
    options.outputEndWait = limits_.outputEndWait;
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process::RunResult result = process::run(argv, options);
    // Cut or unfinished output fails even after exit code 0, as a caller could otherwise take a
    // part for the whole answer.
    if (result.timedOut || result.outputUnfinished || result.outputTruncated ||
        !result.status.succeeded())
        throw Failure(Failure::Kind::command);
    return std::move(result.output);
}

std::optional<std::string> CommandRunner::readOptional(const std::filesystem::path& path) const {
    constexpr std::string_view operation = "read the configuration file";
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular file check
    // below then refuses it.
    files::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        // ENOTDIR means that a parent in the path is no folder, so nothing can lie there either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw files::FileError(files::FileErrorKind::io, errno, operation, path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, operation, path);
    if (!S_ISREG(status.st_mode))
        throw files::FileError(files::FileErrorKind::notRegularFile, 0, operation, path);
    // A file already too large is refused here before any of it is read.
    if (static_cast<std::uint64_t>(status.st_size) > limits_.maxConfigurationBytes)
        throw Failure(Failure::Kind::conflict);
    std::string contents;
    char buffer[64 * 1024];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw files::FileError(files::FileErrorKind::io, errno, operation, path);
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
        // A file that grew past the limit while it was read is refused as a large one is.
        if (contents.size() > limits_.maxConfigurationBytes) throw Failure(Failure::Kind::conflict);
    }
    return contents;
}

}  // namespace corvane::core::agent_integration
