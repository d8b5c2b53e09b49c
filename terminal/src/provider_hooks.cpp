/*
 * Prepares the launch options that make the coding agents call the helper on their hook events,
 * and probes the installed agents for what they support. Codex receives its hooks as --config
 * overrides and Claude Code as a JSON settings document, both built from the same two helper
 * commands. The probes run the agent with --version or --help and read its output, and those
 * answers decide which hooks and flags are included. awaitProbe moves this blocking work onto a
 * thread pool so that a coroutine can wait for it.
 */
#include "corvane/terminal/provider_hooks.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>
#include <exception>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "resolved_path.hpp"

namespace corvane::terminal {
namespace {

// The command as a JSON string literal, slashes not escaped; refuses text that is not UTF-8.
std::string jsonLiteral(const std::string& command) {
    if (!utf8::isValid(command)) throw TerminalFailure::invalid();
    std::string literal;
    json::Writer writer(literal);
    writer.string(command);
    return literal;
}

// Writes the hook list in TOML inline syntax, with the command as a quoted literal so that its
// quotes and backslashes stay inside the string. The command a "b" becomes command="a \"b\"".
std::string codexHookValue(const std::string& command) {
    return "[{hooks=[{type=\"command\",command=" + jsonLiteral(command) + ",timeout=3}]}]";
}

// One matcher group of a Claude Code hook event, keys in sorted order.
void writeClaudeGroup(json::Writer& writer, const std::string& command,
                      std::string_view matcher = {}) {
    writer.beginArray();
    writer.beginObject();
    writer.key("hooks");
    writer.beginArray();
    writer.beginObject();
    writer.key("command");
    writer.string(command);
    writer.key("timeout");
    writer.integer(3);
    writer.key("type");
    writer.string("command");
    writer.endObject();
    writer.endArray();
    // An event without a matcher leaves the key out altogether instead of writing an empty string.
    if (!matcher.empty()) {
        writer.key("matcher");
        writer.string(matcher);
    }
    writer.endObject();
    writer.endArray();
}

bool isUnicodeWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// The bytes as UTF-8, each ill-formed byte replaced by U+FFFD, without surrounding white space.
std::string trimmedText(std::string_view bytes) {
    const std::string text = utf8::repaired(bytes);
    std::size_t firstKept = std::string::npos;
    std::size_t endKept = 0;
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t start = index;
        const char32_t scalar = utf8::decodeNext(text, index).value_or(U'\uFFFD');
        if (isUnicodeWhiteSpace(scalar)) continue;
        if (firstKept == std::string::npos) firstKept = start;
        // Moves past each character kept, so inner white space survives and trailing white space
        // does not. For two spaces, "1.2" and a newline, the kept bytes run from 2 to 5.
        endKept = index;
    }
    if (firstKept == std::string::npos) return {};
    return text.substr(firstKept, endKept - firstKept);
}

// Characters with a numeric value ("7", "٣", "½") and "." make up a version's runs.
bool versionCharacter(char32_t scalar) {
    return scalar == U'.' || u_getNumericValue(static_cast<UChar32>(scalar)) != U_NO_NUMERIC_VALUE;
}

// Accepts a piece just when it is entirely ASCII digits within 64 bits. Characters such as "½"
// belong to a version run but are refused here, as are empty and overflowing pieces.
std::optional<std::int64_t> decimal(std::string_view piece) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Splits without empty pieces, so "1..2" gives "1" and "2". The pieces are views into text and
// must not outlive it.
std::vector<std::string_view> splitDropping(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t at = text.find(separator);
        const std::string_view piece = text.substr(0, at);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// One pool shared by the probes, since each blocks a thread while its child process runs; at most
// 16 run at once.
ElasticThreadPool& probeThreads() {
    static ElasticThreadPool pool({.maxThreads = 16});
    return pool;
}

}  // namespace

// The helper path is quoted for the shell, while the arguments are appended as they stand and must
// already be valid shell text.
std::string TerminalProviderHooks::command(std::string_view helper) {
    return shellQuote(helper) + std::string(sessionHookArguments);
}

std::string TerminalProviderHooks::notificationCommand(std::string_view helper) {
    return shellQuote(helper) + std::string(notificationHookArguments);
}

// Returns alternating "--config" and value entries for the command line. The session hook is
// always included, the notification hooks just when supported. A helper path that is not valid
// UTF-8 throws through jsonLiteral.
std::vector<std::string> TerminalProviderHooks::codexHookOverrides(std::string_view helper,
                                                                   bool notificationsSupported) {
    const std::string sessionHook = codexHookValue(command(helper));
    std::vector<std::string> overrides{"--config", "hooks.SessionStart=" + sessionHook, "--config",
                                       "hooks.UserPromptSubmit=" + sessionHook};
    if (notificationsSupported) {
        const std::string notification = notificationCommand(helper);
        const std::string notificationHook = codexHookValue(notification);
        // The PreToolUse matcher names the same two tools that the notification code treats as a
        // request for attention under codex, so the two lists have to change together.
        overrides.insert(
            overrides.end(),
            {"--config", "hooks.Stop=" + notificationHook, "--config",
             "hooks.PermissionRequest=" + notificationHook, "--config",
             "hooks.PreToolUse=[{matcher=\"^(request_user_input|request_user_input_async)$\","
             "hooks=[{type=\"command\",command=" +
                 jsonLiteral(notification) + ",timeout=3}]}]"});
    }
    return overrides;
}

// Runs the codex executable to learn its version, so the caller is blocked until that finishes or
// times out.
std::vector<std::string> TerminalProviderHooks::codexLaunchHookOverrides(
    std::string_view helper, const std::string& codex, const Environment& environment) {
    return codexHookOverrides(helper,
                              supportsNotifications(TerminalProvider::codex, codex, environment));
}

std::vector<std::string> TerminalProviderHooks::codexArguments(
    std::string_view helper, TerminalProviderAccessMode accessMode, bool notificationsSupported,
    bool noDaemonSupported) {
    std::vector<std::string> arguments;
    if (noDaemonSupported) arguments.emplace_back("--no-daemon");
    arguments.insert(arguments.end(), {"--config", "tui.animations=false"});
    const std::vector<std::string> hooks = codexHookOverrides(helper, notificationsSupported);
    arguments.insert(arguments.end(), hooks.begin(), hooks.end());
    // Unattended mode turns off both the sandbox and the approval questions; other modes add
    // nothing and leave the agent's own settings in force.
    if (accessMode == TerminalProviderAccessMode::unattended)
        arguments.insert(arguments.end(),
                         {"--sandbox", "danger-full-access", "--ask-for-approval", "never"});
    return arguments;
}

// Keys are written by hand in sorted order, so a new event has to go in its alphabetical place to
// keep it. SessionStart and UserPromptSubmit run the session command, and the others run the
// notification command.
Bytes TerminalProviderHooks::claudeSettings(std::string_view helper, bool notificationsSupported) {
    const std::string session = command(helper);
    const std::string notification = notificationCommand(helper);
    std::string text;
    json::Writer writer(text);
    writer.beginObject();
    writer.key("hooks");
    writer.beginObject();  // event names in sorted order
    if (notificationsSupported) {
        writer.key("Notification");
        // These notification types match the ones that agentEvent reports as attention; a type
        // listed in one place alone would have no effect.
        writeClaudeGroup(writer, notification,
                         "permission_prompt|elicitation_dialog|agent_needs_input");
        writer.key("PreToolUse");
        writeClaudeGroup(writer, notification, "AskUserQuestion");
    }
    writer.key("SessionStart");
    writeClaudeGroup(writer, session);
    if (notificationsSupported) {
        writer.key("Stop");
        writeClaudeGroup(writer, notification);
        writer.key("StopFailure");
        writeClaudeGroup(writer, notification);
    }
    writer.key("UserPromptSubmit");
    writeClaudeGroup(writer, session);
    writer.endObject();
    writer.key("prefersReducedMotion");
    writer.boolean(true);
    writer.endObject();
    return toBytes(text);
}

std::vector<std::string> TerminalProviderHooks::claudeArguments(
    TerminalProviderAccessMode accessMode) {
    if (accessMode == TerminalProviderAccessMode::unattended)
        return {"--dangerously-skip-permissions"};
    return {};
}

// Runs a tool and returns its trimmed standard output, or nothing when it cannot be run, times
// out, exits with a failure or prints more than limit.
std::optional<std::string> TerminalProviderHooks::toolOutput(
    const std::string& executable, const std::vector<std::string>& arguments, std::size_t limit,
    const Environment& environment) {
    process::RunOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    options.maxOutputBytes = limit;
    options.maxErrorOutputBytes = 0;  // standard error is read and dropped
    options.timeout = probeLimit;
    options.terminationGrace = probeTerminationGrace;
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process::RunResult result;
    try {
        result = process::run(argv, options);
    } catch (const process::ProcessError&) {
        return std::nullopt;
    }
    // Truncated output is refused because a version or option list cut short could be misread.
    if (result.timedOut || !result.status.succeeded() || result.outputTruncated)
        return std::nullopt;
    return trimmedText(result.output);
}

std::optional<std::string> TerminalProviderHooks::toolVersion(const std::string& executable,
                                                              const Environment& environment) {
    return toolOutput(executable, {"--version"}, versionOutputLimit, environment);
}

// Compares the first dotted number in the version text with the provider's minimum. In "agent 7
// v2.1.10-beta" the run "7" has no dot and is passed over, "2.1.10" is taken, and against a
// minimum of 2.1.9 the third place decides, 10 > 9, so the answer is yes.
bool TerminalProviderHooks::supportsNotifications(TerminalProvider provider,
                                                  std::string_view version) {
    if (provider == TerminalProvider::shell) return false;
    // The first run of numeric characters and "." that holds a ".".
    std::optional<std::string_view> dotted;
    std::size_t runStart = 0;
    std::size_t index = 0;
    // Each pass reads one character and, when that character ends a run, examines the run before
    // it. The pass at the end of the text reads nothing, which lets a run that closes the text be
    // examined too.
    while (true) {
        const std::size_t at = index;
        bool inRun = false;
        if (at < version.size()) {
            const std::optional<char32_t> scalar = utf8::decodeNext(version, index);
            // Steps over one undecodable byte so that the scan keeps advancing; the byte also ends
            // the current run.
            if (!scalar) index = at + 1;
            inRun = scalar && versionCharacter(*scalar);
        }
        if (inRun) continue;
        const std::string_view run = version.substr(runStart, at - runStart);
        if (run.find('.') != std::string_view::npos) {
            dotted = run;
            break;
        }
        if (at >= version.size()) break;
        runStart = index;
    }
    if (!dotted) return false;
    std::vector<std::int64_t> numbers;
    // Pieces that are not plain decimals are dropped, not counted as zero, so later numbers move
    // up a place.
    for (std::string_view piece : splitDropping(*dotted, '.'))
        if (std::optional<std::int64_t> number = decimal(piece)) numbers.push_back(*number);
    // Fewer than three numbers, as in "2.1", count as unsupported.
    if (numbers.size() < 3) return false;
    const std::array<int, 3>& lowest =
        provider == TerminalProvider::codex ? codexNotificationVersion : claudeNotificationVersion;
    for (std::size_t place = 0; place < 3; ++place)
        if (numbers[place] != lowest[place]) return numbers[place] > lowest[place];
    return true;
}

bool TerminalProviderHooks::supportsNotifications(TerminalProvider provider,
                                                  const std::string& executable,
                                                  const Environment& environment) {
    const std::optional<std::string> version = toolVersion(executable, environment);
    return version && supportsNotifications(provider, *version);
}

bool TerminalProviderHooks::supportsNoDaemon(const std::string& executable,
                                             const Environment& environment) {
    const std::optional<std::string> help =
        toolOutput(executable, {"--help"}, helpOutputLimit, environment);
    return help && helpListsNoDaemon(*help);
}

// Looks for a line whose first word is exactly the option. "  --no-daemon  Run here" matches,
// while "--no-daemon-x" and "-d, --no-daemon" do not, and neither does a mention later in a
// sentence.
bool TerminalProviderHooks::helpListsNoDaemon(std::string_view help) {
    for (std::string_view line : splitDropping(help, '\n')) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
        if (line.substr(0, line.find(' ')) == "--no-daemon") return true;
    }
    return false;
}

