// The presentation commands of corvane-terminal and the deck operations behind them: requests to
// the service's deck library, a deck loaded from its manifest and checked, slide previews and
// exports drawn with the slide renderer, PDF import into a new deck folder, and diagrams that the
// service draws, copied out or turned into images. The agents' presentation and diagram tools
// share all of it. What draws (the checks, previews, exports, imports and diagrams) is the
// tool's drawing half (drawing.hpp); the rest is the tool's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_issue.hpp"
#include "corvane/core/presentation_library_records.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_pdf_pages.hpp"
#include "corvane/service-protocol/diagram.hpp"
#include "corvane/terminal-cli/commands.hpp"

namespace corvane::terminal_cli {

struct PresentationCLI {
    PresentationCLI() = delete;

    // How long each kind of request may take.
    static constexpr std::chrono::seconds requestLimit{15};
    static constexpr std::chrono::seconds controlLimit{20};
    static constexpr std::chrono::seconds eventsLimit{30};
    static constexpr std::chrono::seconds diagramLimit{45};
    // How long the service may wait for a deck's drawings before it answers its manifest with
    // what is drawn (and a warning for each drawing still under way): room is left within the
    // request's limit for the answer to arrive.
    static constexpr std::chrono::milliseconds drawingWait{12000};
    // The largest PDF or SVG file the service names that is read, in bytes.
    static constexpr std::size_t maximumDrawingFileBytes = 64 * 1024 * 1024;

    // The ten lines of the presentation usage, without a final line feed.
    static const std::string_view usage;

    // ---- Requests and deck references ----------------------------------------------------

    // Sends a request object without its empty-string members; the reply's bytes.
    static Bytes service(json::MutableValue request, std::chrono::seconds limit);
    // `text` as an absolute path when it names a file or folder ("/" inside, ".md" at the end,
    // "~" first, or "."), else unchanged as a deck id.
    static std::string deckReference(const std::string& text);
    // A leading "~" expanded; a relative result put after the current folder and "/".
    static std::string absolute(const std::string& path);
    // The request with "sessionID" when the tool runs in a Corvane terminal.
    static json::MutableValue binding(json::MutableValue request);

    // ---- Loading and checking --------------------------------------------------------------

    struct Loaded {
        core::PresentationManifest manifest;
        core::PresentationDeck deck;
        presentations::SlideAssets assets;
    };
    // The deck's manifest from the service, its text parsed and its files read from the disk.
    static Loaded load(const std::string& deck);
    // Refuses a preview or export while drawings of the slide (`slide`), or of the deck, are
    // still being drawn: a picture with holes would look finished.
    static void requireDrawn(const core::PresentationManifest& manifest,
                             const std::optional<std::string>& slide);
    // The manifest of a reply to a manifest request (only its "manifest" is read); none when
    // it has none. Throws json::DecodeError for a reply of another shape.
    static std::optional<core::PresentationManifest> manifestOf(std::string_view reply);

    struct Validation {
        std::string deck;
        std::string revision;
        std::string textHash;
        std::int64_t errors = 0;
        std::int64_t warnings = 0;
        std::vector<core::PresentationIssue> issues;
        static constexpr auto jsonFields() {
            using S = Validation;
            return std::tuple{
                json::field("deck", &S::deck),         json::field("revision", &S::revision),
                json::field("textHash", &S::textHash), json::field("errors", &S::errors),
                json::field("warnings", &S::warnings), json::field("issues", &S::issues)};
        }
    };
    // The manifest's issues and the layout check's, counted.
    static Validation validate(const std::string& deck);

    // The one printed form of every record: sorted keys, two-space pretty layout.
    template <class T>
    static std::string encode(const T& value) {
        return json::encode(value, json::EncodeOptions{.sortKeys = true, .pretty = true});
    }
    static std::string encode(const json::MutableValue& value) {
        return value.encode(json::EncodeOptions{.sortKeys = true, .pretty = true});
    }

    // ---- Previews and exports --------------------------------------------------------------

