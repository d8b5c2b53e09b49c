/*
 * Checks an interaction document and answers questions about it for a given set of values.
 * validate walks the component tree and the field and action tables, throwing an invalid_document
 * failure at the first problem it finds. The other queries derive visibility, errors and shortcuts
 * afresh from the values passed in and keep nothing between calls. choiceShortcuts builds on the
 * rest: it finds the visible submit action, then tries each option as if it had been chosen.
 */
#include "corvane/core/interaction_document.hpp"

#include <algorithm>
#include <span>

#include "corvane/core/interaction_capabilities.hpp"
#include "corvane/core/sentences.hpp"
#include "names.hpp"

namespace corvane::core {
namespace {

// Counted in bytes, not characters; a title of exactly 256 bytes passes.
constexpr std::size_t documentTitleByteLimit = 256;

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& kinds, std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Relies on the order of componentKinds: the layout kinds must be its first layoutKindCount
// entries.
bool isLayoutKind(std::string_view kind) {
    auto layouts = std::span(InteractionCapabilities::componentKinds)
                       .first(InteractionCapabilities::layoutKindCount);
    return std::find(layouts.begin(), layouts.end(), kind) != layouts.end();
}

InteractionFailure invalidDocument(std::string message) {
    return InteractionFailure("invalid_document", std::move(message));
}
InteractionFailure invalidDocument(std::string_view message) {
    return invalidDocument(std::string(message));
}

// An empty list counts as none, so a component that is not a layout may still carry empty
// `children`.
template <class T>
bool hasListEntries(const std::optional<std::vector<T>>& list) {
    return list && !list->empty();
}

// Checks one component and then its children, depth first. `seen` is shared by the whole walk, so
// an id must be unique across the tree and not just among siblings. The root has depth 0, and a
// component at exactly nestingLimit is still accepted.
void checkComponent(const InteractionDocument& document, const InteractionNode& node,
                    std::int64_t depth, unicode::CanonicalSet& seen) {
    if (depth > InteractionCapabilities::nestingLimit || node.id.empty() || !seen.insert(node.id) ||
        !isOneOf(InteractionCapabilities::componentKinds, node.type))
        throw invalidDocument(sentences::interactionComponentsInvalid);
    if (hasListEntries(node.children) && !isLayoutKind(node.type))
        throw invalidDocument(sentences::interactionComponentNotLayout);
    if ((hasListEntries(node.actions) && node.type != "actions") ||
        (node.field && node.type != "input"))
        throw invalidDocument(sentences::interactionPlacementInvalid);
    if (node.type == "input" &&
        !(document.fields && document.fields->contains(node.field.value_or(""))))
        throw invalidDocument(sentences::interactionFieldMissing);
    if (node.actions) {
        // Actions are referred to by name, so each name listed must have an entry in the
        // document's action table.
        for (const std::string& action : *node.actions) {
            if (!(document.actions && document.actions->contains(action)))
                throw invalidDocument(sentences::interactionActionMissing);
        }
    }
    if (node.children) {
        for (const InteractionNode& child : *node.children)
            checkComponent(document, child, depth + 1, seen);
    }
}

bool conditionHolds(const std::optional<InteractionCondition>& condition,
                    const InteractionValues& values) {
    return !condition || condition->matches(values);
}

void collectVisibleFields(const InteractionDocument& document, const InteractionNode& node,
                          const InteractionValues& values, unicode::CanonicalSet& visible) {
    // A hidden component hides everything below it, whatever the conditions of its children say.
    if (!conditionHolds(node.visibleWhen, values)) return;
    if (node.type == "input" && node.field) {
        const InteractionField* field =
            document.fields ? document.fields->find(*node.field) : nullptr;
        // Component and field each have a condition, and both must hold. A field with no entry in
        // the table has no condition of its own and counts as visible.
        if (field == nullptr || conditionHolds(field->visibleWhen, values))
            visible.insert(*node.field);
    }
    if (node.children) {
        for (const InteractionNode& child : *node.children)
            collectVisibleFields(document, child, values, visible);
    }
}

// The submit actions placed in visible components, each once, in the order first met; notes
// whether a "steps" component lies anywhere on the walk.
void collectSubmitActions(const InteractionDocument& document, const InteractionNode& node,
                          const InteractionValues& values, std::vector<std::string>& found,
                          bool& sawSteps) {
    // Noted before the visibility test, so a hidden "steps" component counts as well. One nested
    // inside a hidden component is not reached.
    if (node.type == "steps") sawSteps = true;
    if (!conditionHolds(node.visibleWhen, values)) return;
    if (node.actions) {
        for (const std::string& name : *node.actions) {
            const InteractionAction* action =
                document.actions ? document.actions->find(name) : nullptr;
            if (action == nullptr || action->type != "submit") continue;
            bool already = std::any_of(found.begin(), found.end(), [&](const std::string& seen) {
                // Names are compared canonically, so an "é" written as one character or as "e"
                // plus an accent is the same action.
                return unicode::canonicallyEqual(seen, name);
            });
            if (!already) found.push_back(name);
        }
    }
    if (node.children) {
        for (const InteractionNode& child : *node.children)
            collectSubmitActions(document, child, values, found, sawSteps);
    }
}

}  // namespace

bool InteractionDocument::operator==(const InteractionDocument& other) const {
    return schemaVersion == other.schemaVersion && sameText(title, other.title) &&
           validFor == other.validFor && presentation == other.presentation &&
           fields == other.fields && body == other.body && actions == other.actions;
}

bool InteractionDocument::ChoiceShortcuts::operator==(const ChoiceShortcuts& other) const {
    return unicode::canonicallyEqual(action, other.action) &&
           unicode::canonicallyEqual(field, other.field) && options == other.options;
}

// Throws on the first problem, in the order title and version, encoded size, component tree,
// fields, actions. Fields and actions are checked even when no component places them.
void InteractionDocument::validate(std::string_view locale) const {
    if (schemaVersion != 1 || title.empty() || title.size() > documentTitleByteLimit)
        throw invalidDocument(sentences::interactionDocumentInvalid);
    // Size comes before the tree; an encoding failure passes through as it is.
    if (json::encode(*this).size() >
        static_cast<std::size_t>(InteractionCapabilities::documentByteLimit))
        throw invalidDocument(sentences::interactionTooLarge);
    // Starts empty for each call and collects the ids met on the walk.
    unicode::CanonicalSet seen;
    checkComponent(*this, body, 0, seen);
    if (fields) {
        for (const auto& [key, entry] : *fields) {
            const InteractionField& field = entry.value;
            if (!isOneOf(InteractionCapabilities::fieldKinds, field.type) || field.label.empty())
                throw invalidDocument(sentences::interactionFieldUnsupported);
            if (field.initial) {
                // Passes false where fieldErrors passes isRequired, so a starting value is not
                // held to the required rule. The problem text becomes the failure's message.
                if (auto problem = field.invalidValue(field.initial, false, locale))
                    throw invalidDocument(std::move(*problem));
            }
        }
    }
    if (actions) {
        for (const auto& [key, entry] : *actions) {
            if (!isOneOf(InteractionCapabilities::actionKinds, entry.value.type))
                throw invalidDocument(sentences::interactionActionUnsupported);
        }
    }
}

unicode::CanonicalSet InteractionDocument::visibleFields(const InteractionValues& values) const {
    unicode::CanonicalSet visible;
    collectVisibleFields(*this, body, values, visible);
    return visible;
}

// Gives the problems that stand in the way of one submit action, by field name. The result is also
// empty when the action is unknown, is not a submit or lists no fields, so empty alone does not
// show that the action can be sent.
InteractionFieldErrors InteractionDocument::fieldErrors(std::string_view actionName,
                                                        const InteractionValues& values,
                                                        std::string_view locale) const {
    InteractionFieldErrors errors;
    const InteractionAction* action = actions ? actions->find(actionName) : nullptr;
    if (action == nullptr || action->type != "submit" || !action->fields) return errors;
    unicode::CanonicalSet visible = visibleFields(values);
    for (const std::string& name : *action->fields) {
        const InteractionField* field = fields ? fields->find(name) : nullptr;
        // A hidden field is skipped even when it is required, because the user has no way to
        // answer it. Names without an entry are skipped too.
        if (field == nullptr || !visible.contains(name)) continue;
        const InteractionValue* answer = values.find(name);
        // Stays empty when there is no answer, leaving invalidValue to judge a missing value
        // against isRequired.
        std::optional<InteractionValue> given;
        if (answer != nullptr) given = *answer;
        if (auto problem = field->invalidValue(given, field->isRequired(), locale)) {
            errors.set(name, std::move(*problem));
        } else {
            errors.erase(name);
        }
    }
    return errors;
}

InteractionValues InteractionDocument::initialValues() const {
    InteractionValues values;
    if (!fields) return values;
    for (const auto& [key, entry] : *fields) {
        // Fields without an initial value get no entry, so they read as unanswered.
        if (auto initial = entry.value.initialValue()) values.set(entry.name, std::move(*initial));
    }
    return values;
}

// Offers the options of a single choice as direct shortcuts, provided one tap could complete the
// document. That takes exactly one visible submit action, no "steps" component met, exactly one
// visible single-selection choice among the action's fields, and one to three options that would
// pass. Otherwise there is no result.
std::optional<InteractionDocument::ChoiceShortcuts> InteractionDocument::choiceShortcuts(
    const InteractionValues& values) const {
    constexpr std::size_t mostShortcuts = 3;
    std::vector<std::string> submitActions;
    bool sawSteps = false;
    collectSubmitActions(*this, body, values, submitActions, sawSteps);
    if (sawSteps || submitActions.size() != 1) return std::nullopt;

    const std::string& actionName = submitActions.front();
    // Safe to dereference: collectSubmitActions adds only names it found in `actions`.
    const InteractionAction& action = *actions->find(actionName);
    unicode::CanonicalSet visible = visibleFields(values);
    std::vector<std::string> candidates;
    if (action.fields) {
        for (const std::string& name : *action.fields) {
            const InteractionField* field = fields ? fields->find(name) : nullptr;
            if (field != nullptr && visible.contains(name) && field->type == "choice" &&
                !field->isMultipleSelection())
                candidates.push_back(name);
        }
    }
    // With two choices a single tap could not answer both, so neither is offered.
    if (candidates.size() != 1) return std::nullopt;

    const std::string& fieldName = candidates.front();
    // Candidates were added only after being found in `fields`, so this lookup succeeds.
    const InteractionField& field = *fields->find(fieldName);
    ChoiceShortcuts shortcuts{actionName, fieldName, {}};
    if (field.options) {
        for (const InteractionOption& option : *field.options) {
            // A fresh copy for each option, so one trial cannot affect the next and the caller's
            // values stay as they are.
            InteractionValues trial = values;
            trial.set(fieldName, InteractionValue::ofText(option.id));
            // The messages are only counted here, so their number style does not matter.
            if (conditionHolds(action.visibleWhen, trial) &&
                conditionHolds(action.enabledWhen, trial) &&
                conditionHolds(field.enabledWhen, trial) &&
                fieldErrors(actionName, trial, "en").empty())
                shortcuts.options.push_back(option);
        }
    }
    // The limit applies after filtering: five options of which three pass give three shortcuts,
    // but four that pass give none, not the first three.
    if (shortcuts.options.empty() || shortcuts.options.size() > mostShortcuts) return std::nullopt;
    return shortcuts;
}

}  // namespace corvane::core
