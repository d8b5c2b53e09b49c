// One launch of the background helper: a fresh id, its process id and its start time. Each
// terminal's folder records the launch that started its tmux server ("helper.json"), so that a
// later launch can tell the terminals an earlier one started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "corvane/platform/json.hpp"

namespace corvane::terminal {

struct TerminalHelperLaunch {
    std::string launch;  // upper-case UUID text, new for every launch
    std::int32_t pid = 0;
    std::int64_t startedAtUnix = 0;

    // This process's launch, made once and the same for the life of the process.
    static const TerminalHelperLaunch& current();
    // When the process started, in whole Unix seconds; the current time when the kernel has no
    // record of it.
    static std::int64_t processStart(std::int32_t pid);

    bool operator==(const TerminalHelperLaunch&) const = default;
    static constexpr auto jsonFields() {
        using L = TerminalHelperLaunch;
        return std::tuple{json::field("launch", &L::launch), json::field("pid", &L::pid),
                          json::field("startedAtUnix", &L::startedAtUnix)};
    }
};

// How reloading one terminal that an earlier launch started ended.
struct TerminalHelperReloadOutcome {
    struct Skipped {
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };
    struct Failed {
        std::string sentence;
        bool operator==(const Failed&) const = default;
    };
    struct Reloaded {
        bool operator==(const Reloaded&) const = default;
    };
    std::variant<Skipped, Failed, Reloaded> outcome;
    bool operator==(const TerminalHelperReloadOutcome&) const = default;
};

}  // namespace corvane::terminal
