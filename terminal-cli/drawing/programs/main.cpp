// corvane-terminal-drawing: the drawing half of corvane-terminal, the whole tool with the slide
// renderer, PDF pages and pictures linked in. corvane-terminal hands it the commands and tool
// calls that draw (drawing.hpp); run with the tool's words, it does what the tool would.
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/drawing_here.hpp"

int main(int argc, char** argv) {
    corvane::terminal_cli::installDrawingHere();
    return corvane::terminal_cli::runEntry(argc, argv, corvane::terminal_cli::runDrawingHalf);
}

#if defined(__SANITIZE_ADDRESS__)
// The slide renderer's fontconfig keeps its configuration and font patterns for the life of the
// process; a sanitizer build does not report them as leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
// Standard error carries the one failure line, nothing more.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
