// Agents in the terminals a phone creates reach the phone: the real corvane-service program runs
// from a temporary product folder, a phone pairs with it over QUIC on 127.0.0.1 and starts a fake
// Codex program (or a shell) in a real tmux session. The fake runs the hook commands the service
// configured it with, the real corvane-terminal, when the phone types a word into it, and asks its
// user through the official MCP client, which starts the real `corvane-terminal mcp` with the
// terminal's own environment. The events show in the phone's session list; the phone answers the
// questions through its notification exchange, and the answers come back to the agent.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "fake_codex.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;

const std::string agentConversation = "0199a1b2-0000-7000-8000-00000000e7e7";

fs::path mcpClients() {
    const char* prefix = ::getenv("CORVANE_MCP_CLIENTS");
    return (prefix ? fs::path(prefix) : fs::path("/usr/local/lib/corvane-mcp-clients")) /
           "node_modules";
}

// An agent's MCP client: the official SDK's client over its stdio transport, which starts the
// tool with "mcp" in this process's environment. It makes the calls of a request file
// ({"calls": [...], "awaitAnswer": bool}) in order, and with "awaitAnswer" reads the answer to
// each question it asked with bounded waits; then writes every result to the output file whole.
constexpr std::string_view agentClientScript = R"JS(
import fs from "node:fs";
const [sdk, tool, requestFile, outputFile] = process.argv.slice(2);
const request = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const { Client } = await import(`${sdk}/@modelcontextprotocol/sdk/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/@modelcontextprotocol/sdk/dist/esm/client/stdio.js`);
const transport = new StdioClientTransport({ command: tool, args: ["mcp"], env: process.env, stderr: "inherit" });
const client = new Client({ name: "agent", version: "1" });
await client.connect(transport);
const results = [];
const limit = { timeout: 60000 };
for (const call of request.calls) {
    const result = await client.callTool(call, undefined, limit);
    results.push(result);
    if (!request.awaitAnswer || call.name !== "corvane_ask" || result.isError) continue;
    const id = JSON.parse(result.content[0].text).interaction.snapshot.id;
    for (let round = 0; round < 8; ++round) {
        const read = await client.callTool({ name: "corvane_responses", arguments: { id, waitMilliseconds: 25000 } }, undefined, limit);
        results.push(read);
        if (read.isError || JSON.parse(read.content[0].text).interaction.responses?.length) break;
    }
}
await client.close();
fs.writeFileSync(outputFile + ".part", JSON.stringify(results));
fs.renameSync(outputFile + ".part", outputFile);
)JS";

// What both fake agents do once started, in Python after they defined `run(event, **fields)`,
// which runs the hook of the event with the payload the real program gives it on standard input,
// and `events`, the typed lines that run a hook, each with its event and fields: it runs
// "SessionStart", then for each line typed into the terminal runs that line's hook; a line
// "mcp REQUEST OUTPUT" starts a turn (its prompt's fields are `promptFields`) that calls the MCP
// tools with the agent client, and with `submitsOtherLines` any other line is submitted as a
// prompt. It writes nothing to the terminal itself, and "agent.log" in its folder records every
// line it read and every hook it ran, in order.
std::string fakeAgentLoop(const fs::path& client, std::string_view promptFields,
                          bool submitsOtherLines) {
    std::ostringstream loop;
    loop << "run('SessionStart', source='startup')\n"
            "while True:\n"
            "    line = sys.stdin.readline()\n"
            "    if not line:\n"
            "        break\n"
            "    log.write('read ' + line.strip() + '\\n')\n"
            "    words = line.split()\n"
            "    if line.strip() in events:\n"
            "        event, fields = events[line.strip()]\n"
            "        run(event, **fields)\n"
            "    elif words[:1] == ['mcp'] and len(words) == 3:\n"
            "        run('UserPromptSubmit', "
         << promptFields
         << "prompt='Ask the user')\n"
            "        errors = open(words[2] + '.errors', 'w')\n"
            "        subprocess.run(['/usr/bin/node', "
         << std::quoted(client.string()) << ", " << std::quoted(mcpClients().string())
         << ",\n"
            "                        os.environ['CORVANE_TERMINAL_HELPER'], words[1], words[2]],\n"
            "                       stdout=errors, stderr=errors)\n"
            "        log.write('called ' + words[1] + '\\n')\n";
    if (submitsOtherLines)
        loop << "    else:\n"
                "        run('UserPromptSubmit', prompt=line.strip())\n";
    return loop.str();
}

