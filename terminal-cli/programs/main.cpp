// corvane-terminal: the command-line tool that shells and agents run inside Corvane terminals.
#include <cstdio>
#include <exception>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/commands.hpp"

int main(int argc, char** argv) {
    corvane::process::ignoreSigpipe();
    try {
        corvane::terminal_cli::run(corvane::terminal_cli::Arguments(argv + 1, argv + argc));
        std::fflush(stdout);
        return 0;
    } catch (...) {
        std::fflush(stdout);
        const std::string message = corvane::terminal_cli::failureMessage(std::current_exception());
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
}
