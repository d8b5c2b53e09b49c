// The hook payloads of the coding agents: the identity a session's conversation records, the
// events it reports and the context it is given. The command-line tool's hooks run these on every
// hook event, apart from the launch probes of the agents, which need ICU.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/platform/sha256.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "resolved_path.hpp"

namespace corvane::terminal {

namespace {

// The payload parsed, within its limit; TerminalFailure::invalid when it is not JSON.
json::Document parsedPayload(ByteView payload) {
    try {
        return json::Document::parse(asText(payload));
    } catch (const json::DecodeError&) {
        throw TerminalFailure::invalid();
    }
}

// A missing member and one that is not a string give the same empty result. The result is a view,
// so callers keep the parsed document alive while they use it.
std::optional<std::string_view> textMember(json::Value object, std::string_view key) {
    const std::optional<json::Value> member = object.find(key);
    if (!member || !member->isString()) return std::nullopt;
    return member->asString();
}

// A sub-agent's payload: its presence alone, of any value, refuses it.
bool fromSubAgent(json::Value object) {
    return object.find("agent_id").has_value() || object.find("parent_thread_id").has_value();
}

// Translates a hook's name into the event to report, or nothing when the hook is of no interest.
// Some names count for one provider alone: PermissionRequest for codex, StopFailure and
// Notification for the other agent.
std::optional<std::string_view> agentEvent(std::string_view name, TerminalProvider provider,
                                           json::Value payload) {
    const bool codex = provider == TerminalProvider::codex;
    if (name == "SessionStart" || name == "UserPromptSubmit") return "working";
    if (name == "Stop") return "stop";
    if (name == "StopFailure" && !codex) return "failure";
    if (name == "PermissionRequest" && codex) return "attention";
    if (name == "PreToolUse") {
        // The empty fallback equals none of the tool names below, so a payload without a tool name
        // reports nothing.
        const std::string_view tool = textMember(payload, "tool_name").value_or("");
        if (codex && (tool == "request_user_input" || tool == "request_user_input_async"))
            return "attention";
        if (!codex && tool == "AskUserQuestion") return "attention";
        // PreToolUse matters just for tools that put a question to the user; other tools end here.
        return std::nullopt;
    }
    if (name == "Notification" && !codex) {
        const std::string_view type = textMember(payload, "notification_type").value_or("");
        if (type == "permission_prompt" || type == "elicitation_dialog" ||
            type == "agent_needs_input")
            return "attention";
    }
    return std::nullopt;
}

// jsonFields pairs each JSON key with its member for json::encode, so the key strings are part of
// the reply's format.
struct HookSpecificOutput {
    std::string hookEventName;
    std::string additionalContext;
    static constexpr auto jsonFields() {
        using S = HookSpecificOutput;
        return std::tuple{json::field("hookEventName", &S::hookEventName),
                          json::field("additionalContext", &S::additionalContext)};
    }
};

// Wraps the output one level deeper, giving
// {"hookSpecificOutput":{"hookEventName":...,"additionalContext":...}}.
struct ContextReply {
    HookSpecificOutput hookSpecificOutput;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("hookSpecificOutput", &ContextReply::hookSpecificOutput)};
    }
};

}  // namespace

