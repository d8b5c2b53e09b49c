/*
 * Describes the presentation and diagram tools to an MCP client and answers calls to them.
 * PresentationCLI::tools lists the definitions with their JSON schemas. PresentationCLI::mcp
 * receives a call, gives it to the drawing object if that side claims it, and otherwise picks a
 * handler by tool name. A handler builds a request, sends it through PresentationCLI::service and
 * wraps the reply as a text item. Unknown tools and actions are thrown as MCPError and leave mcp
 * uncaught.
 */
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/drawing.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/presentation_tool_calls.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using namespace presentation_tool_calls;

namespace presentation_tool_calls {

// Elements of an initializer list are const, so the values are copied into the object, even those
// a caller moved into the list. That matters for large content such as encoded images.
MutableValue membersOf(std::initializer_list<std::pair<std::string_view, MutableValue>> members) {
    MutableValue out = MutableValue::object();
    for (const auto& [key, value] : members)
        out.set(key, value);
    return out;
}

MutableValue textContentItem(std::string text) {
    return membersOf({{"type", "text"}, {"text", std::move(text)}});
}

// The MIME type is fixed, so the caller has to pass PNG bytes. They travel as base64 because JSON
// has no type for raw bytes.
MutableValue imageItem(ByteView png) {
    return membersOf({{"type", "image"}, {"data", base64Encode(png)}, {"mimeType", "image/png"}});
}

// The content has to be an array of items, even for a single one, as textResult shows.
MutableValue resultOf(MutableValue content, bool isError) {
    return membersOf({{"content", std::move(content)}, {"isError", isError}});
}

MutableValue textResult(std::string_view bytes) {
    MutableValue content = MutableValue::array();
    // The bytes come from outside and may not be valid UTF-8, which JSON text has to be, so they
    // are repaired before they go into the item.
    content.push(textContentItem(utf8::repaired(bytes)));
    return resultOf(std::move(content), false);
}

}  // namespace presentation_tool_calls

