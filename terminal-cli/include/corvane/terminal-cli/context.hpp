// The Corvane terminal the tool runs in: the session id the service gives a terminal's
// processes in CORVANE_SESSION_ID, taken from the tool's own environment or, when it is not
// there, from the nearest of a few ancestor processes that has it. Only the canonical upper-case
// form counts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"

namespace corvane::terminal_cli {

struct TerminalContext {
    TerminalContext() = delete;

    static constexpr std::string_view variable = "CORVANE_SESSION_ID";
    // Ancestors examined at most, starting with the parent.
    static constexpr int maximumAncestors = 8;
    // An environment larger than this is not read, in bytes.
    static constexpr std::size_t maximumEnvironmentBytes = 4 * 1024 * 1024;

    // The session id, found on the first call (once, whichever thread asks) and kept.
    static const std::optional<std::string>& sessionID();

    // The value of `name` in the environment of process `pid` (its /proc environ), repaired as
    // UTF-8; nullopt for any obstacle.
    static std::optional<std::string> environmentValue(std::string_view name, pid_t pid);
    // The value of `name` in an environment block: NUL-terminated "NAME=value" entries, read in
    // order until an empty entry or the end; the first entry whose text starts with name and
    // "=" gives the value (raw bytes).
    static std::optional<std::string> valueInEnvironment(ByteView environment,
                                                         std::string_view name);
    // The parent of `pid` by its /proc stat record, or nullopt.
    static std::optional<pid_t> parentOf(pid_t pid);
    // The walk behind sessionID(): own value, else the ancestors' from `parent`.
    static std::optional<std::string> find(std::optional<std::string_view> ownValue, pid_t parent);
};

}  // namespace corvane::terminal_cli
