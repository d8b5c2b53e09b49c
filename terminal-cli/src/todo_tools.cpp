#include <algorithm>

#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/context.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/todos/agent_records.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using todos::TodoSyncError;
using todos::TodoSyncFailure;

namespace {

constexpr std::string_view todoPrefix = "corvane_todo_";

MutableValue todoObject(std::initializer_list<std::pair<std::string_view, MutableValue>> members) {
    MutableValue out = MutableValue::object();
    for (const auto& [key, value] : members)
        out.set(key, value);
    return out;
}

MutableValue todoNames(std::initializer_list<std::string_view> names) {
    MutableValue out = MutableValue::array();
    for (std::string_view name : names)
        out.push(name);
    return out;
}

MutableValue todoWord() {
    return todoObject({{"type", "string"}, {"minLength", MutableValue::integer(1)}});
}

MutableValue openState() {
    return todoObject({{"type", "string"}, {"enum", todoNames({"open", "done"})}});
}

// The optional fields a todo is filed under.
void addFiling(MutableValue& properties) {
    properties.set("priority", todoObject({{"type", "integer"},
                                           {"minimum", MutableValue::integer(0)},
                                           {"maximum", MutableValue::integer(2)},
                                           {"description", priorityDescription}}));
    properties.set("minutes",
                   todoObject({{"type", "integer"}, {"minimum", MutableValue::integer(1)}}));
    properties.set(
        "due",
        todoObject({{"type", "string"}, {"format", "date-time"}, {"description", dueDescription}}));
    properties.set(
        "context",
        todoObject(
            {{"type", "object"},
             {"properties",
              todoObject({{"project", todoWord()},
                          {"mac", todoWord()},
                          {"session", todoObject({{"type", "string"},
                                                  {"minLength", MutableValue::integer(1)},
                                                  {"description", todoSessionDescription}})}})},
             {"additionalProperties", false}}));
}

MutableValue todoTool(std::string_view name, std::string_view description, MutableValue properties,
                      std::initializer_list<std::string_view> required, bool readOnly) {
    return todoObject({{"name", name},
                       {"description", description},
                       {"inputSchema", todoObject({{"type", "object"},
                                                   {"properties", std::move(properties)},
                                                   {"required", todoNames(required)},
                                                   {"additionalProperties", false}})},
                       {"annotations", todoObject({{"readOnlyHint", readOnly},
                                                   {"destructiveHint", false},
                                                   {"openWorldHint", false}})}});
}

[[noreturn]] void refuse() {
    throw TodoSyncError(TodoSyncFailure::invalidRequest);
}

}  // namespace

std::vector<MutableValue> TodoCLI::tools() {
    MutableValue create = todoObject({{"id", todoWord()}, {"text", todoWord()}});
    addFiling(create);
    MutableValue update = todoObject({{"id", todoWord()},
                                      {"ifRevision", todoWord()},
                                      {"text", todoWord()},
                                      {"state", openState()}});
    update.set("clear",
               todoObject({{"type", "array"},
                           {"items", todoObject({{"type", "string"},
                                                 {"enum", todoNames({"priority", "minutes", "due",
                                                                     "context"})}})}}));
    addFiling(update);
    std::vector<MutableValue> out;
    out.push_back(todoTool(
        "corvane_todo_list", todoListToolDescription,
        todoObject({{"state", openState()}, {"after", todoWord()}, {"generation", todoWord()}}), {},
        true));
    out.push_back(todoTool("corvane_todo_read", todoReadToolDescription,
                           todoObject({{"id", todoWord()}}), {"id"}, true));
    out.push_back(todoTool("corvane_todo_create", todoCreateToolDescription, std::move(create),
                           {"id", "text"}, false));
    out.push_back(todoTool("corvane_todo_update", todoUpdateToolDescription, std::move(update),
                           {"id", "ifRevision"}, false));
    out.push_back(todoTool("corvane_todo_complete", todoCompleteToolDescription,
                           todoObject({{"id", todoWord()}, {"ifRevision", todoWord()}}),
                           {"id", "ifRevision"}, false));
    return out;
}

