#include "corvane/platform/bytes.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/drawing.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/presentation_tool_calls.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using namespace presentation_tool_calls;

namespace presentation_tool_calls {

MutableValue membersOf(std::initializer_list<std::pair<std::string_view, MutableValue>> members) {
    MutableValue out = MutableValue::object();
    for (const auto& [key, value] : members)
        out.set(key, value);
    return out;
}

MutableValue textContentItem(std::string text) {
    return membersOf({{"type", "text"}, {"text", std::move(text)}});
}

MutableValue imageItem(ByteView png) {
    return membersOf({{"type", "image"}, {"data", base64Encode(png)}, {"mimeType", "image/png"}});
}

MutableValue resultOf(MutableValue content, bool isError) {
    return membersOf({{"content", std::move(content)}, {"isError", isError}});
}

MutableValue textResult(std::string_view bytes) {
    MutableValue content = MutableValue::array();
    content.push(textContentItem(utf8::repaired(bytes)));
    return resultOf(std::move(content), false);
}

}  // namespace presentation_tool_calls

namespace {

MutableValue textSchema(std::optional<int> minimum, int maximum) {
    MutableValue out = membersOf({{"type", "string"}});
    if (minimum) out.set("minLength", MutableValue::integer(*minimum));
    out.set("maxLength", MutableValue::integer(maximum));
    return out;
}

MutableValue shortText() {
    return textSchema(1, 4096);
}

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

MutableValue diagramSource() {
    return textSchema(1, 262144);
}

MutableValue toolRequest(std::string_view action) {
    MutableValue request = MutableValue::object();
    request.set("action", action);
    return request;
}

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
        request.set("device", call.text("device").value_or(""));
        return textResult(
            asText(PresentationCLI::service(std::move(request), PresentationCLI::requestLimit)));
    }
    throw MCPError::invalid();
}

MutableValue editTool(const CallArguments& call) {
    const auto action = call.text("action");
    const auto limit = PresentationCLI::requestLimit;
    if (action == "create") {
        const std::vector<std::string> listed{"path", "title"};
        const std::string path = call.required("path", listed);
        const std::string title = call.required("title", listed);
        MutableValue request = toolRequest("presentation-create");
        request.set("path", PresentationCLI::absolute(path));
        request.set("title", title);
        request.set("theme", call.text("theme").value_or(""));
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
        if (!deck || !base || text == nullptr || text->string() == nullptr)
            throw MCPError::arguments(listed, {});
        MutableValue request = toolRequest("presentation-save");
        request.set("deck", PresentationCLI::deckReference(*deck));
        request.set("base", *base);
        request.set("text", *text->string());
        request.set("requestID", call.text("requestID").value_or(Uuid::random().text()));
        return textResult(asText(PresentationCLI::service(std::move(request), limit)));
    }
    throw MCPError::invalid();
}

MutableValue controlTool(const CallArguments& call) {
    MutableValue request = toolRequest("presentation-control");
    request.set("command", call.required("command", {"command"}));
    const MutableValue* on = call.arguments.find("on");
    request.set("on", on != nullptr && on->boolean() ? *on->boolean() : true);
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
    request.set("waitMilliseconds",
                MutableValue::integer(call.integer("waitMilliseconds").value_or(0)));
    if (const auto after = call.unsignedInteger("after"))
        request.set("after", MutableValue::unsignedInteger(*after));
    if (const auto reports = call.unsignedInteger("reportsAfter"))
        request.set("reportsAfter", MutableValue::unsignedInteger(*reports));
    return textResult(
        asText(PresentationCLI::service(std::move(request), PresentationCLI::eventsLimit)));
}

}  // namespace