// A fake Codex program (fake_codex.hpp): it takes its hooks from its "--config" arguments, and
// the lines "prompt", "ask" and "done" run the hooks of a prompt, a permission request and the
// turn's end ("Stop") in a turn of its own (fakeAgentLoop).
void writeHookRunningCodex(const fs::path& script, const fs::path& client) {
    std::ostringstream body;
    body << "log = open('agent.log', 'a', buffering=1)\n"
            "hooks = {}\n"
            "for argument in arguments:\n"
            "    found = re.match(r'hooks\\.(\\w+)=.*?command=(\"(?:[^\"\\\\]|\\\\.)*\")', "
            "argument)\n"
            "    if found:\n"
            "        hooks[found.group(1)] = json.loads(found.group(2))\n"
            "def run(event, **fields):\n"
            "    payload = dict(hook_event_name=event, session_id="
         << std::quoted(agentConversation)
         << ", cwd=os.getcwd(), **fields)\n"
            "    subprocess.run(hooks[event], shell=True, input=json.dumps(payload).encode(),\n"
            "                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
            "    log.write('ran ' + event + '\\n')\n"
            "events = {'prompt': ('UserPromptSubmit', {'turn_id': 'turn-1',\n"
            "                                          'prompt': 'Plan the trip'}),\n"
            "          'ask': ('PermissionRequest', {'turn_id': 'turn-1', 'tool_name': 'shell'}),\n"
            "          'done': ('Stop', {'turn_id': 'turn-1'})}\n"
         << fakeAgentLoop(client, "turn_id='turn-2', ", false);
    testing::writeFakeCodex(script, body.str());
}

// A fake Claude Code program, which like the real one (it cannot run offline here) takes its
// conversation from "--session-id" and its hooks from the "--settings" file, and runs each hook
// whose matcher fits. Typed lines (fakeAgentLoop): "ask" raises a permission prompt
// ("Notification"), "fail" ends the turn in an error as a refused model request does
// ("StopFailure"), "done" ends it ("Stop"), and any other line is submitted as a prompt.
void writeHookRunningClaude(const fs::path& home, const fs::path& client) {
    const fs::path script = home / "npm/lib/node_modules/@anthropic-ai/claude-code/cli.js";
    fs::create_directories(script.parent_path());
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << "#!/usr/bin/python3\n"
           "import json, os, re, subprocess, sys\n"
           "arguments = sys.argv[1:]\n"
           "if arguments[:1] == ['--version']:\n"
           "    print('2.1.348 (Claude Code)'); sys.exit(0)\n"
           "conversation = arguments[arguments.index('--session-id') + 1]\n"
           "with open(arguments[arguments.index('--settings') + 1]) as settings:\n"
           "    hooks = json.load(settings)['hooks']\n"
           "log = open('agent.log', 'a', buffering=1)\n"
           "def run(event, **fields):\n"
           "    subject = fields.get('notification_type', fields.get('tool_name', ''))\n"
           "    payload = dict(session_id=conversation, transcript_path=os.path.join(os.getcwd(),\n"
           "                   conversation + '.jsonl'), cwd=os.getcwd(), hook_event_name=event,\n"
           "                   **fields)\n"
           "    for group in hooks.get(event, []):\n"
           "        if 'matcher' in group and not re.fullmatch(group['matcher'], subject):\n"
           "            continue\n"
           "        for hook in group['hooks']:\n"
           "            subprocess.run(hook['command'], shell=True,\n"
           "                           input=json.dumps(payload).encode(),\n"
           "                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
           "    log.write('ran ' + event + '\\n')\n"
           "events = {'ask': ('Notification', {'notification_type': 'permission_prompt',\n"
           "          'message': 'Claude needs your permission to use Bash'}),\n"
           "          'fail': ('StopFailure', {'error': 'invalid_request',\n"
           "          'error_details': '400 The request was refused'}),\n"
           "          'done': ('Stop', {'stop_hook_active': False})}\n"
        << fakeAgentLoop(client, "", true);
    fs::permissions(script, fs::perms::owner_all);
    fs::create_symlink(script, home / "npm/bin/claude");
}

