/*
 * Answers the tool calls that draw. drawingTool picks a handler by the tool's name; the handler
 * reads the call's arguments, runs the same PresentationCLI functions as the command line, and
 * wraps their output as content items. An unknown tool name or action throws MCPError::invalid.
 * The handlers keep nothing between calls.
 */
#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/presentation_tool_calls.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using namespace presentation_tool_calls;

namespace {

MutableValue drawingReadTool(const CallArguments& call) {
    const auto action = call.text("action");
    if (action == "validate") {
        const std::string deck = call.required("deck", {"deck"});
        return textResult(PresentationCLI::encode(
            PresentationCLI::validate(PresentationCLI::deckReference(deck))));
    }
    if (action == "preview") {
        const std::string deck = call.required("deck", {"deck"});
        const auto slide = call.text("slide");
        // The width is fixed at 1280, the command line's default.
        const Bytes png = PresentationCLI::preview(PresentationCLI::deckReference(deck), slide,
                                                   call.integer("step"), 1280);
        MutableValue content = MutableValue::array();
        // The picture goes first and its caption after it.
        content.push(imageItem(png));
        content.push(textContentItem(audienceViewCaption(slide)));
        return resultOf(std::move(content), false);
    }
    throw MCPError::invalid();
}

MutableValue drawingEditTool(const CallArguments& call) {
    const auto action = call.text("action");
    if (action == "export") {
        const std::vector<std::string> listed{"deck", "path"};
        const std::string deck = PresentationCLI::deckReference(call.required("deck", listed));
        std::string path = call.required("path", listed);
        // The lower-case copy serves the suffix test alone, so the file keeps the spelling it was
        // given: "Talk.PDF" is exported as a PDF under that name, while a path with another ending
        // goes to exportImages.
        std::string lower = path;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        path = PresentationCLI::absolute(path);
        return textResult(lower.ends_with(".pdf") ? PresentationCLI::exportPDF(deck, path)
                                                  : PresentationCLI::exportImages(deck, path));
    }
    if (action == "import") {
        const std::vector<std::string> listed{"path", "folder"};
        const std::string path = call.required("path", listed);
        const std::string folder = call.required("folder", listed);
        return textResult(asText(PresentationCLI::importPDF(PresentationCLI::absolute(path),
                                                            PresentationCLI::absolute(folder),
                                                            call.text("title"))));
    }
    throw MCPError::invalid();
}

// Serves both diagram tools. The render flag picks the mode asked of the service, whether a
// picture is added, and whether a missing PDF sets the flag on the result.
MutableValue diagramTool(const CallArguments& call, bool render) {
    const std::string source = call.required("source", {"source"});
    const PresentationCLI::Diagram drawn = PresentationCLI::diagram(
        render ? "render" : "validate", source, call.text("deck"), call.text("theme"));
    if (const auto out = call.text("out"))
        PresentationCLI::write(drawn, PresentationCLI::absolute(*out));
    MutableValue content = MutableValue::array();
    if (render && drawn.pdf) {
        // The picture is a courtesy: the record names the files whatever happens here.
        try {
            // Drawn with a longest edge of 1600, smaller than the 4096 of a written PNG: a 2000 by
            // 1000 page is scaled by 0.8 to 1600 by 800. The background is the one the reply
            // names, if it names one.
            content.push(imageItem(PresentationCLI::rasterize(*drawn.pdf, drawn.background, 1600)));
        } catch (const std::exception&) {
        }
    }
    content.push(textContentItem(PresentationCLI::encode(drawn)));
    // Problems set the flag even when a picture was drawn. Validating a source without problems
    // leaves it unset, with or without a PDF.
    return resultOf(std::move(content), !drawn.problems.empty() || (render && !drawn.pdf));
}

}  // namespace

// Names are compared exactly, and one that matches none of the four is refused.
MutableValue PresentationCLI::drawingTool(const std::string& name, const MutableValue& arguments) {
    const CallArguments call{arguments};
    if (name == "corvane_presentation_read") return drawingReadTool(call);
    if (name == "corvane_presentation_edit") return drawingEditTool(call);
    if (name == "corvane_diagram_render") return diagramTool(call, true);
    if (name == "corvane_diagram_validate") return diagramTool(call, false);
    throw MCPError::invalid();
}

}  // namespace corvane::terminal_cli
