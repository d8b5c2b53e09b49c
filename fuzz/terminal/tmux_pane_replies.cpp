// Feeds arbitrary text to the readers of a pane's tmux replies: the monitor's status line, the
// restore's pane variables (with the bytes built from them and the text as captured rows), and
// the process id and command-line readers, the server's "<pid>:<controller>" answer, and the rules
// that read an agent's version and help texts. Each either refuses with TerminalFailure::invalid or
// gives a value within what it was given.
#include <corvane/terminal/model.hpp>
#include <corvane/terminal/provider_hooks.hpp>
#include <corvane/terminal/sessions.hpp>
#include <corvane/terminal/tmux_pane_replies.hpp>

#include <cstdlib>
#include <string>
#include <vector>

using namespace corvane::terminal;

namespace {

std::vector<std::string> replyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = replyLines(text);

    if (const auto status = TmuxPaneStatus::read(lines)) {
        if (status->controller.size() > text.size()) std::abort();
        if (!status->dead && status->exitStatus) std::abort();
    }

    try {
        const TmuxPaneVariables variables = TmuxPaneVariables::read(lines);
        TmuxPaneCapture capture{lines, lines, lines};
        const corvane::Bytes bytes = paneRestoreBytes(variables, capture, size % 2 == 0);
        // Three copies of the rows with their separators, and a bounded tail of sequences.
        if (bytes.size() > 3 * (size + 2 * lines.size()) + 1024) std::abort();
    } catch (const TerminalFailure& failure) {
        if (failure.kind() != TerminalFailure::Kind::invalid) std::abort();
    }

    for (bool lineEnds : {false, true}) {
        if (const auto pid = processIDFromText(text, lineEnds)) {
            if (std::to_string(*pid).size() > text.size()) std::abort();
        }
    }
    std::size_t wordBytes = 0;
    for (const std::string& word : commandLineWords(text)) {
        if (word.empty()) std::abort();
        wordBytes += word.size();
    }
    // An invalid byte becomes the three bytes of U+FFFD.
    if (wordBytes > 3 * size) std::abort();

    if (const auto server = TerminalSessions::serverIdentity(lines)) {
        if (server->pid < 2 || lines.front().find(':') == std::string::npos) std::abort();
        if (server->controller.size() >= lines.front().size()) std::abort();
    }
    TerminalProviderHooks::supportsNotifications(TerminalProvider::codex, text);
    TerminalProviderHooks::supportsNotifications(TerminalProvider::claude, text);
    if (TerminalProviderHooks::supportsNotifications(TerminalProvider::shell, text)) std::abort();
    if (TerminalProviderHooks::helpListsNoDaemon(text) &&
        text.find("--no-daemon") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