// Waits for `wanted`, checked every 20 ms for up to 60 s; throws with `what` otherwise.
template <class T>
T whenSeen(const std::function<std::optional<T>()>& wanted, const std::string& what) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (std::optional<T> found = wanted()) return std::move(*found);
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("never " + what);
}

std::string agentFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> agentLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The request id under which the terminal records the handoff of a response's answer.
std::string handoffRequestID(const std::string& responseID) {
    std::string digits = sha256Hex(asBytes(responseID)).substr(0, 32);
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

class AgentEventEndToEnd : public testing::ProductServiceTest {
  protected:
    void prepareHome() override {
        writeHookRunningCodex(testing::placeFakeCodex(home()), client());
        writeHookRunningClaude(home(), client());
        std::ofstream(client()) << agentClientScript;
    }

    fs::path client() const { return root_ / "agent-client.mjs"; }
    fs::path sessionFolder(const Session& session) const {
        return root_ / "data/Corvane/Terminals" / session.id;
    }

    // The session as the phone's list shows it, once `wanted` holds for it.
    TerminalSession listedOnce(const Session& of,
                               const std::function<bool(const TerminalSession&)>& wanted,
                               const std::string& what) {
        return whenSeen<TerminalSession>(
            [&]() -> std::optional<TerminalSession> {
                const terminal::TerminalReply listed = send(TerminalCommand(Action::list));
                if (listed.sessions)
                    for (const TerminalSession& session : *listed.sessions)
                        if (session.id == of.id && wanted(session)) return session;
                return std::nullopt;
            },
            "the listed session " + what);
    }

    // Waits until the log of the fake agent working in `folder` holds `line`; every line of the
    // log then.
    std::vector<std::string> agentLogged(const std::string& line,
                                         std::optional<fs::path> folder = std::nullopt) {
        const fs::path log = folder.value_or(work()) / "agent.log";
        return whenSeen<std::vector<std::string>>(
            [&]() -> std::optional<std::vector<std::string>> {
                std::vector<std::string> lines = agentLines(agentFileText(log));
                if (std::find(lines.begin(), lines.end(), line) == lines.end()) return std::nullopt;
                return lines;
            },
            "logged " + line);
    }

    // Writes an MCP request file under `name` for the agent client; the path of its output.
    fs::path mcpRequest(const std::string& name, const std::string& calls, bool awaitAnswer) {
        const fs::path request = root_ / (name + ".json");
        std::ofstream(request) << R"({"calls":)" << calls << R"(,"awaitAnswer":)"
                               << (awaitAnswer ? "true" : "false") << "}";
        return root_ / (name + "-results.json");
    }

    // The agent client's results once it has written them.
    json::Document mcpResults(const fs::path& output) {
        const std::string text = whenSeen<std::string>(
            [&]() -> std::optional<std::string> {
                if (!fs::exists(output)) return std::nullopt;
                return agentFileText(output);
            },
            "wrote " + output.string() + ": " + agentFileText(output.string() + ".errors"));
        return json::Document::parse(text);
    }

    // The agent in `session` asks `question` with the two choices through corvane_ask in a turn
    // of its own; the id of the interaction the phone is asked in.
    std::string agentAsks(const Session& session, const std::string& name,
                          const std::string& question, const std::string& first,
                          const std::string& second) {
        const fs::path output =
            mcpRequest(name,
                       R"([{"name":"corvane_ask","arguments":{"question":")" + question +
                           R"(","choices":[")" + first + R"(",")" + second + R"("]}}])",
                       false);
        type(session, "mcp " + (root_ / (name + ".json")).string() + " " + output.string());
        const json::Document asked = mcpResults(output);
        EXPECT_FALSE(asked.root()[0].find("isError")->asBool()) << asked.root().dump();
        return questionAsked(question);
    }
    // The handoff record of the answer `responseID` typed into `session`.
    fs::path handoff(const Session& session, const std::string& responseID) const {
        return sessionFolder(session) / ("agent-reply-" + handoffRequestID(responseID) + ".json");
    }

    // The agent in `session` asks, the phone answers at once, and the agent ends its turn with
    // the line `ending`, which runs the hook `ran`: the answer is typed after that, once, and
    // recorded with its final receipt. Then the phone sends the answer again, the agent asks
    // again and ends that turn the same way: only the new answer is typed (the answers of a
    // session are offered one after another, oldest first, so once the second is typed the first
    // has been offered again twice). The answers' response ids are `responses` "-1" and "-2";
    // gives the first question's interaction.
    std::string answeredOnceEachTurn(const Session& agent, const std::string& ending,
                                     const std::string& ran, const std::string& responses) {
        const std::string first = responses + "-1";
        const std::string second = responses + "-2";
        const std::string interaction = agentAsks(agent, "first", "Which city?", "Rome", "Oslo");
        EXPECT_EQ(replyTarget(interaction),
                  R"({"conversationID":")" + conversationOf(agent) + R"(","mode":"terminal"})");
        answer(interaction, first, "choice-1");

        type(agent, ending);
        std::vector<std::string> log = agentLogged("read Rome");
        const auto ended = std::find(log.begin(), log.end(), ran);
        EXPECT_NE(ended, log.end()) << ::testing::PrintToString(log);
        EXPECT_LT(ended - log.begin(),
                  std::find(log.begin(), log.end(), "read Rome") - log.begin());
        // The record is provisional while the answer is typed, and final once it is confirmed
        // (and the terminal free for the phone's own input again).
        const auto recordedDelivered = [&](const std::string& response) {
            const std::string delivered =
                R"({"id":")" + handoffRequestID(response) + R"(","state":"delivered"})";
            whenSeen<bool>(
                [&]() -> std::optional<bool> {
                    const std::string text = agentFileText(handoff(agent, response));
                    if (text.empty() || json::Document::parse(text).root().dump() != delivered)
                        return std::nullopt;
                    return true;
                },
                "recorded " + delivered + " but " + agentFileText(handoff(agent, response)));
        };
        recordedDelivered(first);

        answer(interaction, first, "choice-1");
        const std::string next = agentAsks(agent, "second", "Which day?", "Monday", "Friday");
        answer(next, second, "choice-2");
        type(agent, ending);
        log = agentLogged("read Friday");
        recordedDelivered(second);
        EXPECT_EQ(std::count(log.begin(), log.end(), "read Rome"), 1)
            << ::testing::PrintToString(log);
        const std::vector<std::string> pane =
            agentLines(tmux(agent.id, {"capture-pane", "-p", "-S", "-"}));
        EXPECT_EQ(std::count(pane.begin(), pane.end(), "Rome"), 1)
            << ::testing::PrintToString(pane);
        EXPECT_EQ(std::count(pane.begin(), pane.end(), "Friday"), 1)
            << ::testing::PrintToString(pane);
        return interaction;
    }
    // The conversation the session's agent reported.
    std::string conversationOf(const Session& session) const {
        return std::string(
            json::Document::parse(agentFileText(sessionFolder(session) / "conversation.json"))
                .root()
                .asString());
    }
};