// Gives nothing for a payload that should not be reported, but throws when the payload is not
// JSON. The checks run from the payload itself to the stored session and then to the conversation
// bound to it.
std::optional<TerminalProviderHooks::Notification> TerminalProviderHooks::notification(
    ByteView payload, std::string_view sessionID, const std::filesystem::path& root) {
    // The ID is checked before it becomes a folder name under root.
    if (payload.size() > payloadLimit || !TerminalSession::validID(sessionID)) return std::nullopt;
    const json::Document document = parsedPayload(payload);
    const json::Value object = document.root();
    if (!object.isObject() || fromSubAgent(object)) return std::nullopt;
    const std::optional<std::string_view> name = textMember(object, "hook_event_name");
    if (!name) return std::nullopt;
    const std::filesystem::path folder = root / std::string(sessionID);
    const auto session =
        TerminalFiles::read<TerminalSession>(folder / "session.json", hookSessionRecordLimit);
    // The record must name the same session as its folder, and a shell session has no agent hooks
    // to report.
    if (session.id != sessionID || session.provider == TerminalProvider::shell ||
        !belongs(object, session))
        return std::nullopt;
    const std::optional<std::string_view> conversation = textMember(object, "session_id");
    if (!conversation) return std::nullopt;
    try {
        // Only the conversation bound to the session reports events.
        if (TerminalFiles::read<std::string>(folder / "conversation.json",
                                             TerminalFiles::conversationLimit) != *conversation)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::optional<std::string_view> event = agentEvent(*name, session.provider, object);
    if (!event) return std::nullopt;
    const std::optional<std::string_view> turn = textMember(object, "turn_id");
    // Hashing the turn gives repeated events of one kind in the same turn the same identifier.
    // Without a turn the whole payload is hashed, so just identical payloads share one.
    const std::string digest = turn ? sha256Hex(asBytes(*turn)) : sha256Hex(payload);
    // SessionStart and UserPromptSubmit both report "working", so the separate prefix keeps their
    // identifiers apart within one turn. A Stop event yields "hook-", the session ID, "-stop-" and
    // the digest.
    return Notification{std::string(*event),
                        std::string(*name == "UserPromptSubmit" ? "hook-prompt-" : "hook-") +
                            std::string(sessionID) + "-" + std::string(*event) + "-" + digest};
}

// Stricter than notification: malformed input throws instead of being passed over. Payloads that
// are well formed but come from a sub-agent or another directory return quietly and record
// nothing.
void TerminalProviderHooks::recordIdentity(ByteView payload, std::string_view sessionID,
                                           const std::filesystem::path& root) {
    if (payload.size() > payloadLimit || !TerminalSession::validID(sessionID))
        throw TerminalFailure::invalid();
    const json::Document document = parsedPayload(payload);
    const json::Value object = document.root();
    if (!object.isObject()) throw TerminalFailure::invalid();
    const std::optional<std::string_view> conversation = textMember(object, "session_id");
    if (!conversation || !TerminalSession::validConversationID(*conversation))
        throw TerminalFailure::invalid();
    // Comes after the conversation ID is checked, so a sub-agent's payload with a bad ID still
    // throws.
    if (fromSubAgent(object)) return;
    const std::filesystem::path folder = root / std::string(sessionID);
    const auto session =
        TerminalFiles::read<TerminalSession>(folder / "session.json", hookSessionRecordLimit);
    if (session.id != sessionID || session.provider == TerminalProvider::shell)
        throw TerminalFailure::invalid();
    if (!belongs(object, session)) return;
    TerminalConversationBindings::record(*conversation, session, folder);
}

// Builds the context reply for SessionStart and UserPromptSubmit; other events, sub-agents and
// payloads that are not objects get an empty JSON object. A payload that is not JSON throws.
Bytes TerminalProviderHooks::communicationContext(ByteView payload,
                                                  const std::function<bool()>& urgentOnly) {
    const json::Document document = parsedPayload(payload);
    const json::Value object = document.root();
    const std::optional<std::string_view> name = object.isObject() && !fromSubAgent(object)
                                                     ? textMember(object, "hook_event_name")
                                                     : std::nullopt;
    if (!name || (*name != "SessionStart" && *name != "UserPromptSubmit"))
        return Bytes(asBytes("{}").begin(), asBytes("{}").end());
    // urgentOnly is called at this point, so events that get no context do not trigger it.
    const std::string_view text = urgentOnly() ? urgentOnlyContext : normalContext;
    // The reply repeats the event name it received, which ties the context to that hook.
    const std::string reply = json::encode(ContextReply{{std::string(*name), std::string(text)}});
    return Bytes(reply.begin(), reply.end());
}

// Tells whether a payload concerns this session's directory. The test applies to codex alone, and
// a missing or empty cwd is accepted because there is nothing to compare.
bool TerminalProviderHooks::belongs(json::Value payload, const TerminalSession& session) {
    if (session.provider != TerminalProvider::codex) return true;
    const std::optional<std::string_view> directory = textMember(payload, "cwd");
    if (!directory || directory->empty()) return true;
    // Both paths go through linksResolved, so the comparison is between resolved forms and not the
    // spellings given.
    return linksResolved(std::string(*directory)) == linksResolved(session.directory);
}

}  // namespace corvane::terminal
