// What an agent launch passes to the agent so that it reports its state back: the hook commands
// that run the command-line tool, as Codex "--config" overrides or as a Claude Code settings
// document, for that one launch only (Codex keeps only the user's trust of them, which the agent
// integration records); the
// arguments that follow from the access mode; and the probes of an agent program (its version,
// whether it knows "--no-daemon"), so that hooks are installed only where the program
// understands them.
//
// The hook commands hand their payloads back here (`notification`, `recordIdentity`,
// `communicationContext`): the conversation now running in the terminal is bound to the session,
// the agent's state becomes an event with a stable identifier, and the start of a session and
// each prompt get the context that tells the agent how to reach the phone.
//
// Everything is stateless. The probes block their caller for at most about 2.1 s each; an actor
// awaits them with `awaitProbe`, which runs them on a thread of their own.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {

// How freely the agents may act: with their own approval prompts, or without any.
enum class TerminalProviderAccessMode { standard, unattended };

constexpr auto jsonEnumValues(TerminalProviderAccessMode) {
    using K = TerminalProviderAccessMode;
    return std::array{std::pair{K::standard, std::string_view("standard")},
                      std::pair{K::unattended, std::string_view("unattended")}};
}

struct TerminalProviderHooks {
    TerminalProviderHooks() = delete;
    using Environment = std::map<std::string, std::string>;

    // Appended to the quoted helper; the agent's shell expands the session id when it runs them.
    static constexpr std::string_view sessionHookArguments = " hook \"$CORVANE_SESSION_ID\"";
    static constexpr std::string_view notificationHookArguments =
        " notification-hook \"$CORVANE_SESSION_ID\"";
    // The lowest versions whose hooks include the notification events.
    static constexpr std::array<int, 3> codexNotificationVersion{0, 155, 1};
    static constexpr std::array<int, 3> claudeNotificationVersion{2, 1, 278};
    // A probe still running at its limit gets SIGTERM, and SIGKILL this much later.
    static constexpr std::chrono::seconds probeLimit{2};
    static constexpr std::chrono::milliseconds probeTerminationGrace{100};
    // More output than this makes a probe's answer absent, in bytes.
    static constexpr std::size_t versionOutputLimit = 4096;
    static constexpr std::size_t helpOutputLimit = 16384;

    // The session hook command: `'<helper>' hook "$CORVANE_SESSION_ID"`.
    static std::string command(std::string_view helper);
    // The notification hook command: `'<helper>' notification-hook "$CORVANE_SESSION_ID"`.
    static std::string notificationCommand(std::string_view helper);

    // The hook overrides of a Codex launch, "--config" and "hooks.<event>=<value>" in pairs:
    // "SessionStart" and "UserPromptSubmit", then "Stop", "PermissionRequest" and "PreToolUse" when
    // notifications are supported. Codex runs them only once the user trusts them, which the
    // agent integration records for exactly these. Throws TerminalFailure::invalid when a command
    // is not UTF-8.
    static std::vector<std::string> codexHookOverrides(std::string_view helper,
                                                       bool notificationsSupported);
    // The hook overrides a launch of the Codex program `codex` passes, as the launcher makes them
    // for its version (asked in `environment`).
    static std::vector<std::string> codexLaunchHookOverrides(std::string_view helper,
                                                             const std::string& codex,
                                                             const Environment& environment);
    // The Codex arguments of one launch: the hook overrides, "--no-daemon" first when supported,
    // the notification hooks when supported, the access mode's arguments last. Throws
    // TerminalFailure::invalid when a command is not UTF-8.
    static std::vector<std::string> codexArguments(std::string_view helper,
                                                   TerminalProviderAccessMode accessMode,
                                                   bool notificationsSupported,
                                                   bool noDaemonSupported);
    // The Claude Code settings document: compact JSON with sorted keys, holding the hooks and
    // "prefersReducedMotion". Throws json::EncodeError when the helper path is not UTF-8.
    static Bytes claudeSettings(std::string_view helper, bool notificationsSupported);
    static std::vector<std::string> claudeArguments(TerminalProviderAccessMode accessMode);

