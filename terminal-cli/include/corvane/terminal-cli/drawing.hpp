// The work of corvane-terminal that draws: slide previews and checks, PNG and PDF exports, PDF
// import, diagram images and the pictures that notifications carry. It needs Cairo, Pango,
// poppler and gdk-pixbuf, which take tens of milliseconds to load, while the agents start the
// tool on every hook event and tool call. So the tool links none of them: it hands this work to
// its drawing half, the program libexec/corvane/corvane-terminal-drawing of the same product
// folder, which is the whole tool with the drawing linked in.
//
// The tool replaces itself with the drawing half for a drawing command, so its output, exit
// status and files are those of the command; it runs the drawing half as a child for a drawing
// tool call of the MCP server ("mcp-tool", as a hand-over to a newer executable does) and for the
// JPEG of a notification's picture. The drawing half installs its own drawing before it runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/terminal-cli/commands.hpp"

namespace corvane::terminal_cli {

struct Drawing {
    // "presentation SUBCOMMAND …" for a subcommand that draws; prints its result.
    std::function<void(const Arguments& arguments)> presentationCommand;
    // The result of a presentation or diagram tool call that draws.
    std::function<json::MutableValue(const std::string& name, const json::MutableValue& arguments)>
        toolCall;
    // The JPEG that goes with a notification for the image file at `path` (as given).
    std::function<Bytes(const std::string& path)> notificationImage;
};

// The presentation subcommands that draw.
bool presentationSubcommandDraws(std::string_view subcommand);
// Whether a call of the presentation or diagram tool `name` with `arguments` draws.
bool presentationToolDraws(const std::string& name, const json::MutableValue& arguments);

// The drawing in force: the drawing half's own once installed, else the hand-over to it.
const Drawing& drawing();
// Installs `drawing`, once, before anything runs (the drawing half's entry does).
void installDrawing(Drawing drawing);

// The drawing half's own command, never reached through corvane-terminal's words:
// "notification-image PATH" prints the JPEG of NotificationImagePreview, or fails like it.
inline constexpr std::string_view notificationImageCommand = "notification-image";

}  // namespace corvane::terminal_cli
