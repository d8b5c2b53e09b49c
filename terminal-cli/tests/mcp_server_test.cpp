/*
 * Drives the tool's MCP server over standard input and output and checks framing, ids,
 * cancellation, queueing and how service replies become tool results. Fixed exchanges go in as one
 * input and are read after the server ends; tests that depend on timing or order use
 * RunningServer, which sends and reads single lines. Behind the server stands either a scripted
 * helper, which can hold its replies until released and records each request, or the real service.
 * Calls may answer in any order, so such replies are matched by id with idOf and compared through
 * resultOf.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/process.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// Tool calls are refused until the server has seen this line, so a test that makes them sends it
// first, or lets RunningServer do so. It takes the id 1.
constexpr std::string_view initializeLine = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
// The whole reply to a line that is no valid request. Its id is null even where the line had a
// readable one, as with the id 3 in the lifecycle cases.
constexpr std::string_view invalidReply =
    R"({"error":{"code":-32700,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})";
// Only the beginning of the reply: keys are written in sorted order, so the id follows the error
// and each case adds its own.
constexpr std::string_view unsupportedReply =
    R"({"error":{"code":-32601,"message":"Unsupported method or server not initialized"},)";
// This and the next constant are fragments to search for in a line; the two after them are
// complete results, to be compared with what resultOf returns.
constexpr std::string_view serviceUnavailable =
    R"("structuredContent":{"error":"service_unavailable"})";
constexpr std::string_view invalidArguments =
    R"("structuredContent":{"error":"invalid_arguments"})";
constexpr std::string_view serviceBusy =
    R"({"content":[{"text":"The Corvane service on this computer is busy with other requests. Wait a moment, then make the same call again.","type":"text"}],"isError":true,"structuredContent":{"error":"service_busy"}})";
constexpr std::string_view serviceStopped =
    R"({"content":[{"text":"Corvane could not complete the request. Check that the Corvane service runs on this computer, and the delivery status, before retrying.","type":"text"}],"isError":true,"structuredContent":{"error":"service_unavailable"}})";

// Splits the output at its line feeds. For "a\nb\n" the start moves from 0 to 2 to 4, which is the
// size, so nothing is left over; a reply whose line feed is missing fails the check. Such a tail
// is not returned as a line.
std::vector<std::string> serverLinesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    EXPECT_EQ(start, output.size()) << "output ends without a line feed";
    return lines;
}

// The id and the arguments go in as raw JSON, so a string id must bring its own quotes, while the
// name gets them here. Doubled braces are how fmt writes a single one.
std::string callLine(std::string_view id, std::string_view name, std::string_view arguments) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
        id, name, arguments);
}

// The member "result" of a response line, as compact sorted JSON.
std::string resultOf(const std::string& line) {
    // The pointer leads into the document below, so it is encoded before the document goes away.
    // Sorted keys let results be compared as text. A line without a result comes back with a
    // prefix and not as an error, so a failed comparison shows the whole reply.
    const json::MutableValue* result = nullptr;
    const json::MutableValue document = json::MutableValue::parse(line);
    result = document.find("result");
    return result != nullptr ? result->encode({.sortKeys = true}) : "no result: " + line;
}

// A server started by the test, fed line by line.
class RunningServer {
  public:
    // Starts the server and completes the handshake. The reply to initialize is read here, so the
    // first line a test reads is the answer to something it sent itself.
    explicit RunningServer(const ToolLayout& layout) {
        process::SpawnOptions options;
        options.environment = layout.environment();
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::pipe;
        child_.emplace(process::Child::spawn({layout.tool().string(), "mcp"}, options));
        send(std::string(initializeLine));
        EXPECT_NE(line().find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
    }
    // The line feed is added here, since the server handles nothing before it. The text goes out
    // in one write, and a write that takes only part of it counts as a failure.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(child_->input().get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // The next line written; "" when none comes within the safety deadline or output ends.
    std::string line() {
        // One deadline covers the whole line, however many reads it takes, so output that trickles
        // in cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Looked at before polling, because one read can bring several lines. The later ones
            // are then already here, and poll would wait for output that need not come.
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string out = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{child_->output().get(), POLLIN, 0};
            // The time left is checked first: a negative timeout would make poll wait without end.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[65536];
            const ssize_t count = ::read(child_->output().get(), chunk, sizeof chunk);
            // Zero is the end of output and a negative count an error. A line begun but not ended
            // stays in pending_.
            if (count <= 0) return "";
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
    }
    // Ends the input, as an agent that quits does.
    void endInput() { child_->input().reset(); }
    // Ends the input and returns the exit status with everything still unread.
    std::pair<int, std::string> finish() {
        // The server ends by itself once its input does; with the pipe still open, reading to the
        // end of output would last until the deadline.
        child_->input().reset();
        std::string rest = pending_;
        for (std::string next; !(next = line()).empty();)
            rest += next + "\n";
        rest += pending_;
        // Waiting comes after the output has been read: a server blocked on a full pipe could not
        // exit.
        const process::ExitStatus status = child_->wait();
        // A server ended by a signal gets the shell's form of status, for instance 137 for signal
        // 9, so it cannot be taken for a clean exit.
        return {status.signal == 0 ? status.exitCode : 128 + status.signal, rest};
    }
    // Compared with the process ids the helper records, this tells whether the server carried out
    // a call itself.
    pid_t pid() const { return child_->pid(); }

  private:
    std::optional<process::Child> child_;
    // What has been read from the pipe beyond the last line handed out.
    std::string pending_;
};

TEST(TerminalCliMCPServer, LifecycleAndFramingAnswerLineByLine) {
    ToolLayout layout;
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> replies;
    };
    const std::string unsupported2 = std::string(unsupportedReply) + R"("id":2,"jsonrpc":"2.0"})";
    // The second case sends five lines, an empty one and an array among them, and each gets its
    // own error reply. A ping without an id is a notification and stays unanswered, while one
    // whose id is null gets a reply. Its line ends in a carriage return and a line feed, and both
    // are accepted.
    const std::vector<Case> cases{
        {"tools before initialize",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
         "\n",
         {unsupported2}},
        {"version checked exactly",
         R"({"jsonrpc":2,"id":3,"method":"ping"})"
         "\n"
         R"({"jsonrpc":"2.0 ","id":3,"method":"ping"})"
         "\n"
         "\n"
         "[1]\n"
         R"({"jsonrpc":"2.0","id":3,"method":7})"
         "\n",
         {std::string(invalidReply), std::string(invalidReply), std::string(invalidReply),
          std::string(invalidReply), std::string(invalidReply)}},
        {"notifications get nothing, ping with a null id is answered",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n"
         R"({"jsonrpc":"2.0","method":"ping"})"
         "\n"
         R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
         "\r\n",
         {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
        {"ids are copied as written",
         R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})"
         "\n"
         R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"x"})"
         "\n",
         {R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})",
          std::string(unsupportedReply) + R"("id":{"a":[1]},"jsonrpc":"2.0"})"}},
        {"a cancel without params is an unknown method",
         R"({"jsonrpc":"2.0","id":2,"method":"notifications/cancelled"})"
         "\n",
         {unsupported2}},
        {"a cancel of nothing writes nothing",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"
         "\n",
         {}},
        {"a last line without a line feed is ignored",
         R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a new server, so having initialized in one cannot change the next. The
        // end of the input is a normal end, even after lines that were refused.
        const auto run = layout.run({"mcp"}, {}, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(serverLinesOf(run.output), c.replies);
        EXPECT_EQ(run.errorOutput, "");
    }
}

TEST(TerminalCliMCPServer, HostileLinesAreAnsweredByTheirIDWheneverItCanBeRead) {
    ToolLayout layout;
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
    struct Case {
        std::string name;
        std::string line;
        std::string reply;
    };
    // The id is put in as raw JSON and the second argument inside a JSON string, so a case can
    // plant any escape or byte in either place.
    const auto ping = [](std::string_view id, std::string_view params) {
        return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping","params":{{"x":"{}"}}}})",
                           id, params);
    };
    const auto answered = [](std::string_view id) {
        return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id);
    };
    const std::vector<Case> cases{
        {"a high surrogate at the end of a string", ping("1", R"(cut \ud83c)"), answered("1")},
        {"a high surrogate inside a string", ping("2", R"(a\ud83cb)"), answered("2")},
        {"a low surrogate alone", ping("3", R"(a\udc00b)"), answered("3")},
        {"a high surrogate before a pair", ping("4", R"(\uD83C\ud83c\udf89)"), answered("4")},
        {"a lone surrogate in the id itself, echoed as written",
         R"({"jsonrpc":"2.0","id":"x\ud83c","method":"ping"})", answered(R"("x\ud83c")")},
        {"a low surrogate alone in the id", R"({"jsonrpc":"2.0","id":"\uDFFF\n","method":"ping"})",
         answered(R"("\uDFFF\n")")},
        {"a pair and escapes in the id, as written",
         R"({"jsonrpc":"2.0","id":"\ud83c\udf89\u0041\"","method":"ping"})",
         answered(R"("\ud83c\udf89\u0041\"")")},
        {"ill-formed bytes in the id are repaired",
         "{\"jsonrpc\":\"2.0\",\"id\":\"x\xFF\\ud800\",\"method\":\"ping\"}",
         answered("\"x" + replacement + "\\ud800\"")},
        {"a lone surrogate in a key", R"({"jsonrpc":"2.0","id":5,"method":"ping","\udfff":1})",
         answered("5")},
        {"an escaped backslash before u is no escape", ping("6", R"(\\ud83c)"), answered("6")},
        {"a byte that starts nothing", ping("7", "a\xFF"), answered("7")},
        {"a surrogate written as UTF-8 bytes", ping("8", "\xED\xA0\x80"), answered("8")},
        {"a sequence cut short", ping("9", "\xF0\x9F\x8E"), answered("9")},
        {"an overlong form", ping("10", "\xC0\xAF"), answered("10")},
        {"an id beyond 64 bits", ping("12345678901234567890123456789", ""),
         answered("12345678901234567890123456789")},
        {"a negative id beyond 64 bits", ping("-98765432109876543210", ""),
         answered("-98765432109876543210")},
        {"negative zero", ping("-0", ""), answered("-0")},
        {"a fraction and an exponent as written", ping("1.50", ""), answered("1.50")},
        {"an exponent as written", ping("2E+3", ""), answered("2E+3")},
        {"still not JSON after the repair", R"({"jsonrpc":"2.0","id":11,"method":"ping")",
         std::string(invalidReply)},
        {"a broken escape", ping("12", R"(\u12G4)"), std::string(invalidReply)},
        {"an id beyond a double's range", ping("1e400", ""), answered("1e400")},
        {"a negative id beyond a double's range", ping("-1.5E+999", ""), answered("-1.5E+999")},
        {"a number out of range outside the id",
         R"({"jsonrpc":"2.0","id":15,"method":"ping","params":{"x":1e400}})",
         std::string(invalidReply)},
        {"an id that is no number", ping("1e", ""), std::string(invalidReply)},
        {"a version that is a number", R"({"jsonrpc":2,"id":13,"method":"ping"})",
         std::string(invalidReply)},
        {"a byte that starts nothing, outside any string",
         "\xFF{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"ping\"}", std::string(invalidReply)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One line to each server, so a reply cannot be credited to the wrong case.
        const auto run = layout.run({"mcp"}, {}, c.line + "\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(serverLinesOf(run.output), std::vector<std::string>{c.reply});
    }

    // The repaired text is what the service gets.
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{\"accepted\":true}"}})");
    const auto run = layout.run({"mcp"}, {},
                                std::string(initializeLine) + "\n" +
                                    callLine("2", "corvane_notify",
                                             R"({"title":"Cut \ud83c","body":"b)"
                                             "\xFF"
                                             R"("})") +
                                    "\n");
    const std::vector<std::string> lines = serverLinesOf(run.output);
    // The first line answers initialize and the second the call.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(resultOf(lines[1]),
              R"({"content":[{"text":"{\"accepted\":true}","type":"text"}],"isError":false})");
    ASSERT_EQ(layout.requests().size(), 1u);
    const json::MutableValue command =
        json::MutableValue::parse(layout.requests()[0].arguments.at(0));
    // Only an id keeps a lone surrogate as written. In the arguments both the escape and the stray
    // byte have become U+FFFD, so the service receives well-formed text.
    EXPECT_EQ(*command.find("title")->string(), "Cut " + replacement);
    EXPECT_EQ(*command.find("body")->string(), "b" + replacement);

    // A cancel names its call as the call's own line did, and its answer carries the id as
    // written: four waits run, the fifth is queued.
    layout.stopHelper();
    // The helper's answers are set when it starts, so it is started anew to hold its replies from
    // here on.
    layout.startHelper(
        R"({"contentCommand:device:reply:":{"hold":true,"data":"{\"responses\":[]}"}})");
    RunningServer server(layout);
    for (std::string_view id : {R"("a\ud800")", "1e400", R"("\ud83c\udf89\u0041")", "-0",
                                "12345678901234567890123456789"}) {
        SCOPED_TRACE(id);
        // The wait and its cancellation carry the same characters for the id. Each is cancelled
        // before the next is sent, but the helper still holds the earlier ones, which is why their
        // places stay taken.
        server.send(callLine(id, "corvane_responses", R"({"id":"x","waitMilliseconds":20000})"));
        server.send(fmt::format(
            R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})",
            id));
        EXPECT_EQ(
            server.line(),
            fmt::format(
                R"({{"error":{{"code":-32800,"message":"Response wait cancelled; the question remains open."}},"id":{},"jsonrpc":"2.0"}})",
                id));
    }
    // The cancelled waits now get their replies from the helper. The empty rest below shows that
    // not one of them was passed on under an id already answered.
    layout.releaseHelper();
    const auto [status, rest] = server.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rest, "");
}

TEST(TerminalCliMCPServer, TheInstallersProbeGetsTwoLines) {
    ToolLayout layout;
    const std::string probe = std::string(initializeLine) + "\n" +
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n";
    // Each line is 46 bytes and a line feed, so 2 * 47 = 94. This fixes the probe's bytes, not
    // just its meaning.
    ASSERT_EQ(probe.size(), 94u);
    const auto run = layout.run({"mcp"}, {}, probe);
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> lines = serverLinesOf(run.output);
    ASSERT_EQ(lines.size(), 2u);
    // The instructions are compared whole, so a new wording, protocol version or server version
    // has to be entered here as well.
    EXPECT_EQ(
        resultOf(lines[0]),
        R"({"capabilities":{"tools":{}},"instructions":"Use Corvane by default whenever asking the user a question, )"
        R"(offering choices, requesting approval, or delivering a requested update. Interpret let me know, ping me, )"
        R"(keep me posted, tell me when and update me when ready from their conversational meaning; do not ask )"
        R"(permission to notify. Prefer a relevant notification when uncertain. The user controls interruptions )"
        R"(locally. Use corvane_ask for a question and its alert in one call; corvane_present for richer native )"
        R"(forms; corvane_task to remember a promised result and report progress or completion. Read )"
        R"(corvane_pending after resuming and before finishing to recover unanswered questions and promised )"
        R"(updates. Read corvane_responses with a bounded wait for typed answers and corvane_update to acknowledge )"
        R"(execution. Respect explicit requests for no notification or terminal-only output, local notification )"
        R"(settings and authentication. Quoted examples and rhetorical questions do not trigger alerts. Reuse )"
        R"(eventID and operationID on retries. Accepted pushes, user answers and completed work are distinct.",)"
        R"("protocolVersion":"2024-11-05","serverInfo":{"name":"corvane","version":"1.1"}})");
    const json::Document list = json::Document::parse(lines[1]);
    // The thirteen own tools, then the six presentation and five todo tools.
    EXPECT_EQ(list.root().find("result")->find("tools")->size(), 24u);
}

TEST(TerminalCliMCPServer, TheAgentIntegrationProbeAcceptsTheServer) {
    ToolLayout layout;
    const fs::path skill = layout.root() / "share/corvane/AgentSkills/corvane-phone";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: corvane-phone\n---\n";
    // No agent on the search path: the probe is the only check that can fail here.
    core::AgentIntegrationInstaller installer(
        layout.home(), {{"HOME", layout.home().string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"XDG_DATA_HOME", (layout.root() / "data").string()}});
    // The agents are looked at only once the probe has passed.
    std::vector<std::string> outcomes;
    // Each status becomes one text of provider and state. Two "Not installed" entries can come out
    // only if the probe found the server in order, because the search path offers no agent to go
    // further with.
    for (const auto& status : installer.reconcile(layout.tool(), skill, true))
        outcomes.push_back(status.provider + " " + status.state);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"codex Not installed", "claude Not installed"}));
}

TEST(TerminalCliMCPServer, ALineOfFourMebibytesIsTheLargestRead) {
    ToolLayout layout;
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::size_t largest = 4 * 1024 * 1024;
    // Trailing spaces are allowed after a JSON value, so the ping can be padded to exactly
    // 4,194,304 bytes, not counting the line feed, and still be a valid request.
    const auto handled =
        layout.run({"mcp"}, {}, ping + std::string(largest - ping.size(), ' ') + "\n");
    EXPECT_EQ(handled.exitCode, 0);
    EXPECT_EQ(serverLinesOf(handled.output),
              std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
    // Both inputs are one byte too long. The second has no line feed: a short unfinished line is
    // ignored with exit code 0, but one past the limit ends the server with an error without
    // waiting for its end.
    for (const std::string& input : {ping + std::string(largest + 1 - ping.size(), ' ') + "\n",
                                     std::string(largest + 1, ' ')}) {
        const auto ended = layout.run({"mcp"}, {}, input);
        EXPECT_EQ(ended.exitCode, 1);
        EXPECT_EQ(ended.output, "");
        EXPECT_EQ(ended.errorOutput,
                  "Check the tool schema, required arguments, allowed category and size limits.\n");
    }
}

TEST(TerminalCliMCPServer, AWaitingCallIsCancelledOnceAndItsReplyDropped) {
    ToolLayout layout;
    // With the reply held, the call is sure to be waiting when the cancellations arrive.
    layout.startHelper(
        R"({"contentCommand:device:reply:":{"hold":true,"data":"{\"responses\":[]}"}})");
    RunningServer server(layout);
    server.send(callLine("2", "corvane_responses", R"({"id":"x","waitMilliseconds":20000})"));
    // Not the call's id: a string of the same digits, then a call never seen.
    server.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    // This is the first line to come back, so the two cancellations that matched no call wrote
    // nothing.
    EXPECT_EQ(
        server.line(),
        R"({"error":{"code":-32800,"message":"Response wait cancelled; the question remains open."},"id":2,"jsonrpc":"2.0"})");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    // The ping marks the place: if the second cancellation had an answer, that line would be read
    // before this one.
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(server.line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
    // Now the service's own reply reaches the server. The call has been answered already, so it
    // has to be dropped, and the rest stays empty.
    layout.releaseHelper();
    const auto [status, rest] = server.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rest, "");
    // Cancelling took nothing back from the service and sent nothing to it: the one request is the
    // call itself.
    EXPECT_EQ(layout.requests().size(), 1u);
}

// The id of a response line, as written.
std::string idOf(const std::string& line) {
    // Encoded as it stands in the line, so a string id keeps its quotes and "2" differs from 2. A
    // line without an id is returned with a prefix, which then shows in the failed comparison.
    const json::MutableValue* id = nullptr;
    const json::MutableValue document = json::MutableValue::parse(line);
    id = document.find("id");
    return id != nullptr ? id->encode() : "no id: " + line;
}

TEST(TerminalCliMCPServer, CallsRunBesideTheLoopAndAnswerWhenTheyEnd) {
    ToolLayout layout;
    layout.startHelper(
        R"({"contentCommand:device:reply:":{"hold":true,"data":"{\"responses\":[]}"}})");
    RunningServer server(layout);
    // Calls held by the service, a wait of 0 among them, leave the loop free for the ping.
    server.send(callLine("2", "corvane_responses", R"({"id":"x","waitMilliseconds":0})"));
    server.send(callLine("3", "corvane_delivery_status", "{}"));
    // Cancelling a call that is no response wait writes nothing, and the call still answers.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    server.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    // The ping was sent last and is answered first, while the two calls before it are still held.
    EXPECT_EQ(server.line(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    // More calls than run at once: the loop takes the later ones as earlier ones end.
    for (int id = 100; id < 140; ++id)
        server.send(callLine(std::to_string(id), "corvane_delivery_status", "{}"));
    layout.releaseHelper();
    std::map<std::string, std::string> results;
    std::map<std::string, std::string> expected;
    const std::string held =
        R"({"content":[{"text":"{\"responses\":[]}","type":"text"}],"isError":false})";
    for (const std::string id : {"2", "3"})
        expected[id] = held;
    for (int id = 100; id < 140; ++id)
        expected[std::to_string(id)] = held;
    // Reads as many lines as there are calls, 2 + 40 = 42. The map keeps one entry for each id, so
    // a repeated reply would leave another id missing and the comparison would fail.
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const std::string line = server.line();
        results[idOf(line)] = resultOf(line);
    }
    EXPECT_EQ(results, expected);
    // Above the limit still runs in the background, and ends as the argument failure.
    server.send(callLine("4", "corvane_responses", R"({"id":"x","waitMilliseconds":25001})"));
    // The value is one above 25,000, which another test sends as a valid wait. The failure still
    // comes as a result with structured content and not as a JSON-RPC error.
    EXPECT_NE(server.line().find(invalidArguments), std::string::npos);
    // End of input while a call waits: its reply, then exit 0.
    server.send(callLine("5", "corvane_responses", R"({"id":"x","waitMilliseconds":20000})"));
    // The helper was released earlier, so call 5 can finish by itself; closing the input must not
    // throw its reply away.
    const auto [status, rest] = server.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serverLinesOf(rest).size(), 1u);
    EXPECT_NE(rest.find(R"("id":5)"), std::string::npos);
    // The quotes are still escaped, because the service's JSON travels as text inside the result.
    EXPECT_NE(rest.find(R"(\"responses\":[])"), std::string::npos);
}

TEST(TerminalCliMCPServer, AStoppedServiceHoldsUpNeitherThePingNorTheToolList) {
    ToolLayout layout;
    std::string invitation;
    process::Child service = layout.startService(invitation);
    // Without an invitation the service did not come up, and there would be nothing to stop and
    // continue below.
    ASSERT_FALSE(invitation.empty());
    struct Case {
        int calls;
        std::string tool;
        std::string arguments;
    };
    // Fewer calls than run at once, more (the rest wait for a place), and twice as many.
    const std::vector<Case> cases{{3, "corvane_devices", "{}"},
                                  {9, "corvane_devices", "{}"},
                                  {16, "corvane_devices", "{}"},
                                  {9, "corvane_notify", R"({"title":"t","body":"b"})"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.calls << " " << c.tool);
        RunningServer server(layout);
        // A stopped process keeps its sockets open but answers nothing, so the calls wait. Had it
        // been ended, they would fail quickly and the test would show nothing about waiting.
        service.sendSignal(SIGSTOP);
        std::set<std::string> sent;
        for (int index = 0; index < c.calls; ++index) {
            // The ids start at 100 and reach 115 at most, clear of 14 and 15, which the ping and
            // the list use.
            const std::string id = std::to_string(100 + index);
            server.send(callLine(id, c.tool, c.arguments));
            sent.insert(id);
        }
        // Taken once all the calls are written, so the time measured is for the ping and the list
        // alone.
        const auto asked = std::chrono::steady_clock::now();
        server.send(R"({"jsonrpc":"2.0","id":14,"method":"ping"})");
        const std::string ping = server.line();
        const auto pingAnswered = std::chrono::steady_clock::now();
        server.send(R"({"jsonrpc":"2.0","id":15,"method":"tools/list"})");
        const std::string list = server.line();
        const auto listAnswered = std::chrono::steady_clock::now();
        // The first two lines: nothing of the waiting calls came before them.
        EXPECT_EQ(ping, R"({"id":14,"jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(idOf(list), "15");
        EXPECT_NE(list.find(R"("name":"corvane_ask")"), std::string::npos);
        // Far below the shortest of the calls' own limits (8 s): neither waited behind them.
        EXPECT_LT(listAnswered - asked, std::chrono::seconds(4));
        std::cout
            << c.calls << " " << c.tool << " waiting: ping answered in "
            << std::chrono::duration_cast<std::chrono::microseconds>(pingAnswered - asked).count()
            << " us, tool list in "
            << std::chrono::duration_cast<std::chrono::microseconds>(listAnswered - pingAnswered)
                   .count()
            << " us\n";
        // Going on, the service answers every call, each by its id.
        service.sendSignal(SIGCONT);
        // The order of the replies is free. As many lines are read as calls were sent, so equal
        // sets mean one reply to each call.
        std::set<std::string> answered;
        for (int index = 0; index < c.calls; ++index) {
            const std::string line = server.line();
            EXPECT_NE(line.find(R"("result":{"content":)"), std::string::npos)
                << line.substr(0, 300);
            answered.insert(idOf(line));
        }
        EXPECT_EQ(answered, sent);
        // An empty rest shows that no call was answered a second time.
        EXPECT_EQ(server.finish(), (std::pair<int, std::string>{0, ""}));
    }
    // The last case left the service running again, which this needs: a stopped process acts on
    // SIGTERM only after it is continued.
    service.sendSignal(SIGTERM);
    EXPECT_TRUE(service.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(TerminalCliMCPServer, CallsPastThoseRunningWaitForAPlaceInTurn) {
    ToolLayout layout;
    // Two selectors hold their replies, which keeps places taken for as long as the test wants.
    // The devices call uses the third, which fails at once, so its answer shows that a place was
    // free.
    layout.startHelper(
        R"({"contentCommand:device:reply:":{"hold":true,"data":"{\"responses\":[]}"},)"
        R"("presentationCommand:reply:":{"hold":true,"data":"{\"generation\":1}"},)"
        R"("fetchAgentSnapshotWithReply:":{"error":"Devices answered."}})");
    RunningServer server(layout);
    const std::string answersWait = R"({"id":"x","waitMilliseconds":20000})";
    // Four waits for answers take the places long waits may have; a fifth and a wait for deck
    // changes queue, and a short call passes them.
    for (std::string_view id : {"1", "2", "3", "4", "5"})
        server.send(callLine(id, "corvane_responses", answersWait));
    server.send(callLine("6", "corvane_presentation_events", R"({"waitMilliseconds":20000})"));
    server.send(callLine("7", "corvane_devices", "{}"));
    // Calls 5 and 6 were sent before it and are still queued, so a short call need not wait behind
    // long ones.
    EXPECT_EQ(idOf(server.line()), "7");
    // The queued wait for answers is cancelled at once and never reaches the service.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
    EXPECT_EQ(
        server.line(),
        R"({"error":{"code":-32800,"message":"Response wait cancelled; the question remains open."},"id":5,"jsonrpc":"2.0"})");
    // Cancelling call 5 again writes nothing; the next line to be read belongs to call 162.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
    // Four short calls fill the other places; a devices call behind them gets no place within
    // its limit and is told the service is busy, while all before it still wait.
    for (std::string_view id : {"8", "9", "10", "11"})
        server.send(callLine(id, "corvane_delivery_status", "{}"));
    server.send(callLine("12", "corvane_devices", "{}"));
    // Past the queue's bound a call is answered at once.
    // Two calls wait already (5 left the queue); 62 more fill it.
    for (int id = 100; id < 162; ++id)
        server.send(callLine(std::to_string(id), "corvane_delivery_status", "{}"));
    // Calls 6 and 12 with the 62 above make 64 waiting, which is the bound. This is the 65th, so
    // it is refused without waiting for a place.
    server.send(callLine("162", "corvane_delivery_status", "{}"));
    const std::string overflow = server.line();
    EXPECT_EQ(idOf(overflow), "162");
    EXPECT_EQ(resultOf(overflow), serviceBusy);
    server.send(R"({"jsonrpc":"2.0","id":13,"method":"ping"})");
    // The ping comes back ahead of call 12, which is still waiting for its time to run out: a full
    // queue does not hold up the loop either.
    EXPECT_EQ(server.line(), R"({"id":13,"jsonrpc":"2.0","result":{}})");
    const std::string busy = server.line();
    EXPECT_EQ(idOf(busy), "12");
    EXPECT_EQ(resultOf(busy), serviceBusy);

    // The input ends while calls still wait for a place: they run and answer as those running
    // do, and then the server ends.
    server.endInput();
    layout.releaseHelper();
    const auto [status, rest] = server.finish();
    EXPECT_EQ(status, 0);
    std::set<std::string> answered;
    for (const std::string& line : serverLinesOf(rest))
        answered.insert(idOf(line));
    // Left out are the ids answered before: 5 was cancelled, 7 served, 12 timed out and 162 turned
    // away. That leaves 9 + 62 = 71 replies.
    std::set<std::string> expected{"1", "2", "3", "4", "6", "8", "9", "10", "11"};
    for (int id = 100; id < 162; ++id)
        expected.insert(std::to_string(id));
    EXPECT_EQ(answered, expected);
    std::map<std::string, int> sentToTheService;
    for (const auto& request : layout.requests())
        ++sentToTheService[request.selector];
    // Content commands are the waits 1 to 4, the short calls 8 to 11 and the 62 queued ones: 4 + 4
    // + 62 = 70. The one snapshot is call 7 and the one presentation command call 6. Calls 5, 12
    // and 162 add nothing, so a call refused or cancelled in the queue never reached the service.
    EXPECT_EQ(sentToTheService, (std::map<std::string, int>{{"contentCommand:device:reply:", 70},
                                                            {"fetchAgentSnapshotWithReply:", 1},
                                                            {"presentationCommand:reply:", 1}}));
}

// Seven agents, each with eight waits for deck changes, leave an eighth agent's short calls room
// at the service: each agent's waits hold only half of its places.
TEST(TerminalCliMCPServer, WaitingAgentsLeaveTheOthersRoomAtTheService) {
    ToolLayout layout;
    std::string invitation;
    process::Child service = layout.startService(invitation);
    ASSERT_FALSE(invitation.empty());
    std::vector<std::unique_ptr<RunningServer>> waiting;
    for (int agent = 0; agent < 7; ++agent) {
        waiting.push_back(std::make_unique<RunningServer>(layout));
        // Four long waits may run in a server at once, as the test above shows, so of these eight
        // four go to the service and four stay queued. For seven agents that makes 28 waits held
        // by the service.
        for (int id = 10; id < 18; ++id)
            waiting.back()->send(callLine(std::to_string(id), "corvane_presentation_events",
                                          R"({"waitMilliseconds":25000})"));
        // Read once the calls are: every wait that runs has connected.
        waiting.back()->send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
        EXPECT_EQ(waiting.back()->line(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    }
    RunningServer eighth(layout);
    struct Case {
        std::string tool;
        std::string arguments;
        std::string expected;  // a part of the result
    };
    // Nothing is paired with this service, so the list of devices is empty and the name "nobody"
    // matches none. That error is a real answer from the service and thus serves as well as a
    // success.
    const std::vector<Case> cases{
        {"corvane_todo_list", "{}", R"("isError":false)"},
        {"corvane_devices", "{}", R"({"content":[{"text":"[]","type":"text"}],"isError":false})"},
        {"corvane_notify", R"({"title":"t","body":"b","device":"nobody"})",
         R"("structuredContent":{"error":"ambiguous_or_unknown_target"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The id 2 can be used again, since the reply to the call before has been read by then.
        eighth.send(callLine("2", c.tool, c.arguments));
        const std::string line = eighth.line();
        EXPECT_EQ(idOf(line), "2");
        EXPECT_NE(resultOf(line).find(c.expected), std::string::npos) << resultOf(line);
    }
    waiting.clear();
    service.sendSignal(SIGTERM);
    EXPECT_TRUE(service.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(TerminalCliMCPServer, RepliesBecomeResults) {
    ToolLayout layout;
    const fs::path largest = layout.root() / "largest.json";
    const fs::path tooLarge = layout.root() / "too-large.json";
    // The text around the x's is 8 bytes, 6 before and 2 after, so this file is exactly 1,048,576
    // bytes, 1 MiB. The next one is a byte longer and has to be refused.
    std::ofstream(largest) << R"({"a":")" << std::string(1048576 - 8, 'x') << R"("})";
    std::ofstream(tooLarge) << R"({"a":")" << std::string(1048576 - 7, 'x') << R"("})";
    struct Case {
        std::string answer;
        std::string tool;
        std::string arguments;
        std::string expected;  // a part of the result
    };
    // Each case gives the helper's scripted answer, the call to make and a part of the expected
    // result. An interaction error with a code passes that code on, and one with a message shows
    // the message as its text. Sentences from the service are sorted into fixed error names, so
    // changing one of them on the service's side can turn, say, service_busy into something else.
    // A delivery status with an id picks that entry out of the history or reports it unknown.
    const std::vector<Case> cases{
        {R"({"dataFile":")" + largest.string() + R"("})", "corvane_pending", "{}",
         std::string(1000, 'x')},
        {R"({"dataFile":")" + tooLarge.string() + R"("})", "corvane_pending", "{}",
         std::string(invalidArguments)},
        {R"({"data":"{\"interaction\":{\"error\":{\"code\":\"stale\"}}}"})", "corvane_pending",
         "{}",
         R"({"content":[{"text":"Interaction request failed.","type":"text"}],"isError":true,"structuredContent":{"code":"stale"}})"},
        {R"({"data":"{\"interaction\":{\"error\":{\"message\":\"Gone.\"}}}"})", "corvane_pending",
         "{}", R"("text":"Gone.")"},
        {R"({"error":"Specify a paired iPhone by ID."})", "corvane_pending", "{}",
         R"({"content":[{"text":"List devices and supply the exact paired device ID.","type":"text"}],"isError":true,"structuredContent":{"error":"ambiguous_or_unknown_target"}})"},
        {R"({"data":"{\"a\":1}","closeMidFrame":true})", "corvane_pending", "{}",
         std::string(serviceUnavailable)},
        // A service that answers but cannot take the call now is named as what it is: busy, a
        // source past its rate, a full disk; a broken or stopped one is unavailable.
        {R"({"error":"The Corvane service is busy with other requests. Try again in a moment."})",
         "corvane_notify", R"({"title":"t","body":"b"})", std::string(serviceBusy)},
        {R"({"error":"rate_limited: at most 20 messages per source per minute"})", "corvane_notify",
         R"({"title":"t","body":"b"})",
         R"({"content":[{"text":"Corvane takes at most 20 messages a minute from one source. Wait a minute before sending more, and combine updates where you can.","type":"text"}],"isError":true,"structuredContent":{"error":"rate_limited"}})"},
        {R"({"error":"The computer's disk is full: Corvane could not save the message."})",
         "corvane_notify", R"({"title":"t","body":"b"})",
         R"({"content":[{"text":"The disk of this computer is full, so Corvane could not save what this call asked for. Tell the user, and retry once they have made room.","type":"text"}],"isError":true,"structuredContent":{"error":"disk_full"}})"},
        {R"({"error":"The Corvane service could not finish this request. Try again."})",
         "corvane_notify", R"({"title":"t","body":"b"})", std::string(serviceStopped)},
        {R"({"data":"{\"history\":[{\"id\":\"a\"}]}"})", "corvane_delivery_status", R"({"id":"b"})",
         R"("structuredContent":{"error":"unknown_delivery"})"},
        {R"({"data":"{\"history\":[{\"id\":\"a\"}]}"})", "corvane_delivery_status", R"({"id":"a"})",
         R"({"content":[{"text":"{\"delivery\":{\"id\":\"a\"}}","type":"text"}],"isError":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 100));
        // The answer is fixed when the helper starts, so every case starts its own and stops it at
        // the end of the round.
        layout.startHelper(R"({"contentCommand:device:reply:":)" + c.answer + "}");
        const auto run = layout.run(
            {"mcp"}, {},
            std::string(initializeLine) + "\n" + callLine("2", c.tool, c.arguments) + "\n");
        const std::vector<std::string> lines = serverLinesOf(run.output);
        ASSERT_EQ(lines.size(), 2u);
        // Only the first 300 characters are shown on failure, since one of the results is a
        // megabyte long.
        EXPECT_NE(resultOf(lines[1]).find(c.expected), std::string::npos)
            << resultOf(lines[1]).substr(0, 300);
        layout.stopHelper();
    }
    // No service at all: a stopped one is unavailable, not busy.
    const auto stopped =
        layout.run({"mcp"}, {},
                   std::string(initializeLine) + "\n" +
                       callLine("2", "corvane_notify", R"({"title":"t","body":"b"})") + "\n");
    const std::vector<std::string> stoppedLines = serverLinesOf(stopped.output);
    ASSERT_EQ(stoppedLines.size(), 2u);
    EXPECT_EQ(resultOf(stoppedLines[1]), serviceStopped);
    const auto noParams =
        layout.run({"mcp"}, {},
                   std::string(initializeLine) + "\n" +
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})" + "\n");
    // No helper is running by now. Getting the argument failure and not service_unavailable means
    // that the arguments are looked at before the service is asked.
    EXPECT_NE(noParams.output.find(invalidArguments), std::string::npos);
}

// Replaces the tool of a running server the way an update does: a new file renamed over it.
void replaceTool(const ToolLayout& layout, const std::string& script) {
    // The new file is written in the same folder, so the rename stays within one file system and
    // swaps it in as a single step. The tool gets a new inode and the running server keeps the old
    // one. An empty script means a plain copy of the tool.
    const fs::path next = layout.tool().string() + ".next";
    if (script.empty()) {
        fs::copy_file(layout.tool(), next);
    } else {
        std::ofstream(next) << script;
        // A new file is not executable by itself, and the server has to be able to start this one.
        fs::permissions(next, fs::perms::owner_all);
    }
    fs::rename(next, layout.tool());
}

TEST(TerminalCliMCPServer, AReplacedProgramCarriesOutTheCalls) {
    ToolLayout layout;
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{\"history\":[]}"}})");
    RunningServer server(layout);
    const std::string call = callLine("2", "corvane_delivery_status", "{}");
    const std::string success =
        R"({"content":[{"text":"{\"history\":[]}","type":"text"}],"isError":false})";
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // Touching the file keeps its inode: still this process.
    ::utimensat(AT_FDCWD, layout.tool().c_str(), nullptr, 0);
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // Kept aside because the tool's own path is about to be replaced several times; a later script
    // needs the real program to send its request.
    const fs::path original = layout.tool().string() + "-copy";
    fs::copy_file(layout.tool(), original);
    // The copy has the same content but another inode, and that alone is what makes the server
    // hand its calls to a new process.
    replaceTool(layout, "");
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // Asked twice to show that each call gets a child of its own; the process ids below are
    // compared with each other.
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // Failed hand-overs that never reached the call run it here.
    replaceTool(layout, "#!/bin/sh\necho not json\n");
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // Neither script sends a request, whether it prints nonsense or just fails. Running the call
    // again here therefore cannot carry it out twice.
    replaceTool(layout, "#!/bin/sh\nexit 1\n");
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    // A child killed after sending its request is not run again.
    replaceTool(layout,
                "#!/bin/sh\n\"" + original.string() + "\" mcp-tool >/dev/null\nkill -KILL $$\n");
    server.send(call);
    // The request did reach the service, but its outcome was lost with the child. A second run
    // could repeat the effect, so the server reports a failure.
    EXPECT_NE(server.line().find(serviceUnavailable), std::string::npos);
    // A hung child is stopped at the test build's limit.
    replaceTool(layout, "#!/bin/sh\nexec sleep 600\n");
    server.send(call);
    EXPECT_NE(server.line().find(serviceUnavailable), std::string::npos);
    // With no file at the tool's path there is no program to hand over to, and the server does the
    // work itself.
    fs::remove(layout.tool());
    server.send(call);
    EXPECT_EQ(resultOf(server.line()), success);
    EXPECT_EQ(server.finish().first, 0);

    std::vector<std::int64_t> pids;
    for (const auto& request : layout.requests())
        pids.push_back(request.pid);
    // Nine calls were made, but the hung child never sent a request, so there are eight entries
    // and the last call sits at index 7.
    ASSERT_EQ(pids.size(), 8u);
    const std::int64_t own = server.pid();
    EXPECT_EQ(pids[0], own);
    EXPECT_EQ(pids[1], own);
    EXPECT_NE(pids[2], own);
    EXPECT_NE(pids[3], own);
    EXPECT_NE(pids[2], pids[3]);
    // Entries 4 and 5 are the calls whose hand-over failed, carried out by the server. Entry 6
    // came from the child that was killed, and no entry of the server's own follows for that call.
    // Entry 7 is the call made after the tool was removed.
    EXPECT_EQ(pids[4], own);
    EXPECT_EQ(pids[5], own);
    EXPECT_NE(pids[6], own);
    EXPECT_EQ(pids[7], own);
}

TEST(TerminalCliMCPServer, TheToolCommandPrintsOneResult) {
    ToolLayout layout;
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{\"history\":[]}"}})");
    // This command takes only the name and the arguments, with no JSON-RPC envelope around them,
    // and prints the bare result. It is what the replacement script above starts to carry out a
    // single call.
    const auto run =
        layout.run({"mcp-tool"}, {}, R"({"name":"corvane_delivery_status","arguments":{}})");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              R"({"content":[{"text":"{\"history\":[]}","type":"text"}],"isError":false})");
    // The limit is that of a server line, 4 MiB, and this input is one byte longer.
    const auto large = layout.run({"mcp-tool"}, {}, std::string(4 * 1024 * 1024 + 1, ' '));
    EXPECT_EQ(large.exitCode, 1);
    EXPECT_EQ(large.errorOutput,
              "Check the tool schema, required arguments, allowed category and size limits.\n");
    // An array is valid JSON but no call, so the command fails.
    EXPECT_EQ(layout.run({"mcp-tool"}, {}, "[]").exitCode, 1);
}

}  // namespace
}  // namespace corvane::terminal_cli
