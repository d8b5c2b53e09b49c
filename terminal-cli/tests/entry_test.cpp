/*
 * Runs the command-line tool through ToolLayout and compares its exit code, standard output and
 * standard error with the expected texts. The capabilities document is also read back by python3,
 * so that its structure is tested and not just its bytes. Where a helper is started, its log shows
 * which runs got as far as sending a request. The last two tests call failureMessage and MCPError
 * directly, without a process.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sstream>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;

// A newline at the end adds no empty last entry, while blank lines inside the text are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(TerminalCliEntry, HelpIsPrintedForEveryHelpSpelling) {
    ToolLayout layout;
    // Help wins over the check of the command: "frob --help" prints the help and exits with 0,
    // although "frob" alone is refused in the failure test below.
    const std::vector<std::vector<std::string>> spellings{{},
                                                          {"help"},
                                                          {"-h"},
                                                          {"--help"},
                                                          {"mcp", "--help"},
                                                          {"content", "--help"},
                                                          {"frob", "--help"}};
    for (const auto& arguments : spellings) {
        const auto run = layout.run(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, helpText);
        EXPECT_EQ(run.errorOutput, "");
    }
    const std::vector<std::string> lines = linesOf(std::string(helpText));
    // An ASSERT, because the lines are indexed up to 29 below and a shorter text would be read
    // past its end.
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_TRUE(helpText.ends_with("in Corvane.\n"));
    EXPECT_EQ(lines[0], "Corvane command-line helper");
    EXPECT_EQ(lines[2],
              "  open-url URL [--device NAME_OR_ID]     Request opening in the iPhone's default "
              "handler");
    EXPECT_EQ(lines[20], "");
    EXPECT_EQ(lines[21], "");
    EXPECT_EQ(lines[29], "Browser reloads may require reopening saved content in Corvane.");
}

// python3 reads the document with its members in order.
TEST(TerminalCliEntry, CapabilitiesAreTheFixedDocument) {
    ToolLayout layout;
    const auto run = layout.run({"capabilities"});
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, std::string(capabilitiesDocument) + "\n");
    process::RunOptions options;
    options.input = run.output;
    // The script prints three lines: the member names in document order, the minimum versions of
    // both providers, and the number of claude events with the fifth content command. A renamed,
    // moved or added top-level member changes the first line.
    const auto read =
        process::run({"/usr/bin/python3", "-c",
                      "import json,sys\n"
                      "d=json.loads(sys.stdin.read())\n"
                      "print(','.join(d))\n"
                      "print(d['providerHookMinimumVersions']['codex'], "
                      "d['providerHookMinimumVersions']['claude'])\n"
                      "print(len(d['providerHookEvents']['claude']), d['contentCommands'][4])"},
                     options);
    ASSERT_TRUE(read.status.succeeded()) << read.errorOutput;
    // The expected versions are built from the constants of the hooks code, so changing a constant
    // without the document, or the reverse, fails here. An array of 1, 2, 3 would be expected as
    // "1.2.3".
    const auto& codex = terminal::TerminalProviderHooks::codexNotificationVersion;
    const auto& claude = terminal::TerminalProviderHooks::claudeNotificationVersion;
    EXPECT_EQ(read.output,
              "schemaVersion,openURL,contentTransfer,contentVersion,contentServing,contentCommands,"
              "openRequestDefaultLifetimeSeconds,durableQueue,notifications,notificationImages,"
              "interactionSchemaVersion,interactionCommands,todos,todoTools,presentations,"
              "presentationCommands,diagrams,interactionReplyModes,interactionMaxWaitMilliseconds,"
              "interactionDocumentMaxBytes,interactionNotification,mcp,agentMessageCategories,"
              "providerHookMinimumVersions,providerHookEvents\n" +
                  fmt::format("{}.{}.{} {}.{}.{}\n", codex[0], codex[1], codex[2], claude[0],
                              claude[1], claude[2]) +
                  "6 delete\n");
}

TEST(TerminalCliEntry, EachFailureIsOneLineOnStandardError) {
    ToolLayout layout;
    // The data is an empty object, so a plain "devices" passes its argument check, sends its
    // request and fails only on the reply.
    layout.startHelper(R"({"fetchAgentSnapshotWithReply:":{"data":"{}"}})");
    const std::string u6 =
        "Usage: corvane-terminal deliveries cancel ID [--if-revision N] [--device NAME_OR_ID]";
    // An unknown command, or an extra argument to "capabilities" or "mcp", gets the general usage,
    // while "notify", "open-url" and "deliveries cancel" answer with their own. An extra argument
    // to "devices" gets a sentence instead of a usage text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"frob"}, std::string(generalUsage)},
        {{"capabilities", "x"}, std::string(generalUsage)},
        {{"mcp", "x"}, std::string(generalUsage)},
        {{"notify"}, std::string(notifyUsage)},
        {{"open-url"}, std::string(openURLUsage)},
        {{"deliveries", "cancel"}, u6},
        {{"devices", "x"}, "The terminal request is invalid."},
        // A snapshot without its required members does not decode.
        {{"devices"}, std::string(generalFailure)},
    };
    // The eight runs share one layout and so one request log. A single logged request at the end
    // shows that the other seven were refused before anything was sent.
    for (const auto& [arguments, message] : cases) {
        const auto run = layout.run(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments[0];
        EXPECT_EQ(run.output, "") << arguments[0];
        EXPECT_EQ(run.errorOutput, message + "\n") << arguments[0];
    }
    // Only the well-formed "devices" reached the helper.
    ASSERT_EQ(layout.requests().size(), 1u);
    EXPECT_EQ(layout.requests()[0].selector, "fetchAgentSnapshotWithReply:");
}

TEST(TerminalCliEntry, FailuresBecomeTheirSentences) {
    // Failures of the program's own types keep their own sentence.
    EXPECT_EQ(failureMessage(std::make_exception_ptr(terminal::TerminalFailure::storage())),
              terminal::TerminalFailure::storage().errorDescription());
    EXPECT_EQ(failureMessage(std::make_exception_ptr(MCPError::invalid())),
              "Check the tool schema, required arguments, allowed category and size limits.");
    // The text of any other exception, here "parse error at 3", is not shown to the user; the
    // general sentence takes its place.
    EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error("parse error at 3"))),
              generalFailure);
}

TEST(TerminalCliMCPError, DescribesMissingAndUnknownArguments) {
    // The number of names decides between "argument" and "arguments": {"a"} gives the singular and
    // {"a", "d"} the plural. An empty list leaves out its sentence, and the missing names come
    // before the unknown ones.
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>>
        cases{
            {{"a"}, {}, "Missing required argument: a."},
            {{}, {"b", "c"}, "Unknown arguments: b, c."},
            {{"a"}, {"b", "c"}, "Missing required argument: a. Unknown arguments: b, c."},
            {{"a", "d"}, {"b"}, "Missing required arguments: a, d. Unknown argument: b."},
        };
    for (const auto& [missing, unknown, text] : cases)
        EXPECT_EQ(MCPError::arguments(missing, unknown).description(), text);
    EXPECT_EQ(MCPError::unknownDelivery().description(),
              "No delivery matches that ID for the selected device.");
}

}  // namespace
}  // namespace corvane::terminal_cli