TEST_F(AgentEventEndToEnd, TheAgentsHooksMoveThePhonesSessionThroughItsTurn) {
    const Session agent = create(terminal::TerminalProvider::codex);

    // The prompt hook (`hook`) starts the turn the list shows.
    type(agent, "prompt");
    const TerminalSession started = listedOnce(
        agent, [](const TerminalSession& session) { return session.promptStartedAt.has_value(); },
        "showed a started prompt");
    EXPECT_FALSE(started.promptFinishedAt);
    EXPECT_NE(started.activity, TerminalSession::Activity::waiting);

    // A permission request (`notification-hook`) makes the session wait for its user.
    type(agent, "ask");
    const TerminalSession asking = listedOnce(
        agent,
        [](const TerminalSession& session) {
            return session.activity == TerminalSession::Activity::waiting;
        },
        "waited for its user");
    EXPECT_EQ(asking.promptStartedAt, started.promptStartedAt);
    EXPECT_FALSE(asking.promptFinishedAt);

    // The stop (`notification-hook`) ends the turn: finished, and idle.
    type(agent, "done");
    const TerminalSession stopped = listedOnce(
        agent, [](const TerminalSession& session) { return session.promptFinishedAt.has_value(); },
        "showed a finished prompt");
    EXPECT_EQ(stopped.activity, TerminalSession::Activity::idle);
    EXPECT_EQ(stopped.promptStartedAt, started.promptStartedAt);
    EXPECT_GE(stopped.promptFinishedAt->secondsSinceReference,
              stopped.promptStartedAt->secondsSinceReference);
}

