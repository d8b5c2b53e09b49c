// The commands of corvane-terminal: the spine that picks one from the arguments, and the
// content, device, terminal-session and hook commands. Each prints its result on standard
// output and reports failure by throwing; `main` turns a failure into one line on standard error.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/json_mutable.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using Arguments = std::vector<std::string>;

// ---- The spine -----------------------------------------------------------------------------

// The capabilities document, compact, without a line feed.
extern const std::string_view capabilitiesDocument;

// Runs the one command the arguments (without the program path) name.
void run(const Arguments& arguments);
// The process entry around `command`: the arguments read as UTF-8 (each ill-formed byte
// replaced), the command run, and 0 returned; or, when it throws, its failure line written to
// standard error and 1 returned.
int runEntry(int argc, char** argv, void (*command)(const Arguments& arguments));
// The line `main` prints for a failure.
std::string failureMessage(const std::exception_ptr& failure);
// The terminals root: CORVANE_TERMINAL_ROOT as given when it is set and not empty, else the
// service's own root.
std::filesystem::path terminalRoot();

// ---- Content and devices -------------------------------------------------------------------

// A content command as the words after the program name give it, checked before anything is
// sent; throws TerminalFailure with the action's usage.
struct ContentCommand {
    json::MutableValue object;
    std::string device;
};
ContentCommand contentCommandOf(const Arguments& arguments,
                                const std::optional<std::string>& sessionID);
void runContentCommand(const Arguments& arguments);
// The lines "ID  name  connected|offline" of a devices list; nothing for anything but an array
// of objects.
std::string deviceLines(std::string_view devicesJSON);
void runDevicesCommand(const Arguments& arguments);

// "interaction VERB [--json-file PATH|-] [--device NAME_OR_ID]": one interaction tool's
// arguments from a JSON file, mapped as the MCP server maps them, sent, and the reply printed.
void runInteractionCommand(const Arguments& arguments);

// ---- Terminal sessions and hooks -----------------------------------------------------------

// The largest hook payload read from standard input, in bytes.
inline constexpr std::size_t maximumHookPayloadBytes = 1048576;

// The lines "ID  provider  state  name" of the valid sessions under `root`.
std::string sessionLines(const std::filesystem::path& root);
// "list", "attach", "prepare", "hook" and "notification-hook" with the whole argument list.
void runSessionCommand(const Arguments& arguments, const std::filesystem::path& root);

}  // namespace corvane::terminal_cli
