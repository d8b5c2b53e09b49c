// Claude Code's session log: one object per line, linked into a tree by "uuid" and "parentUuid";
// user records hold prompts and tool results, assistant records text, thinking and tool calls.
#include <array>

#include "corvane/terminal/semantic_parser.hpp"
#include "semantic_parser_lookup.hpp"

namespace corvane::terminal {

namespace {

// A user text beginning with one of these was written by Claude Code, not typed as a prompt.
constexpr std::array<std::string_view, 5> notPromptPrefixes = {
    "<task-notification>", "<command-name>", "<local-command-", "<bash-", "[Request interrupted"};

// The item id of a block of the record's content; none without a record id.
std::optional<std::string> blockID(const std::optional<std::string>& uuid, std::string_view infix,
                                   std::size_t index) {
    if (!uuid) return std::nullopt;
    // The index is the block's place in the whole content array, skipped blocks included: record
    // "u1" with a tool result at index 2 gives "u1:tool-2". The infix keeps result ids apart from
    // those of assistant blocks.
    return *uuid + std::string(infix) + std::to_string(index);
}

}  // namespace

void TerminalSemanticParser::mapClaude(json::Value entry) {
    // Leaves before node and context.leaf are set, so a later compaction cannot take a sidechain
    // record as its parent.
    if (record::isTrue(entry, "isSidechain")) return;

    const std::optional<std::string> uuid = record::optionalText(entry, "uuid");
    const std::optional<std::string_view> subtype = record::string(entry, "subtype");
    // The link is recorded before the filters below, so a record that yields no item still has its
    // place in the tree.
    if (uuid) {
        std::string parent;
        if (std::optional<std::string> named = record::optionalText(entry, "parentUuid"))
            parent = std::move(*named);
        else if (subtype == "compact_boundary")
            // A compaction names no parent: it continues from the record before it.
            parent = context.leaf.value_or("");
        node = Node{*uuid, std::move(parent)};
        // Set only after the parent was read, or a compaction would name itself: with leaf "a",
        // boundary "b" gets parent "a" and then becomes the leaf.
        context.leaf = uuid;
    }

    if (record::isTrue(entry, "isMeta") || record::isTrue(entry, "isCompactSummary")) return;

    if (subtype == "away_summary") {
        std::string summary = record::text(entry, "summary");
        if (uuid && !uuid->empty() && !record::isBlank(summary)) {
            TerminalSemanticItem item(*uuid, Kind::update, std::move(summary));
            item.completed = completed;
            changes.push_back(std::move(item));
        }
        return;
    }

    const std::string type = record::text(entry, "type");
    if (type != "user" && type != "assistant") return;
    const std::optional<json::Value> message = record::object(entry, "message");
    if (!message) return;
    // The message's own role wins; the entry's type only stands in when it is missing.
    const std::string role = record::optionalText(*message, "role").value_or(type);
    const std::optional<json::Value> content = record::member(*message, "content");
    // Content that is a plain string gives no blocks, yet still serves as a prompt through
    // content.
    const std::optional<json::Value> blocks = record::objectArray(*message, "content");

    if (role == "user") {
        // Holds for the whole record, as user records are written complete.
        completed = true;
        for (std::size_t i = 0; blocks && i < blocks->size(); ++i) {
            const json::Value block = (*blocks)[i];
            if (record::string(block, "type") != "tool_result") continue;
            const std::optional<std::string> id = blockID(uuid, ":tool-", i);
            const std::optional<json::Value> result = record::member(block, "content");
            std::string body = text(result);
            // Content without text blocks falls back to its JSON; if that is empty too, the result
            // is skipped.
            if (body.empty()) body = readable(result);
            if (!id || record::isBlank(body)) continue;
            TerminalSemanticItem item(*id, Kind::activity, std::move(body));
            item.completed = true;
            item.activityRole = ActivityRole::result;
            changes.push_back(std::move(item));
        }

        // Checked after the tool results, which are kept whatever the origin. An origin without a
        // kind still counts as a prompt.
        if (std::optional<json::Value> origin = record::object(entry, "origin")) {
            const std::optional<std::string_view> kind = record::string(*origin, "kind");
            if (kind && *kind != "human") return;
        }
        if (record::string(entry, "promptSource") == "system") return;
        std::string prompt = text(content);
        for (std::string_view prefix : notPromptPrefixes) {
            // Only the very start counts, so a prompt that quotes such a tag further on is kept.
            if (prompt.starts_with(prefix)) return;
        }
        if (uuid && !uuid->empty() && !record::isBlank(prompt)) {
            // One prompt per record, its text blocks joined, so the record's uuid serves as the id
            // without an index.
            TerminalSemanticItem item(*uuid, Kind::prompt, std::move(prompt));
            item.completed = true;
            changes.push_back(std::move(item));
        }
        return;
    }

    // Assistant content that is a plain string yields no items.
    if (role != "assistant" || !blocks) return;
    const std::optional<std::string_view> stopReason = record::string(*message, "stop_reason");
    const bool showsThinking = record::string(entry, "thinkingDisplay") == "updates";
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const json::Value block = (*blocks)[i];
        const std::optional<std::string> id = blockID(uuid, ":", i);
        const std::optional<std::string_view> blockType = record::string(block, "type");
        if (blockType == "text") {
            // Must come before add, which copies completed into the item.
            completed = stopReason.has_value();
            // Text is an answer only in a message that ended its turn; with another stop reason,
            // or none yet, it is an update.
            add(id, stopReason == "end_turn" ? Kind::answer : Kind::update,
                record::text(block, "text"), false, {});
        } else if (blockType == "thinking") {
            if (showsThinking) add(id, Kind::update, record::text(block, "thinking"), false, {});
        } else if (blockType == "tool_use") {
            const std::string name = record::text(block, "name");
            const std::optional<json::Value> input = record::object(block, "input");
            // A missing input reads as an empty object.
            const std::string inputText = input ? readable(input) : std::string("{}");
            // The name goes on the first line, the input below it. A command of "ls" gives the
            // summary "ls"; an input with no usable key gives the tool's name. For an interaction,
            // add ignores the Activity.
            add(id, interactive(name) ? Kind::interaction : Kind::activity, name + "\n" + inputText,
                false,
                Activity{ActivityRole::action, std::nullopt, summary(input, false).value_or(name)});
        }
    }
}

}  // namespace corvane::terminal