TEST_F(AgentEventEndToEnd, AQuestionAskedInAShellComesBackAsTheResultOfTheAgentsCalls) {
    if (!fs::exists(mcpClients() / "@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    const Session shell = create(terminal::TerminalProvider::shell);
    const fs::path output = mcpRequest(
        "shell-ask",
        R"([{"name":"corvane_ask","arguments":{"question":"Which city?","choices":["Rome","Oslo"]}}])",
        true);
    type(shell, "/usr/bin/node " + client().string() + " " + mcpClients().string() +
                    " \"$CORVANE_TERMINAL_HELPER\" " + (root_ / "shell-ask.json").string() + " " +
                    output.string());

    const std::string interaction = questionAsked("Which city?");
    // A shell has no conversation to continue: the agent reads the answer itself.
    EXPECT_EQ(replyTarget(interaction), R"({"mode":"result"})");
    answer(interaction, "shell-answer-1", "choice-2");

    const json::Document results = mcpResults(output);
    const json::Value calls = results.root();
    ASSERT_GE(calls.size(), 2u) << calls.dump();
    EXPECT_FALSE(calls[0].find("isError")->asBool()) << calls[0].dump();
    const json::Value last = calls[calls.size() - 1];
    ASSERT_FALSE(last.find("isError")->asBool()) << last.dump();
    const json::Document read =
        json::Document::parse(last.find("content")->operator[](0).find("text")->asString());
    const json::Value responses = *read.root().find("interaction")->find("responses");
    ASSERT_EQ(responses.size(), 1u) << responses.dump();
    EXPECT_EQ(responses[0].find("responseID")->asString(), "shell-answer-1");
    EXPECT_EQ(responses[0].find("values")->dump(), R"({"choice":"choice-2"})");
    // Nothing was typed into the shell for it.
    EXPECT_FALSE(fs::exists(root_ / "data/Corvane/Terminals" / shell.id /
                            ("agent-reply-" + handoffRequestID("shell-answer-1") + ".json")));
}

TEST_F(AgentEventEndToEnd, AnAnswerIsTypedIntoTheAgentOnceItsTurnHasEnded) {
    if (!fs::exists(mcpClients() / "@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    const Session agent = create(terminal::TerminalProvider::codex);
    agentLogged("ran SessionStart");
    EXPECT_EQ(conversationOf(agent), agentConversation);
    const std::string interaction = answeredOnceEachTurn(agent, "done", "ran Stop", "agent-answer");

    // The agent reports the first answer done: its handoff record goes, the second's stays.
    const fs::path settled = mcpRequest(
        "settle",
        R"([{"name":"corvane_update","arguments":{"device":")" + phone_.clientID + R"(","id":")" +
            interaction +
            R"(","operationID":"settle-1","ifRevision":1,"responseReceipt":{"responseID":"agent-answer-1","outcome":"completed"}}}])",
        false);
    type(agent, "mcp " + (root_ / "settle.json").string() + " " + settled.string());
    const json::Document update = mcpResults(settled);
    ASSERT_FALSE(update.root()[0].find("isError")->asBool()) << update.root().dump();
    whenSeen<bool>(
        [&]() -> std::optional<bool> {
            if (fs::exists(handoff(agent, "agent-answer-1"))) return std::nullopt;
            return true;
        },
        "removed the settled handoff");
    EXPECT_TRUE(fs::exists(handoff(agent, "agent-answer-2")));
}

