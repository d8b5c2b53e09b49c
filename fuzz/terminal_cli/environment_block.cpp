// Reads arbitrary bytes as a process's environment block: a value is found or not, never a
// crash, and a found value is the text right after "CORVANE_SESSION_ID=" in the block, up to
// the next zero byte.
#include <corvane/terminal-cli/context.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::terminal_cli::TerminalContext;
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> value = TerminalContext::valueInEnvironment(
        corvane::ByteView(data, size), TerminalContext::variable);
    if (!value) return 0;
    if (value->find('\0') != std::string::npos) std::abort();
    // Some entry of the block, starting at its beginning or after a zero byte, is exactly the
    // name, "=" and the value.
    const std::string entry = std::string(TerminalContext::variable) + "=" + *value;
    bool found = false;
    for (std::size_t at = block.find(entry); !found && at != std::string_view::npos;
         at = block.find(entry, at + 1)) {
        const std::size_t end = at + entry.size();
        found = (at == 0 || block[at - 1] == '\0') && (end == block.size() || block[end] == '\0');
    }
    if (!found) std::abort();
    return 0;
}
