// Feeds arbitrary bytes to the MCP server's line reader in uneven chunks and reads each line as
// a JSON-RPC message: every line comes out whole, never holding a newline or more than the
// limit, and a message is classified without a crash.
#include <corvane/terminal-cli/mcp.hpp>
#include <corvane/terminal-cli/mcp_error.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::terminal_cli;
    MCPLineReader reader;
    std::size_t consumed = 0;
    std::size_t lineBytes = 0;
    try {
        for (std::size_t at = 0; at < size;) {
            const std::size_t chunk = std::min<std::size_t>(size - at, 1 + data[at] % 64);
            reader.append(corvane::ByteView(data + at, chunk));
            at += chunk;
            while (std::optional<std::string> line = reader.next()) {
                if (line->find('\n') != std::string::npos || line->size() > maximumMCPLineBytes)
                    std::abort();
                lineBytes += line->size() + 1;
                const MCPMessage message = parseMCPMessage(*line);
                if (message.kind == MCPMessage::Kind::request && message.method.empty() &&
                    line->find("\"method\"") == std::string::npos)
                    std::abort();
            }
            consumed = at;
        }
    } catch (const MCPError&) {
        return 0;
    }
    // Every byte up to the last newline was handed out as part of a line.
    const std::string_view all(reinterpret_cast<const char*>(data), consumed);
    const std::size_t last = all.rfind('\n');
    if (lineBytes != (last == std::string_view::npos ? 0 : last + 1)) std::abort();
    return 0;
}
