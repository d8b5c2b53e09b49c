// corvane-terminal: the command-line tool that shells and agents run inside Corvane terminals.
#include <cstdio>
#include <exception>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/commands.hpp"

int main(int argc, char** argv) {
    corvane::process::ignoreSigpipe();
    try {
        // Arguments are read as UTF-8, each ill-formed byte replaced, so every word can travel
        // in a JSON command.
        corvane::terminal_cli::Arguments arguments;
        for (int index = 1; index < argc; ++index)
            arguments.push_back(corvane::utf8::repaired(argv[index]));
        corvane::terminal_cli::run(arguments);
        std::fflush(stdout);
        return 0;
    } catch (...) {
        std::fflush(stdout);
        const std::string message = corvane::terminal_cli::failureMessage(std::current_exception());
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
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