namespace {

// Without a minimum the schema has no minLength and an empty text is valid:
// textSchema(std::nullopt, 256) allows 0 to 256 characters, textSchema(1, 4096) at least one. JSON
// Schema counts characters here, not bytes.
MutableValue textSchema(std::optional<int> minimum, int maximum) {
    MutableValue out = membersOf({{"type", "string"}});
    if (minimum) out.set("minLength", MutableValue::integer(*minimum));
    out.set("maxLength", MutableValue::integer(maximum));
    return out;
}

// The usual limit for names, paths and IDs. An optional member of this kind is meant to be left
// out rather than sent empty.
MutableValue shortText() {
    return textSchema(1, 4096);
}

// Has a lower bound but no upper one. The handlers below read such members as unsigned numbers,
// which is why a negative value is ruled out here.
MutableValue countSchema() {
    return membersOf({{"type", "integer"}, {"minimum", MutableValue::integer(0)}});
}

MutableValue nameList(std::initializer_list<std::string_view> values) {
    MutableValue out = MutableValue::array();
    for (std::string_view value : values)
        out.push(value);
    return out;
}

MutableValue choiceSchema(std::initializer_list<std::string_view> values) {
    return membersOf({{"type", "string"}, {"enum", nameList(values)}});
}

// The schema is closed by additionalProperties, so a member that a handler starts to read must
// also be added to the properties, or a client that checks its calls will refuse it. The
// annotations are hints for the client; no code here acts on them.
MutableValue toolDefinition(std::string_view name, std::string_view description,
                            MutableValue properties,
                            std::initializer_list<std::string_view> required, bool readOnly,
                            bool openWorld) {
    MutableValue schema = membersOf({{"type", "object"},
                                     {"properties", std::move(properties)},
                                     {"required", nameList(required)},
                                     {"additionalProperties", false}});
    return membersOf({{"name", name},
                      {"description", description},
                      {"inputSchema", std::move(schema)},
                      {"annotations", membersOf({{"readOnlyHint", readOnly},
                                                 {"destructiveHint", false},
                                                 {"openWorldHint", openWorld}})}});
}

// One schema for both diagram tools, so that a source accepted for validation is not too long for
// rendering.
MutableValue diagramSource() {
    return textSchema(1, 262144);
}

MutableValue toolRequest(std::string_view action) {
    MutableValue request = MutableValue::object();
    request.set("action", action);
    return request;
}

// A missing action equals none of the words and ends at the throw. The schema also offers validate
// and preview, which have no branch here: such a call has to be claimed by presentationToolDraws
// in mcp before it gets this far.
MutableValue readTool(const CallArguments& call) {
    const auto action = call.text("action");
    if (action == "list")
        return textResult(asText(PresentationCLI::service(toolRequest("presentation-list"),
                                                          PresentationCLI::requestLimit)));
    if (action == "themes")
        return textResult(asText(PresentationCLI::service(toolRequest("presentation-themes"),
                                                          PresentationCLI::requestLimit)));
    if (action == "show") {
        MutableValue request = toolRequest("presentation-show");
        // An empty device is dropped by service, so the request then names no device at all.
        request.set("device", call.text("device").value_or(""));
        return textResult(
            asText(PresentationCLI::service(std::move(request), PresentationCLI::requestLimit)));
    }
    throw MCPError::invalid();
}

// Which members are needed depends on the action, so each branch checks its own before it sends
// anything. The export and import actions of the schema have no branch here and rely on the
// drawing side in the same way as validate and preview do.
MutableValue editTool(const CallArguments& call) {
    const auto action = call.text("action");
    const auto limit = PresentationCLI::requestLimit;
    if (action == "create") {
        const std::vector<std::string> listed{"path", "title"};
        const std::string path = call.required("path", listed);
        const std::string title = call.required("title", listed);
        MutableValue request = toolRequest("presentation-create");
        // Resolved against the current folder of the process that answers the tool call, which
        // need not be the folder the client has in mind.
        request.set("path", PresentationCLI::absolute(path));
        request.set("title", title);
        request.set("theme", call.text("theme").value_or(""));
        // Creating and registering a deck are the two edits that carry the session ID; binding
        // adds it when there is one.
        return textResult(
            asText(PresentationCLI::service(PresentationCLI::binding(std::move(request)), limit)));
    }
    if (action == "register") {
        MutableValue request = toolRequest("presentation-register");
        request.set("path", PresentationCLI::absolute(call.required("path", {"path"})));
        return textResult(
            asText(PresentationCLI::service(PresentationCLI::binding(std::move(request)), limit)));
    }
    if (action == "remove") {
        MutableValue request = toolRequest("presentation-remove");
        request.set("deck", PresentationCLI::deckReference(call.required("deck", {"deck"})));
        return textResult(asText(PresentationCLI::service(std::move(request), limit)));
    }
    if (action == "save") {
        const std::vector<std::string> listed{"deck", "base", "text"};
        const auto deck = call.text("deck");
        const auto base = call.text("base");
        // The deck text may be empty; it must still be a string.
        const MutableValue* text = call.arguments.find("text");
        // The order matters: text is null when the member is missing, and its string() is null
        // when the member is not a text, so both are ruled out before the dereference further
        // down.
        if (!deck || !base || text == nullptr || text->string() == nullptr)
            throw MCPError::arguments(listed, {});
        MutableValue request = toolRequest("presentation-save");
        request.set("deck", PresentationCLI::deckReference(*deck));
        request.set("base", *base);
        request.set("text", *text->string());
        // A client that passes its own ID keeps it and can repeat a save under the same one. The
        // argument of value_or is evaluated either way, so a random UUID is made even when it is
        // not used.
        request.set("requestID", call.text("requestID").value_or(Uuid::random().text()));
        return textResult(asText(PresentationCLI::service(std::move(request), limit)));
    }
    throw MCPError::invalid();
}

// The counterpart of controlRequest on the command line. The differences lie in the names:
// expectSequence and commandID are read as they are sent, without the shorter option words.
MutableValue controlTool(const CallArguments& call) {
    MutableValue request = toolRequest("presentation-control");
    request.set("command", call.required("command", {"command"}));
    const MutableValue* on = call.arguments.find("on");
    // Only an explicit false switches off. A missing member, or one that is not a boolean, counts
    // as true, like a command line without --off.
    request.set("on", on != nullptr && on->boolean() ? *on->boolean() : true);
    // Members that were not given are left out of the request instead of being sent with a
    // default.
    for (const char* name : {"slide", "device", "key", "value", "show", "commandID"})
        if (const auto value = call.text(name)) request.set(name, *value);
    if (const auto expect = call.unsignedInteger("expectSequence"))
        request.set("expectSequence", MutableValue::unsignedInteger(*expect));
    if (const auto deck = call.text("deck"))
        request.set("deck", PresentationCLI::deckReference(*deck));
    return textResult(
        asText(PresentationCLI::service(std::move(request), PresentationCLI::controlLimit)));
}

MutableValue eventsTool(const CallArguments& call) {
    MutableValue request = toolRequest("presentation-events");
    // Without the member the wait is 0. It is sent in either case, unlike the two positions below.
    request.set("waitMilliseconds",
                MutableValue::integer(call.integer("waitMilliseconds").value_or(0)));
    // Left out when not given, so the service can tell "no position" from an explicit 0.
    if (const auto after = call.unsignedInteger("after"))
        request.set("after", MutableValue::unsignedInteger(*after));
    if (const auto reports = call.unsignedInteger("reportsAfter"))
        request.set("reportsAfter", MutableValue::unsignedInteger(*reports));
    return textResult(
        asText(PresentationCLI::service(std::move(request), PresentationCLI::eventsLimit)));
}

}  // namespace

