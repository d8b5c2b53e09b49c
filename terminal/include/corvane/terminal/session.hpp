// The record of one terminal of the account, as stored in "session.json" and shown to the phone,
// with the small rules around it: id shapes, the tmux session name, default names, recently used
// folders, the resume command of an agent conversation and prompt timing from hook events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/agent_options.hpp"
#include "corvane/terminal/date.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

struct TerminalSession {
    enum class State { starting, running, exited, failed };
    enum class Activity { working, waiting, idle };

    static constexpr std::size_t maximumConversationIDBytes = 128;

    std::string id;
    std::string owner;
    std::string name;
    TerminalProvider provider = TerminalProvider::shell;
    std::string directory;
    std::optional<std::string> conversationID;
    State state = State::starting;
    std::optional<std::int32_t> exitCode;
    ReferenceDate createdAt;
    ReferenceDate updatedAt;
    std::string epoch;
    std::uint64_t position = 0;
    TerminalSize size;
    std::optional<std::string> controller;
    bool historyGap = false;
    std::optional<std::string> failure;
    std::optional<std::string> executable;
    std::optional<TerminalAgentOptions> agent;
    std::optional<Activity> activity;
    std::optional<std::string> promptEventID;
    std::optional<ReferenceDate> promptStartedAt;
    std::optional<ReferenceDate> promptFinishedAt;

    // A new terminal: starting, created and updated `now`, a fresh epoch, position 0, no gap.
    static TerminalSession make(std::string id, std::string owner, std::string name,
                                TerminalProvider provider, std::string directory, TerminalSize size,
                                ReferenceDate now = ReferenceDate::now());

    // "cv-" and the id in lower case.
    std::string tmuxName() const;

    // A UUID in its canonical upper-case text and no other spelling.
    static bool validID(std::string_view text);
    // 1 to 128 bytes of ASCII letters, digits, "-" and "_".
    static bool validConversationID(std::string_view text);

    // The default name of a new terminal: the folder's last component ("Home" for none or "/"),
    // numbered " 2", " 3" … when that name is taken.
    static std::string smartName(TerminalProvider provider, std::string_view directory,
                                 const std::vector<std::string>& existing);

    // The folders of the records, most recently used first (by `lastUsedAt`, else `createdAt`),
    // each once, at most `limit`.
    static std::vector<std::string> recentDirectories(
        const std::vector<TerminalSession>& sessions,
        const std::map<std::string, ReferenceDate>& lastUsedAt, std::size_t limit);

    // The shell command that starts the agent again with its conversation, or absent for a shell,
    // without a valid conversation id, or when the folder or the id holds NUL, CR or LF.
    std::optional<std::string> resumeCommand() const;

    // Whether an agent hook event leaves the agent at its prompt, its turn over: "stop", or
    // "failure" for a turn that ended in an error. An agent whose program ended
    // ("process_failure") or that asks its user ("attention") is not at its prompt.
    static bool endsTurnAtPrompt(std::string_view event);

    // Notes one agent hook event in the prompt fields; true when the record changed.
    bool recordPromptTiming(std::string_view event, std::optional<std::string_view> eventID,
                            ReferenceDate at);

    bool operator==(const TerminalSession&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSession;
        return std::tuple{json::field("id", &S::id),
                          json::field("owner", &S::owner),
                          json::field("name", &S::name),
                          json::field("provider", &S::provider),
                          json::field("directory", &S::directory),
                          json::field("conversationID", &S::conversationID),
                          json::field("state", &S::state),
                          json::field("exitCode", &S::exitCode),
                          json::field("createdAt", &S::createdAt),
                          json::field("updatedAt", &S::updatedAt),
                          json::field("epoch", &S::epoch),
                          json::field("position", &S::position),
                          json::field("size", &S::size),
                          json::field("controller", &S::controller),
                          json::field("historyGap", &S::historyGap),
                          json::field("failure", &S::failure),
                          json::field("executable", &S::executable),
                          json::field("agent", &S::agent),
                          json::field("activity", &S::activity),
                          json::field("promptEventID", &S::promptEventID),
                          json::field("promptStartedAt", &S::promptStartedAt),
                          json::field("promptFinishedAt", &S::promptFinishedAt)};
    }
};

constexpr auto jsonEnumValues(TerminalSession::State) {
    using K = TerminalSession::State;
    return std::array{std::pair{K::starting, std::string_view("starting")},
                      std::pair{K::running, std::string_view("running")},
                      std::pair{K::exited, std::string_view("exited")},
                      std::pair{K::failed, std::string_view("failed")}};
}

constexpr auto jsonEnumValues(TerminalSession::Activity) {
    using K = TerminalSession::Activity;
    return std::array{std::pair{K::working, std::string_view("working")},
                      std::pair{K::waiting, std::string_view("waiting")},
                      std::pair{K::idle, std::string_view("idle")}};
}

}  // namespace corvane::terminal
