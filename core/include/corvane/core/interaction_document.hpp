// The interaction form an agent sends to the phone: a title, a tree of components, named fields
// and named actions; its structural check and its evaluations over the user's current answers.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_field.hpp"
#include "corvane/core/interaction_node.hpp"
#include "corvane/core/interaction_value.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/unicode.hpp"

namespace corvane::core {

// Why an interaction or an operation on it was refused; its text is `message`.
struct InteractionFailure : std::exception {
    std::string code;                    // a stable machine code
    std::optional<std::string> pointer;  // JSON Pointer to the offending member, when known
    std::string message;                 // one English sentence for the user

    InteractionFailure() = default;
    InteractionFailure(std::string code, std::string message,
                       std::optional<std::string> pointer = std::nullopt)
        : code(std::move(code)), pointer(std::move(pointer)), message(std::move(message)) {}

    const char* what() const noexcept override { return message.c_str(); }

    // The code and pointer exactly, the sentence canonically.
    bool operator==(const InteractionFailure& other) const {
        return code == other.code && pointer == other.pointer &&
               unicode::canonicallyEqual(message, other.message);
    }

    static constexpr auto jsonFields() {
        using S = InteractionFailure;
        return std::tuple{json::field("code", &S::code), json::field("pointer", &S::pointer),
                          json::field("message", &S::message)};
    }
};

using InteractionFields = unicode::CanonicalMap<InteractionField>;
using InteractionActions = unicode::CanonicalMap<InteractionAction>;
// Field names to the message that blocks each.
using InteractionFieldErrors = unicode::CanonicalMap<std::string>;

struct InteractionDocument {
    struct Presentation {
        std::optional<std::string> preferred;  // the producer's preferred way of showing it
        bool operator==(const Presentation&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("preferred", &Presentation::preferred)};
        }
    };

    // A one-tap answer set: the one visible submit action, its one single-choice field, and the
    // one to three options that alone make the action submittable.
    struct ChoiceShortcuts {
        std::string action;
        std::string field;
        std::vector<InteractionOption> options;
        bool operator==(const ChoiceShortcuts& other) const;
    };

    std::int64_t schemaVersion = 1;
    std::string title;
    std::optional<std::string> validFor;
    std::optional<Presentation> presentation;
    std::optional<InteractionFields> fields;
    InteractionNode body;
    std::optional<InteractionActions> actions;

    // Throws the first InteractionFailure found (code "invalid_document"), or json::EncodeError
    // when the document has no JSON form. Messages of `initial` values use `locale`.
    void validate(std::string_view locale = {}) const;

    // The names of the fields the user can see with these answers.
    unicode::CanonicalSet visibleFields(const InteractionValues& values) const;

    // The messages that block the visible fields a submit action sends; empty when the action
    // may be submitted or is no submit action.
    InteractionFieldErrors fieldErrors(std::string_view action, const InteractionValues& values,
                                       std::string_view locale = {}) const;

    // Every field's starting answer, where it has one.
    InteractionValues initialValues() const;

    // The one-tap answer set, when exactly one visible submit action depends on exactly one
    // single-choice field and one to three of its options qualify.
    std::optional<ChoiceShortcuts> choiceShortcuts(const InteractionValues& values) const;

    // Member by member; the title compares canonically.
    bool operator==(const InteractionDocument& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionDocument;
        return std::tuple{json::field("schemaVersion", &S::schemaVersion),
                          json::field("title", &S::title),
                          json::field("validFor", &S::validFor),
                          json::field("presentation", &S::presentation),
                          json::field("fields", &S::fields),
                          json::field("body", &S::body),
                          json::field("actions", &S::actions)};
    }
};

}  // namespace corvane::core
