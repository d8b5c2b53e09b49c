/*
 * Turns bytes from outside into the small values the installer decides on, and writes two of them
 * back as JSON. Both agents' server entries pass through readEntry, and lists of texts through
 * textList, so the same leniency holds for each agent. Bad input ends differently by function: the
 * record becomes empty and the probe fails, while the configuration functions let the parser's
 * exception reach the caller, who must be ready for it.
 */
#include "agent_integration_readers.hpp"

#include <algorithm>
#include <array>

#include "agent_integration_runner.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::core::agent_integration {
namespace {

// The tools the helper must list to count as Corvane's MCP server.
constexpr std::array<std::string_view, 5> requiredTools = {
    "corvane_notify", "corvane_ask", "corvane_task", "corvane_pending", "corvane_responses"};

// One item of another type makes the whole list absent: ["mcp", 1] does not shrink to ["mcp"],
// which a caller would take for the right arguments. An empty array is a present, empty list.
std::optional<std::vector<std::string>> textList(json::Value value) {
    if (!value.isArray()) return std::nullopt;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].isString()) return std::nullopt;
        texts.emplace_back(value[i].asString());
    }
    return texts;
}

ServerEntry readEntry(json::Value entry) {
    ServerEntry read;
    // A "transport" object replaces the entry outright, with no fallback for single members:
    // {"command":"a","transport":{}} reads no command.
    json::Value transport = entry;
    if (std::optional<json::Value> member = entry.find("transport"); member && member->isObject())
        transport = *member;
    if (std::optional<json::Value> command = transport.find("command");
        command && command->isString())
        read.command = std::string(command->asString());
    if (std::optional<json::Value> args = transport.find("args")) read.args = textList(*args);
    if (std::optional<json::Value> passed = transport.find("env_vars"))
        read.envVars = textList(*passed);
    // Read from the entry, not the transport. Absent stays distinct from false, since the
    // registration code reports a disabled server only for an explicit false.
    if (std::optional<json::Value> enabled = entry.find("enabled");
        enabled && enabled->kind() == json::Value::Kind::boolean)
        read.enabled = enabled->asBool();
    return read;
}

bool listsCorvane(const std::optional<std::vector<std::string>>& names) {
    return names && std::find(names->begin(), names->end(), "corvane") != names->end();
}

}  // namespace

OwnershipRecord readOwnershipRecord(std::string_view bytes) {
    // With an empty record, links can still be recognised by their two target paths, so a damaged
    // record does not stop the installer.
    return json::tryDecode<OwnershipRecord>(bytes).value_or(OwnershipRecord{});
}

std::string writeOwnershipRecord(const OwnershipRecord& record) {
    return json::encode(record);
}

std::string_view probeRequests() {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
}

bool probeAnswered(std::string_view output) {
    // The views in `lines` point into this string, which must therefore outlive the parsing below.
    const std::string text = decodeLossily(output);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        // Without the npos case, end + 1 would wrap to 0 and a last line without a newline would
        // be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Anything else the helper prints counts as well: two answers and a log line make three lines,
    // and the probe fails.
    if (lines.size() != 2) return false;
    try {
        // The first answer only has to parse; its content is not looked at.
        json::Document::parse(lines[0]);
        json::Document answer = json::Document::parse(lines[1]);
        json::Value root = answer.root();
        if (!root.isObject()) return false;
        std::optional<json::Value> result = root.find("result");
        if (!result || !result->isObject()) return false;
        std::optional<json::Value> tools = result->find("tools");
        if (!tools || !tools->isArray()) return false;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < tools->size(); ++i) {
            json::Value tool = (*tools)[i];
            if (!tool.isObject()) return false;
            // A tool without a text name is passed over, whereas one that is no object fails the
            // probe.
            if (std::optional<json::Value> name = tool.find("name"); name && name->isString())
                names.emplace_back(name->asString());
        }
        return std::all_of(requiredTools.begin(), requiredTools.end(), [&](std::string_view tool) {
            return std::find(names.begin(), names.end(), tool) != names.end();
        });
    } catch (const json::DecodeError&) {
        return false;
    }
}

std::optional<ServerEntry> readCodexEntry(std::string_view output) {
    json::Document document = json::Document::parse(output);
    if (!document.root().isObject()) return std::nullopt;
    return readEntry(document.root());
}

ClaudeConfiguration readClaudeConfiguration(std::string_view bytes) {
    json::Document document = json::Document::parse(bytes);
    json::Value root = document.root();
    if (!root.isObject()) throw Failure(Failure::Kind::conflict);
    ClaudeConfiguration read;
    // Read before the servers, so that the early returns below still carry this flag.
    if (std::optional<json::Value> disabled = root.find("disabledMcpServers"))
        read.disablesCorvane = listsCorvane(textList(*disabled));
    std::optional<json::Value> servers = root.find("mcpServers");
    if (!servers || !servers->isObject()) return read;
    std::optional<json::Value> corvane;
    for (const auto& [name, server] : servers->members()) {
        // One sibling that is no object voids the list, even if "corvane" was already met: the
        // entry is set only after the loop, so {"corvane":{},"x":3} yields none.
        if (!server.isObject()) return read;
        if (name == "corvane") corvane = server;
    }
    if (corvane) read.entry = readEntry(*corvane);
    return read;
}

std::optional<std::string> withoutCorvaneDisabled(std::string_view bytes) {
    json::Document document = json::Document::parse(bytes);
    json::Value root = document.root();
    if (!root.isObject()) return std::nullopt;
    std::optional<json::Value> disabled = root.find("disabledMcpServers");
    std::optional<std::vector<std::string>> names = disabled ? textList(*disabled) : std::nullopt;
    // Absent tells the caller to keep its own bytes, so a document that needs no change is not
    // reformatted. Past this line `names` holds a list.
    if (!listsCorvane(names)) return std::nullopt;
    // Takes out every occurrence, so a duplicate cannot leave the server disabled.
    std::erase(*names, "corvane");

    std::string out;
    json::Writer writer(out, {.sortKeys = true, .pretty = true});
    writer.beginObject();
    for (const auto& [key, value] : root.members()) {
        if (key == "disabledMcpServers") {
            // Skips before the key is written, since a key without a value would break the JSON.
            if (names->empty()) continue;
            writer.key(key);
            json::encodeInto(writer, *names);
        } else {
            writer.key(key);
            writer.raw(value.dump());
        }
    }
    writer.endObject();
    return out;
}

std::string decodeLossily(std::string_view bytes) {
    std::string text;
    // Only a first estimate: U+FFFD takes three bytes in UTF-8, so the text can outgrow the input.
    text.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        std::size_t start = index;
        if (std::optional<char32_t> scalar = utf8::decodeNext(bytes, index)) {
            // Well-formed characters are copied as their original bytes, not encoded anew.
            text.append(bytes.substr(start, index - start));
        } else {
            utf8::append(text, U'\uFFFD');
            // The explicit step guarantees progress when nothing could be decoded.
            ++index;
        }
    }
    return text;
}

}  // namespace corvane::core::agent_integration
