// Codex's session log: records of a "type" and a "payload", whose body (the payload's "item", else
// the payload) names what happened. Items are filed under the current turn; a later record with
// the same id replaces the earlier item.
#include "corvane/terminal/semantic_parser.hpp"
#include "semantic_parser_lookup.hpp"

namespace corvane::terminal {

namespace {

using Kind = TerminalSemanticItem::Kind;

// An assistant message's kind: final answers by phase, questions as interactions.
Kind assistantKind(json::Value body) {
    // Any value under "questions", whatever its JSON type, wins over the phase, so a message with
    // both questions and phase "final" becomes an interaction.
    if (record::member(body, "questions")) return Kind::interaction;
    const std::optional<std::string_view> phase = record::string(body, "phase");
    // An absent phase equals none of these strings, so a message without one ends as an update,
    // like one with an unlisted phase.
    if (phase == "final_answer" || phase == "partial_answer" || phase == "final")
        return Kind::answer;
    return Kind::update;
}

// The last element of an array of strings; none for another value or an empty array.
std::optional<std::string> lastString(std::optional<json::Value> array) {
    // An empty array passes isArrayOfStrings, so the size needs its own test; without it size() -
    // 1 would wrap around. ["bash", "-lc", "ls"] gives "ls", while an array that also holds a
    // number gives nothing.
    if (!array || !record::isArrayOfStrings(*array) || array->size() == 0) return std::nullopt;
    return std::string((*array)[array->size() - 1].asString());
}

}  // namespace

// Turns one record into at most one call of add, or one direct push to changes for a user's event.
// Results also go to completed, rollbackTurns and the context, which carries the turn and the last
// streamed answer from one record to the next. The event branches return early because they set
// completed themselves, ahead of the general rule further down. A type that no branch names yields
// no item.
void TerminalSemanticParser::mapCodex(json::Value entry) {
    const std::optional<json::Value> payload = record::object(entry, "payload");
    if (!payload) return;
    const json::Value body = record::object(*payload, "item").value_or(*payload);
    const std::string type = record::text(body, "type");
    std::optional<std::string> id = record::optionalText(body, "id");
    // Noted before the record's own id is filled in, because the takeover of a streamed answer
    // below applies just to bodies that came without an id.
    const bool hasBodyID = id.has_value();
    if (!hasBodyID) id = recordID;
    const bool event = record::string(entry, "type") == "event_msg";

    // There is no return here: the type matches no later branch, so the record goes on to set
    // completed and adds no item. A missing turn_id clears the turn instead of leaving the
    // previous one in force, and dropping the remembered answer keeps a message of the new turn
    // from matching text of an earlier one.
    if (type == "task_started") {
        context.turn = record::optionalText(*payload, "turn_id");
        context.legacyAnswerID.reset();
        context.legacyAnswerText.reset();
    }
    if (type == "thread_rolled_back") {
        // A num_turns that is missing, not an integer or beyond 64 bits leaves this empty. The
        // return comes before completed is touched.
        rollbackTurns = record::integer(*payload, "num_turns");
        return;
    }
    if (event && type == "user_message") {
        context.legacyAnswerID.reset();
        context.legacyAnswerText.reset();
        completed = true;
        std::string message = record::text(*payload, "message");
        // A blank message or a missing or empty id yields no item, but the remembered answer is
        // already cleared and completed already set by then.
        if (id && !id->empty() && !record::isBlank(message)) {
            TerminalSemanticItem item(*id, Kind::prompt, std::move(message));
            item.completed = true;
            changes.push_back(std::move(item));
        }
        return;
    }
    if (event && type == "agent_message") {
        std::string message = record::text(*payload, "message");
        // The id and text are kept so that the final message can be recognised. The text is copied
        // before the move into add, which may leave message empty.
        context.legacyAnswerID = id;
        context.legacyAnswerText = message;
        completed = false;
        add(id, Kind::update, std::move(message), true, {});
        return;
    }
    const bool assistantMessage = type == "message" && record::string(body, "role") == "assistant";
    // Texts must be exactly equal. If an agent_message "Done" was filed under r1 and an assistant
    // message "Done" without an id follows, it is filed under r1 as well, so the answer is not
    // listed twice. A message with other text keeps its own id.
    if (assistantMessage && !hasBodyID && context.legacyAnswerID && context.legacyAnswerText &&
        *context.legacyAnswerText == text(record::member(body, "content"))) {
        // The final message of a streamed answer takes over the streamed item.
        id = context.legacyAnswerID;
        // The pair is used up by one match, so a later message with the same text becomes an item
        // of its own.
        context.legacyAnswerID.reset();
        context.legacyAnswerText.reset();
    }
    // This reads the payload's type, not the body's, since the payload wraps the item: {"type":
    // "item_started", "item": {"type": "Plan"}} is unfinished. Any other payload type, or none,
    // counts as completed.
    completed = record::string(*payload, "type") != "item_started";

    if (type == "AgentMessage" || assistantMessage) {
        add(id, assistantKind(body), text(record::member(body, "content")), true, {});
    } else if (type == "UserMessage") {
        add(id, Kind::prompt, text(record::member(body, "content")), false, {});
    } else if (type == "Plan") {
        add(id, Kind::answer, record::text(body, "text"), false, {});
    } else if (type == "CommandExecution") {
        const std::optional<std::string> command = lastString(record::member(body, "command"));
        std::optional<std::string_view> output = record::string(body, "formatted_output");
        // An empty formatted_output still counts as present; the aggregated output is read just
        // when the first is missing or not a string.
        if (!output) output = record::string(body, "aggregated_output");
        add(id, Kind::activity,
            command.value_or("") + "\n" + std::string(output.value_or(std::string_view())), false,
            Activity{ActivityRole::action, std::nullopt, command});
    } else if (type == "McpToolCall" || type == "DynamicToolCall") {
        const std::string tool = record::text(body, "tool");
        const std::optional<json::Value> arguments = record::member(body, "arguments");
        add(id, interactive(tool) ? Kind::interaction : Kind::activity,
            tool + "\n" + readable(arguments) + "\n" + readable(record::member(body, "result")),
            false,
            Activity{ActivityRole::action, std::nullopt, summary(arguments, false).value_or(tool)});
    } else if (type == "function_call" || type == "custom_tool_call") {
        const std::string name = record::text(body, "name");
        std::optional<json::Value> arguments = record::member(body, "arguments");
        // When both members are present, "arguments" wins over "input".
        if (!arguments) arguments = record::member(body, "input");
        // A custom "exec" call is a carrier of other calls and names no action of its own.
        const bool carrier = type == "custom_tool_call" && name == "exec";
        add(id, interactive(name) ? Kind::interaction : Kind::activity,
            name + "\n" + readable(arguments), false,
            Activity{carrier ? ActivityRole::carrier : ActivityRole::action,
                     carrier ? std::nullopt : record::optionalText(body, "call_id"),
                     summary(arguments, false).value_or(name)});
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        add(id, Kind::activity, toolOutput(record::member(body, "output")), false,
            Activity{ActivityRole::result, std::nullopt, std::nullopt});
    } else if (type == "FileChange") {
        const std::optional<json::Value> fileChanges = record::member(body, "changes");
        add(id, Kind::activity, readable(fileChanges), false,
            Activity{ActivityRole::action, std::nullopt, changedPath(fileChanges)});
    } else if (type == "web_search_call" || type == "WebSearch" || type == "Extension") {
        std::optional<json::Value> search = record::member(body, "action");
        // The query stands in when the record has no action; with neither, readable and summary
        // receive an absent value.
        if (!search) search = record::member(body, "query");
        add(id, Kind::activity, readable(search), false,
            Activity{ActivityRole::action, std::nullopt, summary(search, true)});
    }
}

}  // namespace corvane::terminal
