/*
 * Creates terminal sessions and derives from them what other code needs: a tmux name, a display
 * name, a list of recent folders, a command that resumes the conversation and the timing of a
 * prompt. The checks for session and conversation ids live here too, and resumeCommand relies on
 * the latter before it puts an id on a command line. Most of this is computed from the arguments
 * or the session's fields; recordPromptTiming is the one method that changes an existing session,
 * and it depends on events arriving in order.
 */
#include "corvane/terminal/session.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/platform/shell.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::terminal {
namespace {

bool holdsLineBreakOrNul(std::string_view text) {
    // The length 3 is given because the literal starts with a NUL; without it the view would end
    // there and be empty, and nothing would be found.
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

TerminalSession TerminalSession::make(std::string id, std::string owner, std::string name,
                                      TerminalProvider provider, std::string directory,
                                      TerminalSize size, ReferenceDate now) {
    TerminalSession session;
    session.id = std::move(id);
    session.owner = std::move(owner);
    session.name = std::move(name);
    session.provider = provider;
    session.directory = std::move(directory);
    session.size = size;
    session.createdAt = now;
    session.updatedAt = now;
    // A new random epoch marks this record as a fresh start: TerminalSessionCatalog compares
    // positions just between records of the same epoch.
    session.epoch = Uuid::random().text();
    return session;
}

std::string TerminalSession::tmuxName() const {
    std::string name = "cv-";
    for (char c : id)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool TerminalSession::validID(std::string_view text) {
    std::optional<Uuid> uuid = Uuid::parse(text);
    // Parsing alone could accept several spellings of one UUID. Comparing with the text written
    // back admits a single one, so ids can be compared as plain strings.
    return uuid && uuid->text() == text;
}

bool TerminalSession::validConversationID(std::string_view text) {
    if (text.empty() || text.size() > maximumConversationIDBytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Names a session after the last part of its folder and adds a number when that name is taken.
// "/srv/app/" gives "app"; with "app" and "app 2" in use it gives "app 3". An empty path or "/"
// gives "Home". The provider has no influence.
std::string TerminalSession::smartName(TerminalProvider, std::string_view directory,
                                       const std::vector<std::string>& existing) {
    std::string base;
    if (!directory.empty()) {
        std::string_view path = directory;
        // Trailing slashes go first, or the part after the last slash would be empty. One
        // character is kept so that "/" survives for the test below.
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        std::size_t slash = path.rfind('/');
        base = std::string(slash == std::string_view::npos || path == "/" ? path
                                                                          : path.substr(slash + 1));
    }
    if (base.empty() || base == "/") base = "Home";
    auto taken = [&](const std::string& name) {
        return std::find(existing.begin(), existing.end(), name) != existing.end();
    };
    if (!taken(base)) return base;
    for (std::size_t number = 2;; ++number) {
        std::string candidate = base + " " + std::to_string(number);
        if (!taken(candidate)) return candidate;
    }
}

// Lists distinct folders, the latest used first. A session without an entry in lastUsedAt counts
// from its creation.
std::vector<std::string> TerminalSession::recentDirectories(
    const std::vector<TerminalSession>& sessions,
    const std::map<std::string, ReferenceDate>& lastUsedAt, std::size_t limit) {
    std::vector<std::pair<ReferenceDate, const TerminalSession*>> used;
    used.reserve(sessions.size());
    for (const TerminalSession& session : sessions) {
        auto found = lastUsedAt.find(session.id);
        used.emplace_back(found != lastUsedAt.end() ? found->second : session.createdAt, &session);
    }
    // The sort is stable, so sessions with equal times stay in the order given.
    std::stable_sort(used.begin(), used.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> folders;
    for (const auto& [time, session] : used) {
        // Testing before adding makes a limit of 0 return an empty list. Repeated folders do not
        // count towards the limit.
        if (folders.size() == limit) break;
        if (std::find(folders.begin(), folders.end(), session->directory) == folders.end())
            folders.push_back(session->directory);
    }
    return folders;
}

std::optional<std::string> TerminalSession::resumeCommand() const {
    if (!conversationID || !validConversationID(*conversationID)) return std::nullopt;
    // Quoting keeps line breaks literally, and a line break would end the command line early.
    if (holdsLineBreakOrNul(directory) || holdsLineBreakOrNul(*conversationID)) return std::nullopt;
    std::string agentCommand;
    switch (provider) {
        case TerminalProvider::codex:
            agentCommand = "codex resume";
            break;
        case TerminalProvider::claude:
            agentCommand = "claude --resume";
            break;
        case TerminalProvider::shell:
            return std::nullopt;
    }
    // The "--" keeps a folder name that starts with a dash from being read as an option, and "&&"
    // keeps the agent from starting in the wrong folder when cd fails.
    return "cd -- " + shellQuote(directory) + " && " + agentCommand + " " +
           shellQuote(*conversationID);
}

bool TerminalSession::endsTurnAtPrompt(std::string_view event) {
    return event == "stop" || event == "failure";
}

bool TerminalSession::recordPromptTiming(std::string_view event,
                                         std::optional<std::string_view> eventID,
                                         ReferenceDate at) {
    // A repeat of the same prompt event must not restart the clock, so its id is compared with the
    // stored one. A new id clears the finish time, which opens the timing again.
    if (event == "working" && eventID && eventID->starts_with("hook-prompt-") &&
        promptEventID != *eventID) {
        promptEventID = std::string(*eventID);
        promptStartedAt = at;
        promptFinishedAt.reset();
        return true;
    }
    // Just the first end after a prompt is recorded; later ones return false and leave the time
    // alone. A process failure closes the timing too, although endsTurnAtPrompt does not count it.
    if ((endsTurnAtPrompt(event) || event == "process_failure") && promptStartedAt &&
        !promptFinishedAt) {
        promptFinishedAt = at;
        return true;
    }
    return false;
}

}  // namespace corvane::terminal
