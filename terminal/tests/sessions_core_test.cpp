/*
 * Checks the service around the sessions: which shell and tmux it uses, what turning it off does,
 * when a lease is accepted, and how running sessions are counted and listed. Most tests add
 * runtimes straight to the fixture and change their state by hand; the test for turning off also
 * talks to real tmux servers. Handlers and waits run only when the fixture runs its ready work, so
 * results are read after that step. Several checks depend on whether terminals are enabled and
 * whether the first restore is done.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

using CoreSessions = TerminalSessionsTestAccess;
using CoreState = TerminalSession::State;

TEST(TerminalSessionsTest, ResolvesTheLoginShellAndKeepsAGivenTmux) {
    testing::TempFolder links;
    const std::filesystem::path link = links / "login-shell";
    // /bin/sh is often a link itself, so its final target is used here and in the comparison.
    std::filesystem::create_symlink(std::filesystem::canonical("/bin/sh"), link);

    CoreSessions linked([&](TerminalSessions::Configuration& configuration) {
        configuration.shell = link.string();
        configuration.tmux = "/opt/fixed/tmux";
    });
    EXPECT_EQ(linked.service->shellPath(), std::filesystem::canonical("/bin/sh").string());
    // The given tmux path is kept as it stands, even if nothing exists there.
    EXPECT_EQ(linked.tmux(), "/opt/fixed/tmux");

    // Without a configured shell the service falls back to the login shell in the account
    // database.
    CoreSessions account(
        [](TerminalSessions::Configuration& configuration) { configuration.shell.reset(); });
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // With an error code the lookup does not throw when the account's shell is missing on disk.
    // The service is then expected to return the path as it is written in the account entry.
    std::error_code error;
    const auto expected = std::filesystem::canonical(entry->pw_shell, error);
    EXPECT_EQ(account.service->shellPath(),
              error ? std::string(entry->pw_shell) : expected.string());
}

TEST(TerminalSessionsTest, TurningOffStripsLeasesAndDisablesTmuxControl) {
    CoreSessions sessions;
    // Each registered session gets its own tmux server, numbered in order of registration, so one
    // can be stopped without the other.
    auto& alive = sessions.registerWithTmux(CoreSessions::sessionRecord());
    auto& gone = sessions.registerWithTmux(CoreSessions::sessionRecord());
    for (auto* runtime : {&alive, &gone}) {
        runtime->lease = Uuid::random().text();
        runtime->session.controller = "phone";
    }
    // The lease is stored in tmux first, so finding "disabled" there later proves that it was
    // overwritten.
    ASSERT_TRUE(sessions.serverOf(0)
                    .run({"set-option", "-t", alive.session.tmuxName(), "@corvane-controller",
                          *alive.lease})
                    .status.succeeded());
    // With its server gone, the second session cannot be reached through tmux. Its lease and
    // controller must be cleared all the same.
    sessions.serverOf(1).run({"kill-server"});
    // The wait lasts an hour and the clock stands still, so only turning off can end it.
    std::future<void> waiting = sessions.waitForChange(alive.session.id, std::chrono::hours(1));
    sessions.test.runReady();

    sessions.drive(sessions.service->setEnabled(false));
    sessions.test.runReady();

    // Turning off counts as restored, which is why turning on again below does not start a
    // restore.
    EXPECT_TRUE(sessions.restored());
    EXPECT_FALSE(sessions.enabled());
    for (auto* runtime : {&alive, &gone}) {
        EXPECT_FALSE(runtime->lease);
        EXPECT_FALSE(runtime->session.controller);
    }
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto option = sessions.serverOf(0).run(
        {"show-options", "-v", "-t", alive.session.tmuxName(), "@corvane-controller"});
    // The value is read back from tmux itself, which ends its output with a newline.
    EXPECT_EQ(option.output, "disabled\n");

    // Turning on again neither restores nor touches a session.
    alive.lease = "kept";
    sessions.turnOnAndRestore();
    EXPECT_TRUE(sessions.enabled());
    // A restore or a second cleanup would have replaced this made-up lease.
    EXPECT_EQ(alive.lease, "kept");
}

TEST(TerminalSessionsTest, LeasesPassOnlyWhenEverythingMatches) {
    CoreSessions sessions;
    auto& runtime = sessions.addRuntime(CoreSessions::sessionRecord());
    const std::string lease = Uuid::random().text();
    runtime.lease = lease;
    sessions.enable();

    // Builds a fresh valid command on every call, so each case below differs from a passing one in
    // a single point.
    auto command = [&] {
        TerminalCommand made(TerminalCommand::Action::input, runtime.session.id);
        made.epoch = runtime.session.epoch;
        made.lease = lease;
        return made;
    };
    EXPECT_NO_THROW(sessions.validateLease(command(), runtime));

    struct Case {
        const char* name;
        std::function<void(TerminalCommand&)> change;
    };
    // The epoch and the lease must both be present and equal. The lease is tried with one flipped
    // bit, one character less and one more, so a comparison of only a prefix or only the length
    // would be noticed.
    const std::vector<Case> cases{
        {"no epoch", [](TerminalCommand& c) { c.epoch.reset(); }},
        {"another epoch", [](TerminalCommand& c) { c.epoch = Uuid::random().text(); }},
        {"no lease", [](TerminalCommand& c) { c.lease.reset(); }},
        {"another lease", [](TerminalCommand& c) { c.lease = Uuid::random().text(); }},
        {"the lease one character off", [](TerminalCommand& c) { c.lease->back() ^= 1; }},
        {"the lease one character short", [](TerminalCommand& c) { c.lease->pop_back(); }},
        {"the lease one character long", [](TerminalCommand& c) { c.lease->push_back('0'); }},
        {"an empty lease", [](TerminalCommand& c) { c.lease->clear(); }},
    };
    for (const Case& test : cases) {
        TerminalCommand changed = command();
        test.change(changed);
        EXPECT_THROW(sessions.validateLease(changed, runtime), TerminalFailure) << test.name;
    }

    // Applies one change to the runtime, expects a stale failure, undoes the change and checks
    // that the same command passes again. The last step shows that the change alone caused the
    // refusal and leaves a valid state for the next case.
    auto refused = [&](const char* name, const std::function<void()>& change,
                       const std::function<void()>& undo) {
        change();
        try {
            sessions.validateLease(command(), runtime);
            ADD_FAILURE() << name << " passed";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::stale) << name;
        }
        undo();
        EXPECT_NO_THROW(sessions.validateLease(command(), runtime)) << name;
    };
    refused(
        "session ended", [&] { runtime.session.state = CoreState::exited; },
        [&] { runtime.session.state = CoreState::running; });
    // A starting session counts as live elsewhere, but it does not accept leased commands yet.
    refused(
        "starting", [&] { runtime.session.state = CoreState::starting; },
        [&] { runtime.session.state = CoreState::running; });
    refused(
        "runtime without lease", [&] { runtime.lease.reset(); }, [&] { runtime.lease = lease; });
    // Turning off removes the lease from the runtime, so enabling again is not enough and the undo
    // has to put it back.
    refused(
        "terminals off", [&] { sessions.drive(sessions.service->setEnabled(false)); },
        [&] {
            sessions.enable();
            runtime.lease = lease;
        });
    // Revoking comes last because it has no undo here.
    sessions.revoke(runtime.session.owner);
    EXPECT_THROW(sessions.validateLease(command(), runtime), TerminalFailure);
}

TEST(TerminalSessionsTest, CountsAreReportedOnceRestoredAndOnlyWhenChanged) {
    CoreSessions sessions;
    int reports = 0;
    // The handler only counts its calls; the reported numbers are read from the service.
    sessions.drive(sessions.service->setSessionCountsHandler([&reports]() -> asio::awaitable<void> {
        ++reports;
        co_return;
    }));

    sessions.reportCountsIfChanged();
    sessions.test.runReady();
    EXPECT_EQ(reports, 0) << "nothing is reported before the first restore";

    sessions.turnOnAndRestore();
    sessions.test.runReady();
    // Zero counts are still news the first time, because nothing was reported before.
    EXPECT_EQ(reports, 1) << "the first report comes even with both counts 0";
    EXPECT_EQ(sessions.reportedCounts(), (TerminalSessionCounts{0, 0}));

    auto& first = sessions.addRuntime(CoreSessions::sessionRecord());
    // The added session has changed the counts, so only the running restore holds the report back.
    sessions.setRestoring(true);
    sessions.reportCountsIfChanged();
    sessions.test.runReady();
    EXPECT_EQ(reports, 1) << "nothing is reported while a restore runs";
    sessions.setRestoring(false);

    first.fromEarlierHelper = true;
    // Two requests in a row with the same counts give one report, so the total goes from 1 to 2
    // and not to 3.
    sessions.reportCountsIfChanged();
    sessions.reportCountsIfChanged();
    sessions.test.runReady();
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(sessions.reportedCounts(), (TerminalSessionCounts{1, 1}));

    // Ended sessions count toward neither number, whatever their launch.
    auto& exited = sessions.addRuntime(CoreSessions::sessionRecord());
    exited.session.state = CoreState::exited;
    exited.fromEarlierHelper = true;
    auto& failed = sessions.addRuntime(CoreSessions::sessionRecord());
    failed.session.state = CoreState::failed;
    failed.fromEarlierHelper = true;
    // The two ended sessions leave the counts at 1 and 1, so there is nothing new to report.
    sessions.reportCountsIfChanged();
    sessions.test.runReady();
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(sessions.drive(sessions.service->sessionCounts()), (TerminalSessionCounts{1, 1}));
    EXPECT_EQ(sessions.drive(sessions.service->runningSessionCount()), 1);
}

TEST(TerminalSessionsTest, ListsLiveSessionsOfAnEarlierHelperInIdOrder) {
    CoreSessions sessions;
    std::vector<std::string> expected;
    // Of the five, index 2 belongs to the current helper and index 3 has exited. Index 4 is still
    // starting and counts as live, so 0, 1 and 4 are expected.
    for (int index = 0; index < 5; ++index) {
        auto& runtime = sessions.addRuntime(CoreSessions::sessionRecord());
        runtime.fromEarlierHelper = index != 2;
        if (index == 3) runtime.session.state = CoreState::exited;
        if (index == 4) runtime.session.state = CoreState::starting;
        if (runtime.fromEarlierHelper && index != 3) expected.push_back(runtime.session.id);
    }
    // The ids are random, so the order of creation says nothing about the order of the result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sessions.drive(sessions.service->sessionsFromEarlierHelper()), expected);
}

}  // namespace
}  // namespace corvane::terminal
