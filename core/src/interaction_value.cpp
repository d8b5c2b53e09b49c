/*
 * Holds one answer value, converts it from and to JSON, and evaluates conditions over a set of
 * answers. The payload is a variant addressed by index, so factories, getters, comparison and
 * writer must agree on the order: text, number, boolean, array, object. A default-made value
 * stands for null. Conditions look up an answer by field name and rely on the value's == to
 * compare it.
 */
#include "corvane/core/interaction_value.hpp"

#include <utility>

#include "names.hpp"

namespace corvane::core {

InteractionValue InteractionValue::ofText(std::string text) {
    InteractionValue value;
    value.payload_.emplace<0>(std::move(text));
    return value;
}

InteractionValue InteractionValue::ofNumber(double number) {
    InteractionValue value;
    value.payload_.emplace<1>(number);
    return value;
}

InteractionValue InteractionValue::ofBool(bool flag) {
    InteractionValue value;
    value.payload_.emplace<2>(flag);
    return value;
}

InteractionValue InteractionValue::ofArray(Array elements) {
    InteractionValue value;
    value.payload_.emplace<3>(std::move(elements));
    return value;
}

InteractionValue InteractionValue::ofObject(Object members) {
    InteractionValue value;
    value.payload_.emplace<4>(std::move(members));
    return value;
}

// The view points into this value, so it must not be used after the value is changed or destroyed.
std::optional<std::string_view> InteractionValue::text() const {
    if (const auto* text = std::get_if<0>(&payload_)) return *text;
    return std::nullopt;
}

std::optional<double> InteractionValue::number() const {
    if (const auto* number = std::get_if<1>(&payload_)) return *number;
    return std::nullopt;
}

std::optional<bool> InteractionValue::boolean() const {
    if (const auto* flag = std::get_if<2>(&payload_)) return *flag;
    return std::nullopt;
}

// Null means the value is not an array, which differs from a pointer to an empty array. The
// pointer borrows from this value.
const InteractionValue::Array* InteractionValue::array() const {
    return std::get_if<3>(&payload_);
}

// Values of different kinds are unequal: the text "1", the number 1 and true all differ. Numbers
// follow double comparison, so NaN does not equal itself and 0 equals -0.
bool InteractionValue::operator==(const InteractionValue& other) const {
    // With equal indexes settled here, std::get below cannot meet the wrong alternative in `other`
    // and throw.
    if (payload_.index() != other.payload_.index()) return false;
    switch (kind()) {
        case Kind::string:
            return unicode::canonicallyEqual(std::get<0>(payload_), std::get<0>(other.payload_));
        case Kind::number:
            return std::get<1>(payload_) == std::get<1>(other.payload_);
        case Kind::boolean:
            return std::get<2>(payload_) == std::get<2>(other.payload_);
        case Kind::array:
            return std::get<3>(payload_) == std::get<3>(other.payload_);
        case Kind::object:
            return std::get<4>(payload_) == std::get<4>(other.payload_);
        case Kind::null:
            return true;
    }
    return false;
}

InteractionValue InteractionValue::fromJson(json::Value json) {
    switch (json.kind()) {
        case json::Value::Kind::null:
            return {};
        case json::Value::Kind::boolean:
            return ofBool(json.asBool());
        case json::Value::Kind::integer:
        case json::Value::Kind::floating:
            // Integers become doubles too, so above 2^53 neighbours can merge: 9007199254740993 is
            // held as 9007199254740992.
            return ofNumber(json.asDouble());
        case json::Value::Kind::string:
            return ofText(std::string(json.asString()));
        case json::Value::Kind::array: {
            Array elements;
            std::size_t count = json.size();
            elements.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                try {
                    elements.push_back(fromJson(json[i]));
                } catch (const json::DecodeError& error) {
                    // The error leaves with the element's index attached, and each enclosing array
                    // does the same for its own index on the way out.
                    json::detail::throwAtIndex(i, error);
                }
            }
            return ofArray(std::move(elements));
        }
        case json::Value::Kind::object:
            return ofObject(Object::fromJson(json));
    }
    return {};
}

void InteractionValue::toJson(json::Writer& writer) const {
    switch (kind()) {
        case Kind::string:
            writer.string(std::get<0>(payload_));
            break;
        case Kind::number:
            // Numbers go out through the floating writer even when they were read as JSON
            // integers, since the value does not remember the difference.
            writer.floating(std::get<1>(payload_));
            break;
        case Kind::boolean:
            writer.boolean(std::get<2>(payload_));
            break;
        case Kind::array:
            writer.beginArray();
            for (const InteractionValue& element : std::get<3>(payload_))
                element.toJson(writer);
            writer.endArray();
            break;
        case Kind::object:
            std::get<4>(payload_).toJson(writer);
            break;
        case Kind::null:
            writer.null();
            break;
    }
}

namespace {

// The answer stored under the condition's field (the empty name when it has none); a missing
// entry counts as null.
const InteractionValue missingConditionAnswer;

// The returned reference points into `answers` or to the shared null value, so it is good only
// while `answers` stays unchanged.
const InteractionValue& conditionAnswerFor(const InteractionValues& answers,
                                           const std::optional<std::string>& field) {
    const InteractionValue* found = answers.find(field ? std::string_view(*field) : "");
    return found != nullptr ? *found : missingConditionAnswer;
}

}  // namespace

// Evaluates the condition tree recursively. An unknown operator, or a missing list where one is
// needed, gives false, and a surrounding "not" turns that into true. With an empty list "all" is
// true and "any" is false.
bool InteractionCondition::matches(const InteractionValues& answers) const {
    if (op == "eq")
        return conditionAnswerFor(answers, field) == (value ? *value : missingConditionAnswer);
    if (op == "in") {
        if (!values) return false;
        const InteractionValue& answer = conditionAnswerFor(answers, field);
        for (const InteractionValue& candidate : *values) {
            // A null candidate matches a missing answer, because the lookup turns a missing entry
            // into null.
            if (candidate == answer) return true;
        }
        return false;
    }
    if (op == "all") {
        if (!conditions) return false;
        for (const InteractionCondition& condition : *conditions) {
            if (!condition.matches(answers)) return false;
        }
        return true;
    }
    if (op == "any") {
        if (!conditions) return false;
        for (const InteractionCondition& condition : *conditions) {
            if (condition.matches(answers)) return true;
        }
        return false;
    }
    if (op == "not") {
        // Negation is defined for exactly one condition; none or several give false rather than a
        // negated combination.
        if (!conditions || conditions->size() != 1) return false;
        return !conditions->front().matches(answers);
    }
    return false;
}

bool InteractionCondition::operator==(const InteractionCondition& other) const {
    return op == other.op && sameText(field, other.field) && value == other.value &&
           values == other.values && conditions == other.conditions;
}

}  // namespace corvane::core
