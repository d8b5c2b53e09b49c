// The presentation, diagram and todo tools of the MCP server, called through the real server
// against the fake service, and the todo tools' check of a call.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane/platform/json_mutable.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "support/pictures.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using json::MutableValue;
using testing::Picture;
using testing::ToolLayout;
namespace fs = std::filesystem;

constexpr std::string_view familySession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

std::vector<std::string> familyEnvironment(std::vector<std::string> extra = {}) {
    // Outside a Corvane terminal unless a test names the session.
    extra.insert(extra.begin(), "CORVANE_SESSION_ID");
    // Fontconfig takes its configuration from this file, so drawn text depends on the test's font
    // setup and not on the fonts of the machine.
    extra.push_back("FONTCONFIG_FILE=" CORVANE_TEST_FONTS_CONF);
    return extra;
}

// The fake service's answers are keyed by selector, and data holds JSON as a string, not as a
// nested object: answerFor("s", "{}") gives {"s":{"data":"{}"}}.
std::string answerFor(std::string_view selector, std::string_view data) {
    MutableValue answer = MutableValue::object();
    answer.set("data", data);
    MutableValue answers = MutableValue::object();
    answers.set(selector, std::move(answer));
    return answers.encode();
}

// The result of one tools/call through the server, after the handshake.
MutableValue callTool(const ToolLayout& layout, std::string_view name, std::string_view arguments,
                      const std::vector<std::string>& extra = {}) {
    // Each message is one line. The name and arguments are pasted in unescaped, so arguments must
    // be valid JSON without a line break. The handshake takes id 1 and the call id 2, which is how
    // its answer is recognised below.
    const std::string input =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})") + "\n" +
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + std::string(name) +
        R"(","arguments":)" + std::string(arguments) + "}}\n";
    // Relative paths in the calls, such as "talk", are expected to resolve against the layout's
    // root, which is passed last here.
    const auto run = layout.run({"mcp"}, familyEnvironment(extra), input, layout.root());
    // The call's answer is the line with its id; notifications may come before or after it.
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const MutableValue response = MutableValue::parse(line);
        const MutableValue* id = response.find("id");
        // Notifications carry no id and the handshake's answer has id 1, so both are passed over.
        if (id == nullptr || id->number() != 2.0) continue;
        const MutableValue* result = response.find("result");
        // A JSON-RPC error has no result member. The whole response is returned then, and isError
        // reports it as no tool result.
        return result != nullptr ? *result : response;
    }
    ADD_FAILURE() << "no answer to the call in: " << run.output;
    return MutableValue::object();
}

// Images are skipped, so for an image followed by its record this gives the record. Each item up
// to the first text must have a string type, because the pointers are used without a check.
std::string firstText(const MutableValue& result) {
    const MutableValue* content = result.find("content");
    if (content == nullptr) return "no content in " + result.encode();
    for (const MutableValue& item : content->elements())
        if (*item.find("type")->string() == "text") return *item.find("text")->string();
    return "";
}

// Whether the answer is a tool error; an answer that is no tool result at all fails the test.
bool isError(const MutableValue& result) {
    const MutableValue* flag = result.find("isError");
    // boolean() is empty when the member is not a boolean, so a flag such as "isError":"yes"
    // counts as no tool result too. The recorded failure matters for tests that expect an error:
    // the returned true alone would let them pass.
    if (flag == nullptr || !flag->boolean()) {
        ADD_FAILURE() << "not a tool result: " << result.encode();
        return true;
    }
    return *flag->boolean();
}

// Looks at the newest request only, so call it right after the tool call it is meant to check.
// Sorting the members makes the comparison independent of the order in which the tool wrote them.
// "nothing sent" is not JSON and so cannot equal an expected request.
std::string sortedRequest(const ToolLayout& layout) {
    const auto logged = layout.requests();
    if (logged.empty()) return "nothing sent";
    return MutableValue::parse(logged.back().arguments.at(0))
        .encode(json::EncodeOptions{.sortKeys = true});
}

// ---- Presentation and diagram tools -------------------------------------------------------