// Claude ends a turn whose model request was refused with its StopFailure hook and waits at its
// prompt: the answer is typed then, once, also when the next turn fails again.
TEST_F(AgentEventEndToEnd, AnAnswerIsTypedOnceIntoAnAgentWhoseTurnEndedInAnError) {
    if (!fs::exists(mcpClients() / "@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    const Session agent = create(terminal::TerminalProvider::claude);
    agentLogged("ran SessionStart");
    answeredOnceEachTurn(agent, "fail", "ran StopFailure", "failed-answer");
    const std::vector<std::string> log = agentLines(agentFileText(work() / "agent.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "ran StopFailure"), 2)
        << ::testing::PrintToString(log);
}

// An agent whose last event asks its user (a permission prompt) is typed nothing when an answer
// arrives. Answers are offered one at a time in the order they came, so once a second agent,
// whose turn has failed, has read the answer sent after it, the first agent's answer has been
// offered and refused.
TEST_F(AgentEventEndToEnd, AnAgentAskingItsUserIsTypedNothingUntilItsTurnEnds) {
    if (!fs::exists(mcpClients() / "@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "scripts/install-deps installs the MCP clients";
    const fs::path asking = work() / "asking";
    const fs::path failing = work() / "failing";
    fs::create_directories(asking);
    fs::create_directories(failing);
    const Session waiting = create(terminal::TerminalProvider::claude, asking);
    const Session failed = create(terminal::TerminalProvider::claude, failing);
    agentLogged("ran SessionStart", asking);
    agentLogged("ran SessionStart", failing);
    const std::string question = agentAsks(waiting, "asking", "Which city?", "Rome", "Oslo");
    const std::string other = agentAsks(failed, "failing", "Which day?", "Monday", "Friday");
    type(failed, "fail");
    agentLogged("ran StopFailure", failing);
    type(waiting, "ask");
    agentLogged("ran Notification", asking);

    answer(question, "held-answer", "choice-1");
    answer(other, "later-answer", "choice-2");
    agentLogged("read Friday", failing);
    EXPECT_FALSE(fs::exists(handoff(waiting, "held-answer")));
    std::vector<std::string> log = agentLines(agentFileText(asking / "agent.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "read Rome"), 0) << ::testing::PrintToString(log);

    // Once the asking agent's turn ends, in an error here, the held answer is typed.
    type(waiting, "fail");
    log = agentLogged("read Rome", asking);
    const auto ended = std::find(log.begin(), log.end(), "ran StopFailure");
    ASSERT_NE(ended, log.end()) << ::testing::PrintToString(log);
    EXPECT_LT(ended - log.begin(), std::find(log.begin(), log.end(), "read Rome") - log.begin());
}

// A corvane-terminal MCP server started as an agent starts it, fed line by line.
class WaitingAgent {
  public:
    explicit WaitingAgent(const std::vector<std::string>& environment, const fs::path& tool) {
        process::SpawnOptions options;
        options.environment = environment;
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        child_.emplace(process::Child::spawn({tool.string(), "mcp"}, options));
        send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(child_->input().get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // The whole lines written so far, without waiting for more.
    std::vector<std::string> linesSoFar() {
        for (;;) {
            pollfd entry{child_->output().get(), POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0) break;
            char chunk[4096];
            const ssize_t count = ::read(child_->output().get(), chunk, sizeof chunk);
            if (count <= 0) break;
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
        std::vector<std::string> lines;
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }

  private:
    std::optional<process::Child> child_;
    std::string pending_;
};

// Fourteen agents, each waiting for deck changes on the four places its MCP server lets waits
// have, would hold all 56 places the agents share on the control socket: the waits get 48 of
// them, those past that are told the service is busy, and a turn's end reported by a hook still
// finds a place and is recorded.
TEST_F(AgentEventEndToEnd, ATurnsEndIsRecordedWhileWaitsHoldEverySharedPlace) {
    const Session agent = create(terminal::TerminalProvider::codex);
    agentLogged("ran SessionStart");
    type(agent, "prompt");
    listedOnce(
        agent, [](const TerminalSession& session) { return session.promptStartedAt.has_value(); },
        "showed a started prompt");

    std::vector<std::unique_ptr<WaitingAgent>> waiting;
    for (int count = 0; count < 14; ++count) {
        waiting.push_back(
            std::make_unique<WaitingAgent>(environment_, root_ / "bin/corvane-terminal"));
        for (int id = 10; id < 14; ++id)
            waiting.back()->send(
                R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"corvane_presentation_events","arguments":{"waitMilliseconds":25000}}})");
    }
    // The waits past the 48 places are refused at once (the others go on for 25 s).
    std::size_t toldBusy = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (toldBusy < 8 && std::chrono::steady_clock::now() < giveUp) {
        for (auto& each : waiting)
            for (const std::string& line : each->linesSoFar())
                if (line.find(R"("error":"service_busy")") != std::string::npos) ++toldBusy;
        std::this_thread::sleep_for(20ms);  // polling the agents' output, not timing
    }
    EXPECT_EQ(toldBusy, 8u);

    type(agent, "done");
    agentLogged("ran Stop");
    const TerminalSession stopped = listedOnce(
        agent, [](const TerminalSession& session) { return session.promptFinishedAt.has_value(); },
        "showed a finished prompt");
    EXPECT_EQ(stopped.activity, TerminalSession::Activity::idle);
}

}  // namespace
}  // namespace corvane::service
