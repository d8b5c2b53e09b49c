// The MCP server of corvane-terminal: the tool table and the schemas of its arguments, the check
// of a call's arguments and the service command it becomes, the tool result of a call, the
// question and task shortcuts, and the protocol loop over standard input and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json_mutable.hpp"

namespace corvane::terminal_cli {

// The argument schemas of the four interaction tools that take rich arguments, the schema of an
// interaction document and the shared definitions its parts refer to. Each is built anew.
struct InteractionToolSchema {
    InteractionToolSchema() = delete;

    static json::MutableValue ask();
    static json::MutableValue task();
    static json::MutableValue present();
    static json::MutableValue update();
    static json::MutableValue document();
    static json::MutableValue definitions();
    // {"type":"object","properties":…,"required":…,"additionalProperties":false}
    static json::MutableValue object(json::MutableValue properties,
                                     const std::vector<std::string>& required);
};

struct CorvaneMCP {
    CorvaneMCP() = delete;

    using FamilyHandler =
        std::function<json::MutableValue(const std::string& name, const json::MutableValue&)>;

    // The tool list: the thirteen own tools, then the family tools.
    static json::MutableValue tools();
    // {"type":"string","minLength":1,"maxLength":n,"description":"At most n UTF-8 bytes; …"}
    static json::MutableValue boundedString(int maximumBytes);

    // Filled once by the entry before any thread starts; only read afterwards.
    static std::vector<json::MutableValue> familyTools;
    static FamilyHandler familyHandler;

    // One own tool's call as the service command and the target device ("" for the default);
    // throws MCPError.
    static std::pair<json::MutableValue, std::string> command(std::string_view name,
                                                              json::MutableValue arguments);
    // A delivery-history reply narrowed to the delivery `id`.
    static std::string status(std::string_view reply, std::string_view id);
    // The code and message a failure gives the agent.
    static std::pair<std::string, std::string> errorMessage(const std::exception_ptr& failure);
};

// The question and task shortcuts: simple arguments (without "device") to a whole interaction
// request. Throw MCPError::invalid for any refusal.
struct InteractionShortcuts {
    InteractionShortcuts() = delete;

    static json::MutableValue context(const json::MutableValue& arguments);
    static json::MutableValue ask(const json::MutableValue& arguments,
                                  const std::optional<std::string>& sessionID);
    static json::MutableValue task(const json::MutableValue& arguments);
};

// The largest reply of the service a tool result carries, in bytes.
inline constexpr std::size_t maximumToolReplyBytes = 1048576;

// Carries out one "tools/call" in this process; never throws.
json::MutableValue mcpToolResult(const json::MutableValue& params);
// The failure result a failure gives: its message, isError, and {"error": its code}.
json::MutableValue mcpFailureResult(const std::exception_ptr& failure);

// The largest request line, and the most bytes held without a newline: 6 bytes per text byte of
// the largest text argument the tools allow, with room for the rest.
inline constexpr std::size_t maximumMCPLineBytes = 4 * 1024 * 1024;
// The largest response line written, in bytes.
inline constexpr std::size_t maximumMCPResponseBytes = 2097152;

// Splits bytes read into lines, scanning each byte once for the newline. Throws MCPError::invalid
// for a line, or bytes held without a newline, of more than maximumMCPLineBytes.
class MCPLineReader {
  public:
    void append(ByteView bytes);
    // The next whole line without its newline, or nullopt until more bytes come.
    std::optional<std::string> next();

  private:
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ taken as lines
    std::size_t scanned_ = 0;   // bytes of buffer_ known to hold no newline
};

// The line with each byte that is not well-formed UTF-8, and each \u escape of a UTF-16
// surrogate without its partner, replaced by U+FFFD, so that a request cut inside a character
// still reads as JSON and is answered by its id. A line the strict JSON reader accepts comes
// back unchanged.
std::string repairedMCPLine(std::string_view line);

// One line read as a JSON-RPC message, after repairedMCPLine; every number keeps its text as
// written. Exposed for the fuzz targets; runMCPServer uses the same steps.
struct MCPMessage {
    enum class Kind { invalid, cancel, notification, request };
    Kind kind = Kind::invalid;
    // The request's id, or the cancel's requestId, as the JSON text its reply carries. A number
    // or string id is the text the line holds (a number of any size, a string with its escapes,
    // a lone surrogate's too), with only ill-formed UTF-8 bytes repaired; any other id is its
    // compact form.
    std::string id;
    // What tells calls apart: the id's kind with its number text or its string's characters.
    std::string key;
    std::string method;
    json::MutableValue params;  // the object given, else null
};
MCPMessage parseMCPMessage(std::string_view line);

// Carries out one "tools/call" in a child, `program mcp-tool` (a newer copy of this tool, or its
// drawing half), stopped after `limit`; the child's result object. Throws ToolChildUnanswered when
// the child surely did not carry the call out (it could not start, or ended without a result
// object), MCPError::invalid for a result too large, and another failure when the child was
// stopped and may have carried it out.
struct ToolChildUnanswered {};
json::MutableValue toolResultInChild(const std::string& program, const json::MutableValue& params,
                                     std::chrono::milliseconds limit);

// Serves MCP on standard input and output until end of input; throws to end the server.
void runMCPServer();
// The "mcp-tool" command: one tool call read from standard input, its result printed.
void runMCPTool();

}  // namespace corvane::terminal_cli
