// The conversation bindings journal of one agent session: "history/bindings.jsonl" in the session
// folder, one compact JSON binding per line, numbered from 1, shared with the command-line tool's
// hook handler and serialised between processes by an exclusive flock on "history/bindings.lock".
//
// The calls block their thread, so they must never run on an actor's strand. The wait for the
// lock is bounded: a stopped process holding it makes a call fail with TerminalFailure::storage
// after `lockWait`, instead of freezing the caller.
//
// "conversation.json" in the session folder keeps the latest conversation as one JSON string;
// an empty journal adopts it as binding 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/date.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {

// How long a call waits for the lock, and how it waits: polls every `pollInterval` of the
// clock's monotonic time, pausing through `pause` in between.
struct TerminalBindingsLockWait {
    static constexpr std::chrono::seconds defaultLimit{5};
    static constexpr std::chrono::milliseconds defaultPollInterval{10};

    const Clock* clock = nullptr;  // none: the system clock
    std::chrono::nanoseconds limit = defaultLimit;
    std::chrono::nanoseconds pollInterval = defaultPollInterval;
    // none: sleeps the calling thread.
    std::function<void(std::chrono::nanoseconds)> pause;
};

struct TerminalConversationBindings {
    TerminalConversationBindings() = delete;

    struct Binding {
        std::uint64_t sequence = 0;
        TerminalProvider provider = TerminalProvider::codex;
        std::string conversation;
        std::string epoch;
        ReferenceDate observedAt;

        bool operator==(const Binding&) const = default;
        static constexpr auto jsonFields() {
            using S = Binding;
            return std::tuple{
                json::field("sequence", &S::sequence), json::field("provider", &S::provider),
                json::field("conversation", &S::conversation), json::field("epoch", &S::epoch),
                json::field("observedAt", &S::observedAt)};
        }
    };

    using LockWait = TerminalBindingsLockWait;

    static constexpr std::size_t tailWindowBytes = 8192;
    static constexpr std::size_t readChunkBytes = 65536;
    static constexpr std::size_t maximumUnterminatedBytes = 4096;
    static constexpr std::size_t legacyLimitBytes = 4096;

    // Appends a binding of `conversation` unless the last one names it with the session's
    // provider, and keeps "conversation.json" in step. TerminalFailure::invalid for a shell
    // session or an invalid conversation id.
    static void record(std::string_view conversation, const TerminalSession& session,
                       const std::filesystem::path& folder, const LockWait& wait = {});

    // Every binding in file order. With a session (whose id must name the folder and whose
    // provider is an agent), an empty journal first adopts a valid "conversation.json".
    static std::vector<Binding> read(const std::filesystem::path& folder,
                                     const std::optional<TerminalSession>& adoptingLegacy,
                                     const LockWait& wait = {});
};

constexpr std::string_view bindingsFolderName = "history";
constexpr std::string_view bindingsJournalName = "bindings.jsonl";
constexpr std::string_view bindingsLockName = "bindings.lock";
constexpr std::string_view legacyConversationName = "conversation.json";

}  // namespace corvane::terminal
