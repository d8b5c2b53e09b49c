// Interaction documents: what an agent asks the phone user (a title, a tree of components, named
// fields and actions, conditions that show or enable parts of it), decoded strictly, validated
// whole, and the answers checked against it. Every refusal is an InteractionError whose pointer
// is a JSON pointer into the command that carried the document ("/document/...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/json_mutable.hpp"

namespace corvane::transport {

// Bounds that keep every walk over a document short.
inline constexpr std::size_t maximumDocumentBytes = 65536;
inline constexpr std::size_t maximumDocumentJSONDepth = 104;
inline constexpr std::size_t maximumComponentDepth = 32;
inline constexpr std::size_t maximumConditionDepth = 32;

// A refusal of a document or an answer: a code, a JSON pointer and a fixed sentence. Its text
// is the code, ": " and the sentence.
struct InteractionError : std::runtime_error {
    InteractionError(std::string code, std::string pointer, std::string message);

    std::string code;
    std::string pointer;
    std::string message;

    bool operator==(const InteractionError& other) const {
        return code == other.code && pointer == other.pointer && message == other.message;
    }
};

// The record form of an InteractionError, as results carry it.
struct InteractionErrorRecord {
    std::string code;
    std::string pointer;
    std::string message;

    bool operator==(const InteractionErrorRecord&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionErrorRecord;
        return std::tuple{json::field("code", &S::code, json::defaulted),
                          json::field("pointer", &S::pointer, json::omitEmpty),
                          json::field("message", &S::message, json::defaulted)};
    }
};

struct InteractionCondition {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string op;
    std::string field;
    std::optional<json::MutableValue> value;
    std::vector<json::MutableValue> values;
    std::vector<InteractionCondition> conditions;

    bool operator==(const InteractionCondition&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionCondition;
        return std::tuple{json::field("op", &S::op, json::defaulted),
                          json::field("field", &S::field, json::omitEmpty),
                          json::field("value", &S::value),
                          json::field("values", &S::values, json::omitEmpty),
                          json::field("conditions", &S::conditions, json::omitEmpty)};
    }
};

struct InteractionOption {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string id;
    std::string label;
    std::string detail;

    bool operator==(const InteractionOption&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionOption;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("label", &S::label, json::defaulted),
                          json::field("detail", &S::detail, json::omitEmpty)};
    }
};

struct InteractionField {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string type;
    std::string label;
    std::string help;
    std::string placeholder;
    bool required = false;
    bool multiline = false;
    std::string selection;
    std::optional<json::MutableValue> initial;
    std::vector<InteractionOption> options;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::int64_t> minLength;
    std::optional<std::int64_t> maxLength;
    std::optional<InteractionCondition> visibleWhen;
    std::optional<InteractionCondition> enabledWhen;

    bool operator==(const InteractionField&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionField;
        return std::tuple{json::field("type", &S::type, json::defaulted),
                          json::field("label", &S::label, json::defaulted),
                          json::field("help", &S::help, json::omitEmpty),
                          json::field("placeholder", &S::placeholder, json::omitEmpty),
                          json::field("required", &S::required, json::omitEmpty),
                          json::field("multiline", &S::multiline, json::omitEmpty),
                          json::field("selection", &S::selection, json::omitEmpty),
                          json::field("initial", &S::initial),
                          json::field("options", &S::options, json::omitEmpty),
                          json::field("minimum", &S::minimum),
                          json::field("maximum", &S::maximum),
                          json::field("minLength", &S::minLength),
                          json::field("maxLength", &S::maxLength),
                          json::field("visibleWhen", &S::visibleWhen),
                          json::field("enabledWhen", &S::enabledWhen)};
    }

    // Why `value` (null when absent) is no acceptable answer for this field; empty when it is.
    std::string invalidValue(const json::MutableValue& value, bool required) const;
};

struct InteractionDestination {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string type;
    std::string url;
    std::string id;

    bool operator==(const InteractionDestination&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionDestination;
        return std::tuple{json::field("type", &S::type, json::defaulted),
                          json::field("url", &S::url, json::omitEmpty),
                          json::field("id", &S::id, json::omitEmpty)};
    }
};

struct InteractionAction {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string type;
    std::string label;
    std::string role;
    std::vector<std::string> fields;
    std::optional<InteractionDestination> destination;
    std::string step;
    std::optional<InteractionCondition> visibleWhen;
    std::optional<InteractionCondition> enabledWhen;

