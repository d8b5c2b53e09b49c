/*
 * Tests how commands run under time and size limits, how JSON from agent tools is read, and how a
 * status is worded. The fixture starts real /bin/sh children in a temporary folder, so its tests
 * take real time. A test that changes the limits must do so before it calls runner(), which builds
 * a runner from them each time. The reader tests start no process and pass literal JSON straight
 * to the functions.
 */
#include "agent_integration_runner.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "agent_integration_readers.hpp"
#include "corvane/core/agent_integration_status.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "temp_folder.hpp"

namespace corvane::core::agent_integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1'048'576;

class AgentCommandRunnerTest : public ::testing::Test {
  protected:
    AgentCommandRunnerTest() {
        limits.commandTimeout = 2s;
        limits.terminationGrace = 300ms;
        limits.outputEndWait = 300ms;
    }
    CommandRunner runner() const { return CommandRunner(temp.path(), environment, limits); }
    // The outcome of running the shell script `script`: its output, or the failure's name.
    std::string outcomeOf(const std::string& script, const std::string& input = {}) const {
        // A failed run gives only the failure's name and drops any output, so no script here may
        // print "command" itself.
        try {
            return runner().run("/bin/sh", {"-c", script}, environment, input);
        } catch (const Failure& failure) {
            return failure.what();
        }
    }

    testing::TempFolder temp;
    AgentIntegrationInstaller::Environment environment{{"PATH", "/usr/bin:/bin"}};
    AgentIntegrationInstaller::Limits limits;
};

// The last script exits 0 at once, but its sleep keeps standard output open for 5 s, far past the
// 300 ms of outputEndWait. It closes standard error first so that the sleep does not hold that
// too.
TEST_F(AgentCommandRunnerTest, OutputPassesUpToTheLimitAndNothingElseCounts) {
    struct Case {
        std::string script;
        std::string outcome;
    };
    const std::string mib = std::to_string(mebibyte);
    // The first two cases sit on either side of the limit. The third sends four times as much to
    // standard error and still passes, so only standard output is counted. The fourth shows the
    // child's folder and that HOME is unset, which is why the expected text ends in a space.
    const std::vector<Case> cases = {
        {"head -c " + mib + " /dev/zero", std::string(mebibyte, '\0')},
        {"head -c " + std::to_string(mebibyte + 1) + " /dev/zero", "command"},
        {"head -c " + std::to_string(4 * mebibyte) + " /dev/zero >&2; printf ok", "ok"},
        {"printf '%s' \"$PWD $PATH $HOME\"", temp.path().string() + " /usr/bin:/bin "},
        {"printf partial; exit 1", "command"},
        // A grandchild holding standard output fails the command after the wait.
        {"printf early; exec 2>&-; (exec sleep 5) & exit 0", "command"},
    };
    for (const Case& each : cases) {
        const std::string outcome = outcomeOf(each.script);
        // Compared whole, but only the start is shown: the outputs run to a mebibyte.
        EXPECT_TRUE(outcome == each.outcome)
            << each.script << " gave " << outcome.size() << " bytes: " << outcome.substr(0, 20);
    }
}

// Both streams exceed what a pipe usually buffers. A runner that wrote all the input before
// reading would wait on a child that is itself waiting for its output to be drained, until the
// timeout.
TEST_F(AgentCommandRunnerTest, InputIsWrittenWhileOutputIsRead) {
    // The child fills its output pipe before it reads anything.
    const std::string input(200'000, 'i');
    // wc prints "200000" and a line feed, 7 bytes, so the whole output is exactly 1,048,576 bytes
    // and just fits.
    const std::size_t written = mebibyte - 7;
    const std::string outcome =
        outcomeOf("head -c " + std::to_string(written) + " /dev/zero; wc -c", input);
    EXPECT_TRUE(outcome == std::string(written, '\0') + "200000\n")
        << outcome.size() << " bytes: " << outcome.substr(0, 20);
}

TEST_F(AgentCommandRunnerTest, AChildIgnoringTerminationIsKilledTheGraceLater) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf("trap '' TERM; while :; do :; done"), "command");
    // At least 2.3 s must pass. There is no upper bound, so a slow machine does not fail this
    // check.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              limits.commandTimeout + limits.terminationGrace);
}

// A missing file or parent folder is an ordinary answer, std::nullopt. Byte 1001 makes the file a
// conflict, and a folder in place of a file raises FileError.
TEST_F(AgentCommandRunnerTest, ReadOptionalTellsAbsentFromTooLarge) {
    limits.maxConfigurationBytes = 1000;
    const fs::path file = temp / "config";
    EXPECT_EQ(runner().readOptional(file), std::nullopt);
    EXPECT_EQ(runner().readOptional(temp / "missing" / "config"), std::nullopt);
    std::ofstream(file) << std::string(1000, 'x');
    EXPECT_EQ(runner().readOptional(file), std::string(1000, 'x'));
    std::ofstream(file, std::ios::app) << 'y';
    try {
        runner().readOptional(file);
        ADD_FAILURE() << "a file over the limit was read";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Failure::Kind::conflict);
    }
    EXPECT_THROW(runner().readOptional(temp.path()), files::FileError);
}

