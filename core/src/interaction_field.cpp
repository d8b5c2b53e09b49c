/*
 * Checks an answer against the limits of its field and supplies the value a field starts with.
 * InteractionField::invalidValue settles absent and null answers itself, then hands the others to
 * a helper chosen by the field's type. A helper returns a localized message for the first rule the
 * answer breaks, or nothing when it passes. Whether an answer is required comes from the caller's
 * argument, not from the field's own member of that name.
 */
#include "corvane/core/interaction_field.hpp"

#include <cmath>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"
#include "names.hpp"

namespace corvane::core {
namespace {

std::string fieldMessage(std::string_view key, std::initializer_list<LocalizedValue> values = {}) {
    return localized(sentences::table, key, values);
}

// Both length limits are inclusive and count Unicode scalars of the untrimmed text, not bytes: "é"
// written as "e" plus a combining accent counts 2. Trimming serves only the required check, so two
// spaces pass an optional field whose minimum length is 2.
std::optional<std::string> textProblem(const InteractionField& field,
                                       const InteractionValue& answer, bool required) {
    std::optional<std::string_view> text = answer.text();
    if (!text) return fieldMessage(sentences::answerNeedsText);
    if (required && unicode::trimmedWhiteSpace(*text).empty())
        return fieldMessage(sentences::answerRequired);
    auto count = static_cast<std::int64_t>(unicode::scalarCount(*text));
    if (field.minLength && count < *field.minLength)
        return fieldMessage(sentences::answerTooShort, {*field.minLength});
    if (field.maxLength && count > *field.maxLength)
        return fieldMessage(sentences::answerTooLong, {*field.maxLength});
    return std::nullopt;
}

std::optional<std::string> numberProblem(const InteractionField& field,
                                         const InteractionValue& answer, std::string_view locale) {
    std::optional<double> number = answer.number();
    // NaN compares false with both limits and would slip through them, so non-finite numbers are
    // refused first.
    if (!number || !std::isfinite(*number)) return fieldMessage(sentences::answerNeedsNumber);
    if (field.minimum && *number < *field.minimum)
        return fieldMessage(sentences::answerBelowMinimum,
                            {unicode::formattedDecimal(*field.minimum, locale)});
    if (field.maximum && *number > *field.maximum)
        return fieldMessage(sentences::answerAboveMaximum,
                            {unicode::formattedDecimal(*field.maximum, locale)});
    return std::nullopt;
}

// A single selection is wrapped in a list of one so that both modes share the loop below; `picks`
// borrows either that list or the answer's own array.
std::optional<std::string> choiceProblem(const InteractionField& field,
                                         const InteractionValue& answer, bool required) {
    std::vector<InteractionValue> single;
    const std::vector<InteractionValue>* picks = nullptr;
    if (field.isMultipleSelection()) {
        picks = answer.array();
        // A multiple selection must arrive as an array, even for one pick; a bare text is refused.
        if (picks == nullptr) return fieldMessage(sentences::answerNotAnOption);
    } else {
        single.push_back(answer);
        picks = &single;
    }
    // Only a multiple selection can be empty here. When it is optional, an empty array passes.
    if (required && picks->empty()) return fieldMessage(sentences::answerNeedsOption);
    unicode::CanonicalSet seen;
    for (const InteractionValue& pick : *picks) {
        std::optional<std::string_view> id = pick.text();
        bool known = false;
        if (id && field.options) {
            for (const InteractionOption& option : *field.options) {
                if (unicode::canonicallyEqual(option.id, *id)) {
                    known = true;
                    break;
                }
            }
        }
        // The order matters: a pick that is not text leaves `known` false, so the empty `id` is
        // not dereferenced. The insertion refuses repeats: for options "a" and "b", the picks "a",
        // "a" fail at the second one.
        if (!known || !seen.insert(std::string(*id)))
            return fieldMessage(sentences::answerNotAvailableOption);
    }
    return std::nullopt;
}

}  // namespace

bool InteractionOption::operator==(const InteractionOption& other) const {
    return sameText(id, other.id) && sameText(label, other.label) && sameText(detail, other.detail);
}

bool InteractionField::operator==(const InteractionField& other) const {
    return type == other.type && sameText(label, other.label) && sameText(help, other.help) &&
           sameText(placeholder, other.placeholder) && required == other.required &&
           multiline == other.multiline && selection == other.selection &&
           initial == other.initial && options == other.options && minimum == other.minimum &&
           maximum == other.maximum && minLength == other.minLength &&
           maxLength == other.maxLength && visibleWhen == other.visibleWhen &&
           enabledWhen == other.enabledWhen;
}

// An explicit initial value wins over the defaults by type. A number field gets no default even
// when it has a minimum; only a range starts there.
std::optional<InteractionValue> InteractionField::initialValue() const {
    if (initial) return initial;
    if (type == "toggle") return InteractionValue::ofBool(false);
    if (type == "range" && minimum) return InteractionValue::ofNumber(*minimum);
    if (type == "choice" && isMultipleSelection()) return InteractionValue::ofArray({});
    return std::nullopt;
}

std::optional<std::string> InteractionField::invalidValue(
    const std::optional<InteractionValue>& answer, bool required, std::string_view locale) const {
    if (!answer || answer->isNull()) {
        if (!required) return std::nullopt;
        return fieldMessage(sentences::answerRequired);
    }
    if (type == "text") return textProblem(*this, *answer, required);
    if (type == "number" || type == "range") return numberProblem(*this, *answer, locale);
    if (type == "toggle") {
        // This tests whether the answer is a boolean at all, not its value, so "off" satisfies a
        // required toggle.
        if (answer->boolean()) return std::nullopt;
        return fieldMessage(sentences::answerNeedsOnOrOff);
    }
    if (type == "choice") return choiceProblem(*this, *answer, required);
    // A type unknown here is refused whatever the answer holds; only an absent or null optional
    // answer has passed by this point.
    return fieldMessage(sentences::fieldNeedsNewerVersion);
}

}  // namespace corvane::core
