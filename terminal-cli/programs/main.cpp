// corvane-terminal: the command-line tool that shells and agents run inside Corvane terminals.
// It links none of the drawing libraries; what draws runs in its drawing half (drawing.hpp).
#include "corvane/terminal-cli/commands.hpp"

int main(int argc, char** argv) {
    return corvane::terminal_cli::runEntry(argc, argv, corvane::terminal_cli::run);
}

#if defined(__SANITIZE_ADDRESS__)
// Standard error carries the one failure line, nothing more.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
