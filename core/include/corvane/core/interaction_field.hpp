// The named inputs of interaction forms and the choices of choice fields, with the starting
// answer of a fresh form and the check of an answer against the field's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_value.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

struct InteractionOption {
    std::string id;  // the value an answer carries when this choice is picked
    std::string label;
    std::optional<std::string> detail;

    // Member by member; the id, label and detail compare canonically.
    bool operator==(const InteractionOption& other) const;

    static constexpr auto jsonFields() {
        using S = InteractionOption;
        return std::tuple{json::field("id", &S::id), json::field("label", &S::label),
                          json::field("detail", &S::detail)};
    }
};

struct InteractionField {
    std::string type;  // "text", "number", "choice", "toggle" or "range"
    std::string label;
    std::optional<std::string> help;
    std::optional<std::string> placeholder;
    std::optional<bool> required;
    std::optional<bool> multiline;
    std::optional<std::string> selection;  // exactly "multiple" makes a choice field multiple
    std::optional<InteractionValue> initial;
    std::optional<std::vector<InteractionOption>> options;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::int64_t> minLength;
    std::optional<std::int64_t> maxLength;
    std::optional<InteractionCondition> visibleWhen;
    std::optional<InteractionCondition> enabledWhen;

    bool isMultipleSelection() const { return selection && *selection == "multiple"; }
    bool isRequired() const { return required.value_or(false); }

    // The answer a new form starts with: `initial`, else false for a toggle, the minimum of a
    // range, an empty list for a multiple choice; absent otherwise.
    std::optional<InteractionValue> initialValue() const;

    // Nothing when the answer is acceptable, else the sentence shown to the user. Bounds in the
    // sentences are formatted for `locale` (empty: the current locale).
    std::optional<std::string> invalidValue(const std::optional<InteractionValue>& answer,
                                            bool required, std::string_view locale = {}) const;

    // Member by member; the label, help and placeholder compare canonically, the type and
    // selection words exactly.
    bool operator==(const InteractionField& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionField;
        return std::tuple{json::field("type", &S::type),
                          json::field("label", &S::label),
                          json::field("help", &S::help),
                          json::field("placeholder", &S::placeholder),
                          json::field("required", &S::required),
                          json::field("multiline", &S::multiline),
                          json::field("selection", &S::selection),
                          json::field("initial", &S::initial),
                          json::field("options", &S::options),
                          json::field("minimum", &S::minimum),
                          json::field("maximum", &S::maximum),
                          json::field("minLength", &S::minLength),
                          json::field("maxLength", &S::maxLength),
                          json::field("visibleWhen", &S::visibleWhen),
                          json::field("enabledWhen", &S::enabledWhen)};
    }
};

}  // namespace corvane::core
