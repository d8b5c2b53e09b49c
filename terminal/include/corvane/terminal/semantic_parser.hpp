// What the semantic parser of an agent's log gives for one record: the items the record made or
// changed, its place in the conversation tree, a rollback count, and the context carried to the
// next record, which the history index keeps with its state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
};

}  // namespace corvane::terminal
