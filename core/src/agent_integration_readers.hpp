// The readers of what the agent integration installer takes from outside: its ownership record,
// the MCP probe's answer, an agent's entry of the "corvane" server and Claude Code's configuration
// document. Each reads bytes that another program or the user wrote, so each takes any bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::agent_integration {

// What the installer owns: link or agent name to the absolute path it made or registered.
using OwnershipRecord = std::map<std::string, std::string>;

// The record of a JSON object whose members are all texts; anything else is an empty record.
OwnershipRecord readOwnershipRecord(std::string_view bytes);
// The record as compact JSON.
std::string writeOwnershipRecord(const OwnershipRecord& record);

// The two requests of the MCP probe, each a line: 94 bytes.
std::string_view probeRequests();
// Whether the helper's standard output answers the probe: exactly two non-empty lines, both JSON,
// the second listing (among others) the five tools Corvane serves.
bool probeAnswered(std::string_view output);

// The members of an MCP server entry the installer looks at: the transport's "command", "args"
// and "env_vars" (the entry itself stands for a transport that is not an object) and the entry's
// "enabled". A member of another JSON type reads absent.
struct ServerEntry {
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<bool> enabled;
    // The transport's "env_vars": the variables passed through from the agent's environment.
    std::optional<std::vector<std::string>> envVars;
};

// Codex's "mcp get --json" answer: the entry of a JSON object, absent for other JSON; throws
// json::DecodeError for text that is no JSON.
std::optional<ServerEntry> readCodexEntry(std::string_view output);

// What Claude Code's ".claude.json" says of the "corvane" server.
struct ClaudeConfiguration {
    bool disablesCorvane = false;      // "disabledMcpServers" is a list of texts with "corvane"
    std::optional<ServerEntry> entry;  // "mcpServers"."corvane", its siblings all objects
};
// Throws json::DecodeError for text that is no JSON and Failure::conflict for JSON that is no
// object.
ClaudeConfiguration readClaudeConfiguration(std::string_view bytes);

// The document without "corvane" in its "disabledMcpServers" (the member goes once empty), as
// pretty JSON with sorted keys; absent when the document is no object or its list names no
// "corvane". Throws json::DecodeError for text that is no JSON.
std::optional<std::string> withoutCorvaneDisabled(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decodeLossily(std::string_view bytes);

}  // namespace corvane::core::agent_integration
