// Feeds arbitrary bytes to the MCP server's line repair: the result is well-formed UTF-8, a second
// repair changes nothing (no unpaired surrogate escape is left), and a line the strict JSON reader
// accepts comes back byte for byte; the repaired line then reads as a message without a crash.
#include <corvane/platform/json.hpp>
#include <corvane/platform/utf8.hpp>
#include <corvane/terminal-cli/mcp.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string repaired = terminal_cli::repairedMCPLine(line);
    if (!utf8::isValid(repaired)) std::abort();
    if (terminal_cli::repairedMCPLine(repaired) != repaired) std::abort();
    bool strict = true;
    try {
        json::Document::parse(line);
    } catch (const json::DecodeError&) {
        strict = false;
    }
    if (strict && repaired != line) std::abort();
    terminal_cli::parseMCPMessage(line);
    return 0;
}