    // One slide (the first without an id) as PNG bytes, up to `step` (every step without one).
    static Bytes preview(const std::string& deck, const std::optional<std::string>& slide,
                         std::optional<std::int64_t> step, double width);
    // Every slide as "NN-<id>.png" 1920 pixels wide in `folder`; {"images": [paths]}.
    static std::string exportImages(const std::string& deck, const std::string& folder);
    // The deck as one PDF at `path`; {"pages": "<count>", "pdf": path}.
    static std::string exportPDF(const std::string& deck, const std::string& path);
    // A new file "corvane-slide-XXXXXXXX.png" in $TMPDIR (else /tmp) holding `png`, created
    // only where nothing is, 0600; its path.
    static std::string writePreviewFile(ByteView png);

    // ---- PDF import ------------------------------------------------------------------------

    // Every page of the PDF as a picture slide of a new deck in `folder`, registered with the
    // service; the registration's reply.
    static Bytes importPDF(const std::string& pdf, const std::string& folder,
                           const std::optional<std::string>& title);
    // The import without its registration: the page pictures and deck.md written.
    static void writeImportedDeck(const std::string& pdf, const std::string& folder,
                                  const std::optional<std::string>& title);
    // "9:16", "4:3" or "16:9" for a page's width-to-height ratio.
    static std::string_view aspectText(double ratio);

    // ---- Diagrams --------------------------------------------------------------------------

    using Diagram = service_protocol::Diagram;
    // Asks the service to "render" or "validate" a diagram source.
    static Diagram diagram(const std::string& mode, const std::string& source,
                           const std::optional<std::string>& deck,
                           const std::optional<std::string>& theme);
    // The diagram of a reply to a diagram request (only its "diagram" is read); none when it
    // has none. Throws json::DecodeError for a reply of another shape.
    static std::optional<Diagram> diagramOf(std::string_view reply);
    // Copies the drawing to a .pdf, .svg or (transparent) .png file.
    static void write(const Diagram& diagram, const std::string& path);
    // Fails (TerminalFailure::command) with the first problem, or that nothing was drawn, when
    // the record has no drawing.
    static void requireDrawing(const Diagram& diagram);
    // The first page of the PDF at `path` as PNG bytes, its longer side `longestEdge` pixels
    // (never more than twice its size), over the colour of `background` when it reads as one.
    static Bytes rasterize(const std::string& path, const std::optional<std::string>& background,
                           double longestEdge);
    // "#RRGGBB" (any "#" around it dropped) as a colour; none for anything else.
    static std::optional<presentations::SlidePdfPages::Color> color(std::string_view text);

    // ---- Front ends ------------------------------------------------------------------------

    // "presentation SUBCOMMAND …": prints one result and a line feed. A subcommand that draws
    // goes to the drawing in force.
    static void run(const Arguments& arguments);
    // The same for the subcommands that draw, here (in the drawing half).
    static void runDrawing(const Arguments& arguments);
    // The six presentation and diagram tools, built anew.
    static std::vector<json::MutableValue> tools();
    // One presentation or diagram tool call's result; throws MCPError or the operation's failure.
    // A call that draws goes to the drawing in force.
    static json::MutableValue mcp(const std::string& name, const json::MutableValue& arguments);
    // The same for the calls that draw, here (in the drawing half).
    static json::MutableValue drawingTool(const std::string& name,
                                          const json::MutableValue& arguments);
};

// The agents' todo tools: the call checked and turned into a todo command, then sent.
struct TodoCLI {
    TodoCLI() = delete;

    static std::vector<json::MutableValue> tools();
    // The command object of a call: its arguments with "action" and "origin" ("MCP", or "MCP "
    // and the session id). Throws TodoSyncError(invalidRequest) for a refused call, or the
    // decoding failure of a value of the wrong type.
    static json::MutableValue command(const std::string& name, const json::MutableValue& arguments,
                                      const std::optional<std::string>& sessionID);
    // Sends the command; the reply as text and as structured content, an error when it has one.
    static json::MutableValue mcp(const json::MutableValue& command);
};

// Puts the presentation and todo tools behind the MCP server's family tools.
void registerToolFamilies();

}  // namespace corvane::terminal_cli