    // The trimmed standard output of `executable` run directly with `arguments` in
    // `environment`; absent when it cannot start, outlasts probeLimit, exits other than with 0 or
    // prints more than `limit` bytes. Invalid UTF-8 is replaced.
    static std::optional<std::string> toolOutput(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 std::size_t limit, const Environment& environment);
    // The answer to "--version".
    static std::optional<std::string> toolVersion(const std::string& executable,
                                                  const Environment& environment);
    // Whether the version text's first dotted run, as three numbers, reaches the provider's
    // notification version; never for a shell.
    static bool supportsNotifications(TerminalProvider provider, std::string_view version);
    // The same for the version the executable reports; false when it reports none.
    static bool supportsNotifications(TerminalProvider provider, const std::string& executable,
                                      const Environment& environment);
    // Whether a line of the executable's "--help" begins with the word "--no-daemon".
    static bool supportsNoDaemon(const std::string& executable, const Environment& environment);
    // Whether a help text lists "--no-daemon" as an option: a line that, without its leading and
    // trailing blanks, starts with that word.
    static bool helpListsNoDaemon(std::string_view help);

    // What a launch needs to know of an agent program.
    struct Probe {
        std::optional<std::string> version;
        bool notificationsSupported = false;
        bool noDaemonSupported = false;  // asked of Codex only
        bool operator==(const Probe&) const = default;
    };
    using Prober = std::function<Probe(TerminalProvider provider, const std::string& executable,
                                       const Environment& environment)>;
    // Runs "--version" and, for Codex, "--help"; nothing for a shell.
    static Probe probe(TerminalProvider provider, const std::string& executable,
                       const Environment& environment);
    // Runs `prober` on a thread of its own and resumes the caller on its executor once it
    // returns; the caller's executor (an actor's strand) is free meanwhile.
    static asio::awaitable<Probe> awaitProbe(Prober prober, TerminalProvider provider,
                                             std::string executable, Environment environment);

    // Hook payloads. A payload is one JSON object of at most payloadLimit bytes; the session
    // folder is the terminals root joined with the session id.
    static constexpr std::size_t payloadLimit = 1048576;
    // "session.json" as a hook reads it: the record without its long history.
    static constexpr std::size_t hookSessionRecordLimit = 16384;
    // The context an agent gets at the start of a session and with each prompt.
    static constexpr std::string_view normalContext = terminal::normalContext;
    // The same when only urgent notifications are wanted.
    static constexpr std::string_view urgentOnlyContext = terminal::urgentOnlyContext;

    // An agent event ("working", "stop", "failure" or "attention") with its identifier, the same
    // for every payload of one turn and event.
    struct Notification {
        std::string event;
        std::string eventID;
        bool operator==(const Notification&) const = default;
    };
    // The event the payload reports for the session, when it is the session's bound
    // conversation's; absent for any payload that is refused. Throws TerminalFailure::invalid
    // for a payload that is not JSON, and the reader's failure when "session.json" cannot be
    // read.
    static std::optional<Notification> notification(ByteView payload, std::string_view sessionID,
                                                    const std::filesystem::path& root);
    // Binds the payload's "session_id" to the session as its conversation. Returns quietly for
    // a sub-agent's payload and for a Codex payload from another folder; throws
    // TerminalFailure::invalid or ::storage, or the bindings' failure.
    static void recordIdentity(ByteView payload, std::string_view sessionID,
                               const std::filesystem::path& root);
    // The context reply to a "SessionStart" or "UserPromptSubmit" payload, else "{}";
    // `urgentOnly` is asked only for those two. Throws TerminalFailure::invalid for a payload
    // that is not JSON.
    static Bytes communicationContext(ByteView payload, const std::function<bool()>& urgentOnly);
    // Whether the payload belongs to the session: always but for Codex, whose "cwd", when given,
    // must lead to the session's folder.
    static bool belongs(json::Value payload, const TerminalSession& session);
};

}  // namespace corvane::terminal
