// The MCP server with the real clients agents use: the MCP SDK's client over its stdio
// transport (with ajv compiling every input schema), and the MCP inspector's command line.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/platform/json.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// CORVANE_MCP_CLIENTS names another folder to look in; both tests skip themselves when their
// client is not there.
fs::path mcpClients() {
    const char* prefix = ::getenv("CORVANE_MCP_CLIENTS");
    return prefix ? fs::path(prefix) : fs::path("/usr/local/lib/corvane-mcp-clients");
}

// The arguments are the modules folder, the tool and NAME=value entries, split at the first equals
// sign so that values may hold more. After connecting, the script wraps transport.send to note
// what the client sends. It lists the tools, compiles each schema, then starts a long wait and
// aborts it from setImmediate, so the call goes out before its cancellation. A devices call after
// that shows the connection still works. Everything learned is printed as one JSON object, which
// the test below reads.
constexpr std::string_view clientScript = R"JS(
const [sdk, tool, ...environment] = process.argv.slice(2);
const { Client } = await import(`${sdk}/@modelcontextprotocol/sdk/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/@modelcontextprotocol/sdk/dist/esm/client/stdio.js`);
const Ajv = (await import(`${sdk}/@modelcontextprotocol/sdk/node_modules/ajv/dist/ajv.js`)).default;
const addFormats = (await import(`${sdk}/ajv-formats/dist/index.js`)).default;
const env = Object.fromEntries(environment.map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]));
const transport = new StdioClientTransport({ command: tool, args: ["mcp"], env, stderr: "ignore" });
const sent = [];
const client = new Client({ name: "test", version: "1" });
await client.connect(transport);
const send = transport.send.bind(transport);
transport.send = (message, options) => { sent.push(message); return send(message, options); };
const out = { version: client.getServerVersion(), instructions: client.getInstructions() !== undefined };
const { tools } = await client.listTools();
out.names = tools.map((tool) => tool.name);
out.destructive = tools.filter((tool) => tool.annotations.destructiveHint).map((tool) => tool.name);
out.defs = tools.filter((tool) => tool.inputSchema.$defs).map((tool) => tool.name);
out.devices = tools.find((tool) => tool.name === "corvane_devices").inputSchema;
out.compiled = tools.filter((tool) => { const ajv = new Ajv(); addFormats(ajv); ajv.compile(tool.inputSchema); return true; }).length;
const todoCreate = tools.find((tool) => tool.name === "corvane_todo_create").inputSchema;
const checkTodo = (() => { const ajv = new Ajv(); addFormats(ajv); return ajv.compile(todoCreate); })();
out.due = [checkTodo({ id: "x", text: "t", due: "2026-01-05T14:03:27Z" }), checkTodo({ id: "x", text: "t", due: "tomorrow" })];
const abort = new AbortController();
const waiting = client.callTool({ name: "corvane_responses", arguments: { id: "x", waitMilliseconds: 20000 } }, undefined, { signal: abort.signal });
setImmediate(() => abort.abort("test"));
out.aborted = await waiting.then(() => false, () => true);
const call = sent.find((message) => message.method === "tools/call");
out.cancel = sent.filter((message) => message.method === "notifications/cancelled").map((message) => message.params.requestId === call.id);
const devices = await client.callTool({ name: "corvane_devices", arguments: {} });
out.next = devices.structuredContent ?? JSON.parse(devices.content[0].text);
await client.close();
console.log(JSON.stringify(out));
)JS";