TEST(TerminalCliPresentationTools, PreviewExportAndArgumentFailures) {
    ToolLayout layout;
    const fs::path folder = layout.root() / "talk";
    fs::create_directories(folder);
    core::PresentationManifest manifest;
    manifest.id = "D1";
    manifest.deckFile = (folder / "deck.md").string();
    // The test writes no deck.md. The slide text travels inside the manifest that the service
    // returns, and both the preview and the export are made with that reply.
    manifest.text = "---\ndeck: 1\n---\n\n<!-- id: intro -->\n# Intro\n";
    manifest.theme = core::PresentationTheme::technical();
    MutableValue reply = MutableValue::object();
    // The encoded manifest is parsed again so that it is nested as an object; setting the encoded
    // text itself would make it a string.
    reply.set("manifest", MutableValue::parse(json::encode(manifest)));
    layout.startHelper(answerFor("presentationCommand:reply:", reply.encode()));

    const MutableValue preview =
        callTool(layout, "corvane_presentation_read", R"({"action":"preview","deck":"talk"})");
    ASSERT_FALSE(isError(preview)) << preview.encode();
    const auto& content = preview.find("content")->elements();
    // An ASSERT, as both items are indexed below. The picture has to come first and its
    // explanation second.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(*content[0].find("type")->string(), "image");
    EXPECT_EQ(*content[0].find("mimeType")->string(), "image/png");
    const std::optional<Bytes> png = base64Decode(*content[0].find("data")->string());
    ASSERT_TRUE(png);
    // Picture opens a path, so the decoded image goes to a file first.
    files::writeFileAtomically(layout.root() / "preview.png", *png);
    EXPECT_EQ(Picture(layout.root() / "preview.png").width(), 1280);
    EXPECT_EQ(*content[1].find("text")->string(),
              "The audience view of the first slide: no notes, no private controls.");

    // The relative path is expected to end up under the root, and the extension is accepted in
    // upper case.
    const MutableValue exported =
        callTool(layout, "corvane_presentation_edit",
                 R"({"action":"export","deck":"talk","path":"Talk.PDF"})");
    ASSERT_FALSE(isError(exported)) << exported.encode();
    // The bound is 1 << 24, or 16777216 bytes, so an export that grows beyond 16 MiB is not read
    // in whole.
    const Bytes pdf = files::readFileBounded(layout.root() / "Talk.PDF", 1 << 24);
    EXPECT_EQ(std::string(asText(pdf).substr(0, 5)), "%PDF-");

    struct Refusal {
        std::string name;
        std::string arguments;
        std::string message;
    };
    // The first two messages name the full set an action needs, not just what is absent: "save"
    // has deck and text here and lacks only base, yet all three are listed. An empty deck counts
    // as missing, and an action the tool does not offer gets the general sentence.
    const std::vector<Refusal> refusals{
        {"corvane_presentation_edit", R"({"action":"save","deck":"talk","text":"x"})",
         "Missing required arguments: deck, base, text."},
        {"corvane_presentation_edit", R"({"action":"create","folder":"f","title":"T"})",
         "Missing required arguments: path, title."},
        {"corvane_presentation_read", R"({"action":"validate","deck":""})",
         "Missing required argument: deck."},
        {"corvane_presentation_read", R"({"action":"delete"})",
         "Check the tool schema, required arguments, allowed category and size limits."},
        {"corvane_presentation_control", R"({"on":false})", "Missing required argument: command."},
    };
    for (const Refusal& refusal : refusals) {
        const MutableValue result = callTool(layout, refusal.name, refusal.arguments);
        EXPECT_TRUE(isError(result)) << refusal.arguments;
        EXPECT_EQ(firstText(result), refusal.message);
    }
}

TEST(TerminalCliPresentationTools, RequestsOfTheEditControlAndEventsTools) {
    ToolLayout layout;
    layout.startHelper(answerFor("presentationCommand:reply:", R"({"accepted":true})"));
    struct Case {
        std::string name;
        std::string arguments;
        std::string request;
    };
    const std::string root = layout.root().string();
    // Empty strings are left out of the request, as text and value show, while "on":false is kept
    // and a missing "on" becomes true. The sequence 4.5 is cut to 4. The deck "D1" is passed on as
    // it is, but "./t" gets the root put in front with its "./" left in place. Without a wait
    // time, the events tool sends 0.
    const std::vector<Case> cases{
        {"corvane_presentation_edit",
         R"({"action":"save","deck":"D1","base":"H","text":"",)"
         R"("requestID":"R"})",
         R"({"action":"presentation-save","base":"H","deck":"D1","requestID":"R"})"},
        {"corvane_presentation_edit", R"({"action":"register","path":"talk"})",
         R"({"action":"presentation-register","path":")" + root + R"(/talk"})"},
        {"corvane_presentation_control",
         R"({"command":"blank","on":false,"value":"",)"
         R"("expectSequence":4.5})",
         R"({"action":"presentation-control","command":"blank","expectSequence":4,"on":false})"},
        {"corvane_presentation_control", R"({"command":"next","deck":"./t"})",
         R"({"action":"presentation-control","command":"next","deck":")" + root +
             R"(/./t","on":true})"},
        {"corvane_presentation_events", "{}",
         R"({"action":"presentation-events","waitMilliseconds":0})"},
    };
    for (const Case& c : cases) {
        const MutableValue result = callTool(layout, c.name, c.arguments);
        EXPECT_FALSE(isError(result)) << c.arguments << result.encode();
        EXPECT_EQ(firstText(result), R"({"accepted":true})");
        // The expected text goes through the same parser and encoder, so its member order and
        // spacing do not matter.
        EXPECT_EQ(sortedRequest(layout),
                  MutableValue::parse(c.request).encode(json::EncodeOptions{.sortKeys = true}));
    }
}

