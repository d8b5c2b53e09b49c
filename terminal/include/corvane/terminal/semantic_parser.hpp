// What the semantic parser of an agent's log gives for one record: the items the record made or
// changed, its place in the conversation tree, a rollback count, and the context carried to the
// next record, which the history index keeps with its state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/semantic_item.hpp"

namespace corvane::terminal {

struct TerminalSemanticParser {
    // What carries over from one record to the next. Stored with absent fields left out.
    struct Context {
        std::optional<std::string> leaf;  // the uuid of the last Claude record that had one
        std::optional<std::string> turn;  // the current Codex turn
        std::optional<std::string> legacyAnswerID;
        std::optional<std::string> legacyAnswerText;
        std::optional<TerminalNativeActivity> activity;

        bool operator==(const Context&) const = default;
        static constexpr auto jsonFields() {
            using S = Context;
            return std::tuple{json::field("leaf", &S::leaf), json::field("turn", &S::turn),
                              json::field("legacyAnswerID", &S::legacyAnswerID),
                              json::field("legacyAnswerText", &S::legacyAnswerText),
                              json::field("activity", &S::activity)};
        }
    };

    // A node of the conversation tree; `parent` is empty for a root.
    struct Node {
        std::string id;
        std::string parent;
        bool operator==(const Node&) const = default;
    };

    TerminalProvider provider = TerminalProvider::codex;
    Context context;
    std::vector<TerminalSemanticItem> changes;  // the last record's items, in order
    std::optional<Node> node;
    std::optional<std::int64_t> rollbackTurns;
    std::optional<std::string> recordID;
    std::optional<bool> completed;

    explicit TerminalSemanticParser(TerminalProvider provider) : provider(provider) {}

    // Parses one record of the log (one line, without its line feed) and sets `changes`, `node`
    // and `rollbackTurns` to what it made; `context` carries over. `recordID` names the record
    // where it carries no id of its own. Throws json::DecodeError when the bytes are not JSON
    // (nesting deeper than json::defaultMaxDepth included) or hold neither an object nor an
    // array; the outputs are then reset and the context is as it was.
    void append(ByteView data, std::optional<std::string> recordID);
    // The same for a record parsed already, so that records can be parsed apart from the order
    // their context needs. Throws json::DecodeError when it holds neither an object nor an array.
    void append(const json::Document& record, std::optional<std::string> recordID);

    // ---- Helpers shared by the mappings ------------------------------------------------------

    // The text of message content: a string as it is; for an array of objects, the "text" of
    // the text blocks joined by "\n"; anything else the empty text.
    static std::string text(std::optional<json::Value> content);
    // A value for people to read: a string as it is; an object or array as pretty JSON with
    // sorted keys; anything else, or nothing, the empty text.
    static std::string readable(std::optional<json::Value> value);
    // The output of a tool: the text of a non-empty array of text blocks, else its readable form.
    static std::string toolOutput(std::optional<json::Value> value);
    // The text on one line: runs of white space and control characters as one space, none at
    // either end, at most `summaryBytes` bytes of whole characters; none when nothing is left.
    static std::optional<std::string> summaryLine(std::string_view text);
    // What names a tool's input best: its command, path, address, query or pattern. A string
    // holding JSON is read as that JSON; other strings give themselves only when `plainText`.
    static std::optional<std::string> summary(std::optional<json::Value> input, bool plainText);
    // The path a file change touches: its "path", else its first key in text order.
    static std::optional<std::string> changedPath(std::optional<json::Value> changes);
    // Whether a tool asks the user something, so that its call is an interaction.
    static bool interactive(std::string_view tool);

    static constexpr std::size_t summaryBytes = 256;
    static constexpr std::size_t actionIDBytes = 4096;

  private:
    using Kind = TerminalSemanticItem::Kind;
    using ActivityRole = TerminalSemanticItem::ActivityRole;

    // What an activity item carries besides its text.
    struct Activity {
        ActivityRole role = ActivityRole::action;
        std::optional<std::string> actionID;
        std::optional<std::string> summary;  // turned into its summary line
    };

    // Clears the outputs of the record before.
    void startRecord(std::optional<std::string> recordID);
    // Appends an item made from the record unless its id is absent or empty or its text is
    // blank; `activity` counts only for kind activity. A Codex assistant text gets its hidden
    // citation markup.
    void add(const std::optional<std::string>& id, Kind kind, std::string text, bool codexAssistant,
             const Activity& activity);

    // Sets the context's working state from a record of any provider.
    void trackActivity(json::Value record);
    void mapClaude(json::Value record);
    void mapCodex(json::Value record);
};

}  // namespace corvane::terminal
