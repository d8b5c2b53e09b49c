/*
 * Builds the list of tool definitions, each with a name, a description, a JSON Schema for its
 * input and behaviour hints. Small helpers produce schema fragments, InteractionToolSchema
 * combines them into the property sets of the interaction tools, and definitionOf() wraps each set
 * in a closed object. Schemas that contain a document also receive the shared definitions its
 * references point to. CorvaneMCP::tools() puts the built-in tools first and then appends whatever
 * familyTools holds at that moment.
 */
#include <fmt/format.h>

#include <initializer_list>

#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;

namespace {

// Elements of an initializer_list are const, so set() gets a copy here; a std::move at a call site
// only saves the copy into the list.
MutableValue objectOf(std::initializer_list<std::pair<std::string_view, MutableValue>> members) {
    MutableValue out = MutableValue::object();
    for (const auto& [key, value] : members)
        out.set(key, value);
    return out;
}

MutableValue listOf(std::initializer_list<MutableValue> elements) {
    MutableValue out = MutableValue::array();
    for (const MutableValue& element : elements)
        out.push(element);
    return out;
}

// Separate from listOf() because required names arrive as a vector; an empty vector gives an empty
// array, not a missing key.
MutableValue stringList(const std::vector<std::string>& names) {
    MutableValue out = MutableValue::array();
    for (const std::string& name : names)
        out.push(name);
    return out;
}

// Restricts the type and nothing else, so typed("string") also accepts an empty string, unlike
// text().
MutableValue typed(std::string_view type) {
    return objectOf({{"type", type}});
}

// A string of 1 to n bytes, without a description.
MutableValue text(int maximum) {
    return objectOf({{"type", "string"},
                     {"minLength", MutableValue::integer(1)},
                     {"maxLength", MutableValue::integer(maximum)}});
}

// The type is fixed to string, so each word passed in has to be a string for the enum to be
// satisfiable.
MutableValue oneOf(std::initializer_list<MutableValue> words) {
    return objectOf({{"type", "string"}, {"enum", listOf(words)}});
}

// The bound is inclusive: integerFrom(1) accepts 1 and rejects 0.
MutableValue integerFrom(int minimum) {
    return objectOf({{"type", "integer"}, {"minimum", MutableValue::integer(minimum)}});
}

// Names the six JSON types, which together admit any value; integers are covered by number.
MutableValue anyValue() {
    return objectOf({{"type", listOf({"string", "number", "boolean", "array", "object", "null"})}});
}

// Sets no limit on the number of items, and an empty array is valid too.
MutableValue arrayOf(MutableValue items) {
    return objectOf({{"type", "array"}, {"items", std::move(items)}});
}

// The path starts at the root of the whole schema, so ref("node") becomes "#/$defs/node" wherever
// it is nested. It resolves only if definitionOf() has attached $defs and definitions() has an
// entry of that name.
MutableValue ref(std::string_view name) {
    return objectOf({{"$ref", fmt::format("#/$defs/{}", name)}});
}

// Uses the same two modes that InteractionShortcuts::ask() picks its default from. The object
// itself is optional in the tools, but once given it must contain mode.
MutableValue replyTo() {
    return InteractionToolSchema::object(objectOf({{"mode", oneOf({"result", "terminal"})}}),
                                         {"mode"});
}

// Both keys are optional, so an empty object is valid.
MutableValue notificationSettings() {
    return InteractionToolSchema::object(
        objectOf({{"summary", typed("string")}, {"level", oneOf({"off", "quiet", "alert"})}}), {});
}

}  // namespace

