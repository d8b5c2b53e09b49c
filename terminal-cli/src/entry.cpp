/*
 * Takes the tool from its raw arguments to an exit status. runEntry cleans up the words, calls the
 * command it is given and turns an exception into one line on standard error. run picks the
 * command from the first word, and its tests depend on their order: commands that read their own
 * help come before the general help check, and the session folder is worked out last. The shorter
 * commands for notifications, links and deliveries are rewritten as "content" commands, so one
 * parser serves them.
 */
#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>

#include "corvane/platform/process.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal_cli {

// Adjacent literals join into one line of JSON without a line feed; run prints that separately.
const std::string_view capabilitiesDocument =
    R"({"schemaVersion":1,"openURL":true,"contentTransfer":true,"contentVersion":2,)"
    R"("contentServing":"finite-background-preview",)"
    R"("contentCommands":["show","send","list","open","delete"],)"
    R"("openRequestDefaultLifetimeSeconds":86400,"durableQueue":true,"notifications":true,)"
    R"("notificationImages":"jpeg","interactionSchemaVersion":1,)"
    R"("interactionCommands":["ask","task","pending","present","update","responses","capabilities"],)"
    R"("todos":1,"todoTools":["list","read","create","update","complete"],"presentations":1,)"
    R"("presentationCommands":["list","themes","create","register","remove","validate","preview",)"
    R"("export","show","control","events","diagram"],"diagrams":["d2"],)"
    R"("interactionReplyModes":["result","terminal"],"interactionMaxWaitMilliseconds":25000,)"
    R"("interactionDocumentMaxBytes":65536,"interactionNotification":"unverified","mcp":true,)"
    R"("agentMessageCategories":["custom_message"],)"
    R"("providerHookMinimumVersions":{"codex":"0.155.1","claude":"2.1.278"},)"
    R"("providerHookEvents":{"codex":["Stop","PermissionRequest","PreToolUse:request_user_input",)"
    R"("PreToolUse:request_user_input_async"],"claude":["Stop","StopFailure",)"
    R"("Notification:permission_prompt","Notification:elicitation_dialog",)"
    R"("Notification:agent_needs_input","PreToolUse:AskUserQuestion"]}})";

namespace {

using terminal::TerminalFailure;

// The text is passed as an argument, not as the format, so braces in the JSON document are printed
// as they stand.
void print(std::string_view text) {
    fmt::print("{}", text);
}

// Puts the prefix in place of the first skipped words. With the prefix "content", "cancel" and
// skipped 2, "deliveries cancel 17" becomes "content cancel 17". skipped must not exceed the
// number of arguments; the callers check the count first.
Arguments withPrefix(std::initializer_list<std::string_view> prefix, const Arguments& arguments,
                     std::size_t skipped) {
    Arguments out(prefix.begin(), prefix.end());
    out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(skipped),
               arguments.end());
    return out;
}

}  // namespace

std::filesystem::path terminalRoot() {
    // An empty value counts as absent: taken as a path it would be the current folder, and the
    // hooks would write session folders into whatever folder an agent runs in.
    const char* root = std::getenv("CORVANE_TERMINAL_ROOT");
    if (root != nullptr && root[0] != '\0') return std::filesystem::path(root);
    return terminal::TerminalFiles::hostRoot();
}

void run(const Arguments& arguments) {
    const std::size_t count = arguments.size();
    // Empty when there are no words, so the comparisons below need no check of their own.
    const std::string_view first = count > 0 ? std::string_view(arguments[0]) : "";
    // Only the MCP commands list and call the families' tools; the others start without
    // building their definitions.
    if (count == 1 && (first == "mcp" || first == "mcp-tool")) {
        registerToolFamilies();
        return first == "mcp" ? runMCPServer() : runMCPTool();
    }
    // These two read their own words, "--help" among them.
    if (first == "interaction") return runInteractionCommand(arguments);
    if (first == "presentation") return PresentationCLI::run(arguments);
    // This has to come before the commands below: "notify --help" would otherwise send "--help" as
    // the message body.
    if (count == 0 || first == "--help" || first == "help" || first == "-h" ||
        (count >= 2 && arguments[1] == "--help")) {
        print(helpText);
        return;
    }
    if (first == "notify") {
        if (count == 1) throw TerminalFailure::command(std::string(notifyUsage));
        return runContentCommand(withPrefix({"content", "message"}, arguments, 1));
    }
    // With further words this does not match, and the call ends in the general usage failure.
    if (count == 1 && first == "capabilities") {
        print(capabilitiesDocument);
        print("\n");
        return;
    }
    if (first == "open-url") {
        if (count == 1) throw TerminalFailure::command(std::string(openURLUsage));
        return runContentCommand(withPrefix({"content", "link"}, arguments, 1));
    }
    if (first == "deliveries") {
        if (count >= 2 && arguments[1] == "cancel")
            return runContentCommand(withPrefix({"content", "cancel"}, arguments, 2));
        // Without "cancel" the remaining words go on as options, so "deliveries --device x"
        // becomes "content history --device x".
        return runContentCommand(withPrefix({"content", "history"}, arguments, 1));
    }
    // Passed on unchanged, since the parser expects the action in arguments[1], where it already
    // is.
    if (first == "content") return runContentCommand(arguments);
    if (first == "devices") return runDevicesCommand(arguments);
    // Worked out only here, because the commands above return without needing it.
    const std::filesystem::path root = terminalRoot();
    if (first == "prepare" || first == "hook" || first == "notification-hook" || first == "list" ||
        first == "attach")
        return runSessionCommand(arguments, root);
    throw TerminalFailure::command(std::string(generalUsage));
}

int runEntry(int argc, char** argv, void (*command)(const Arguments& arguments)) {
    // Must come before the command runs: with the signal ignored, writing to a closed pipe gives
    // an error instead of ending the process at once.
    process::ignoreSigpipe();
    try {
        // Arguments are read as UTF-8, each ill-formed byte replaced, so every word can travel
        // in a JSON command.
        Arguments arguments;
        // Starts at 1 to leave out the program's own name, so arguments[0] is the command word.
        for (int index = 1; index < argc; ++index)
            arguments.push_back(utf8::repaired(argv[index]));
        command(arguments);
        std::fflush(stdout);
        return 0;
    } catch (...) {
        // What the command printed before it failed goes out ahead of the failure line, which
        // matters when both streams share a terminal.
        std::fflush(stdout);
        const std::string message = failureMessage(std::current_exception());
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
}

// Rethrows the failure so that the catch clauses can choose by type. Types other than the two
// named give the fixed general sentence, and their own text is not shown. failure must not be
// null, as rethrow_exception requires; runEntry meets this by calling from inside its handler.
std::string failureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TerminalFailure& error) {
        return error.errorDescription();
    } catch (const MCPError& error) {
        return error.description();
    } catch (...) {
        return std::string(generalFailure);
    }
}

}  // namespace corvane::terminal_cli
