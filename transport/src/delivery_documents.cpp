/*
 * Decodes and checks interaction documents, evaluates their conditions, and turns submitted
 * answers into accepted values and readable text. Text enters through decodeStrictly, which looks
 * at size, nesting and repeated members before decoding; the rules on meaning are a separate step
 * in validate. That step checks the fields, walks the body to collect what is placed where, and
 * then judges the actions against that collection. responseValues relies on a validated document
 * and uses the same conditions to decide which action and fields count. Refusals leave as
 * InteractionError with a code, a JSON pointer to the place and a message.
 */
#include "corvane/transport/delivery_documents.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/transport/delivery_records.hpp"

namespace corvane::transport {

namespace {

constexpr std::string_view invalidDocument = "invalid_document";

// Gives every document refusal the same code, so callers tell them apart by the pointer and the
// message.
[[noreturn]] void refuseDocument(const std::string& pointer, std::string_view message) {
    throw InteractionError(std::string(invalidDocument), pointer, std::string(message));
}

// Only ASCII white space counts as blank, and so does empty text. A label made of a no-break space
// would pass as visible.
bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Returns a view into the given text, so that text must outlive the result. Text that is all white
// space gives an empty view.
std::string_view trimmedWhitespace(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

// The comparison is exact and case-sensitive. An empty value is accepted only where the list
// itself contains an empty entry.
template <typename Vocabulary>
bool oneOf(std::string_view value, const Vocabulary& vocabulary) {
    return std::find(std::begin(vocabulary), std::end(vocabulary), value) != std::end(vocabulary);
}

constexpr std::string_view componentTypes[] = {
    "stack", "row",   "grid", "section", "disclosure", "steps",    "text",  "markdown", "code",
    "diff",  "facts", "list", "table",   "status",     "progress", "input", "actions"};
// The types that may have children. Each must also be listed in componentTypes, because walkBody
// refuses unknown types before it looks at the children.
constexpr std::string_view layoutTypes[] = {"stack",   "row",        "grid",
                                            "section", "disclosure", "steps"};
constexpr std::string_view fieldTypes[] = {"text", "number", "choice", "toggle", "range"};
constexpr std::string_view actionTypes[] = {"submit", "open", "step", "dismiss"};
// The empty first entry, here and in the next three lists, lets a document leave the member out.
constexpr std::string_view actionRoles[] = {"", "normal", "primary", "destructive"};
constexpr std::string_view spacings[] = {"", "compact", "normal", "relaxed"};
constexpr std::string_view selections[] = {"", "single", "multiple"};
constexpr std::string_view presentations[] = {"", "auto", "notification", "app"};
constexpr std::string_view destinationTypes[] = {"interaction", "session", "url", "artifact",
                                                 "presentation"};

// The structural walk over the document's JSON tokens: depth and repeated members.
void walkStructure(json::Reader& reader, std::size_t depth) {
    // The outermost value has depth 0. The check comes before a value is opened, which also bounds
    // the recursion of this function.
    if (depth > maximumDocumentJSONDepth)
        refuseDocument("/document", "JSON nesting exceeds the supported depth");
    switch (reader.peek()) {
        case json::Reader::Token::object: {
            reader.beginObject();
            // Each object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
            // refused.
            std::set<std::string, std::less<>> seen;
            std::string_view key;
            while (reader.nextMember(key)) {
                // The set stores its own copy of the name, since `key` is a view that the next
                // member overwrites.
                if (!seen.emplace(key).second) refuseDocument("/document", "Duplicate JSON member");
                walkStructure(reader, depth + 1);
            }
            break;
        }
        case json::Reader::Token::array:
            reader.beginArray();
            while (reader.nextElement())
                walkStructure(reader, depth + 1);
            break;
        default:
            // A plain value has nothing to look into, but it must still be consumed so that the
            // reader reaches the next token.
            reader.skip();
    }
}

// Accepts the 36-character UUID text form, with hyphens at offsets 8, 13, 18 and 23. Upper-case
// hex digits are refused.
bool presentationIDValid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t index = 0; index < id.size(); ++index) {
        const char c = id[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Filled by walkBody for the whole tree and then read by validateAction, so the body must be
// walked before any action is checked.
struct BodyFacts {
    std::set<std::string, std::less<>> componentIDs;
    std::set<std::string, std::less<>> placedFields;
    std::set<std::string, std::less<>> placedActions;
    std::set<std::string, std::less<>> stepIDs;
};

// Checks a node before its children and extends the pointer on the way down, so a fault is
// reported at a place such as /document/body/children/0/children/2.
void walkBody(const InteractionNode& node, const InteractionDocument& document,
              const std::string& pointer, std::size_t depth, BodyFacts& facts) {
    if (depth > maximumComponentDepth)
        refuseDocument(pointer, "Component nesting exceeds the supported depth");
    // All nodes share one set, so an ID must be unique in the whole body and not just among
    // siblings.
    if (!interactionIDValid(node.id) || !facts.componentIDs.insert(node.id).second)
        refuseDocument(pointer + "/id", "Components require unique IDs");
    if (!oneOf(node.type, componentTypes))
        refuseDocument(pointer + "/type", "Unsupported component; inspect capabilities");
    if (!oneOf(node.spacing, spacings)) refuseDocument(pointer + "/spacing", "Unknown spacing");
    if (!node.children.empty() && !oneOf(node.type, layoutTypes))
        refuseDocument(pointer + "/children",
                       "Only layout components can contain child components");
    // Keeps fields and actions on their own component types. Code that reads placements can then
    // rely on a field sitting in an input node.
    if ((!node.actions.empty() && node.type != "actions") ||
        (!node.field.empty() && node.type != "input"))
        refuseDocument(pointer,
                       "Fields and actions must use their native input/actions components");
    validateCondition(node.visibleWhen, document, pointer + "/visibleWhen", 0);
    if (node.type == "input") {
        // Checked before the field is recorded, so placedFields holds only declared fields.
        // responseValues depends on this when it looks fields up by ID.
        if (!document.fields.contains(node.field))
            refuseDocument(pointer + "/field", "Unknown field");
        if (!facts.placedFields.insert(node.field).second)
            refuseDocument(pointer + "/field",
                           "Place each field once; reuse its value in conditions");
    }
    for (const std::string& action : node.actions) {
        if (!document.actions.contains(action))
            refuseDocument(pointer + "/actions", "Unknown action");
        // The insert result is not checked, so unlike a field, an action may be placed more than
        // once.
        facts.placedActions.insert(action);
    }
    // A progress node without a value passes. With a value it needs a total: 3 of 10 is accepted,
    // while 11 of 10 or a value without a total is refused.
    if (node.type == "progress" && node.value &&
        !(node.total && *node.total > 0 && *node.value >= 0 && *node.value <= *node.total))
        refuseDocument(pointer, "Progress needs a positive total and a value within it");
    for (std::size_t index = 0; index < node.children.size(); ++index) {
        // Only the direct children of a steps node count as steps, and these IDs are the possible
        // targets of a step action.
        if (node.type == "steps") facts.stepIDs.insert(node.children[index].id);
        walkBody(node.children[index], document, pointer + "/children/" + std::to_string(index),
                 depth + 1, facts);
    }
}

// Checks one field on its own terms. Whether it is placed in the body is not asked here, so a
// field that is declared but never shown is allowed.
void validateField(const std::string& id, const InteractionField& field,
                   const InteractionDocument& document) {
    const std::string pointer = "/document/fields/" + jsonPointerToken(id);
    if (!interactionIDValid(id) || isBlank(field.label))
        refuseDocument(pointer, "Fields need a stable ID and visible label");
    if (!oneOf(field.type, fieldTypes))
        refuseDocument(pointer + "/type", "Unsupported field type; inspect capabilities");
    if (!oneOf(field.selection, selections))
        refuseDocument(pointer + "/selection", "Unknown selection mode");
    // Equal bounds are allowed, which leaves exactly one valid number.
    if (field.minimum && field.maximum && *field.maximum < *field.minimum)
        refuseDocument(pointer, "Minimum exceeds maximum");
    if ((field.minLength && *field.minLength < 0) || (field.maxLength && *field.maxLength < 0) ||
        (field.minLength && field.maxLength && *field.maxLength < *field.minLength))
        refuseDocument(pointer, "Invalid text length bounds");
    // Both ends are required, so an unanswered range can start at its minimum in responseValues.
    if (field.type == "range" && !(field.minimum && field.maximum))
        refuseDocument(pointer, "A range needs minimum and maximum");
    // Holds views into the field's own options, which stay unchanged while this function runs.
    std::set<std::string_view> optionIDs;
    for (std::size_t index = 0; index < field.options.size(); ++index) {
        const InteractionOption& option = field.options[index];
        if (!interactionIDValid(option.id) || !optionIDs.insert(option.id).second ||
            isBlank(option.label))
            refuseDocument(pointer + "/options/" + std::to_string(index),
                           "Choices need unique IDs and visible labels");
    }
    if (field.type == "choice" && field.options.empty())
        refuseDocument(pointer + "/options", "A choice requires options");
    // Faults in either condition are reported under the field's own pointer, without naming which
    // of the two conditions is at fault.
    validateCondition(field.visibleWhen, document, pointer, 0);
    validateCondition(field.enabledWhen, document, pointer, 0);
    if (field.initial) {
        // Checked as not required, so an initial null is accepted even for a required field.
        // Whether an answer is present is decided when the action is submitted.
        const std::string problem = field.invalidValue(*field.initial, false);
        if (!problem.empty()) refuseDocument(pointer + "/initial", problem);
    }
}

// Needs the facts of a finished body walk, because placement and step targets can be judged only
// once the whole body is known.
void validateAction(const std::string& id, const InteractionAction& action,
                    const InteractionDocument& document, const BodyFacts& facts) {
    const std::string pointer = "/document/actions/" + jsonPointerToken(id);
    // An action that no component places is refused, since nobody could choose it.
    if (!interactionIDValid(id) || isBlank(action.label) || !facts.placedActions.contains(id))
        refuseDocument(pointer, "Actions need a stable ID, visible label and placement");
    if (!oneOf(action.type, actionTypes) || !oneOf(action.role, actionRoles))
        refuseDocument(pointer, "Unsupported action type or role");
    // Each of these members belongs to one action type: fields to submit, destination to open and
    // step to step.
    if ((!action.fields.empty() && action.type != "submit") ||
        (action.destination && action.type != "open") ||
        (!action.step.empty() && action.type != "step"))
        refuseDocument(pointer, "Action members must match the declared effect");
    std::set<std::string_view> listed;
    // Being placed implies being declared, so this one lookup covers unknown fields as well. The
    // set refuses a field listed twice.
    for (const std::string& field : action.fields)
        if (!facts.placedFields.contains(field) || !listed.insert(field).second)
            refuseDocument(pointer + "/fields",
                           "Submitted fields require a unique, visible placement");
    validateCondition(action.visibleWhen, document, pointer, 0);
    validateCondition(action.enabledWhen, document, pointer, 0);
    if (action.type == "open") {
        const auto& destination = action.destination;
        bool valid = destination && oneOf(destination->type, destinationTypes);
        // URL, artifact and presentation targets each have their own format check. The other two
        // types, interaction and session, must leave the ID empty.
        if (valid) {
            if (destination->type == "url")
                valid = validOpenURL(destination->url);
            else if (destination->type == "artifact")
                valid = validContentID(destination->id);
            else if (destination->type == "presentation")
                valid = presentationIDValid(destination->id);
            else
                valid = destination->id.empty();
        }
        if (!valid) refuseDocument(pointer + "/destination", "Invalid open destination");
    }
    if (action.type == "step" && !facts.stepIDs.contains(action.step))
        refuseDocument(pointer + "/step", "Unknown step");
}

// The fields and actions a visible part of the body shows with `values`.
void walkVisible(const InteractionNode& node, const InteractionValues& values,
                 std::set<std::string, std::less<>>& fields,
                 std::set<std::string, std::less<>>& actions) {
    // A hidden node hides everything below it, whatever the conditions of its children say.
    if (!conditionMatches(node.visibleWhen, values)) return;
    if (node.type == "input") fields.insert(node.field);
    // Records placement only. The conditions on the action itself are checked by responseValues.
    actions.insert(node.actions.begin(), node.actions.end());
    for (const InteractionNode& child : node.children)
        walkVisible(child, values, fields, actions);
}

}  // namespace

// The base class is built first, so its text is put together from the parameters before they are
// moved into the members. The text reads like "invalid_action: Unknown submit action".
InteractionError::InteractionError(std::string code, std::string pointer, std::string message)
    : std::runtime_error(code + ": " + message),
      code(std::move(code)),
      pointer(std::move(pointer)),
      message(std::move(message)) {}

// Escapes a member name for use inside a JSON pointer, so that a slash in an ID is not read as a
// separator: "a/b~c" becomes "a~1b~0c".
std::string jsonPointerToken(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out.push_back(c);
    }
    return out;
}

// The limit of 256 counts bytes. The character list is given an explicit length of 3 because it
// begins with a NUL, which would otherwise end it at once.
bool interactionIDValid(std::string_view id) {
    return !id.empty() && id.size() <= 256 && utf8::isValid(id) &&
           id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Reads the text twice: first as bare tokens for the structural rules, then into the document
// type. The result still has to go through validate.
InteractionDocument InteractionDocument::decodeStrictly(std::string_view text) {
    // Tested before any parsing, so oversized text costs no more than a length comparison.
    if (text.size() > maximumDocumentBytes)
        refuseDocument("/document", "Document exceeds the encoded size limit");
    {
        json::ParseOptions options;
        // Set above the walk's own limit, which leaves room for the walk to refuse deep nesting
        // with its own message.
        options.maxDepth = maximumDocumentJSONDepth + 2;
        // The reader refuses some malformed text (a broken byte order mark) as it opens it.
        try {
            json::Reader reader(text, options);
            walkStructure(reader, 0);
            // The walk stops after one complete value, so anything left behind it is found only by
            // finish().
            try {
                reader.finish();
            } catch (const json::DecodeError&) {
                refuseDocument("/document", "Unexpected trailing JSON");
            }
        } catch (const json::DecodeError& error) {
            // Refusals raised by the walk are InteractionErrors and pass this handler with their
            // own message intact.
            refuseDocument("/document", error.what());
        }
    }
    try {
        return json::decode<InteractionDocument>(text);
    } catch (const json::DecodeError&) {
        refuseDocument("/document", "Unknown member or invalid document value");
    }
}

// Checks the fields first, then the body, then the actions, and stops at the first fault. The
// document itself is not changed.
void InteractionDocument::validate() const {
    // Measures the document as it would be encoded now, which also covers one that did not come
    // through decodeStrictly.
    if (json::encode(*this).size() > maximumDocumentBytes)
        refuseDocument("/document", "Document exceeds the encoded size limit");
    if (schemaVersion != 1) refuseDocument("/document/schemaVersion", "Unsupported schema version");
    // Trimming is for the check only, and the stored title keeps its spaces. The limit counts
    // UTF-8 bytes, so 200 two-byte letters are too long.
    const std::string_view shownTitle = trimmedWhitespace(title);
    if (shownTitle.empty() || shownTitle.size() > 256)
        refuseDocument("/document/title", "Use a title of 1 to 256 UTF-8 bytes");
    if (!oneOf(presentation.preferred, presentations))
        refuseDocument("/document/presentation/preferred", "Unknown presentation");
    for (const auto& [id, field] : fields)
        validateField(id, field, *this);
    // Shared by the walk and the action checks below, which is why the actions come last.
    BodyFacts facts;
    walkBody(body, *this, "/document/body", 0, facts);
    for (const auto& [id, action] : actions)
        validateAction(id, action, *this, facts);
}

// queueDelivery uses this to decide whether a new interaction starts open or closed.
bool InteractionDocument::hasSubmitAction() const {
    return std::any_of(actions.begin(), actions.end(),
                       [](const auto& action) { return action.second.type == "submit"; });
}

// Checks the shape of a condition and that its fields exist. An absent condition is valid, and
// each nested level adds one to the depth and extends the pointer.
void validateCondition(const std::optional<InteractionCondition>& condition,
                       const InteractionDocument& document, const std::string& pointer,
                       std::size_t depth) {
    if (!condition) return;
    if (depth > maximumConditionDepth)
        refuseDocument(pointer, "Condition nesting exceeds the supported depth");
    const std::string& op = condition->op;
    // Comparisons are the leaves of the tree: they name a field and must not hold further
    // conditions.
    if (op == "eq" || op == "in") {
        if (!document.fields.contains(condition->field))
            refuseDocument(pointer + "/field", "Condition refers to an unknown field");
        if (!condition->conditions.empty())
            refuseDocument(pointer, "A value comparison cannot contain conditions");
    } else if (op == "all" || op == "any" || op == "not") {
        // Empty operand lists are refused, and "not" takes exactly one operand, so
        // conditionMatches has no empty "all" or "any" to interpret in a validated document.
        if (condition->conditions.empty() || (op == "not" && condition->conditions.size() != 1))
            refuseDocument(pointer, "Invalid condition operands");
        for (std::size_t index = 0; index < condition->conditions.size(); ++index)
            validateCondition(condition->conditions[index], document,
                              pointer + "/conditions/" + std::to_string(index), depth + 1);
    } else {
        refuseDocument(pointer + "/op", "Unsupported condition");
    }
}

// Evaluates a condition against the given values without changing anything. An absent condition
// matches, so parts without one are always shown and enabled.
bool conditionMatches(const std::optional<InteractionCondition>& condition,
                      const InteractionValues& values) {
    if (!condition) return true;
    const std::string& op = condition->op;
    if (op == "eq" || op == "in") {
        // A field without a value is compared as null. An "eq" condition that gives no value
        // therefore matches a field that has not been answered.
        static const json::MutableValue null;
        const auto found = values.find(condition->field);
        const json::MutableValue& value = found == values.end() ? null : found->second;
        if (op == "eq") return value.sameValue(condition->value ? *condition->value : null);
        return std::any_of(
            condition->values.begin(), condition->values.end(),
            [&](const json::MutableValue& candidate) { return value.sameValue(candidate); });
    }
    const auto& all = condition->conditions;
    auto matches = [&](const InteractionCondition& sub) { return conditionMatches(sub, values); };
    if (op == "all") return std::all_of(all.begin(), all.end(), matches);
    if (op == "any") return std::any_of(all.begin(), all.end(), matches);
    if (op == "not") return all.size() == 1 && !matches(all.front());
    // An unknown operator does not match, so the part it guards stays hidden or disabled.
    return false;
}

// Returns the problem as text, or an empty string when the value is acceptable. `required` is
// passed in because initial values are checked more loosely than submitted ones.
std::string InteractionField::invalidValue(const json::MutableValue& value, bool required) const {
    using Kind = json::MutableValue::Kind;
    // Null means no answer for every field type, so only a required field objects to it.
    if (value.kind() == Kind::null) return required ? "A value is required" : "";
    if (type == "text") {
        const std::string* text = value.string();
        if (!text) return "Expected text";
        if (required && isBlank(*text)) return "A value is required";
        // Counts decoded characters instead of bytes, so "é" has length 1 although it takes two
        // bytes. A byte that cannot be decoded counts as one and is stepped over, so the loop
        // still moves on.
        std::int64_t length = 0;
        for (std::size_t index = 0; index < text->size(); ++length)
            if (!utf8::decodeNext(*text, index)) ++index;
        if ((minLength && length < *minLength) || (maxLength && length > *maxLength))
            return "Text length is outside the allowed range";
        return "";
    }
    if (type == "number" || type == "range") {
        const std::optional<double> number = value.number();
        // The finite test is needed before the range test, because NaN compares false with both
        // bounds and would pass as in range.
        if (!number || !std::isfinite(*number)) return "Expected a finite number";
        if ((minimum && *number < *minimum) || (maximum && *number > *maximum))
            return "Number is outside the allowed range";
        return "";
    }
    // A required toggle may be false, since only the kind of value is checked.
    if (type == "toggle") return value.boolean() ? "" : "Expected a boolean";
    if (type == "choice") {
        std::vector<json::MutableValue> chosen;
        // An omitted selection mode behaves like "single". A single value is wrapped in a list so
        // that both modes share the loop below.
        if (selection == "multiple") {
            if (!value.isArray()) return "Expected an array of choice IDs";
            if (required && value.elements().empty()) return "Choose at least one option";
            chosen = value.elements();
        } else {
            chosen.push_back(value);
        }
        std::set<std::string_view> seen;
        for (const json::MutableValue& element : chosen) {
            const std::string* id = element.string();
            const bool known = id && std::any_of(options.begin(), options.end(),
                                                 [&](const InteractionOption& option) {
                                                     return option.id == *id;
                                                 });
            // An element that is not a string counts as unknown. The set also refuses repeats, so
            // ["a","a"] fails even when "a" is an option.
            if (!known || !seen.insert(*id).second) return "Unknown or repeated choice";
        }
        return "";
    }
    return "";
}

// Returns the values the chosen action submits, after merging defaults with the answers and
// applying visibility. The document must already be validated, and the first problem found is
// thrown.
InteractionValues responseValues(std::string_view actionID, const InteractionValues& submitted,
                                 const InteractionDocument& document) {
    const auto action = document.actions.find(std::string(actionID));
    if (action == document.actions.end() || action->second.type != "submit")
        throw InteractionError("invalid_action", "/actionID", "Unknown submit action");

    // Starts with what an untouched form would hold. Text, number and single-choice fields without
    // an initial value get no entry and so count as null.
    InteractionValues effective;
    for (const auto& [id, field] : document.fields) {
        if (field.initial)
            effective[id] = *field.initial;
        else if (field.type == "toggle")
            effective[id] = json::MutableValue(false);
        else if (field.type == "range" && field.minimum)
            effective[id] = json::MutableValue::floating(*field.minimum);
        else if (field.type == "choice" && field.selection == "multiple")
            effective[id] = json::MutableValue::array();
    }
    // Answers replace the defaults, and a submitted null does so too, which clears an initial
    // value and lets the required check apply.
    for (const auto& [name, value] : submitted) {
        if (!document.fields.contains(name))
            throw InteractionError("invalid_response", "/values/" + jsonPointerToken(name),
                                   "Unknown field");
        effective[name] = value;
    }

    std::set<std::string, std::less<>> visibleFields;
    std::set<std::string, std::less<>> visibleActions;
    // Visibility is judged on the merged values, so a default can show or hide parts even when the
    // client did not send that field.
    walkVisible(document.body, effective, visibleFields, visibleActions);
    const InteractionAction& chosen = action->second;
    // The action must sit in a visible part of the body and also meet both of its own conditions.
    if (!visibleActions.contains(actionID) || !conditionMatches(chosen.visibleWhen, effective) ||
        !conditionMatches(chosen.enabledWhen, effective))
        throw InteractionError("invalid_action", "/actionID", "This action is unavailable");

    InteractionValues accepted;
    // Only fields listed by the action are returned. Other submitted values can influence
    // conditions but are dropped from the result.
    for (const std::string& id : chosen.fields) {
        const InteractionField& field = document.fields.at(id);
        // A hidden field is skipped before its value is checked, so a required field that is not
        // shown does not block the submission.
        if (!visibleFields.contains(id) || !conditionMatches(field.visibleWhen, effective))
            continue;
        const auto value = effective.find(id);
        static const json::MutableValue null;
        const json::MutableValue& current = value == effective.end() ? null : value->second;
        const std::string problem = field.invalidValue(current, field.required);
        if (!problem.empty())
            throw InteractionError("invalid_response", "/values/" + jsonPointerToken(id), problem);
        // Nulls are left out, but defaults are kept: a listed, visible toggle that was not sent is
        // returned as false.
        if (value != effective.end() && current.kind() != json::MutableValue::Kind::null)
            accepted[id] = current;
    }
    return accepted;
}

namespace {

// One answered value as a person would read it: a text as it is, chosen options by their labels,
// anything else as its JSON.
std::string answerValueText(const json::MutableValue& value, const InteractionField* field) {
    // Elements are converted with the same field, so a multiple choice of "r" and "b" labelled Red
    // and Blue reads "Red, Blue".
    if (value.isArray()) {
        std::string joined;
        for (const json::MutableValue& element : value.elements()) {
            if (!joined.empty()) joined += ", ";
            joined += answerValueText(element, field);
        }
        return joined;
    }
    const std::string* text = value.string();
    if (!text) return value.encode();
    // An ID that no longer matches any option falls through and is shown as it is.
    if (field && field->type == "choice")
        for (const InteractionOption& option : field->options)
            if (option.id == *text) return option.label;
    return *text;
}

}  // namespace

// Builds the text for a set of answers without checking them again. The document may have changed
// since they were given, so missing actions, fields and options all have a fallback.
std::string interactionAnswerText(const InteractionDocument& document, std::string_view actionID,
                                  const InteractionValues& values) {
    const auto action = document.actions.find(std::string(actionID));
    // The action's own order first; a value of a field it no longer lists (the document was
    // replaced since) follows in name order.
    std::vector<std::string> order;
    if (action != document.actions.end()) order = action->second.fields;
    for (const auto& [name, value] : values)
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);

    std::vector<std::pair<std::string, std::string>> answered;  // label, value
    for (const std::string& name : order) {
        const auto value = values.find(name);
        // A field listed by the action but left unanswered adds no line.
        if (value == values.end()) continue;
        const auto field = document.fields.find(name);
        const InteractionField* declared =
            field == document.fields.end() ? nullptr : &field->second;
        // A field that is gone or has a blank label is shown under its ID.
        answered.emplace_back(declared && !isBlank(declared->label) ? declared->label : name,
                              answerValueText(value->second, declared));
    }
    // With no answers the action itself is the answer, shown by its label or, if that is missing
    // or blank, by its ID.
    if (answered.empty())
        return action != document.actions.end() && !isBlank(action->second.label)
                   ? action->second.label
                   : std::string(actionID);
    // A single answer stands alone without its label. Two or more are written one per line, such
    // as "Size: Large" and then "Colour: Red".
    if (answered.size() == 1) return answered.front().second;
    std::string text;
    for (const auto& [label, value] : answered) {
        if (!text.empty()) text += '\n';
        text += label + ": " + value;
    }
    return text;
}

}  // namespace corvane::transport
