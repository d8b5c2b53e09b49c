/*
 * Checks how one request to the Corvane service ends, from the in-memory result up to what the
 * tool prints and its exit code. The first tests drive ServiceReply and urgentOnlyOf directly. The
 * later ones run the tool in a ToolLayout, mostly against a helper whose answer is scripted as
 * JSON keyed by request name. The helper has to be started before the tool runs, and each scripted
 * case builds its own layout so that no helper or recorded request carries over.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Folds both ways value() can end into one string, so a table row needs a single expected value.
// The prefix keeps an empty but successful reply, "bytes:", apart from a failure. An exception
// other than TerminalFailure is not caught here and fails the test.
std::string outcomeOf(const ServiceReply& reply) {
    try {
        const Bytes bytes = reply.value();
        return "bytes:" + std::string(asText(bytes));
    } catch (const terminal::TerminalFailure& failure) {
        return "failure:" + failure.errorDescription();
    }
}

TEST(TerminalCliServiceReply, TheFirstOutcomeWinsAndASentenceBeatsBytes) {
    struct Case {
        std::optional<std::string> data;
        std::optional<std::string> error;
        std::string outcome;
    };
    const Case cases[] = {
        {"{}", std::nullopt, "bytes:{}"},
        {"", std::nullopt, "bytes:"},
        {"{}", "The phone is busy.", "failure:The phone is busy."},
        {std::nullopt, "The phone is busy.", "failure:The phone is busy."},
        {std::nullopt, std::nullopt, "failure:The Corvane service returned no result."},
    };
    for (const Case& c : cases) {
        ServiceReply reply;
        // Data and error can both be present: "{}" with "The phone is busy." has to come out as
        // the failure. With neither, the outcome is still a failure, not empty bytes.
        reply.complete(c.data, c.error);
        EXPECT_EQ(outcomeOf(reply), c.outcome);
        // Later outcomes change nothing.
        reply.complete("late", std::nullopt);
        reply.fail("The Corvane service was interrupted.");
        // Reading the outcome a second time also shows that value() does not use it up.
        EXPECT_EQ(outcomeOf(reply), c.outcome);
    }
    // The reverse order: once a failure is stored, bytes that arrive later cannot replace it.
    ServiceReply interrupted;
    interrupted.fail(requestSentence::interrupted);
    interrupted.complete("{}", std::nullopt);
    EXPECT_EQ(outcomeOf(interrupted), "failure:The Corvane service was interrupted.");
    EXPECT_EQ(outcomeOf(ServiceReply{}), "failure:" + std::string(requestSentence::noReply));
}

// One member that is not a boolean spoils the whole object: {"urgentOnly":true,"count":1} gives
// false although the flag itself is true. Text that does not parse gives false too, without
// throwing.
TEST(TerminalCliServiceReply, UrgentOnlyIsReadFromAnObjectOfFlagsOnly) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"urgentOnly":true})", true},
        {R"({"urgentOnly":false,"other":true})", false},
        {R"({"other":true})", false},
        {R"({"urgentOnly":true,"count":1})", false},
        {R"({"urgentOnly":"yes"})", false},
        {R"([true])", false},
        {"not json", false},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(urgentOnlyOf(reply), expected) << reply;
}

// Each way the helper answers, and what the tool makes of it.
TEST(TerminalCliRequests, EachReplyShapeBecomesItsOutcome) {
    struct Case {
        std::string answer;
        int exitCode;
        std::string output;
        std::string errorOutput;
    };
    // The data member is a string that itself holds JSON. The tool prints the unescaped string
    // plus a newline, so plain text such as "late but in time" passes through as well.
    const std::vector<Case> cases{
        {R"({"data":"{\"queued\":true}"})", 0, "{\"queued\":true}\n", ""},
        {R"({"data":"{}","error":"The phone is not paired."})", 1, "",
         "The phone is not paired.\n"},
        {R"({"error":"The phone is not paired."})", 1, "", "The phone is not paired.\n"},
        {R"({})", 1, "", "The Corvane service returned no result.\n"},
        {R"({"data":"{\"long\":\"reply that is cut\"}","closeMidFrame":true})", 1, "",
         "The Corvane service was interrupted.\n"},
        {R"({"frame":"[]"})", 1, "", "Could not connect to Corvane.\n"},
        {R"({"data":"late but in time","delayMilliseconds":300})", 0, "late but in time\n", ""},
    };
    for (const Case& c : cases) {
        ToolLayout layout;
        // The answer is spliced in as the value under the request name, so the row {} yields
        // {"contentCommand:device:reply:":{}}. Each answer must therefore be a complete JSON
        // value.
        layout.startHelper(R"({"contentCommand:device:reply:":)" + c.answer + "}");
        const auto run = layout.run({"open-url", "https://example.com/"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.answer;
        EXPECT_EQ(run.output, c.output) << c.answer;
        EXPECT_EQ(run.errorOutput, c.errorOutput) << c.answer;
        // An assertion, because the next check indexes element 0. The request must arrive exactly
        // once, whatever the helper then answers.
        ASSERT_EQ(layout.requests().size(), 1u);
        EXPECT_EQ(
            layout.requests()[0].arguments,
            (std::vector<std::string>{R"({"action":"link","url":"https://example.com/"})", ""}));
    }
}

TEST(TerminalCliRequests, NoServiceIsReportedAtOnce) {
    ToolLayout layout;
    // startHelper was not called, so this sentence covers a missing helper, as distinct from one
    // that accepts the request and stays silent.
    const auto run = layout.run({"devices"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errorOutput, "Could not reach the Corvane service.\n");
}

// A program that is not this folder's corvane-service never receives a byte of the request.
TEST(TerminalCliRequests, AListenerThatIsNotTheServiceGetsNothing) {
    ToolLayout layout;
    const fs::path socketPath = layout.runtime() / "corvane/net.halberk.corvane.service.control";
    const fs::path received = layout.root() / "received";
    process::SpawnOptions options;
    options.output = process::Stream::pipe;
    options.environment = layout.environment();
    // The listener serves one connection and stores what a single recv returns. If the peer closes
    // without sending, recv returns no bytes and the file is created empty.
    process::Child listener = process::Child::spawn(
        {"/usr/bin/python3", "-c",
         "import os,socket,sys\n"
         "os.makedirs(os.path.dirname(sys.argv[1]), mode=0o700, exist_ok=True)\n"
         "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(4)\n"
         "print('ready', flush=True)\n"
         "c,_=s.accept()\ndata=c.recv(65536)\n"
         "open(sys.argv[2],'wb').write(data)\n",
         socketPath.string(), received.string()},
        options);
    char ready[6] = {};
    // Blocks until "ready" and its newline, six bytes, arrive. They are printed after listen(), so
    // the tool cannot run before the socket accepts connections.
    ASSERT_EQ(::read(listener.output().get(), ready, 6), 6);
    const auto run = layout.run({"notify", "secret body", "--title", "T"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errorOutput, "Could not reach the Corvane service.\n");
    // The script exits only after accepting a connection and writing the file. This wait therefore
    // proves that something connected, and makes the file size below meaningful.
    ASSERT_TRUE(listener.waitUntil(Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(fs::file_size(received), 0u);
}

// The device list waits its 8 seconds for a silent helper, and a reply after that is not read.
// The upper bound only shows that the wait ends; starting the tool on a loaded machine takes time.
TEST(TerminalCliRequests, ASilentHelperEndsInTheNoReplySentenceAtTheLimit) {
    ToolLayout layout;
    layout.startHelper(R"({"fetchAgentSnapshotWithReply:":{"hold":true,"data":"[]"}})");
    // Taken before the tool starts, so the measured time includes process start-up as well as the
    // wait for the reply.
    const Clock::time_point start = Clock::now();
    const auto run = layout.run({"devices"});
    const auto elapsed = Clock::now() - start;
    layout.releaseHelper();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errorOutput,
              "The Corvane service did not reply. Open Corvane on this computer and try again.\n");
    EXPECT_GE(elapsed, std::chrono::seconds(8));
    EXPECT_LT(elapsed, std::chrono::seconds(16));
}

// The session hook asks the rule within one second; whatever goes wrong counts as "not only
// urgent".
TEST(TerminalCliRequests, TheCommunicationRuleIsFalseUnlessTheHelperSaysTrueInTime) {
    const std::string session = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    const std::string payload = R"({"hook_event_name":"SessionStart","session_id":"c1"})";
    // Doubled braces are literal braces in fmt; only the {} inside the quotes is replaced. The
    // text is inserted without JSON escaping.
    auto contextOf = [&](std::string_view text) {
        return fmt::format(
                   R"({{"hookSpecificOutput":{{"hookEventName":"SessionStart","additionalContext":"{}"}}}})",
                   text) +
               "\n";
    };
    const std::string normal = contextOf(terminal::TerminalProviderHooks::normalContext);
    const std::string urgent = contextOf(terminal::TerminalProviderHooks::urgentOnlyContext);
    // The 1200 ms row carries a true flag but misses the one-second limit, so it must give the
    // same output as having no helper at all.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, normal},
        {R"({"data":"{\"urgentOnly\":true}"})", urgent},
        {R"({"data":"{\"urgentOnly\":true}","delayMilliseconds":1200})", normal},
        {R"({"data":"{\"other\":true}"})", normal},
    };
    for (const auto& [answer, expected] : cases) {
        ToolLayout layout;
        if (answer) layout.startHelper(R"({"communicationRule:reply:":)" + *answer + "}");
        const auto run = layout.run({"hook", session}, {}, payload);
        // The exit code stays 0 even without a helper; a failed lookup shows only in which context
        // is printed.
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_EQ(run.output, expected) << answer.value_or("no helper");
    }
}

}  // namespace
}  // namespace corvane::terminal_cli