std::vector<MutableValue> PresentationCLI::tools() {
    std::vector<MutableValue> out;
    out.push_back(toolDefinition(
        "corvane_presentation_read",
        "Read Corvane presentations: list registered decks, list themes, validate a deck (errors "
        "keep it off the audience display), preview a slide's audience view as an image, or read "
        "the iPhone's current show. A deck is a Markdown file with front matter `deck: 1`; edit "
        "it with ordinary file writes. list and validate return textHash, the base for a save.",
        membersOf({{"action", choiceSchema({"list", "themes", "validate", "preview", "show"})},
                   {"deck", shortText()},
                   {"slide", shortText()},
                   {"step", countSchema()},
                   {"device", shortText()}}),
        {"action"}, true, false));
    out.push_back(toolDefinition(
        "corvane_presentation_edit",
        "Create a deck folder from a theme (a title slide you then extend), register an existing "
        "Markdown deck so the iPhone lists it, remove a registration, save new deck text only "
        "over the version you read (base: the textHash from list or validate; a conflict changes "
        "nothing), export the draft to path (a .pdf file, or a folder of slide images), or "
        "import a PDF (path) as a new deck of page-image slides in folder. Ordinary file writes "
        "remain the main way to edit. Decks are bound to this terminal session. To let the user "
        "open a deck on the phone, offer an open action with destination {type: presentation, "
        "id: DECK} in corvane_present.",
        membersOf(
            {{"action", choiceSchema({"create", "register", "remove", "save", "export", "import"})},
             {"folder", shortText()},
             {"path", shortText()},
             {"title", shortText()},
             {"theme", shortText()},
             {"deck", shortText()},
             {"base", shortText()},
             {"text", textSchema(1, 524288)},
             {"requestID", shortText()}}),
        {"action"}, false, true));
    out.push_back(toolDefinition(
        "corvane_presentation_control",
        "Control the show running on the iPhone like the presenter (before the presenter's "
        "Start and while the display is blacked out, next, back, jump and return are refused as "
        "held): next, back, jump (slide; into an optional section it remembers where it was "
        "taken), return (from that section), set (key and value: SLIDE/series/NAME off, "
        "SLIDE/scenario NAME, SLIDE/drill on; empty value clears), blank or freeze (on), resume "
        "on a new display, publish the deck's current validated draft (optionally at slide), or "
        "end. Relative commands apply only to the state you saw; a stale one is refused with the "
        "current state. Pass show (the showID you read) and expectSequence so a late command "
        "cannot act on a newer show or state, and a commandID so a retry returns the first "
        "receipt instead of acting twice.",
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
    out.push_back(toolDefinition(
        "corvane_diagram_render",
        "Draw a D2 diagram (https://d2lang.com: class diagrams, network zones, sequence diagrams "
        "and more) with a transparent background, in a deck's theme colours (deck: its folder "
        "also serves imports and icon files) or a named theme, and see it as an image on that "
        "theme's background. It is laid out to fit a 16:9 slide under a title (down or right, "
        "dagre or ELK, whichever is largest) unless the source names direction or "
        "layout-engine. Returns the PDF and SVG paths on this computer, problems with their line "
        "and "
        "column, the layout used and labelsOnSlide, the smallest label on that slide (14 or more "
        "reads well; split or simplify the diagram when it is less); out copies it to a .pdf, "
        ".svg or transparent .png. In a deck, write the same source in a ```d2 block: this "
        "computer "
        "draws it for the slide, and validate reports its problems at deck lines and warns when "
        "its labels would be too small to read. Web icons are refused; save icons in the deck "
        "folder.",
        membersOf({{"source", diagramSource()},
                   {"deck", shortText()},
                   {"theme", shortText()},
                   {"out", shortText()}}),
        {"source"}, false, true));
    out.push_back(toolDefinition(
        "corvane_diagram_validate",
        "Check a D2 diagram without drawing it: problems with their line and column, and its "
        "smallest label size in its own pixels.",
        membersOf({{"source", diagramSource()}, {"deck", shortText()}, {"theme", shortText()}}),
        {"source"}, true, false));
    out.push_back(toolDefinition(
        "corvane_presentation_events",
        "Wait up to waitMilliseconds (at most 25000) for a deck change after the generation "
        "`after` or, with reportsAfter (the reports value you last saw), a new show report: a "
        "move, publication, blank or output change. Returns generation, reports and the current "
        "show.",
        membersOf({{"after", countSchema()},
                   {"reportsAfter", countSchema()},
                   {"waitMilliseconds", membersOf({{"type", "integer"},
                                                   {"minimum", MutableValue::integer(0)},
                                                   {"maximum", MutableValue::integer(25000)}})}}),
        {}, true, false));
    return out;
}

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