TEST(TerminalCliMCPClients, TheSDKClientConnectsListsAndCancels) {
    const fs::path modules = mcpClients() / "node_modules";
    // Without the installed modules the script could not import anything, so the test is skipped
    // and not failed.
    if (!fs::exists(modules / "@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    ToolLayout layout;
    // The held reply keeps the wait for responses open, so the abort always finds it unfinished.
    // The snapshot that the devices call needs fails at once, which gives that call a known
    // result.
    layout.startHelper(R"({"contentCommand:device:reply:":{"hold":true,"data":"{}"},)"
                       R"("fetchAgentSnapshotWithReply:":{"error":"offline"}})");
    // The .mjs ending makes Node load the script as a module, which its top-level await needs.
    const fs::path script = layout.root() / "client.mjs";
    std::ofstream(script) << clientScript;
    std::vector<std::string> arguments{"/usr/bin/node", script.string(), modules.string(),
                                       layout.tool().string()};
    // The entries go in as arguments besides being Node's own environment, because the script
    // builds from them the environment it hands to the tool.
    for (const std::string& entry : layout.environment())
        arguments.push_back(entry);
    process::RunOptions options;
    options.environment = layout.environment();
    options.timeout = std::chrono::seconds(60);
    const process::RunResult run = process::run(arguments, options);
    // Released before the assertions, since a failing ASSERT leaves the test at once and the
    // helper would still be holding its reply.
    layout.releaseHelper();
    ASSERT_EQ(run.status.exitCode, 0) << run.errorOutput;
    const json::Document document = json::Document::parse(run.output);
    const json::Value out = document.root();
    EXPECT_EQ(out.find("version")->find("name")->asString(), "corvane");
    EXPECT_TRUE(out.find("instructions")->asBool());
    const json::Value names = *out.find("names");
    // The thirteen own tools, then the presentation and diagram tools and the todo tools.
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names[0].asString(), "corvane_ask");
    EXPECT_EQ(names[12].asString(), "corvane_cancel_delivery");
    EXPECT_EQ(names[13].asString(), "corvane_presentation_read");
    EXPECT_EQ(names[18].asString(), "corvane_presentation_events");
    EXPECT_EQ(names[19].asString(), "corvane_todo_list");
    EXPECT_EQ(names[23].asString(), "corvane_todo_complete");
    EXPECT_EQ(out.find("destructive")->dump(), R"(["corvane_cancel_delivery"])");
    EXPECT_EQ(out.find("defs")->dump(), R"(["corvane_present","corvane_update"])");
    // A tool without arguments still declares both members, empty, and does not leave them out.
    EXPECT_EQ(out.find("devices")->find("properties")->dump(), "{}");
    EXPECT_EQ(out.find("devices")->find("required")->dump(), "[]");
    // Compiling throws on a schema ajv does not accept, which would end the script with an error,
    // so reaching this count means that all 24 compiled.
    EXPECT_EQ(out.find("compiled")->asInt64(), 24);
    // The schema's date format has to be enforced: a full UTC time passes and the word "tomorrow"
    // does not.
    EXPECT_EQ(out.find("due")->dump(), "[true,false]");
    EXPECT_TRUE(out.find("aborted")->asBool());
    // Exactly one cancellation was sent, and it names the id of the aborted call.
    EXPECT_EQ(out.find("cancel")->dump(), "[true]");
    // The script takes the structured content if there is any and otherwise parses the text, so
    // the error is found in either form.
    EXPECT_EQ(out.find("next")->find("error")->asString(), "service_unavailable");
}

TEST(TerminalCliMCPClients, TheInspectorListsAndCalls) {
    const fs::path inspector = mcpClients() / "node_modules/.bin/mcp-inspector";
    if (!fs::exists(inspector)) GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    ToolLayout layout;
    layout.startHelper(R"({"fetchAgentSnapshotWithReply:":{"error":"offline"}})");
    process::RunOptions options;
    // HOME points at the layout's home folder, so what the inspector looks up there is not the
    // account's own.
    options.environment = layout.environment({"HOME=" + layout.home().string()});
    options.timeout = std::chrono::seconds(90);
    // The tool list comes back as one JSON text with every schema in it, so the captured output is
    // given a limit of 8 MiB.
    options.maxOutputBytes = 8 * 1024 * 1024;
    const process::RunResult list = process::run(
        {inspector.string(), "--cli", layout.tool().string(), "mcp", "--method", "tools/list"},
        options);
    ASSERT_EQ(list.status.exitCode, 0) << list.errorOutput;
    EXPECT_EQ(json::Document::parse(list.output).root().find("tools")->size(), 24u);
    // The inspector starts a server of its own for each command, so this call shares no state with
    // the listing above.
    const process::RunResult call =
        process::run({inspector.string(), "--cli", layout.tool().string(), "mcp", "--method",
                      "tools/call", "--tool-name", "corvane_devices"},
                     options);
    ASSERT_EQ(call.status.exitCode, 0) << call.errorOutput;
    EXPECT_EQ(json::Document::parse(call.output).root().find("structuredContent")->dump(),
              R"({"error":"service_unavailable"})");
}

}  // namespace
}  // namespace corvane::terminal_cli
