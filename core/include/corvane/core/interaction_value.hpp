// Answers and conditions of interaction forms.
//
// An InteractionValue is a small JSON-like value: text, number (always a double, so 1 and 1.0
// are one value), boolean, array, object or null. Texts and object keys compare by canonical
// equivalence. An InteractionCondition is a predicate over the current answers, keyed by field
// name, built from "eq", "in", "all", "any" and "not".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/unicode.hpp"

namespace corvane::core {

class InteractionValue {
  public:
    using Array = std::vector<InteractionValue>;
    using Object = unicode::CanonicalMap<InteractionValue>;
    // The cases, in their fixed order.
    enum class Kind : std::uint8_t { string, number, boolean, array, object, null };

    InteractionValue() = default;  // null
    static InteractionValue ofText(std::string text);
    static InteractionValue ofNumber(double number);
    static InteractionValue ofBool(bool flag);
    static InteractionValue ofArray(Array elements);
    static InteractionValue ofObject(Object members);
    static InteractionValue null() { return {}; }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload of one case; absent for every other case.
    std::optional<std::string_view> text() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    const Array* array() const;

    // Different cases are never equal; texts compare canonically, numbers by IEEE equality,
    // arrays in order and objects by key.
    bool operator==(const InteractionValue& other) const;

    // Any JSON value; numbers of every form read as doubles. JSON text that repeats a key of
    // one object is refused, in one spelling or in two: keeping either value would silently
    // drop the other. Every record that can hold answers refuses it the same way.
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static InteractionValue fromJson(json::Value json);
    void toJson(json::Writer& writer) const;

  private:
    std::variant<std::string, double, bool, Array, Object, std::monostate> payload_{
        std::in_place_index<5>};
};

// Answers keyed by field name.
using InteractionValues = unicode::CanonicalMap<InteractionValue>;

struct InteractionCondition {
    std::string op;
    std::optional<std::string> field;
    std::optional<InteractionValue> value;
    std::optional<std::vector<InteractionValue>> values;
    std::optional<std::vector<InteractionCondition>> conditions;

    // Whether the condition holds for the answers. An operator outside the five never matches.
    bool matches(const InteractionValues& answers) const;

    // Member by member; field names compare canonically.
    bool operator==(const InteractionCondition& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionCondition;
        return std::tuple{json::field("op", &S::op), json::field("field", &S::field),
                          json::field("value", &S::value), json::field("values", &S::values),
                          json::field("conditions", &S::conditions)};
    }
};

}  // namespace corvane::core