// Makes a closed object: a property that is not listed is rejected, so a new argument must be
// added to the properties before callers can send it. Names in required should also appear in
// properties, because a name missing there could never be supplied.
MutableValue InteractionToolSchema::object(MutableValue properties,
                                           const std::vector<std::string>& required) {
    return objectOf({{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", stringList(required)},
                     {"additionalProperties", false}});
}

// Describes shape and sizes only. InteractionShortcuts::ask() enforces what is not expressed here:
// no duplicate choices, no blank question, and at least one way to answer. The 256 limit on a
// choice appears in both places and must stay in step.
MutableValue InteractionToolSchema::ask() {
    return objectOf({{"device", text(256)},
                     {"eventID", text(256)},
                     {"question", text(8192)},
                     {"title", text(256)},
                     {"choices", arrayOf(text(256))},
                     {"allowText", typed("boolean")},
                     {"validFor", typed("string")},
                     {"sessionID", text(256)},
                     {"threadID", text(256)},
                     {"replyTo", replyTo()},
                     {"imagePath", typed("string")}});
}

// The schema leaves id and ifRevision independent. That an id needs a revision, and that a task
// without an id must be watching, is checked in InteractionShortcuts::task(). The four states
// repeat the list tested there, so a new state has to be added to both.
MutableValue InteractionToolSchema::task() {
    return objectOf({{"device", text(256)},
                     {"eventID", text(256)},
                     {"id", text(256)},
                     {"operationID", text(256)},
                     {"ifRevision", integerFrom(1)},
                     {"title", text(256)},
                     {"summary", text(8192)},
                     {"state", oneOf({"watching", "completed", "failed", "cancelled"})},
                     {"sessionID", text(256)},
                     {"threadID", text(256)},
                     {"validFor", typed("string")}});
}

// Takes a complete document from the caller, where ask and task build one themselves. The
// "document" key is also what makes definitionOf() attach the shared definitions.
MutableValue InteractionToolSchema::present() {
    return objectOf({{"device", text(256)},
                     {"eventID", text(256)},
                     {"document", document()},
                     {"threadID", text(256)},
                     {"source", text(256)},
                     {"sessionID", text(256)},
                     {"projectID", text(256)},
                     {"notification", notificationSettings()},
                     {"replyTo", replyTo()},
                     {"imagePath", typed("string")}});
}

// Document, state, notification and receipt are each optional, so an update may change just one of
// them. The states here are open and closed, a different set from the task states. A receipt must
// name the response and its outcome, while its text may be left out.
MutableValue InteractionToolSchema::update() {
    return objectOf({{"device", text(256)},
                     {"id", text(256)},
                     {"operationID", text(256)},
                     {"ifRevision", integerFrom(1)},
                     {"document", document()},
                     {"state", oneOf({"open", "closed"})},
                     {"notification", notificationSettings()},
                     {"responseReceipt",
                      object(objectOf({{"responseID", text(256)},
                                       {"outcome", oneOf({"received", "completed", "rejected"})},
                                       {"text", typed("string")}}),
                             {"responseID", "outcome"})}});
}

// Only version, title and body are required. Fields and actions do not go through object(),
// because their keys are chosen by the document's writer: additionalProperties holds a schema
// there instead of false, so each value is checked whatever its key. The question form, for
// example, uses the keys "choice" and "reply".
MutableValue InteractionToolSchema::document() {
    return object(
        objectOf(
            {{"schemaVersion",
              objectOf({{"type", "integer"}, {"const", MutableValue::integer(1)}})},
             {"title", text(256)},
             {"validFor", typed("string")},
             {"presentation",
              object(objectOf({{"preferred", oneOf({"auto", "notification", "app"})}}), {})},
             {"fields", objectOf({{"type", "object"}, {"additionalProperties", ref("field")}})},
             {"body", ref("node")},
             {"actions", objectOf({{"type", "object"}, {"additionalProperties", ref("action")}})}}),
        {"schemaVersion", "title", "body"});
}

// Supplies the targets of ref(). Conditions and nodes contain themselves, which only a named
// reference can express; writing them out in place would never end. Names in the returned object
// must match those passed to ref() exactly.
MutableValue InteractionToolSchema::definitions() {
    // Only op is required, so the schema does not tie an operator to its operands. The question
    // form uses the simplest shape: op "eq", field "choice", value "other".
    MutableValue condition = object(objectOf({{"op", oneOf({"eq", "in", "all", "any", "not"})},
                                              {"field", text(256)},
                                              {"value", anyValue()},
                                              {"values", arrayOf(anyValue())},
                                              {"conditions", arrayOf(ref("condition"))}}),
                                    {"op"});
    // Used only inside field, so it is copied in place and has no name under $defs; ref("option")
    // would not resolve.
    MutableValue option = object(
        objectOf({{"id", text(256)}, {"label", typed("string")}, {"detail", typed("string")}}),
        {"id", "label"});
    // One flat object serves all five field types. Keys that suit just one of them, such as
    // options for a choice or minimum for a number, are optional for each type, so the schema
    // alone does not reject a mixture.
    MutableValue field =
        object(objectOf({{"type", oneOf({"text", "number", "choice", "toggle", "range"})},
                         {"label", typed("string")},
                         {"help", typed("string")},
                         {"placeholder", typed("string")},
                         {"required", typed("boolean")},
                         {"multiline", typed("boolean")},
                         {"selection", oneOf({"single", "multiple"})},
                         {"initial", anyValue()},
                         {"options", arrayOf(option)},
                         {"minimum", typed("number")},
                         {"maximum", typed("number")},
                         {"minLength", integerFrom(0)},
                         {"maxLength", integerFrom(0)},
                         {"visibleWhen", ref("condition")},
                         {"enabledWhen", ref("condition")}}),
               {"type", "label"});
    // Like field, a single object for all component types, with type and id required. Children
    // refer back to node, which gives the tree its depth. The entries of field and actions are
    // plain strings, so the schema cannot check that they name existing keys of the document.
    MutableValue node =
        object(objectOf({{"type", oneOf({"stack", "row", "grid", "section", "disclosure", "steps",
                                         "text", "markdown", "code", "diff", "facts", "list",
                                         "table", "status", "progress", "input", "actions"})},
                         {"id", text(256)},
                         {"title", typed("string")},
                         {"text", typed("string")},
                         {"role", typed("string")},
                         {"spacing", oneOf({"compact", "normal", "relaxed"})},
                         {"columns", integerFrom(1)},
                         {"field", text(256)},
                         {"actions", arrayOf(text(256))},
                         {"children", arrayOf(ref("node"))},
                         {"items", arrayOf(typed("string"))},
                         {"rows", arrayOf(arrayOf(typed("string")))},
                         {"value", typed("number")},
                         {"total", typed("number")},
                         {"visibleWhen", ref("condition")}}),
               {"type", "id"});
    // Written in place like option, since only action uses it. Neither url nor id is required,
    // whatever the type.
    MutableValue destination = object(
        objectOf({{"type", oneOf({"interaction", "session", "url", "artifact", "presentation"})},
                  {"url", typed("string")},
                  {"id", text(256)}}),
        {"type"});
    // The fields list names the inputs an action submits; the question form lists "choice",
    // "reply" or both, depending on which it built.
    MutableValue action = object(objectOf({{"type", oneOf({"submit", "open", "step", "dismiss"})},
                                           {"label", typed("string")},
                                           {"role", oneOf({"normal", "primary", "destructive"})},
                                           {"fields", arrayOf(text(256))},
                                           {"step", text(256)},
                                           {"destination", destination},
                                           {"visibleWhen", ref("condition")},
                                           {"enabledWhen", ref("condition")}}),
                                 {"type", "label"});
    // The local values are moved only now, after option and destination have been copied into
    // their users. These four keys are the full set that ref() can name.
    return objectOf({{"condition", std::move(condition)},
                     {"field", std::move(field)},
                     {"node", std::move(node)},
                     {"action", std::move(action)}});
}

// Shared by the whole process and read on each call of tools(). Entries must already be complete
// definitions, because they skip definitionOf(). The read takes no lock here, so changes must not
// overlap with a call.
std::vector<MutableValue> CorvaneMCP::familyTools;
CorvaneMCP::FamilyHandler CorvaneMCP::familyHandler;

// Adds a description of the limit to the plain text() schema. The interaction schemas above use
// text() without it, while the other tools use this form.
MutableValue CorvaneMCP::boundedString(int maximumBytes) {
    MutableValue out = text(maximumBytes);
    out.set("description", boundedTextDescription(maximumBytes));
    return out;
}

namespace {

// Holds views, not copies, for name and description, so the text behind them has to outlive the
// table; the names are string literals. The properties are kept apart from the required names
// until definitionOf() joins them.
struct OwnTool {
    std::string_view name;
    std::string_view description;
    MutableValue properties;
    std::vector<std::string> required;
    bool readOnly;
    bool openWorld;
};

MutableValue definitionOf(const OwnTool& tool) {
    MutableValue schema = InteractionToolSchema::object(tool.properties, tool.required);
    // Definitions are attached only where they are needed: present and update have a document, the
    // other built-in tools have no references. A new tool that uses ref() without a "document"
    // property would be left with references that do not resolve.
    if (tool.properties.find("document") != nullptr)
        schema.set("$defs", InteractionToolSchema::definitions());
    // The destructive hint comes from the name, not from a column in the table, so renaming the
    // cancel tool means changing this comparison too.
    return objectOf(
        {{"name", tool.name},
         {"description", tool.description},
         {"inputSchema", std::move(schema)},
         {"annotations", objectOf({{"readOnlyHint", tool.readOnly},
                                   {"destructiveHint", tool.name == "corvane_cancel_delivery"},
                                   {"openWorldHint", tool.openWorld}})}});
}

}  // namespace

// Builds the list anew on each call, so later additions to familyTools show up the next time.
// Their names are not compared with the built-in ones.
MutableValue CorvaneMCP::tools() {
    const auto bounded = [](int n) { return CorvaneMCP::boundedString(n); };
    const MutableValue cursor = typed("string");
    // The two flags at the end of a row are readOnly and then openWorld; in these rows they are
    // always opposites, with queries true and false and sending or changing tools false and true.
    // Some limits sit in the schema: a wait runs from 0 to 25000 milliseconds, and a link needs
    // open to be present and exactly true, whereas for content it may be either boolean.
    const std::vector<OwnTool> own = {
        {"corvane_ask",
         askToolDescription,
         InteractionToolSchema::ask(),
         {"question"},
         false,
         true},
        {"corvane_task",
         taskToolDescription,
         InteractionToolSchema::task(),
         {"title", "summary"},
         false,
         true},
        {"corvane_pending",
         pendingToolDescription,
         objectOf({{"device", bounded(4096)},
                   {"sessionID", bounded(4096)},
                   {"threadID", bounded(4096)},
                   {"cursor", cursor}}),
         {},
         true,
         false},
        {"corvane_present",
         presentToolDescription,
         InteractionToolSchema::present(),
         {"device", "eventID", "document"},
         false,
         true},
        {"corvane_update",
         updateToolDescription,
         InteractionToolSchema::update(),
         {"device", "id", "operationID", "ifRevision"},
         false,
         true},
        {"corvane_responses",
         responsesToolDescription,
         objectOf({{"device", bounded(4096)},
                   {"id", bounded(4096)},
                   {"cursor", cursor},
                   {"waitMilliseconds", objectOf({{"type", "integer"},
                                                  {"minimum", MutableValue::integer(0)},
                                                  {"maximum", MutableValue::integer(25000)}})}}),
         {"id"},
         true,
         false},
        {"corvane_capabilities",
         capabilitiesToolDescription,
         objectOf({{"device", bounded(4096)}}),
         {},
         true,
         false},
        {"corvane_devices", devicesToolDescription, MutableValue::object(), {}, true, false},
        {"corvane_notify",
         notifyToolDescription,
         objectOf(
             {{"device", bounded(4096)},
              {"title", bounded(256)},
              {"body", bounded(8192)},
              {"category", objectOf({{"type", "string"}, {"enum", listOf({"custom_message"})}})},
              {"eventID", bounded(256)},
              {"source", bounded(256)},
              {"sessionID", bounded(256)},
              {"projectID", bounded(256)},
              {"validFor", bounded(4096)},
              {"imagePath", bounded(4096)}}),
         {"title", "body"},
         false,
         true},
        {"corvane_send_link",
         sendLinkToolDescription,
         objectOf({{"device", bounded(4096)},
                   {"url", bounded(4096)},
                   {"open", objectOf({{"type", "boolean"}, {"const", true}})},
                   {"validFor", bounded(4096)}}),
         {"url", "open"},
         false,
         true},
        {"corvane_send_content",
         sendContentToolDescription,
         objectOf({{"device", bounded(4096)},
                   {"source", bounded(4096)},
                   {"title", bounded(4096)},
                   {"entry", bounded(4096)},
                   {"open", typed("boolean")},
                   {"validFor", bounded(4096)}}),
         {"source", "open"},
         false,
         true},
        {"corvane_delivery_status",
         deliveryStatusToolDescription,
         objectOf({{"device", bounded(4096)}, {"id", bounded(4096)}}),
         {},
         true,
         false},
        {"corvane_cancel_delivery",
         cancelDeliveryToolDescription,
         objectOf(
             {{"device", bounded(4096)}, {"id", bounded(4096)}, {"ifRevision", integerFrom(1)}}),
         {"id"},
         false,
         true},
    };
    MutableValue out = MutableValue::array();
    for (const OwnTool& tool : own)
        out.push(definitionOf(tool));
    // Appended unchanged after the built-in tools, in stored order; an empty list adds nothing.
    for (const MutableValue& tool : familyTools)
        out.push(tool);
    return out;
}

}  // namespace corvane::terminal_cli
