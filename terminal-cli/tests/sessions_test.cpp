/*
 * Runs the command-line tool as a child process and checks its exit code, its output and the files
 * it leaves behind. Each test builds its own ToolLayout, most of them write session records under
 * a root folder, and CORVANE_TERMINAL_ROOT then points the tool at that root. The attach tests add
 * a pseudo-terminal, and one of them a real tmux server that has to be running before the tool
 * starts. The hook tests that need a helper start it before the tool, then compare the requests it
 * logged with what the tool printed and wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using terminal::TerminalSession;
using testing::ToolLayout;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view listedSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr std::string_view oversizedSession = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

// Writes a session record as the service does, under root/<id>.
TerminalSession writeSession(const fs::path& root, std::string_view id, std::string name,
                             terminal::TerminalProvider provider, const fs::path& directory = "/") {
    TerminalSession session = TerminalSession::make(std::string(id), "owner", std::move(name),
                                                    provider, directory.string(), {80, 24});
    // The list test expects this state back as the word "running" in its output line.
    session.state = TerminalSession::State::running;
    fs::create_directories(root / std::string(id));
    terminal::TerminalFiles::write(session, root / std::string(id) / "session.json");
    return session;
}

// Puts the tmux path and the socket in front of the given arguments, so {"kill-server"} becomes
// "/usr/bin/tmux -S <socket> kill-server". Naming the socket on each call keeps the tests away
// from the user's default tmux server.
process::RunResult runTmux(const std::string& socket, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "TERM=xterm"};
    return process::run(arguments, options);
}

TEST(TerminalCliSessions, ListShowsOnlyReadableSessionsOfCanonicalFolders) {
    ToolLayout layout;
    const fs::path root = layout.root() / "terminals";
    writeSession(root, listedSession, "build and test", terminal::TerminalProvider::claude);
    // A folder named in lower case, a file of the root, and a record above the read limit.
    std::string lower(listedSession);
    // Turns "6F9619FF-..." into "6f9619ff-...", which is the same UUID but a different folder name
    // on a case-sensitive file system.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(c));
    fs::create_directories(root / lower);
    // The copied record is the same one that gets listed from the upper-case folder, so the
    // folder's name is the reason this one is left out.
    fs::copy_file(root / std::string(listedSession) / "session.json",
                  root / lower / "session.json");
    std::ofstream(root / "access-settings.json") << "{}";
    writeSession(root, oversizedSession, "too long", terminal::TerminalProvider::shell);
    {
        const fs::path record = root / std::string(oversizedSession) / "session.json";
        const auto size = fs::file_size(record);
        // Trailing spaces leave the JSON valid, so size alone decides. A record of 400 bytes, for
        // example, gets 15985 spaces to reach 16385. The subtraction is unsigned and needs a
        // record no longer than 16385 bytes.
        std::ofstream(record, std::ios::app) << std::string(16385 - size, ' ');
        ASSERT_EQ(fs::file_size(record), 16385u);
    }
    const auto run = layout.run({"list"}, {"CORVANE_TERMINAL_ROOT=" + root.string()});
    EXPECT_EQ(run.exitCode, 0);
    // Comparing the whole output, not a part of it, is what proves that the other three entries of
    // the root add no line.
    EXPECT_EQ(run.output, std::string(listedSession) + "  Claude  running  build and test\n");
    // Trimming the oversized record by one byte lists it too.
    fs::resize_file(root / std::string(oversizedSession) / "session.json", 16384);
    // Two sessions are listed now, so the test looks for the name and does not depend on their
    // order.
    EXPECT_NE(
        layout.run({"list"}, {"CORVANE_TERMINAL_ROOT=" + root.string()}).output.find("too long"),
        std::string::npos);

    // A root that does not exist counts as having no sessions: empty output and success, not an
    // error.
    const auto missing =
        layout.run({"list"}, {"CORVANE_TERMINAL_ROOT=" + (root / "none").string()});
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(missing.output, "");
}

TEST(TerminalCliSessions, AttachRefusesBeforeTouchingTheSession) {
    ToolLayout layout;
    const std::string root = "CORVANE_TERMINAL_ROOT=" + (layout.root() / "terminals").string();
    const std::string attachUsage = "Usage: corvane-terminal attach SESSION_ID\n";
    // Each case pairs the arguments with the exact error text. No session record is written in
    // this test, so the case with a valid ID shows that the terminal check comes before any
    // complaint about a missing session. The lower-case ID is refused with the usage text,
    // although it spells the same UUID.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"attach"}, attachUsage},
        {{"attach", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"}, attachUsage},
        {{"attach", std::string(listedSession), "extra"}, attachUsage},
        {{"attach", std::string(listedSession)}, "Run this command in a terminal.\n"},
        {{"prepare"}, "The terminal request is invalid.\n"},
        {{"prepare", "relative/tool"},
         "The terminal tool is missing. Install it on the computer first.\n"},
        {{"hook"}, "The terminal request is invalid.\n"},
        {{"notification-hook", "a", "b"}, "The terminal request is invalid.\n"},
    };
    for (const auto& [arguments, message] : cases) {
        // The empty third argument is the tool's standard input, so the tool has no terminal there
        // and "attach" with a valid ID must refuse.
        const auto run = layout.run(arguments, {root}, "");
        EXPECT_EQ(run.exitCode, 1) << arguments.back();
        EXPECT_EQ(run.errorOutput, message) << arguments.back();
    }
}

// A real tmux server runs the session; the tool, under a pseudo-terminal from script(1),
// becomes its one client and marks the Mac as the controller.
TEST(TerminalCliSessions, AttachBecomesTheSessionsTmuxClient) {
    ToolLayout layout;
    const fs::path root = layout.root() / "terminals";
    const TerminalSession session =
        writeSession(root, listedSession, "attached", terminal::TerminalProvider::shell);
    // The path is derived from the session ID and the root, the same two values the tool is given,
    // so that both meet at one socket.
    const std::string socket = terminal::TerminalFiles::tmuxSocketPath(session.id, root);
    // The session starts detached, so any client seen later comes from the tool. The sleep of 600
    // seconds keeps the pane, and with it the session, alive well past the 30-second wait below.
    ASSERT_TRUE(runTmux(socket, {"new-session", "-d", "-s", session.tmuxName(), "-x", "80", "-y",
                                 "24", "sleep 600"})
                    .status.succeeded());
    process::SpawnOptions options;
    // A tmux client needs TERM to know how to draw on its terminal.
    options.environment =
        layout.environment({"CORVANE_TERMINAL_ROOT=" + root.string(), "TERM=xterm"});
    options.input = process::Stream::pipe;  // kept open so that script(1) keeps running
    options.output = process::Stream::null;
    options.newSession = true;
    process::Child script = process::Child::spawn(
        {"/usr/bin/script", "-qfc", layout.tool().string() + " attach " + session.id, "/dev/null"},
        options);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string clients;
    // Ends at the first client, when script exits early, or after 30 seconds. In the last two
    // cases the list can still be empty, and the count below then fails with 0 instead of 1.
    while (Clock::now() < deadline) {
        clients = runTmux(socket, {"list-clients", "-t", session.tmuxName()}).output;
        if (!clients.empty() || script.tryWait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // list-clients prints one line per client, so the number of newlines is the number of clients.
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 1) << clients;
    // Read once, without a retry, so the tool must have set the option by the time its client
    // shows up in the list.
    EXPECT_EQ(
        runTmux(socket, {"show-options", "-v", "-t", session.tmuxName(), "@corvane-controller"})
            .output,
        "mac\n");
    EXPECT_EQ(
        runTmux(socket, {"show-window-options", "-v", "-t", session.tmuxName(), "window-size"})
            .output,
        "latest\n");
    // Ends the session along with its sleeping command, which would otherwise outlive the test.
    runTmux(socket, {"kill-server"});
}

// An account whose login shell cannot run and whose search path holds no tmux: nobody's.
TEST(TerminalCliSessions, AttachWithoutTmuxSaysToInstallIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    ToolLayout layout;
    const fs::path root = layout.root() / "terminals";
    writeSession(root, listedSession, "attached", terminal::TerminalProvider::shell);
    constexpr uid_t nobody = 65534;
    // The iterator yields what lies under the root but not the root itself, which is why the root
    // gets its own lchown afterwards.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);
    // Gives mode 0701: the other user can pass through the folder to reach the root and the tool,
    // but cannot list it.
    fs::permissions(layout.root(), fs::perms::owner_all | fs::perms::others_exec);
    process::RunOptions options;
    options.environment = layout.environment(
        {"CORVANE_TERMINAL_ROOT=" + root.string(), "PATH=/nonexistent", "HOME=/nonexistent"});
    // setpriv drops to the other user first, so script and the tool both run without root's
    // rights. The tool's error text goes to the pseudo-terminal, which script copies to its own
    // standard output; that is why the check reads output and not errorOutput.
    const auto run = process::run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/script",
         "-qfc", layout.tool().string() + " attach " + std::string(listedSession), "/dev/null"},
        options);
    EXPECT_NE(run.output.find("Install tmux on this computer first."), std::string::npos)
        << run.output;
}

TEST(TerminalCliHooks, PayloadsUpToTheLimitAreRead) {
    ToolLayout layout;
    const std::string session(listedSession);
    // 1048576 bytes is 1024 * 1024, the largest payload accepted; one byte more is refused. A
    // blank payload within the limit is answered with an empty object.
    const auto atLimit = layout.run({"notification-hook", session}, {}, std::string(1048576, ' '));
    EXPECT_EQ(atLimit.exitCode, 0);
    EXPECT_EQ(atLimit.output, "{}\n");
    const auto over = layout.run({"notification-hook", session}, {}, std::string(1048577, ' '));
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_EQ(over.errorOutput, "The terminal request is invalid.\n");

    const auto empty = layout.run({"notification-hook", session}, {}, "");
    EXPECT_EQ(empty.output, "{}\n");
    EXPECT_EQ(empty.exitCode, 0);
    // Unlike notification-hook, hook treats an empty payload as an invalid request.
    const auto emptyHook = layout.run({"hook", session}, {}, "");
    EXPECT_EQ(emptyHook.exitCode, 1);
    EXPECT_EQ(emptyHook.errorOutput, "The terminal request is invalid.\n");
}

// With a helper that takes requests and never answers, the hook still records the agent's
// conversation and answers once its two limits (2 s and 1 s, which run at the same time) have
// passed. The bound leaves room
// for starting the tool on a loaded machine and stays far below every other request limit.
TEST(TerminalCliHooks, ASilentHelperDelaysTheHookOnlyByItsLimits) {
    ToolLayout layout;
    layout.startHelper(R"({"submitTerminalNotification:event:eventID:reply:":{"silent":true},)"
                       R"("communicationRule:reply:":{"silent":true}})");
    const fs::path root = layout.root() / "terminals";
    writeSession(root, listedSession, "agent", terminal::TerminalProvider::claude);
    const std::string payload =
        R"({"hook_event_name":"UserPromptSubmit","session_id":"conversation-1","prompt":"hi"})";
    const Clock::time_point start = Clock::now();
    const auto run = layout.run({"hook", std::string(listedSession)},
                                {"CORVANE_TERMINAL_ROOT=" + root.string()}, payload);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_NE(run.output.find(R"("hookEventName":"UserPromptSubmit")"), std::string::npos);
    // The conversation is recorded even though neither request got an answer.
    EXPECT_TRUE(fs::exists(root / std::string(listedSession) / "conversation.json"));
    // The fake logs a request before it looks up the answer, so unanswered requests are in the log
    // as well.
    for (const auto& request : layout.requests())
        EXPECT_EQ(request.arguments.at(0), listedSession);
}

// The hook asks for the communication rule while its event waits for its reply, and still takes
// that reply: the event's answer comes only once the rule has been asked for, and reaches the
// hook. The same hook for a session of a shell reports no event and asks only for the rule.
TEST(TerminalCliHooks, TheRuleIsAskedForWhileTheEventWaitsForItsReply) {
    struct Case {
        terminal::TerminalProvider provider;
        // Expected in descending order, to match the sort applied to the logged selectors.
        std::vector<std::string> selectors;
        std::string delivery;
    };
    for (const Case& c :
         {Case{terminal::TerminalProvider::claude,
               {"submitTerminalNotification:event:eventID:reply:", "communicationRule:reply:"},
               "delivered"},
          Case{terminal::TerminalProvider::shell, {"communicationRule:reply:"}, ""}}) {
        ToolLayout layout;
        const fs::path delivery = layout.root() / "delivery";
        // If the hook waited for the event's reply before asking for the rule, the reply would
        // stay held until the hook gave up. The path is pasted into the JSON unescaped, so it must
        // hold no quote or backslash.
        layout.startHelper(R"({"submitTerminalNotification:event:eventID:reply:":)"
                           R"({"holdUntil":"communicationRule:reply:","deliveryFile":")" +
                           delivery.string() + R"("},"communicationRule:reply:":{"data":"{}"}})");
        const fs::path root = layout.root() / "terminals";
        writeSession(root, listedSession, "agent", c.provider);
        const auto run = layout.run(
            {"hook", std::string(listedSession)}, {"CORVANE_TERMINAL_ROOT=" + root.string()},
            R"({"hook_event_name":"UserPromptSubmit","session_id":"conversation-1"})");
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_NE(run.output.find(R"("hookEventName":"UserPromptSubmit")"), std::string::npos);
        std::vector<std::string> selectors;
        for (const auto& request : layout.requests())
            selectors.push_back(request.selector);
        // The fake serves each connection on its own thread, so the two requests can be logged in
        // either order; sorting makes the comparison stable.
        std::sort(selectors.begin(), selectors.end(), std::greater<>());
        EXPECT_EQ(selectors, c.selectors);
        // The fake writes this file between the reply's header and the rest, so it is complete
        // before the hook can have the whole reply. For the shell session no event is sent, the
        // file is never made, and reading it gives the empty string expected there.
        std::ifstream in(delivery);
        const std::string delivered((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
        EXPECT_EQ(delivered, c.delivery);
    }
}

// An empty CORVANE_TERMINAL_ROOT is no root in the current folder.
TEST(TerminalCliHooks, AnEmptyRootWritesNothingUnderTheWorkingFolder) {
    ToolLayout layout;
    const fs::path work = layout.root() / "work";
    writeSession(work, listedSession, "agent", terminal::TerminalProvider::claude);
    const std::string payload =
        R"({"hook_event_name":"SessionStart","session_id":"conversation-1"})";
    // The last argument is the working folder. If the empty root were used as a relative path,
    // root/<id> would resolve to the session folder prepared in it, and a new file would appear
    // there.
    const auto run =
        layout.run({"hook", std::string(listedSession)}, {"CORVANE_TERMINAL_ROOT="}, payload, work);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    // The one entry is the session.json written above.
    EXPECT_EQ(std::distance(fs::directory_iterator(work / std::string(listedSession)),
                            fs::directory_iterator()),
              1);
    // The same folder given as the root does get the binding.
    layout.run({"hook", std::string(listedSession)}, {"CORVANE_TERMINAL_ROOT=" + work.string()},
               payload, work);
    // Shows that this payload does produce a conversation file when the root is named, so the
    // count of one above is due to the empty root.
    EXPECT_TRUE(fs::exists(work / std::string(listedSession) / "conversation.json"));
}

}  // namespace
}  // namespace corvane::terminal_cli