// The names have to match those compared in mcp: a tool renamed here alone would be listed but end
// as an invalid call. The two diagram tools have no branch in mcp and depend on
// presentationToolDraws.
std::vector<MutableValue> PresentationCLI::tools() {
    std::vector<MutableValue> out;
    out.push_back(toolDefinition(
        "corvane_presentation_read", presentationReadToolDescription,
        membersOf({{"action", choiceSchema({"list", "themes", "validate", "preview", "show"})},
                   {"deck", shortText()},
                   {"slide", shortText()},
                   {"step", countSchema()},
                   {"device", shortText()}}),
        {"action"}, true, false));
    // The schema requires only the action, since the other members depend on it: create needs path
    // and title, save needs deck, base and text. editTool checks these itself.
    out.push_back(toolDefinition("corvane_presentation_edit", presentationEditToolDescription,
                                 membersOf({{"action", choiceSchema({"create", "register", "remove",
                                                                     "save", "export", "import"})},
                                            {"folder", shortText()},
                                            {"path", shortText()},
                                            {"title", shortText()},
                                            {"theme", shortText()},
                                            {"deck", shortText()},
                                            {"base", shortText()},
                                            {"text", textSchema(1, 524288)},
                                            {"requestID", shortText()}}),
                                 {"action"}, false, true));
    // Of the texts in this schema, value is the one that may be empty. The others have at least
    // one character or come from a fixed list.
    out.push_back(toolDefinition(
        "corvane_presentation_control", presentationControlToolDescription,
        membersOf({{"command", choiceSchema({"next", "back", "jump", "return", "set", "blank",
                                             "freeze", "resume", "publish", "end"})},
                   {"slide", shortText()},
                   {"key", shortText()},
                   {"value", textSchema(std::nullopt, 256)},
                   {"on", membersOf({{"type", "boolean"}})},
                   {"deck", shortText()},
                   {"device", shortText()},
                   {"show", shortText()},
                   {"expectSequence", countSchema()},
                   {"commandID", shortText()}}),
        {"command"}, false, true));
    out.push_back(toolDefinition("corvane_diagram_render", diagramRenderToolDescription,
                                 membersOf({{"source", diagramSource()},
                                            {"deck", shortText()},
                                            {"theme", shortText()},
                                            {"out", shortText()}}),
                                 {"source"}, false, true));
    out.push_back(toolDefinition(
        "corvane_diagram_validate", diagramValidateToolDescription,
        membersOf({{"source", diagramSource()}, {"deck", shortText()}, {"theme", shortText()}}),
        {"source"}, true, false));
    // No member is required, so a call with an empty object is valid and asks with a wait of 0.
    // The longest wait offered is 25000 ms, or 25 seconds. The whole exchange has to fit into
    // eventsLimit, so a change to one of the two needs a look at the other.
    out.push_back(toolDefinition(
        "corvane_presentation_events", presentationEventsToolDescription,
        membersOf({{"after", countSchema()},
                   {"reportsAfter", countSchema()},
                   {"waitMilliseconds", membersOf({{"type", "integer"},
                                                   {"minimum", MutableValue::integer(0)},
                                                   {"maximum", MutableValue::integer(25000)}})}}),
        {}, true, false));
    return out;
}

// The drawing side is asked first and sees the arguments as well as the name, so one tool can be
// split by its action. The handlers get only what it did not claim.
MutableValue PresentationCLI::mcp(const std::string& name, const MutableValue& arguments) {
    if (presentationToolDraws(name, arguments)) return drawing().toolCall(name, arguments);
    const CallArguments call{arguments};
    if (name == "corvane_presentation_read") return readTool(call);
    if (name == "corvane_presentation_edit") return editTool(call);
    if (name == "corvane_presentation_control") return controlTool(call);
    if (name == "corvane_presentation_events") return eventsTool(call);
    throw MCPError::invalid();
}

}  // namespace corvane::terminal_cli