// Blank lines are skipped, and exactly two lines must be left. The nameless tool and the one
// called "other" in five do no harm, while four fails for want of corvane_responses. JSON of the
// wrong shape gives false and does not throw.
TEST(AgentIntegrationReadersTest, TheProbeNeedsTwoJsonLinesListingTheFiveTools) {
    const std::string first = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const std::string five =
        R"({"result":{"tools":[{"name":"corvane_notify"},{"name":"corvane_ask"},)"
        R"({"name":"corvane_task"},{"title":"no name"},{"name":"corvane_pending"},)"
        R"({"name":"corvane_responses"},{"name":"other"}]}})";
    const std::string four =
        R"({"result":{"tools":[{"name":"corvane_notify"},{"name":"corvane_ask"},)"
        R"({"name":"corvane_task"},{"name":"corvane_pending"}]}})";
    struct Case {
        std::string output;
        bool answered;
    };
    const std::vector<Case> cases = {
        {first + "\n" + five + "\n", true},
        {"\n" + first + "\n\n" + five, true},
        {first + "\n" + four + "\n", false},
        {first + "\n" + five + "\nextra\n", false},
        {five + "\n", false},
        {"not json\n" + five + "\n", false},
        {first + "\n" + R"({"result":{"tools":[1]}})" + "\n", false},
        {first + "\n" + R"({"result":[]})" + "\n", false},
    };
    for (const Case& each : cases)
        EXPECT_EQ(probeAnswered(each.output), each.answered) << each.output;
    EXPECT_EQ(probeRequests().size(), 94u);
}

// The readers refuse in different ways. An ownership record with one value of the wrong type reads
// as empty, just like malformed text. For a top-level array the Codex reader gives no entry, but
// the Claude reader throws Failure.
TEST(AgentIntegrationReadersTest, OwnershipRecordsAndEntriesReadOnlyWhatTheyMayTrust) {
    EXPECT_EQ(readOwnershipRecord(R"({"helper":"/h","codex":"/c"})"),
              (OwnershipRecord{{"helper", "/h"}, {"codex", "/c"}}));
    for (std::string_view broken : {R"({"helper":1})", "[]", "{", ""})
        EXPECT_TRUE(readOwnershipRecord(broken).empty()) << broken;

    std::optional<ServerEntry> nested =
        readCodexEntry(R"({"enabled":false,"transport":{"command":"/l","args":["mcp"]}})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->command, "/l");
    EXPECT_EQ(nested->args, std::vector<std::string>{"mcp"});
    EXPECT_EQ(nested->enabled, false);
    // Here transport is a string, so the fields come from the top level. The 1 in args discards
    // the whole list, not just that element, yet the command survives.
    std::optional<ServerEntry> flat = readCodexEntry(R"({"transport":"stdio","command":"/l",
                                                         "args":["mcp",1],"enabled":"no"})");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->command, "/l");
    EXPECT_EQ(flat->args, std::nullopt);
    EXPECT_EQ(flat->enabled, std::nullopt);
    EXPECT_EQ(readCodexEntry("[]"), std::nullopt);
    EXPECT_THROW(readCodexEntry("nope"), json::DecodeError);

    ClaudeConfiguration claude = readClaudeConfiguration(
        R"({"disabledMcpServers":["corvane"],"mcpServers":{"corvane":{"command":"/l"}}})");
    EXPECT_TRUE(claude.disablesCorvane);
    ASSERT_TRUE(claude.entry);
    EXPECT_EQ(claude.entry->command, "/l");
    EXPECT_FALSE(
        readClaudeConfiguration(R"({"mcpServers":{"corvane":{},"other":1}})").entry.has_value());
    // One element that is not a string makes the whole list count for nothing, although corvane is
    // in it.
    EXPECT_FALSE(
        readClaudeConfiguration(R"({"disabledMcpServers":["corvane",2]})").disablesCorvane);
    EXPECT_THROW(readClaudeConfiguration("[]"), Failure);
}

TEST(AgentIntegrationStatusTest, TitlesCapitaliseEachWord) {
    for (auto [provider, title] : std::vector<std::pair<std::string, std::string>>{
             {"claude-skill", "Claude-Skill"}, {"codex", "Codex"}, {"corvane", "Corvane"}}) {
        AgentIntegrationStatus status =
            AgentIntegrationStatus::make(provider, agent_integration_outcome::registered);
        EXPECT_EQ(status.title(), title);
        EXPECT_EQ(status.id(), provider);
        EXPECT_EQ(status.state, "Installed");
        EXPECT_EQ(status.detail, "Registered for new agent sessions.");
    }
}

}  // namespace
}  // namespace corvane::core::agent_integration