TEST(TerminalCliPresentationTools, DiagramToolsShowTheDrawingThenTheRecord) {
    ToolLayout layout;
    const fs::path pdf = layout.root() / "drawn.pdf";
    // One page of 300 by 200 points. The picture is expected at twice that size, 600 by 400
    // pixels.
    testing::writeCairoPdf(pdf, {{300, 200}});
    layout.startHelper(
        answerFor("presentationCommand:reply:",
                  R"({"diagram":{"theme":"t","background":"#0d1117","problems":[],"pdf":")" +
                      pdf.string() + R"("}})"));
    const MutableValue drawn =
        callTool(layout, "corvane_diagram_render", R"({"source":"a -> b","deck":"talk"})");
    ASSERT_FALSE(isError(drawn)) << drawn.encode();
    EXPECT_EQ(sortedRequest(layout),
              R"({"action":"diagram-render","deck":"talk","source":"a -> b"})");
    const auto& content = drawn.find("content")->elements();
    ASSERT_EQ(content.size(), 2u);
    const std::optional<Bytes> png = base64Decode(*content[0].find("data")->string());
    ASSERT_TRUE(png);
    files::writeFileAtomically(layout.root() / "drawn.png", *png);
    const Picture picture(layout.root() / "drawn.png");
    EXPECT_EQ(picture.width(), 600);
    EXPECT_EQ(picture.height(), 400);
    // The pixel is written as alpha, red, green, blue: the record's background #0d1117 at full
    // opacity gives 0xFF0D1117. This shows that the background named in the record reaches the
    // corner of the picture.
    EXPECT_EQ(picture.at(0, 0), 0xFF0D1117u);
    // string() gives a pointer, so [0] is the whole string and not its first character.
    EXPECT_EQ(MutableValue::parse(*content[1].find("text")->string()).find("pdf")->string()[0],
              pdf.string());

    // The answers are set when the helper starts, so a different reply needs a stop and a new
    // start.
    layout.stopHelper();
    layout.startHelper(answerFor(
        "presentationCommand:reply:",
        R"({"diagram":{"theme":"t","background":"#0d1117","problems":[{"line":1,"column":2,)"
        R"("message":"m"}]}})"));
    const MutableValue checked = callTool(layout, "corvane_diagram_validate", R"({"source":"a"})");
    // A problem in the record makes the check a tool error, but the record is still returned as
    // text, so the caller can read the line, column and message.
    EXPECT_TRUE(isError(checked));
    ASSERT_EQ(checked.find("content")->elements().size(), 1u);
    EXPECT_EQ(*MutableValue::parse(firstText(checked)).find("theme")->string(), "t");

    // A render that drew nothing is an error even when the record names no problem; a check
    // without problems is none.
    layout.stopHelper();
    layout.startHelper(
        answerFor("presentationCommand:reply:",
                  R"({"diagram":{"theme":"t","background":"#0d1117","problems":[]}})"));
    const MutableValue undrawn = callTool(layout, "corvane_diagram_render", R"({"source":"a"})");
    EXPECT_TRUE(isError(undrawn)) << undrawn.encode();
    // With no pdf in the record there is no picture, and the record is the only item left.
    EXPECT_EQ(undrawn.find("content")->elements().size(), 1u);
    EXPECT_FALSE(isError(callTool(layout, "corvane_diagram_validate", R"({"source":"a"})")));
}

// ---- Todo tools ---------------------------------------------------------------------------

constexpr std::string_view todoID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(TerminalCliTodoTools, CallsThatAreRefused) {
    const std::string id(todoID);
    struct Case {
        std::string name;
        std::string arguments;
        bool accepted;
    };
    // Creating needs a UUID, in either case, and a text; updating takes an id such as "a". An
    // update must change something: id and revision alone are refused, and so is an empty clear
    // list. "due" may be cleared, "text" and "original" may not. An empty context is fine, but an
    // unknown member or an empty project in it is refused. The caller may not set origin or
    // action, which the command fills in itself.
    const std::vector<Case> cases{
        {"corvane_todo_list", "{}", true},
        {"corvane_todo_create", R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","text":"t"})",
         true},
        {"corvane_todo_create", R"({"id":"not-a-uuid","text":"t"})", false},
        {"corvane_todo_create", R"({"id":")" + id + R"("})", false},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","priority":7,"minutes":0})",
         true},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","priority":"high"})", false},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","context":{"project":"s"}})",
         true},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","context":{}})", true},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","context":{"repo":"x"}})",
         false},
        {"corvane_todo_create", R"({"id":")" + id + R"(","text":"t","context":{"project":""}})",
         false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r"})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","clear":["due"]})", true},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","clear":[]})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","clear":["text"]})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","clear":["original"]})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","state":"discarded"})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","state":"done"})", true},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","text":""})", false},
        {"corvane_todo_update", R"({"id":"a","ifRevision":"r","text":null})", false},
        {"corvane_todo_list", R"({"origin":"Mac"})", false},
        {"corvane_todo_list", R"({"action":"read"})", false},
        {"corvane_todo_remove", "{}", false},
    };
    for (const Case& c : cases) {
        bool accepted = true;
        // The check runs directly, without server or service, and refuses a call by throwing. The
        // kind of exception is not looked at, so a case shows only that a call is refused and not
        // why.
        try {
            TodoCLI::command(c.name, MutableValue::parse(c.arguments), std::nullopt);
        } catch (const std::exception&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name << " " << c.arguments;
    }
    // The action comes from the tool's name, corvane_todo_update giving "update", and the origin
    // is "MCP" followed by a space and the session id.
    const MutableValue command = TodoCLI::command(
        "corvane_todo_update", MutableValue::parse(R"({"id":"a","ifRevision":"r","minutes":5})"),
        std::string(familySession));
    EXPECT_EQ(command.encode(json::EncodeOptions{.sortKeys = true}),
              R"({"action":"update","id":"a","ifRevision":"r","minutes":5,"origin":"MCP )" +
                  std::string(familySession) + R"("})");
}

