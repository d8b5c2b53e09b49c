/*
 * Turns tool calls into service commands and service replies into tool results. A call enters at
 * mcpToolResult, which makes a failure result of an exception; callResult then takes one of three
 * paths: the family handler, the device list, or CorvaneMCP::command followed by
 * executeContentCommand. CorvaneMCP::command checks the arguments against the tool's schema, takes
 * out the device, maps the name to an action and applies the common rules. The check has to come
 * first, because it judges the caller's own members and the later steps add others.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "corvane/platform/files.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/terminal-cli/context.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;

namespace {

std::string lowerCaseUuid() {
    std::string text = Uuid::random().text();
    // The lambda takes an unsigned char because std::tolower is undefined for a negative char
    // value.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A number value that is finite and integral (3.0 included) within [minimum, maximum].
bool integralWithin(const MutableValue& value, double minimum, double maximum) {
    const std::string* text = value.numberText();
    if (text == nullptr) return false;
    // Going through a double lets 3.0 and 3e0 pass as 3, while 3.5 fails the floor test and 1e999
    // becomes infinity and fails isfinite.
    const double number = std::strtod(text->c_str(), nullptr);
    return std::isfinite(number) && std::floor(number) == number && number >= minimum &&
           number <= maximum;
}

// Judges one argument by its name, not by the type its schema gives; of the schema only maxLength
// is read. A name without a case of its own must be a text, so a new argument of another kind
// needs a case here or its calls are refused.
bool acceptedValue(std::string_view name, const MutableValue& value,
                   const MutableValue& properties) {
    if (name == "open" || name == "allowText") return value.boolean().has_value();
    if (name == "choices") {
        if (!value.isArray()) return false;
        return std::all_of(value.elements().begin(), value.elements().end(),
                           [](const MutableValue& element) { return element.isString(); });
    }
    if (name == "document" || name == "notification" || name == "replyTo" ||
        name == "responseReceipt")
        return value.isObject();
    // The upper bound is 2^53 - 1. Up to there a double holds each integer exactly, so rounding
    // cannot bring a larger number into the range: 9007199254740993 reads as 9007199254740992 and
    // is refused.
    if (name == "ifRevision") return integralWithin(value, 1, 9007199254740991.0);
    if (name == "waitMilliseconds") return integralWithin(value, 0, 25000);
    const std::string* text = value.string();
    // Only a cursor may be the empty text.
    if (text == nullptr || (text->empty() && name != "cursor")) return false;
    std::size_t maximum = 4096;
    const MutableValue* property = properties.find(name);
    const MutableValue* bound = property != nullptr ? property->find("maxLength") : nullptr;
    // A whole, non-negative maxLength replaces the default of 4096. The comparison below uses
    // size(), which counts bytes: 2000 characters of two bytes each measure 4000.
    if (bound != nullptr && bound->numberText() != nullptr && integralWithin(*bound, 0, 1e15))
        maximum =
            static_cast<std::size_t>(std::strtoull(bound->numberText()->c_str(), nullptr, 10));
    return text->size() <= maximum;
}

// Finds the tool's schema by name in CorvaneMCP::tools() and holds the arguments against it; a
// name not listed there is refused as invalid. Member names are checked before values, so a call
// with both an unknown name and a value of the wrong kind gets the error that lists the name.
void checkArguments(std::string_view name, const MutableValue& arguments) {
    const MutableValue toolList = CorvaneMCP::tools();
    const MutableValue* schema = nullptr;
    for (const MutableValue& tool : toolList.elements()) {
        const MutableValue* toolName = tool.find("name");
        if (toolName != nullptr && toolName->string() != nullptr && *toolName->string() == name) {
            schema = tool.find("inputSchema");
            break;
        }
    }
    if (schema == nullptr || !schema->isObject()) throw MCPError::invalid();
    const MutableValue* properties = schema->find("properties");
    if (properties == nullptr || !properties->isObject()) throw MCPError::invalid();
    std::vector<std::string> unknown;
    for (const auto& [key, value] : arguments.members())
        if (properties->find(key) == nullptr) unknown.push_back(key);
    // Sorted so that the error text does not depend on the order of the caller's members; missing
    // names keep the schema's order.
    std::sort(unknown.begin(), unknown.end());
    std::vector<std::string> missing;
    if (const MutableValue* required = schema->find("required"))
        for (const MutableValue& entry : required->elements())
            if (entry.string() != nullptr && arguments.find(*entry.string()) == nullptr)
                missing.push_back(*entry.string());
    // Both lists are complete before the throw, so one error tells the caller about all the names
    // at once.
    if (!missing.empty() || !unknown.empty())
        throw MCPError::arguments(std::move(missing), std::move(unknown));
    for (const auto& [key, value] : arguments.members())
        if (!acceptedValue(key, value, *properties)) throw MCPError::invalid();
}

MutableValue withAction(MutableValue command, std::string_view action) {
    command.set("action", action);
    return command;
}

// Makes a service command of checked arguments, mostly by adding an action to them. A name without
// a branch ends in the throw at the bottom, so a newly listed tool needs a branch here unless
// callResult handles it earlier, as it does family tools and corvane_devices.
MutableValue mappedCommand(std::string_view name, MutableValue arguments) {
    if (name == "corvane_ask")
        return InteractionShortcuts::ask(arguments, TerminalContext::sessionID());
    if (name == "corvane_task") return InteractionShortcuts::task(arguments);
    if (name == "corvane_pending") return withAction(std::move(arguments), "interaction-pending");
    if (name == "corvane_present") return withAction(std::move(arguments), "interaction-present");
    if (name == "corvane_update") return withAction(std::move(arguments), "interaction-update");
    if (name == "corvane_responses")
        return withAction(std::move(arguments), "interaction-responses");
    if (name == "corvane_capabilities")
        return withAction(std::move(arguments), "interaction-capabilities");
    if (name == "corvane_notify") {
        const MutableValue* given = arguments.find("category");
        // custom_message is both the default and the only category let through.
        const std::string category =
            given != nullptr && given->string() != nullptr ? *given->string() : "custom_message";
        if (category != "custom_message") throw MCPError::invalid();
        arguments.set("action", "message");
        arguments.set("category", category);
        // The caller's own eventID is kept; without one, each call gets a new random id, so
        // repeating the call gives a different event.
        if (arguments.find("eventID") == nullptr) arguments.set("eventID", lowerCaseUuid());
        if (arguments.find("source") == nullptr) arguments.set("source", "agent");
        return arguments;
    }
    if (name == "corvane_send_link") {
        const MutableValue* open = arguments.find("open");
        // An absent open is refused just like false: the caller has to state true.
        if (open == nullptr || open->boolean() != std::optional<bool>(true))
            throw MCPError::invalid();
        return withAction(std::move(arguments), "link");
    }
    if (name == "corvane_send_content") {
        const MutableValue* open = arguments.find("open");
        // The same optional flag picks the action: true gives show, while false or no flag gives
        // send.
        const bool show = open != nullptr && open->boolean() == std::optional<bool>(true);
        if (const MutableValue* source = arguments.find("source");
            source != nullptr && source->string() != nullptr) {
            // A relative path is resolved against this process's working directory: from
            // /srv/work, ../notes/x.md becomes /srv/notes/x.md. lexically_normal works on the text
            // alone, so the file need not exist and symbolic links are not followed.
            std::filesystem::path path(files::expandingTilde(*source->string()));
            if (path.is_relative()) path = std::filesystem::current_path() / path;
            arguments.set("source", path.lexically_normal().string());
        }
        return withAction(std::move(arguments), show ? "show" : "send");
    }
    if (name == "corvane_delivery_status") return withAction(std::move(arguments), "history");
    if (name == "corvane_cancel_delivery") return withAction(std::move(arguments), "cancel");
    throw MCPError::invalid();
}

bool oneOfWords(const MutableValue* value, std::initializer_list<std::string_view> words) {
    if (value == nullptr || value->string() == nullptr) return false;
    return std::find(words.begin(), words.end(), *value->string()) != words.end();
}

// Runs after mappedCommand because the session and thread defaults depend on the action. It may
// throw halfway, with the command partly changed, so the command is of use only after a normal
// return.
void applyCommonRules(MutableValue& command) {
    if (const MutableValue* target = command.find("replyTo");
        target != nullptr && target->isObject()) {
        // replyTo holds mode and nothing else; a second member is refused even when the mode is
        // valid.
        if (target->members().size() != 1 ||
            !oneOfWords(target->find("mode"), {"result", "terminal"}))
            throw MCPError::invalid();
    }
    // Takes the nested object out of the command and spreads it over flat members: level becomes
    // notificationLevel and summary becomes body. With level quiet and no summary, the command
    // gets notificationLevel quiet and loses any body it had. Without a notification object, an
    // existing body stays.
    if (std::optional<MutableValue> settings = command.remove("notification");
        settings && settings->isObject()) {
        for (const auto& [key, value] : settings->members())
            if (key != "level" && key != "summary") throw MCPError::invalid();
        const MutableValue* summary = settings->find("summary");
        if (summary != nullptr && !summary->isString()) throw MCPError::invalid();
        if (const MutableValue* level = settings->find("level")) {
            if (!oneOfWords(level, {"off", "quiet", "alert"})) throw MCPError::invalid();
            command.set("notificationLevel", *level);
        }
        if (summary != nullptr)
            command.set("body", *summary);
        else
            command.remove("body");
    }
    const MutableValue* actionValue = command.find("action");
    const std::string action =
        actionValue != nullptr && actionValue->string() != nullptr ? *actionValue->string() : "";
    // The terminal's session is a default for these actions only, and a sessionID already in the
    // command wins. The actions history, cancel and interaction-capabilities go out without one
    // being added.
    if (oneOfWords(actionValue,
                   {"message", "link", "show", "send", "interaction-present", "interaction-update",
                    "interaction-pending", "interaction-responses"}) &&
        command.find("sessionID") == nullptr) {
        if (const auto& session = TerminalContext::sessionID()) command.set("sessionID", *session);
    }
    // Likewise a default: a threadID already present wins, an empty variable counts as unset, and
    // only two actions take it.
    const char* thread = std::getenv("CODEX_THREAD_ID");
    if (command.find("threadID") == nullptr && thread != nullptr && thread[0] != '\0' &&
        (action == "interaction-present" || action == "interaction-pending"))
        command.set("threadID", std::string(thread));
}

}  // namespace

// Returns the command and the device apart. The device is removed after the check, which has to
// see it among the arguments, and before the mapping, so that it does not travel inside the
// command. As the check refuses an empty device, an empty string in the result means that the
// caller named none.
std::pair<MutableValue, std::string> CorvaneMCP::command(std::string_view name,
                                                         MutableValue arguments) {
    checkArguments(name, arguments);
    std::string device;
    if (std::optional<MutableValue> given = arguments.remove("device"); given && given->string())
        device = *given->string();
    MutableValue command = mappedCommand(name, std::move(arguments));
    applyCommonRules(command);
    return {std::move(command), std::move(device)};
}

// Picks one delivery out of a history reply. The reply's interaction member is carried over beside
// the entry, so that callResult can still find an error in it.
std::string CorvaneMCP::status(std::string_view reply, std::string_view id) {
    const MutableValue parsed = MutableValue::parse(reply);
    const MutableValue* history = parsed.find("history");
    if (history == nullptr || !history->isArray()) throw MCPError::invalid();
    // A separate pass, so that a malformed entry refuses the reply even when it stands after the
    // one sought.
    for (const MutableValue& entry : history->elements())
        if (!entry.isObject()) throw MCPError::invalid();
    for (const MutableValue& entry : history->elements()) {
        const MutableValue* entryID = entry.find("id");
        // An entry without a text id is passed over, not refused; of several with the same id the
        // first is taken.
        if (entryID == nullptr || entryID->string() == nullptr || *entryID->string() != id)
            continue;
        MutableValue out = MutableValue::object();
        out.set("delivery", entry);
        if (const MutableValue* interaction = parsed.find("interaction"))
            out.set("interaction", *interaction);
        return out.encode({.sortKeys = true});
    }
    throw MCPError::unknownDelivery();
}

// Gives a code and a sentence for an exception by rethrowing it and catching it by type. A
// TerminalFailure is told apart by its sentence, so rewording one of the matched sentences changes
// the code an agent sees. What matches nothing, of whatever type, leaves the try block and becomes
// service_unavailable.
std::pair<std::string, std::string> CorvaneMCP::errorMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MCPError& error) {
        // The kinds invalid and arguments share one code and differ only in their description.
        if (error.kind() == MCPError::Kind::unknownDelivery)
            return {"unknown_delivery", error.description()};
        return {"invalid_arguments", error.description()};
    } catch (const terminal::TerminalFailure& error) {
        const std::string& sentence = error.errorDescription();
        // The phrase of the service's sentence for a device it cannot choose
        // (service/phone_choice.hpp), matched by its text: it stays as the service writes it.
        if (sentence.find("Specify a paired iPhone") != std::string::npos)
            return {"ambiguous_or_unknown_target", std::string(ambiguousTarget)};
        // A service that is running and answering, but cannot take this request now: the agent
        // retries later instead of telling its user to check a running service.
        if (sentence == service_protocol::busySentence)
            return {"service_busy", std::string(serviceBusy)};
        // The service's refusal code for a source past its message rate.
        if (sentence.starts_with("rate_limited:"))
            return {"rate_limited", std::string(rateLimited)};
        if (sentence.starts_with(service_protocol::diskFullLead))
            return {"disk_full", std::string(diskFull)};
    } catch (...) {
    }
    return {"service_unavailable", std::string(serviceUnavailable)};
}

namespace {

MutableValue textContent(std::string text) {
    MutableValue element = MutableValue::object();
    element.set("type", "text");
    element.set("text", std::move(text));
    MutableValue content = MutableValue::array();
    content.push(std::move(element));
    return content;
}

// The structuredContent member is added only when a value is given, so an ordinary reply has none.
MutableValue toolResult(std::string text, bool isError, std::optional<MutableValue> structured) {
    MutableValue result = MutableValue::object();
    result.set("content", textContent(std::move(text)));
    result.set("isError", isError);
    if (structured) result.set("structuredContent", std::move(*structured));
    return result;
}

// Without a handler no name counts as a family tool, even a listed one; such a name then goes
// through CorvaneMCP::command instead of calling a handler that is not set.
bool isFamilyTool(const std::string& name) {
    if (!CorvaneMCP::familyHandler) return false;
    return std::any_of(CorvaneMCP::familyTools.begin(), CorvaneMCP::familyTools.end(),
                       [&](const MutableValue& tool) {
                           const MutableValue* toolName = tool.find("name");
                           return toolName != nullptr && toolName->string() != nullptr &&
                                  *toolName->string() == name;
                       });
}

MutableValue callResult(const MutableValue& params) {
    const MutableValue* nameValue = params.find("name");
    if (nameValue == nullptr || nameValue->string() == nullptr) throw MCPError::invalid();
    const std::string name = *nameValue->string();
    const MutableValue* given = params.find("arguments");
    // Absent arguments, or ones that are not an object, read as an empty object; for a tool with
    // required arguments the check then reports those as missing.
    MutableValue arguments =
        given != nullptr && given->isObject() ? *given : MutableValue::object();
    // Family tools leave here, so neither checkArguments nor the reply limit below applies to
    // them: their handler gets the arguments as sent.
    if (isFamilyTool(name)) return CorvaneMCP::familyHandler(name, arguments);
    std::string reply;
    if (name == "corvane_devices") {
        if (!arguments.members().empty()) throw MCPError::invalid();
        reply = std::string(asText(fetchDevices()));
    } else {
        const MutableValue* id = arguments.find("id");
        // A copy, because id points into arguments, which the call to command below moves away.
        const std::optional<std::string> deliveryID =
            name == "corvane_delivery_status" && id != nullptr && id->string() != nullptr
                ? std::optional<std::string>(*id->string())
                : std::nullopt;
        auto [command, device] = CorvaneMCP::command(name, std::move(arguments));
        reply = std::string(asText(executeContentCommand(std::move(command), device)));
        if (deliveryID) reply = CorvaneMCP::status(reply, *deliveryID);
    }
    // Measured after status has cut the history down to one entry, so a long history does not
    // count against a delivery query.
    if (reply.size() > maximumToolReplyBytes) throw MCPError::invalid();
    const MutableValue parsed = MutableValue::parse(reply);
    // A reply that arrived can still report a failure. An error object inside interaction becomes
    // an error result, with its message as the text, or a fixed sentence when it has none, and the
    // whole object as structured content. An error of any other kind goes through as an ordinary
    // reply.
    if (const MutableValue* interaction = parsed.find("interaction");
        interaction != nullptr && interaction->isObject()) {
        if (const MutableValue* error = interaction->find("error");
            error != nullptr && error->isObject()) {
            const MutableValue* message = error->find("message");
            return toolResult(message != nullptr && message->string() != nullptr
                                  ? *message->string()
                                  : std::string(interactionFailed),
                              true, *error);
        }
    }
    return toolResult(utf8::repaired(reply), false, std::nullopt);
}

}  // namespace

// Carries the failure twice: the sentence as text content and the short code as the structured
// error member.
MutableValue mcpFailureResult(const std::exception_ptr& failure) {
    auto [code, message] = CorvaneMCP::errorMessage(failure);
    MutableValue structured = MutableValue::object();
    structured.set("error", code);
    return toolResult(std::move(message), true, std::move(structured));
}

// An exception of callResult ends here, so the caller gets a result with isError set instead of a
// throw. The exception is handed on inside the handler, because std::current_exception gives it
// only there.
MutableValue mcpToolResult(const MutableValue& params) {
    try {
        return callResult(params);
    } catch (...) {
        return mcpFailureResult(std::current_exception());
    }
}

}  // namespace corvane::terminal_cli