    bool operator==(const InteractionAction&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionAction;
        return std::tuple{json::field("type", &S::type, json::defaulted),
                          json::field("label", &S::label, json::defaulted),
                          json::field("role", &S::role, json::omitEmpty),
                          json::field("fields", &S::fields, json::omitEmpty),
                          json::field("destination", &S::destination),
                          json::field("step", &S::step, json::omitEmpty),
                          json::field("visibleWhen", &S::visibleWhen),
                          json::field("enabledWhen", &S::enabledWhen)};
    }
};

// A component of the document's body.
struct InteractionNode {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string type;
    std::string id;
    std::string title;
    std::string text;
    std::string role;
    std::string spacing;
    std::int64_t columns = 0;
    std::string field;
    std::vector<std::string> actions;
    std::vector<InteractionNode> children;
    std::vector<std::string> items;
    std::vector<std::vector<std::string>> rows;
    std::optional<double> value;
    std::optional<double> total;
    std::optional<InteractionCondition> visibleWhen;

    bool operator==(const InteractionNode&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionNode;
        return std::tuple{json::field("type", &S::type, json::defaulted),
                          json::field("id", &S::id, json::defaulted),
                          json::field("title", &S::title, json::omitEmpty),
                          json::field("text", &S::text, json::omitEmpty),
                          json::field("role", &S::role, json::omitEmpty),
                          json::field("spacing", &S::spacing, json::omitEmpty),
                          json::field("columns", &S::columns, json::omitEmpty),
                          json::field("field", &S::field, json::omitEmpty),
                          json::field("actions", &S::actions, json::omitEmpty),
                          json::field("children", &S::children, json::omitEmpty),
                          json::field("items", &S::items, json::omitEmpty),
                          json::field("rows", &S::rows, json::omitEmpty),
                          json::field("value", &S::value),
                          json::field("total", &S::total),
                          json::field("visibleWhen", &S::visibleWhen)};
    }
};

struct InteractionPresentation {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::string preferred;

    bool operator==(const InteractionPresentation&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionPresentation;
        return std::tuple{json::field("preferred", &S::preferred, json::omitEmpty)};
    }
};

// Submitted or accepted answer values, by field id.
using InteractionValues = std::map<std::string, json::MutableValue>;

struct InteractionDocument {
    static constexpr bool jsonRefusesUnknownKeys = true;
    std::int64_t schemaVersion = 0;
    std::string title;
    std::string validFor;
    InteractionPresentation presentation;
    std::map<std::string, InteractionField> fields;
    InteractionNode body;
    std::map<std::string, InteractionAction> actions;

    bool operator==(const InteractionDocument&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionDocument;
        return std::tuple{json::field("schemaVersion", &S::schemaVersion, json::defaulted),
                          json::field("title", &S::title, json::defaulted),
                          json::field("validFor", &S::validFor, json::omitEmpty),
                          json::field("presentation", &S::presentation, json::defaulted),
                          json::field("fields", &S::fields, json::omitEmpty),
                          json::field("body", &S::body, json::defaulted),
                          json::field("actions", &S::actions, json::omitEmpty)};
    }

    // Decodes the document's JSON strictly: at most 65536 bytes, nesting of at most 104 below
    // the document, no member twice in an object, nothing after the value, no unknown member in
    // any record. Throws InteractionError {"invalid_document", "/document", sentence}.
    static InteractionDocument decodeStrictly(std::string_view text);

    // Checks the whole document; throws the first failing check's InteractionError.
    void validate() const;
    // Whether some action submits.
    bool hasSubmitAction() const;
};

// Checks a condition at `pointer` and nesting `depth` against the declared fields; an absent
// condition is valid. Throws InteractionError.
void validateCondition(const std::optional<InteractionCondition>& condition,
                       const InteractionDocument& document, const std::string& pointer,
                       std::size_t depth);
// Whether the values satisfy the condition; an absent condition matches.
bool conditionMatches(const std::optional<InteractionCondition>& condition,
                      const InteractionValues& values);

// The values accepted for submitting `actionID` with `submitted`: the fields the action lists
// that are visible, each checked. Throws InteractionError ("invalid_action" or
// "invalid_response").
InteractionValues responseValues(std::string_view actionID, const InteractionValues& submitted,
                                 const InteractionDocument& document);

// The answer as text for the agent that asked, typed into its terminal: the one answered value
// alone (a text as it is, chosen options by their labels, anything else as its JSON), or one
// "Label: value" line per answered field in the action's order; without any value, the label of
// the action chosen.
std::string interactionAnswerText(const InteractionDocument& document, std::string_view actionID,
                                  const InteractionValues& values);

// A map key as a JSON pointer token: "~" as "~0", then "/" as "~1".
std::string jsonPointerToken(std::string_view key);
// An interaction identifier: 1 to 256 bytes of UTF-8 without NUL, carriage return or line feed.
bool interactionIDValid(std::string_view id);

}  // namespace corvane::transport