// Checks a call against its tool's schema and returns the arguments with "action" and "origin"
// added. Keys, empty values and required fields are checked on the JSON first, then the rules that
// need typed values on a decoded copy. The JSON is what is returned.
MutableValue TodoCLI::command(const std::string& name, const MutableValue& arguments,
                              const std::optional<std::string>& sessionID) {
    const std::vector<MutableValue> definitions = tools();
    const auto tool = std::find_if(definitions.begin(), definitions.end(), [&](const auto& entry) {
        return *entry.find("name")->string() == name;
    });
    if (tool == definitions.end()) refuse();
    const MutableValue& schema = *tool->find("inputSchema");
    const MutableValue& properties = *schema.find("properties");
    // No schema lists "action" or "origin", so refusing unknown keys also keeps a client from
    // setting these two itself.
    for (const auto& [key, value] : arguments.members()) {
        if (properties.find(key) == nullptr) refuse();
        if (value.kind() == json::Value::Kind::null ||
            (value.string() != nullptr && value.string()->empty()))
            refuse();
    }
    // Presence is all that is left to test, as null and empty strings were refused above.
    for (const MutableValue& required : schema.find("required")->elements())
        if (arguments.find(*required.string()) == nullptr) refuse();
    // The loop over the arguments does not look inside this object, so its keys and values are
    // checked here. The three names repeat those in addFiling().
    if (const MutableValue* context = arguments.find("context")) {
        if (!context->isObject()) refuse();
        for (const auto& [key, value] : context->members())
            if ((key != "project" && key != "mac" && key != "session") ||
                value.string() == nullptr || value.string()->empty())
                refuse();
    }

    MutableValue command = arguments;
    // The name matched a definition, so it is longer than the prefix: "corvane_todo_list" leaves
    // "list".
    command.set("action", name.substr(todoPrefix.size()));
    command.set("origin", sessionID ? "MCP " + *sessionID : std::string("MCP"));
    const auto decoded = todos::TodoWire::decode<todos::TodoAgentCommand>(command.encode());
    // openState() offers only "open" and "done", so a command that decodes to the further state is
    // refused.
    if (decoded.state == todos::TodoState::discarded) refuse();
    if (decoded.clear)
        for (const todos::TodoField field : *decoded.clear)
            if (field != todos::TodoField::priority && field != todos::TodoField::due &&
                field != todos::TodoField::minutes && field != todos::TodoField::context)
                refuse();
    if (decoded.action == todos::TodoAgentAction::create && !Uuid::parse(*decoded.id)) refuse();
    // An update has to change something: "id" and "ifRevision" alone are refused, also with an
    // empty "clear" list, while a "clear" list naming one field is enough.
    if (decoded.action == todos::TodoAgentAction::update && !decoded.text && !decoded.state &&
        !decoded.priority && !decoded.minutes && !decoded.due && !decoded.context &&
        !(decoded.clear && !decoded.clear->empty()))
        refuse();
    return command;
}

// Returns the reply twice, as repaired text and as parsed JSON. The text views the bytes of the
// reply, which therefore has to live until the end of the function.
MutableValue TodoCLI::mcp(const MutableValue& command) {
    const Bytes reply = executeTodoCommand(command);
    const std::string_view text = asText(reply);
    // Decoded only to see whether the reply holds an error. Such a reply is returned as a result
    // marked with isError, not thrown.
    const auto decoded = todos::TodoWire::decode<todos::TodoAgentReply>(text);
    MutableValue item = MutableValue::object();
    item.set("type", "text");
    item.set("text", utf8::repaired(text));
    MutableValue content = MutableValue::array();
    content.push(std::move(item));
    MutableValue result = MutableValue::object();
    result.set("content", std::move(content));
    result.set("structuredContent", MutableValue::parse(text));
    result.set("isError", decoded.error.has_value());
    return result;
}

// Assigns both static members anew, so a second call replaces the list instead of adding the tools
// twice.
void registerToolFamilies() {
    std::vector<MutableValue> family = PresentationCLI::tools();
    for (MutableValue& tool : TodoCLI::tools())
        family.push_back(std::move(tool));
    CorvaneMCP::familyTools = std::move(family);
    CorvaneMCP::familyHandler = [](const std::string& name, const MutableValue& arguments) {
        if (name.starts_with(todoPrefix)) {
            MutableValue command;
            // Only the making of the command is covered: whatever it throws becomes an
            // invalid-request error, while exceptions from running it below pass on unchanged.
            try {
                command = TodoCLI::command(name, arguments, TerminalContext::sessionID());
            } catch (...) {
                throw MCPError::invalid();
            }
            return TodoCLI::mcp(command);
        }
        return PresentationCLI::mcp(name, arguments);
    };
}

}  // namespace corvane::terminal_cli
