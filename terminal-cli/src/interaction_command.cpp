/*
 * Turns one command line into a service request and prints the reply. The verb picks a tool name,
 * the options supply a JSON object and a device, and CorvaneMCP::command checks and maps them by
 * the same path that a tool call takes. The reply goes to standard output before it is examined,
 * so an interaction error is both printed and thrown.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

namespace {

using terminal::TerminalFailure;

constexpr std::size_t maximumRequestBytes = 131072;

// The request text of a file ("-" for standard input), read up to one byte past the limit.
std::string requestText(const std::string& path) {
    const bool standardInput = path == "-";
    const int fd =
        standardInput ? 0 : ::open(files::expandingTilde(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    std::string text;
    std::array<char, 65536> chunk{};
    int failure = 0;
    while (text.size() <= maximumRequestBytes) {
        // The one extra byte tells a text of exactly 131072 bytes, which passes, from a longer
        // one: with 131072 already read, one more byte is asked for, and if it arrives the loop
        // ends at 131073.
        const std::size_t wanted = std::min(chunk.size(), maximumRequestBytes + 1 - text.size());
        const ssize_t count = ::read(fd, chunk.data(), wanted);
        if (count < 0 && errno == EINTR) continue;
        // Kept aside because the close below may overwrite errno before the throw.
        if (count < 0) failure = errno;
        if (count <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(count));
    }
    if (!standardInput) ::close(fd);
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "read");
    if (text.size() > maximumRequestBytes)
        throw TerminalFailure::command(std::string(interactionTooLarge));
    return text;
}

}  // namespace

void runInteractionCommand(const Arguments& arguments) {
    static constexpr std::array<std::string_view, 7> verbs{
        "ask", "task", "pending", "present", "update", "responses", "capabilities"};
    const auto usage = [] { return TerminalFailure::command(std::string(interactionUsage)); };
    if (arguments.size() < 2 || std::find(verbs.begin(), verbs.end(), arguments[1]) == verbs.end())
        throw usage();
    std::optional<std::string> file;
    std::optional<std::string> device;
    // Options come in pairs of name and value, so a name at the end without a value, an unknown
    // name or a repeated one ends in the usage text.
    for (std::size_t at = 2; at < arguments.size(); at += 2) {
        if (at + 1 >= arguments.size()) throw usage();
        std::optional<std::string>* option = arguments[at] == "--json-file" ? &file
                                             : arguments[at] == "--device"  ? &device
                                                                            : nullptr;
        if (option == nullptr || option->has_value()) throw usage();
        *option = arguments[at + 1];
    }
    json::MutableValue request = json::MutableValue::object();
    if (file) {
        request = json::MutableValue::parse(requestText(*file));
        if (!request.isObject()) throw TerminalFailure::command(std::string(interactionTooLarge));
    }
    // Set after the file is parsed, so that --device takes the place of a device the file names.
    if (device) request.set("device", *device);
    auto [command, target] = CorvaneMCP::command("corvane_" + arguments[1], std::move(request));
    const Bytes reply = executeContentCommand(std::move(command), target);
    fmt::print("{}\n", utf8::repaired(asText(reply)));
    // Flushed before the checks below, which may throw.
    std::fflush(stdout);
    const json::MutableValue parsed = json::MutableValue::parse(asText(reply));
    if (const json::MutableValue* interaction = parsed.find("interaction");
        interaction != nullptr && interaction->find("error") != nullptr)
        throw TerminalFailure::command(std::string(interactionCommandFailed));
}

}  // namespace corvane::terminal_cli
