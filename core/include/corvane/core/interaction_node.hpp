// The body of interaction forms: a tree of components, the actions its buttons refer to, and
// where an "open" action leads. Components, fields and actions refer to each other by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_value.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

struct InteractionNode {
    std::string type;  // one of InteractionCapabilities::componentKinds in a valid body
    std::string id;    // unique within the document
    std::optional<std::string> title;
    std::optional<std::string> text;
    std::optional<std::string> role;
    std::optional<std::string> spacing;
    std::optional<std::int64_t> columns;
    std::optional<std::string> field;                 // "input": the placed field's name
    std::optional<std::vector<std::string>> actions;  // "actions": the placed actions, in order
    std::optional<std::vector<InteractionNode>> children;
    std::optional<std::vector<std::string>> items;
    std::optional<std::vector<std::vector<std::string>>> rows;
    std::optional<double> value;
    std::optional<double> total;
    std::optional<InteractionCondition> visibleWhen;  // hides the component and its subtree

    // Member by member, children in order; the id, field name, action keys and shown texts
    // (title, text, items, rows) canonically, the type, role and spacing words exactly.
    bool operator==(const InteractionNode& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionNode;
        return std::tuple{json::field("type", &S::type),
                          json::field("id", &S::id),
                          json::field("title", &S::title),
                          json::field("text", &S::text),
                          json::field("role", &S::role),
                          json::field("spacing", &S::spacing),
                          json::field("columns", &S::columns),
                          json::field("field", &S::field),
                          json::field("actions", &S::actions),
                          json::field("children", &S::children),
                          json::field("items", &S::items),
                          json::field("rows", &S::rows),
                          json::field("value", &S::value),
                          json::field("total", &S::total),
                          json::field("visibleWhen", &S::visibleWhen)};
    }
};

struct InteractionDestination {
    std::string type;  // "interaction", "session", "url", "artifact" or "presentation"
    std::optional<std::string> url;
    std::optional<std::string> id;

    // Exactly: the url and id are addresses, not texts shown to the user.
    bool operator==(const InteractionDestination&) const = default;

    static constexpr auto jsonFields() {
        using S = InteractionDestination;
        return std::tuple{json::field("type", &S::type), json::field("url", &S::url),
                          json::field("id", &S::id)};
    }
};

struct InteractionAction {
    std::string type;  // "submit", "open", "step" or "dismiss"
    std::string label;
    std::optional<std::string> role;
    std::optional<std::vector<std::string>> fields;  // "submit": the fields whose answers it sends
    std::optional<InteractionDestination> destination;  // "open"
    std::optional<std::string> step;                    // "step": id of the target step
    std::optional<InteractionCondition> visibleWhen;
    std::optional<InteractionCondition> enabledWhen;

    // Member by member; the label, field names and step id compare canonically, the type and
    // role words exactly.
    bool operator==(const InteractionAction& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionAction;
        return std::tuple{json::field("type", &S::type),
                          json::field("label", &S::label),
                          json::field("role", &S::role),
                          json::field("fields", &S::fields),
                          json::field("destination", &S::destination),
                          json::field("step", &S::step),
                          json::field("visibleWhen", &S::visibleWhen),
                          json::field("enabledWhen", &S::enabledWhen)};
    }
};

}  // namespace corvane::core