TEST(TerminalCliTodoTools, CommandsReachTheServiceAndRepliesComeBack) {
    ToolLayout layout;
    layout.startHelper(answerFor("todoCommand:reply:", R"({"generation":"g","items":[]})"));
    const MutableValue listed = callTool(layout, "corvane_todo_list", "{}");
    EXPECT_FALSE(isError(listed)) << listed.encode();
    // familyEnvironment names no session here, so the origin is plain "MCP" with nothing after it.
    EXPECT_EQ(sortedRequest(layout), R"({"action":"list","origin":"MCP"})");
    EXPECT_EQ(listed.find("structuredContent")->encode(), R"({"generation":"g","items":[]})");

    const MutableValue cleared =
        callTool(layout, "corvane_todo_update", R"({"id":"a","ifRevision":"r","clear":["due"]})",
                 {"CORVANE_SESSION_ID=" + std::string(familySession)});
    EXPECT_FALSE(isError(cleared));
    EXPECT_EQ(sortedRequest(layout),
              R"({"action":"update","clear":["due"],"id":"a","ifRevision":"r","origin":"MCP )" +
                  std::string(familySession) + R"("})");

    // The helper still runs and would answer with a good list, so this error can come only from
    // the check of the arguments.
    const MutableValue refused =
        callTool(layout, "corvane_todo_update", R"({"id":"a","ifRevision":"r"})");
    EXPECT_TRUE(isError(refused));
    EXPECT_EQ(firstText(refused),
              "Check the tool schema, required arguments, allowed category and size limits.");

    layout.stopHelper();
    // An error member in the reply turns the result into a tool error. The reply is passed on
    // whole, as text and as structured content, so the caller also gets the generation and items
    // that came with the conflict.
    const std::string conflict = R"({"error":"conflict","generation":"g","items":[]})";
    layout.startHelper(answerFor("todoCommand:reply:", conflict));
    const MutableValue failed =
        callTool(layout, "corvane_todo_complete", R"({"id":"a","ifRevision":"r"})");
    EXPECT_TRUE(isError(failed));
    EXPECT_EQ(firstText(failed), conflict);
    EXPECT_EQ(failed.find("structuredContent")->encode(), conflict);

    // A reply above the todo payload limit is never decoded.
    layout.stopHelper();
    const fs::path large = layout.root() / "large.json";
    // The generation alone is as long as the limit, and the 28 bytes of JSON around it push the
    // file over. The content is otherwise a valid list, so its size is the one reason to refuse
    // it.
    std::ofstream(large) << R"({"generation":")" << std::string(todos::TodoWire::maximumBytes, 'g')
                         << R"(","items":[]})";
    MutableValue answer = MutableValue::object();
    // The reply is named by a file here and not given inline, which answerFor cannot express, so
    // the answer is built by hand.
    answer.set("dataFile", large.string());
    MutableValue answers = MutableValue::object();
    answers.set("todoCommand:reply:", std::move(answer));
    layout.startHelper(answers.encode());
    const MutableValue tooLarge = callTool(layout, "corvane_todo_list", "{}");
    EXPECT_TRUE(isError(tooLarge));
    // The caller gets a fixed error in place of the reply, with none of its content.
    EXPECT_EQ(tooLarge.find("structuredContent")->encode(), R"({"error":"service_unavailable"})");
}

}  // namespace
}  // namespace corvane::terminal_cli
