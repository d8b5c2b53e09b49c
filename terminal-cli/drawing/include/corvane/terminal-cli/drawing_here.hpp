// The drawing half's own drawing: the slide renderer, PDF pages and pictures in this process.
#pragma once

#include "corvane/terminal-cli/commands.hpp"

namespace corvane::terminal_cli {

// Makes this process draw what the tool hands over (the drawing half's entry calls it first).
void installDrawingHere();
// The drawing half's commands: "notification-image PATH" (drawing.hpp), or any of the tool's.
void runDrawingHalf(const Arguments& arguments);

}  // namespace corvane::terminal_cli
