/*
 * Pins the contract of the MCP tool layer by feeding in JSON arguments and comparing the JSON,
 * error text or exception that comes out. The tests follow the path of a call: the advertised tool
 * list, the checks on its arguments, the command built from them, the shortcuts that expand a
 * plain question or task into an interaction document, and the error codes and status text handed
 * back. Many expectations are whole encoded strings, so a change of wording, default or added key
 * fails here. The process environment is shared state: the defaults test reads HOME and sets
 * CODEX_THREAD_ID, which it clears at its start and end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/core/interaction_document.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {
namespace {

using json::MutableValue;

// Expected for a bad value or an unknown tool, where the failure does not name the argument at
// fault. It is compared literally, so rewording it means changing it here too.
constexpr std::string_view invalidSentence =
    "Check the tool schema, required arguments, allowed category and size limits.";

// The failure text of a call's command mapping, or "accepted".
std::string refusalOf(std::string_view name, std::string_view arguments) {
    // Only MCPError becomes text. An exception of another type leaves the helper and fails the
    // calling test instead of passing for a refusal.
    try {
        CorvaneMCP::command(name, MutableValue::parse(arguments));
    } catch (const MCPError& error) {
        return error.description();
    }
    return "accepted";
}

// Keeps the command object and drops the device, which the mapping returns as the second half of
// the pair. Refused arguments throw out of here.
MutableValue commandOf(std::string_view name, std::string_view arguments) {
    return CorvaneMCP::command(name, MutableValue::parse(arguments)).first;
}

TEST(TerminalCliMCPTools, TheOwnToolsComeInOrderWithTheirSchemas) {
    const MutableValue tools = CorvaneMCP::tools();
    // The order counts as well as the names, because the loop below compares position by position.
    const std::vector<std::string> names{"corvane_ask",
                                         "corvane_task",
                                         "corvane_pending",
                                         "corvane_present",
                                         "corvane_update",
                                         "corvane_responses",
                                         "corvane_capabilities",
                                         "corvane_devices",
                                         "corvane_notify",
                                         "corvane_send_link",
                                         "corvane_send_content",
                                         "corvane_delivery_status",
                                         "corvane_cancel_delivery"};
    // Stops the test on a mismatch, since the loop indexes the tool list by the length of this
    // one.
    ASSERT_EQ(tools.elements().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const MutableValue& tool = tools.elements()[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(*tool.find("name")->string(), names[i]);
        EXPECT_FALSE(tool.find("description")->string()->empty());
        const MutableValue& schema = *tool.find("inputSchema");
        // An optional holding false differs from an empty one, so a value that is not a boolean
        // fails too.
        EXPECT_EQ(schema.find("additionalProperties")->boolean(), std::optional<bool>(false));
        // Shared definitions belong only to the schemas that accept a document, which are those of
        // present and update.
        const bool withDocument = schema.find("properties")->find("document") != nullptr;
        EXPECT_EQ(schema.find("$defs") != nullptr, withDocument);
        EXPECT_EQ(withDocument, names[i] == "corvane_present" || names[i] == "corvane_update");
        EXPECT_EQ(tool.find("annotations")->find("destructiveHint")->boolean(),
                  std::optional<bool>(names[i] == "corvane_cancel_delivery"));
    }
    // Index 7 is corvane_devices. It takes no arguments, yet its empty "properties" and "required"
    // are still written out.
    EXPECT_EQ(tools.elements()[7].find("inputSchema")->encode(),
              R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
    // JSON Schema counts maxLength in characters while the limit is in bytes, so the description
    // has to carry the byte rule.
    EXPECT_EQ(CorvaneMCP::boundedString(256).encode(),
              R"({"type":"string","minLength":1,"maxLength":256,"description":"At most 256 )"
              R"(UTF-8 bytes; non-ASCII characters may use more than one byte."})");
}

TEST(TerminalCliMCPTools, ArgumentsAreCheckedByNameAndValue) {
    // 200 two-byte characters make 400 bytes: within 256 if characters were counted, beyond it in
    // bytes. The refusal of this title below shows that bytes are what count.
    const std::string twoByte200 = [] {
        std::string out;
        for (int i = 0; i < 200; ++i)
            out += "\xC3\xA9";
        return out;
    }();
    const std::string invalid(invalidSentence);
    // The outcome is the full refusal text or "accepted", as refusalOf returns it.
    struct Case {
        std::string_view tool;
        std::string arguments;
        std::string outcome;
    };
    // Wrong names are spelled out, missing before unknown, in singular or plural; {"y":1,"x":1}
    // reports "x, y", so unknown names do not keep their input order. Wrong values get the fixed
    // sentence. Neighbouring cases fix the limits: a wait of 25000 passes and 25001 fails, a
    // question of 8192 bytes passes and 8193 fails. A revision of 1.0 counts as an integer, while
    // 0, true and 2^53 (9007199254740992) are refused. An empty cursor is accepted, an empty id or
    // device is not.
    const std::vector<Case> cases{
        {"corvane_notify", R"({"title":"t","x":1})",
         "Missing required argument: body. Unknown argument: x."},
        {"corvane_notify", R"({"y":1,"x":1})",
         "Missing required arguments: title, body. Unknown arguments: x, y."},
        {"corvane_ask", R"({"question":"q","document":{}})", "Unknown argument: document."},
        {"corvane_present", R"({"device":"d","document":{}})",
         "Missing required argument: eventID."},
        {"corvane_cancel_delivery", R"({"id":"d","ifRevision":0})", invalid},
        {"corvane_cancel_delivery", R"({"id":"d","ifRevision":1.0})", "accepted"},
        {"corvane_cancel_delivery", R"({"id":"d","ifRevision":true})", invalid},
        {"corvane_cancel_delivery", R"({"id":"d","ifRevision":9007199254740992})", invalid},
        {"corvane_responses", R"({"id":"d","waitMilliseconds":2.5})", invalid},
        {"corvane_responses", R"({"id":"d","waitMilliseconds":25000})", "accepted"},
        {"corvane_responses", R"({"id":"d","waitMilliseconds":25001})", invalid},
        {"corvane_responses", R"({"id":"d","cursor":""})", "accepted"},
        {"corvane_responses", R"({"id":""})", invalid},
        {"corvane_responses", R"({"id":"d","device":""})", invalid},
        {"corvane_notify", R"({"title":")" + twoByte200 + R"(","body":"b"})", invalid},
        {"corvane_notify", R"({"title":")" + std::string(256, 'a') + R"(","body":"b"})",
         "accepted"},
        {"corvane_notify", R"({"title":"t","body":"b","category":"other"})", invalid},
        {"corvane_ask", R"({"question":")" + std::string(8192, 'q') + R"("})", "accepted"},
        {"corvane_ask", R"({"question":")" + std::string(8193, 'q') + R"("})", invalid},
        {"corvane_send_content", R"({"source":"s","open":1})", invalid},
        {"corvane_send_link", R"({"url":"u","open":false})", invalid},
        {"corvane_send_link", R"({"url":"u","open":true})", "accepted"},
        {"corvane_present", R"({"device":"d","eventID":"e","document":[]})", invalid},
        {"corvane_present", R"({"device":"d","eventID":"e","document":{},"replyTo":{"mode":"x"}})",
         invalid},
        {"corvane_present",
         R"({"device":"d","eventID":"e","document":{},"replyTo":{"mode":"result","x":1}})",
         invalid},
        {"corvane_present",
         R"({"device":"d","eventID":"e","document":{},"notification":{"level":"loud"}})", invalid},
        {"corvane_present",
         R"({"device":"d","eventID":"e","document":{},"notification":{"summary":1}})", invalid},
        {"corvane_present",
         R"({"device":"d","eventID":"e","document":{},"notification":{"other":"x"}})", invalid},
        {"corvane_ask", R"({"question":"q","choices":["a",1]})", invalid},
        {"corvane_nothing", R"({})", invalid},
    };
    for (const Case& c : cases) {
        // Cuts the label to 80 characters because some arguments run to thousands.
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.substr(0, 80));
        EXPECT_EQ(refusalOf(c.tool, c.arguments), c.outcome);
    }
}

TEST(TerminalCliMCPTools, CommandsGetTheirDefaults) {
    ::unsetenv("CODEX_THREAD_ID");
    // With no device given, the second half of the pair is an empty string.
    const auto [notify, device] =
        CorvaneMCP::command("corvane_notify", MutableValue::parse(R"({"title":"t","body":"b"})"));
    EXPECT_EQ(device, "");
    EXPECT_EQ(*notify.find("category")->string(), "custom_message");
    EXPECT_EQ(*notify.find("source")->string(), "agent");
    EXPECT_EQ(*notify.find("action")->string(), "message");
    const std::string eventID = *notify.find("eventID")->string();
    ASSERT_TRUE(Uuid::parse(eventID));
    // The generated ID must already be in lower case. The cast to unsigned char is needed because
    // std::tolower is undefined for negative char values.
    EXPECT_EQ(eventID, [&] {
        std::string lower = eventID;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    // The same arguments get a different ID on a second call, so it is not derived from the
    // content.
    EXPECT_NE(*commandOf("corvane_notify", R"({"title":"t","body":"b"})").find("eventID")->string(),
              eventID);

    // The device moves out of the command into the pair. Encoding without sorted keys shows the
    // action placed after the caller's own id.
    const auto [status, phone] = CorvaneMCP::command(
        "corvane_delivery_status", MutableValue::parse(R"({"device":"Phone","id":"d"})"));
    EXPECT_EQ(status.encode(), R"({"id":"d","action":"history"})");
    EXPECT_EQ(phone, "Phone");

    // The nested notification level is flattened to notificationLevel. Sorting the keys keeps the
    // comparison independent of the order in which they were added.
    EXPECT_EQ(
        commandOf(
            "corvane_update",
            R"({"device":"d","id":"i","operationID":"o","ifRevision":2,"notification":{"level":"quiet"}})")
            .encode({.sortKeys = true}),
        R"({"action":"interaction-update","id":"i","ifRevision":2,"notificationLevel":"quiet","operationID":"o"})");

    // Building a std::string from a null pointer is undefined, so the test stops here if HOME is
    // unset. The mapping expands the tilde and resolves "a/..", but keeps the trailing slash.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(*commandOf("corvane_send_content", R"({"source":"~/a/../site/","open":true})")
                   .find("source")
                   ->string(),
              std::string(home) + "/site/");
    // Here open may be false and selects plain sending, whereas corvane_send_link refuses false.
    EXPECT_EQ(*commandOf("corvane_send_content", R"({"source":"/x","open":false})")
                   .find("action")
                   ->string(),
              "send");

    ::setenv("CODEX_THREAD_ID", "thread-9", 1);
    // The environment supplies the thread only when the caller names none; an explicit "mine"
    // wins.
    EXPECT_EQ(*commandOf("corvane_pending", "{}").find("threadID")->string(), "thread-9");
    EXPECT_EQ(*commandOf("corvane_pending", R"({"threadID":"mine"})").find("threadID")->string(),
              "mine");
    // The variable is still set at this point, yet an update must not pick up a thread from it.
    EXPECT_EQ(
        commandOf("corvane_update", R"({"device":"d","id":"i","operationID":"o","ifRevision":2})")
            .find("threadID"),
        nullptr);
    ::unsetenv("CODEX_THREAD_ID");
}

TEST(TerminalCliMCPShortcuts, AQuestionWithChoicesIsAValidForm) {
    MutableValue request = InteractionShortcuts::ask(
        MutableValue::parse(R"({"question":"Deploy?","choices":["Yes","No"],"source":"x"})"),
        std::nullopt);
    ASSERT_NE(request.find("eventID"), nullptr);
    // The ID has no fixed value to compare, so it is checked for presence and removed before the
    // whole request is matched.
    request.remove("eventID");
    // Choices become choice-1 and choice-2 in order, followed by an added "other" option. The
    // reply field is visible only when "other" is chosen, and one submit action sends both fields.
    // The caller's source "x" is replaced by "agent".
    EXPECT_EQ(
        request.encode({.sortKeys = true}),
        R"({"action":"interaction-present","body":"Deploy?","document":{"actions":{"answer":{"fields":["choice","reply"],)"
        R"("label":"Send answer","role":"primary","type":"submit"}},"body":{"children":[{"id":"question","text":"Deploy?",)"
        R"("type":"text"},{"field":"choice","id":"choice-input","type":"input"},{"field":"reply","id":"reply-input",)"
        R"("type":"input"},{"actions":["answer"],"id":"answer-actions","type":"actions"}],"id":"root","type":"stack"},)"
        R"("fields":{"choice":{"label":"Your choice","options":[{"id":"choice-1","label":"Yes"},{"id":"choice-2",)"
        R"("label":"No"},{"id":"other","label":"Other answer"}],"required":true,"type":"choice"},"reply":{"label":)"
        R"("Your answer","multiline":true,"required":true,"type":"text","visibleWhen":{"field":"choice","op":"eq",)"
        R"("value":"other"}}},"schemaVersion":1,"title":"Your input is needed","validFor":"7d"},)"
        R"("notificationLevel":"alert","replyTo":{"mode":"result"},"source":"agent"})");
    // Matching the text does not prove that the core accepts the form, so it is decoded into the
    // core type and validated.
    const auto document =
        json::decode<core::InteractionDocument>(request.find("document")->encode());
    EXPECT_NO_THROW(document.validate());
    const auto shortcuts = document.choiceShortcuts({});
    ASSERT_TRUE(shortcuts);
    // The form has three options but only two shortcuts, because "other" is left out. The
    // assertion also guards the indexing below.
    ASSERT_EQ(shortcuts->options.size(), 2u);
    EXPECT_EQ(shortcuts->options[0].id, "choice-1");
    EXPECT_EQ(shortcuts->options[1].id, "choice-2");

    // Passing a string as the second argument switches the reply mode to "terminal", where nullopt
    // above gave "result". The spaces around the question survive in the body.
    const MutableValue textOnly = InteractionShortcuts::ask(
        MutableValue::parse(R"({"question":"  Why?  ","validFor":"1h"})"), std::string("S"));
    EXPECT_EQ(textOnly.find("replyTo")->encode(), R"({"mode":"terminal"})");
    EXPECT_EQ(*textOnly.find("body")->string(), "  Why?  ");
    // Without choices only the reply field remains, and it has no visibility condition.
    EXPECT_EQ(
        textOnly.find("document")->find("fields")->encode(),
        R"({"reply":{"type":"text","label":"Your answer","multiline":true,"required":true}})");
    EXPECT_NO_THROW(
        json::decode<core::InteractionDocument>(textOnly.find("document")->encode()).validate());
}

TEST(TerminalCliMCPShortcuts, TasksAndRefusals) {
    // An id makes this an update. The operationID is built from the id and revision, giving
    // "task-abc-3", and the caller's eventID is dropped.
    const MutableValue update = InteractionShortcuts::task(MutableValue::parse(
        R"({"id":"abc","ifRevision":3,"title":"Build","summary":"Done","state":"completed","eventID":"e"})"));
    EXPECT_EQ(*update.find("operationID")->string(), "task-abc-3");
    EXPECT_EQ(update.find("eventID"), nullptr);
    EXPECT_EQ(*update.find("action")->string(), "interaction-update");
    const MutableValue fresh =
        InteractionShortcuts::task(MutableValue::parse(R"({"title":"Build","summary":"Running"})"));
    // Without an id a new document is made from a single status node. It is valid for 30 days and
    // notifies nobody, against 7 days and an alert for a question.
    EXPECT_EQ(
        fresh.find("document")->encode(),
        R"({"schemaVersion":1,"title":"Build","validFor":"30d","body":{"type":"status","id":"task","text":"Running"}})");
    EXPECT_EQ(*fresh.find("notificationLevel")->string(), "off");
    EXPECT_NO_THROW(
        json::decode<core::InteractionDocument>(fresh.find("document")->encode()).validate());

    const std::vector<std::string> refusedQuestions{
        R"({"question":" \n "})",
        R"({"question":"q","choices":["Yes","Yes"]})",
        R"({"question":"q","choices":["e\u0301","\u00e9"]})",
        R"({"question":"q","choices":[" "]})",
        R"({"question":"q","choices":[")" + std::string(257, 'c') + R"("]})",
        R"({"question":"q","allowText":false})",
    };
    for (const std::string& arguments : refusedQuestions)
        EXPECT_THROW(InteractionShortcuts::ask(MutableValue::parse(arguments), std::nullopt),
                     MCPError)
            << arguments;
    // The accepted neighbour of the 257-byte choice above, which puts the limit at 256.
    EXPECT_NO_THROW(InteractionShortcuts::ask(
        MutableValue::parse(R"({"question":"q","choices":[")" + std::string(256, 'c') + R"("]})"),
        std::nullopt));
    // Refused here are a completed state or an operationID without an id, an id with neither
    // revision nor state, a blank summary, and the state "paused".
    for (std::string_view arguments :
         {R"({"title":"t","summary":"s","state":"completed"})",
          R"({"title":"t","summary":"s","operationID":"o"})",
          R"({"id":"a","title":"t","summary":"s"})", R"({"title":"t","summary":"  "})",
          R"({"title":"t","summary":"s","state":"paused"})"})
        EXPECT_THROW(InteractionShortcuts::task(MutableValue::parse(arguments)), MCPError)
            << arguments;
}

TEST(TerminalCliMCPResults, FailuresAreClassifiedAndStatusNarrowed) {
    struct Case {
        // An exception_ptr lets failures of unrelated types share one table.
        std::exception_ptr failure;
        std::string code;
    };
    // Two entries have the same TerminalFailure type and differ only in their sentence, so the
    // code depends on the text: the unknown phone gets its own code, and the other falls back to
    // service_unavailable, as does a plain runtime_error.
    const std::vector<Case> cases{
        {std::make_exception_ptr(MCPError::unknownDelivery()), "unknown_delivery"},
        {std::make_exception_ptr(MCPError::arguments({"a"}, {})), "invalid_arguments"},
        {std::make_exception_ptr(terminal::TerminalFailure::command(
             "No such phone. Specify a paired iPhone by its ID.")),
         "ambiguous_or_unknown_target"},
        {std::make_exception_ptr(terminal::TerminalFailure::command("secret sentence")),
         "service_unavailable"},
        {std::make_exception_ptr(std::runtime_error("x")), "service_unavailable"},
    };
    for (const Case& c : cases) {
        const auto [code, message] = CorvaneMCP::errorMessage(c.failure);
        EXPECT_EQ(code, c.code);
        // The raw text of an unrecognised failure must not reach the caller's message.
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
    // The first entry with the id wins: the "b" holding n is returned, not the later bare one. The
    // history shrinks to that single delivery, and a null interaction is passed through.
    EXPECT_EQ(
        CorvaneMCP::status(
            R"({"history":[{"id":"a"},{"id":"b","n":1},{"id":"b"}],"interaction":null})", "b"),
        R"({"delivery":{"id":"b","n":1},"interaction":null})");
    // An id that is not in the history throws, and so does a history that is not an array.
    EXPECT_THROW(CorvaneMCP::status(R"({"history":[{"id":"a"}]})", "b"), MCPError);
    EXPECT_THROW(CorvaneMCP::status(R"({"history":{}})", "b"), MCPError);

    // A call without a name yields an error result instead of an exception, so the caller still
    // gets a regular reply.
    const MutableValue noName = mcpToolResult(MutableValue::object());
    EXPECT_EQ(
        noName.encode({.sortKeys = true}),
        R"({"content":[{"text":")" + std::string(invalidSentence) +
            R"(","type":"text"}],"isError":true,"structuredContent":{"error":"invalid_arguments"}})");
    // At this level an unknown argument is expected to give the same general result, without the
    // "Unknown argument" text seen in the mapping.
    EXPECT_EQ(
        mcpToolResult(MutableValue::parse(R"({"name":"corvane_devices","arguments":{"x":1}})")),
        noName);
}

}  // namespace
}  // namespace corvane::terminal_cli