// Starts no process for a shell, one for Claude Code and two in turn for codex, so a codex probe
// can last through two time limits.
TerminalProviderHooks::Probe TerminalProviderHooks::probe(TerminalProvider provider,
                                                          const std::string& executable,
                                                          const Environment& environment) {
    Probe probe;
    if (provider == TerminalProvider::shell) return probe;
    probe.version = toolVersion(executable, environment);
    probe.notificationsSupported = probe.version && supportsNotifications(provider, *probe.version);
    if (provider == TerminalProvider::codex)
        probe.noDaemonSupported = supportsNoDaemon(executable, environment);
    return probe;
}

// Parameters are taken by value because the coroutine and the pool job may outlive the caller's
// variables. The job holds its own copy of the gate and completes it with the answer.
asio::awaitable<TerminalProviderHooks::Probe> TerminalProviderHooks::awaitProbe(
    Prober prober, TerminalProvider provider, std::string executable, Environment environment) {
    Gate<Probe> done;
    const bool started = probeThreads().submit([done, prober = std::move(prober), provider,
                                                executable = std::move(executable),
                                                environment = std::move(environment)] {
        Probe answer;
        // The gate has to be completed even after a failure, or the waiting coroutine would not
        // resume.
        try {
            answer = prober(provider, executable, environment);
        } catch (const std::exception&) {
            // A probe that fails answers as one that found nothing.
        }
        done.complete(std::move(answer));
    });
    // A job the pool refused will not complete the gate, so an empty answer is returned instead of
    // waiting on it.
    if (!started) co_return Probe{};
    co_return co_await awaitGate(done);
}

}  // namespace corvane::terminal
