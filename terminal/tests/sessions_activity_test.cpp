/*
 * Checks how a session is judged working, waiting or idle, and what follows from that judgement.
 * The first test feeds the pure rule from a table; the later ones place runtimes in a fixture,
 * change their fields directly and ask for the activity, the next change, the presented record or
 * the notification answers. Time comes from the fixture's clock, which moves only when a test
 * advances it. Waits are coroutines behind futures, so a test runs the ready work before it
 * triggers a change and again before it looks at the future.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;
using ActivitySessions = TerminalSessionsTestAccess;
using ShownActivity = TerminalSession::Activity;
using ActivityState = TerminalSession::State;

// Lets the tables give times as plain seconds on one scale.
ReferenceDate referenceAt(double seconds) {
    return ReferenceDate{seconds};
}

// The order the cases pin down: an ended session is idle; a native report no older than the last
// event decides next; then attention, stop and the failure events; and last the age of the output.
TEST(SessionActivityTest, TheRuleTakesTheFirstMatch) {
    const ReferenceDate now = referenceAt(1000);
    // The window excludes its end. With now at 1000, output at 941 is 59 s old and counts as
    // working, while output at 940 is exactly 60 s old and does not.
    const TerminalSessions::Seconds window{60};
    struct Case {
        const char* name;
        ActivityState state;
        std::optional<std::string> event;
        // An event may lack a time. Attention then stays waiting however fresh the output is,
        // because there is nothing to compare the output with.
        std::optional<ReferenceDate> eventAt;
        ReferenceDate output;
        // The values are whether the agent works, when that was last known, and when its prompt
        // began if known.
        std::optional<TerminalNativeActivity> native;
        ShownActivity expected;
    };
    // Output up to 5 s after an attention event still belongs to it, so 900 and 905 give waiting.
    // At 960 and 966 the gap is 6 s, the event no longer holds, and output 34 s old makes the
    // session working. A native report at exactly the event's time wins over the event: both are
    // at 990 in the stop case, and the result is working.
    const std::vector<Case> cases{
        {"output 59 s ago",
         ActivityState::running,
         {},
         {},
         referenceAt(941),
         {},
         ShownActivity::working},
        {"output 60 s ago",
         ActivityState::running,
         {},
         {},
         referenceAt(940),
         {},
         ShownActivity::idle},
        {"starting counts as running",
         ActivityState::starting,
         {},
         {},
         referenceAt(990),
         {},
         ShownActivity::working},
        {"failed whatever its events",
         ActivityState::failed,
         "attention",
         {},
         referenceAt(999),
         {},
         ShownActivity::idle},
        {"exited with native work",
         ActivityState::exited,
         {},
         {},
         referenceAt(999),
         TerminalNativeActivity{true, referenceAt(999), {}},
         ShownActivity::idle},
        {"attention, output 4 s later",
         ActivityState::running,
         "attention",
         referenceAt(900),
         referenceAt(904),
         {},
         ShownActivity::waiting},
        {"attention, output 5 s later",
         ActivityState::running,
         "attention",
         referenceAt(900),
         referenceAt(905),
         {},
         ShownActivity::waiting},
        {"attention, output 6 s later",
         ActivityState::running,
         "attention",
         referenceAt(960),
         referenceAt(966),
         {},
         ShownActivity::working},
        {"attention without a time",
         ActivityState::running,
         "attention",
         {},
         referenceAt(999),
         {},
         ShownActivity::waiting},
        {"stop with fresh output",
         ActivityState::running,
         "stop",
         referenceAt(990),
         referenceAt(999),
         {},
         ShownActivity::idle},
        {"failure",
         ActivityState::running,
         "failure",
         referenceAt(990),
         referenceAt(999),
         {},
         ShownActivity::idle},
        {"process failure",
         ActivityState::running,
         "process_failure",
         referenceAt(990),
         referenceAt(999),
         {},
         ShownActivity::idle},
        {"another event",
         ActivityState::running,
         "working",
         referenceAt(990),
         referenceAt(999),
         {},
         ShownActivity::working},
        {"newer native idle", ActivityState::running, "working", referenceAt(990), referenceAt(999),
         TerminalNativeActivity{false, referenceAt(995), {}}, ShownActivity::idle},
        {"native at the event's time", ActivityState::running, "stop", referenceAt(990),
         referenceAt(900), TerminalNativeActivity{true, referenceAt(990), {}},
         ShownActivity::working},
        {"older native ignored", ActivityState::running, "stop", referenceAt(990), referenceAt(999),
         TerminalNativeActivity{true, referenceAt(980), {}}, ShownActivity::idle},
        {"native without event time",
         ActivityState::running,
         {},
         {},
         referenceAt(100),
         TerminalNativeActivity{true, referenceAt(100), {}},
         ShownActivity::working},
    };
    // The case name is printed on a mismatch, since the loop shares one line for all rows.
    for (const Case& test : cases)
        EXPECT_EQ(TerminalSessions::activity(test.state, test.event, test.eventAt, test.output, now,
                                             window, test.native),
                  test.expected)
            << test.name;
}

TEST(SessionActivityTest, OutputKeepsASessionWorkingForItsWindow) {
    ActivitySessions sessions;
    auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord());
    // A runtime that has received nothing starts out idle, so the working state below comes from
    // the received byte.
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::idle);
    sessions.received(runtime, Bytes{'x'});
    // The two advances stop on either side of the limit: 59 s after the byte is inside the window,
    // 60 s is its end.
    sessions.test.advance(59s);
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::working);
    sessions.test.advance(1s);
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::idle);

    // The agent's own log counts only while a follower reads it and its first scan is done.
    runtime.nativeActivity = TerminalNativeActivity{true, sessions.now(), {}};
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::idle);
    runtime.nativeFollowers = 1;
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::idle);
    // The output is already 60 s old here, so working can come only from the agent's log.
    runtime.nativeReady = true;
    EXPECT_EQ(sessions.activity(runtime, sessions.now()), ShownActivity::working);
}

TEST(SessionActivityTest, OutputThatChangesTheActivityWakesTheOwnersWatchers) {
    ActivitySessions sessions;
    // The references stay in use while more runtimes are added, so addRuntime must not move the
    // earlier ones.
    auto& watched = sessions.addRuntime(ActivitySessions::sessionRecord("owner-a"));
    auto& busy = sessions.addRuntime(ActivitySessions::sessionRecord("owner-a"));
    auto& foreign = sessions.addRuntime(ActivitySessions::sessionRecord("owner-b"));
    // An hour is far beyond anything this test lets pass, and the clock is not advanced, so a
    // finished future means a wake and not a timeout.
    std::future<void> ownWatcher = sessions.waitForChange(watched.session.id, 1h);
    std::future<void> foreignWatcher = sessions.waitForChange(foreign.session.id, 1h);
    // Both waits must be registered before the output arrives, or the wake would find no watcher
    // and the futures would stay open.
    sessions.test.runReady();

    sessions.received(busy, Bytes{'x'});  // idle to working: the whole catalog of owner-a changed
    sessions.test.runReady();
    // The watcher waits on another session of the same owner, so the wake goes by owner and not by
    // session.
    EXPECT_EQ(ownWatcher.wait_for(0s), std::future_status::ready);
    EXPECT_NE(foreignWatcher.wait_for(0s), std::future_status::ready);
    // The woken watcher is gone from the list and the one of owner-b remains.
    EXPECT_EQ(sessions.catalogWatcherCount(), 1u);

    // A watcher is used up by one wake, so a new wait is needed for the second half.
    std::future<void> again = sessions.waitForChange(watched.session.id, 1h);
    sessions.test.runReady();
    sessions.received(busy, Bytes{'y'});  // still working: no catalog change
    sessions.test.runReady();
    EXPECT_NE(again.wait_for(0s), std::future_status::ready);
    // Waking by hand shows that the second watcher was registered all along, so its silence after
    // the second byte was not due to a missing registration.
    sessions.wakeCatalogWatchers("owner-a");
    sessions.test.runReady();
    EXPECT_EQ(again.wait_for(0s), std::future_status::ready);
}

TEST(SessionActivityTest, NextChangeIsTheEarliestEndOfAWorkingWindow) {
    ActivitySessions sessions;
    const ReferenceDate now = sessions.now();
    // Sets the time of the last output directly, which allows sessions of different ages without
    // moving the clock.
    auto make = [&](const char* owner, double outputAgo) -> ActivitySessions::Runtime& {
        auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord(owner));
        runtime.lastOutputAt = referenceAt(now.secondsSinceReference - outputAgo);
        return runtime;
    };
    make("owner-a", 10);
    make("owner-a", 70);  // idle
    make("owner-b", 1);   // another owner
    // Attention at the moment of the last output means waiting, and waiting does not end with the
    // output window, so this session adds no candidate.
    auto& waiting = make("owner-a", 0);
    waiting.lastAgentEvent = "attention";
    waiting.lastAgentEventAt = now;
    auto& stopped = make("owner-a", 0);
    // No event time is set here. A stop makes the session idle despite output right now, so it
    // adds no candidate either.
    stopped.lastAgentEvent = "stop";

    // Only the session with output 10 s ago is working for this owner, and its window ends after
    // the remaining 50 s.
    EXPECT_EQ(sessions.nextActivityChange("owner-a", now),
              referenceAt(now.secondsSinceReference + 50));
    // Output 30 s ago leaves 30 s, which is earlier than 50, so the answer moves forward.
    make("owner-a", 30);
    EXPECT_EQ(sessions.nextActivityChange("owner-a", now),
              referenceAt(now.secondsSinceReference + 30));
    // An owner without a working session has no next change, so the caller gets no time at all.
    EXPECT_EQ(sessions.nextActivityChange("owner-c", now), std::nullopt);
}

TEST(SessionActivityTest, AttentionAlertsAreCoalescedFor30Seconds) {
    ActivitySessions sessions;
    auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord());
    const std::string id = runtime.session.id;
    const double start = sessions.now().secondsSinceReference;
    // Runs one claim to its end at a given offset from the start. A granted claim also stores its
    // time for the next one.
    auto claim = [&](double offset) {
        return sessions.drive(
            sessions.service->claimAttentionAlert(id, referenceAt(start + offset)));
    };
    EXPECT_TRUE(claim(0));
    EXPECT_FALSE(claim(29));
    // The refused claim at 29 must not store its time. If it did, this one would be just 1 s later
    // and be refused as well.
    EXPECT_TRUE(claim(30));
    // The interval now runs from the claim at 30, and 59.5 is only 29.5 s after it.
    EXPECT_FALSE(claim(59.5));
    // An unknown session has no earlier alert to measure from, so the alert is allowed.
    EXPECT_TRUE(
        sessions.drive(sessions.service->claimAttentionAlert("no-such-session", referenceAt(0))));

    // The same rule without a session: no previous alert is due at once, 29 s is too soon, and
    // exactly 30 s is enough.
    EXPECT_TRUE(TerminalSessions::attentionAlertDue(std::nullopt, referenceAt(0)));
    EXPECT_FALSE(TerminalSessions::attentionAlertDue(referenceAt(100), referenceAt(129)));
    EXPECT_TRUE(TerminalSessions::attentionAlertDue(referenceAt(100), referenceAt(130)));
}

TEST(SessionActivityTest, AWaitEndsAtWhicheverComesFirst) {
    ActivitySessions sessions;
    auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord());
    const std::string id = runtime.session.id;

    std::future<void> byCatalog = sessions.waitForChange(id, 30s);
    sessions.test.runReady();
    EXPECT_EQ(sessions.catalogWatcherCount(), 1u);
    sessions.wakeCatalogWatchers(runtime.session.owner);
    sessions.test.runReady();
    EXPECT_EQ(byCatalog.wait_for(0s), std::future_status::ready);
    // A wait ended by the catalog must also leave the session's own list of readers, or later
    // output would try to resume it again.
    EXPECT_TRUE(runtime.readers.empty());
    sessions.test.advance(30s);  // the expiry finds nothing left to resume

    std::future<void> byTime = sessions.waitForChange(id, 30s);
    sessions.test.runReady();
    // The clock stops 1 s short of the limit first, which shows that the wait does not end early.
    sessions.test.advance(29s);
    EXPECT_NE(byTime.wait_for(0s), std::future_status::ready);
    sessions.test.advance(1s);
    EXPECT_EQ(byTime.wait_for(0s), std::future_status::ready);
    // A wait that runs out has to take its catalog watcher with it. The wake below then finds
    // nobody to resume.
    EXPECT_EQ(sessions.catalogWatcherCount(), 0u);
    sessions.wakeCatalogWatchers(runtime.session.owner);
    sessions.test.runReady();
}

TEST(SessionActivityTest, PresentedSessionsCarryTheAgentsOwnPromptTiming) {
    ActivitySessions sessions;
    auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord());
    runtime.session.promptStartedAt = referenceAt(100);
    runtime.session.promptFinishedAt = referenceAt(150);
    // Output at the present moment makes the session working, without any event or log.
    runtime.lastOutputAt = sessions.now();

    TerminalSession shown = sessions.presented(runtime, sessions.now());
    EXPECT_EQ(shown.activity, ShownActivity::working);
    // No log is being followed yet, so the recorded times are shown unchanged.
    EXPECT_EQ(shown.promptStartedAt, referenceAt(100));
    EXPECT_EQ(shown.promptFinishedAt, referenceAt(150));

    runtime.nativeFollowers = 1;
    runtime.nativeReady = true;
    // The log says the agent was working at 210 on a prompt begun at 200. That start is later than
    // the recorded 100 and replaces it, and the recorded finish at 150 belongs to the earlier
    // prompt, so it is hidden.
    runtime.nativeActivity = TerminalNativeActivity{true, referenceAt(210), referenceAt(200)};
    shown = sessions.presented(runtime, sessions.now());
    EXPECT_EQ(shown.promptStartedAt, referenceAt(200));
    EXPECT_EQ(shown.promptFinishedAt, std::nullopt) << "still working";

    // Once the log reports idle, its time of 260 serves as the finish. The session is also shown
    // idle although its last output is fresh.
    runtime.nativeActivity = TerminalNativeActivity{false, referenceAt(260), referenceAt(200)};
    shown = sessions.presented(runtime, sessions.now());
    EXPECT_EQ(shown.promptFinishedAt, referenceAt(260));
    EXPECT_EQ(shown.activity, ShownActivity::idle);

    // A hook event newer than the log keeps the recorded finish.
    runtime.lastAgentEventAt = referenceAt(300);
    shown = sessions.presented(runtime, sessions.now());
    // The start is still the later of 100 and 200; the hook event at 300 affects only the finish,
    // since the log at 260 is older than the event.
    EXPECT_EQ(shown.promptStartedAt, referenceAt(200));
    EXPECT_EQ(shown.promptFinishedAt, referenceAt(150));

    // A later recorded start is kept.
    runtime.lastAgentEventAt.reset();
    // The recorded start at 250 is later than the log's 200, so it stays. With the event time
    // cleared, the log supplies the finish again.
    runtime.session.promptStartedAt = referenceAt(250);
    shown = sessions.presented(runtime, sessions.now());
    EXPECT_EQ(shown.promptStartedAt, referenceAt(250));
    EXPECT_EQ(shown.promptFinishedAt, referenceAt(260));

    // This record has no runtime behind it, so nothing can confirm the activity stored in it. It
    // is shown as unknown rather than as working.
    TerminalSession unknown = ActivitySessions::sessionRecord();
    unknown.activity = ShownActivity::working;
    EXPECT_EQ(sessions.presentedRecord(unknown, sessions.now()).activity, std::nullopt);
}

TEST(SessionActivityTest, NotificationAndInteractionSessionsRespectOwnerAndState) {
    ActivitySessions sessions;
    // Notifications are for agents, so the record's provider has to be set; the plain record
    // serves as the shell session.
    auto agentRecord = [](std::string owner) {
        TerminalSession session = ActivitySessions::sessionRecord(std::move(owner));
        session.provider = TerminalProvider::codex;
        return session;
    };
    auto& agent = sessions.addRuntime(agentRecord("owner-a"));
    auto& shell = sessions.addRuntime(ActivitySessions::sessionRecord("owner-a"));
    const std::string id = agent.session.id;
    const auto conversationFile = sessions.sessionFolder(id) / "conversation.json";
    auto notification = [&](const std::string& of) {
        return sessions.drive(sessions.service->notificationSession(of));
    };
    auto interaction = [&](const std::string& of, const std::string& owner) {
        return sessions.drive(sessions.service->interactionSession(of, owner));
    };
    auto conversation = [&](const std::string& owner) {
        return sessions.drive(sessions.service->interactionConversation(id, owner));
    };

    // The runtimes exist already, so the empty answers here depend only on the feature being off.
    EXPECT_FALSE(notification(id)) << "terminals are off";
    EXPECT_FALSE(interaction(id, "owner-a"));
    sessions.enable();
    EXPECT_EQ(notification(id), agent.session);
    // A shell session is never announced, yet its owner may interact with it, as the check further
    // down shows.
    EXPECT_FALSE(notification(shell.session.id));
    EXPECT_FALSE(notification("no-such-session"));
    EXPECT_EQ(interaction(id, "owner-a"), agent.session);
    EXPECT_EQ(interaction(shell.session.id, "owner-a"), shell.session);
    // The session exists and is running; the wrong owner alone is enough for an empty answer.
    EXPECT_FALSE(interaction(id, "owner-b"));

    EXPECT_FALSE(conversation("owner-a")) << "no conversation.json";
    TerminalFiles::write(std::string("thread-1"), conversationFile);
    // The conversation id is read from the file on each call, so the rewrites below take effect
    // without touching the runtime.
    EXPECT_EQ(conversation("owner-a"), "thread-1");
    EXPECT_FALSE(conversation("owner-b"));
    // The spaces make the id invalid, and an invalid stored id counts as none instead of being
    // passed on.
    TerminalFiles::write(std::string("not a valid id"), conversationFile);
    EXPECT_FALSE(conversation("owner-a"));
    // A valid id is put back first, so the next refusal can be due only to the exited state.
    TerminalFiles::write(std::string("thread-1"), conversationFile);
    agent.session.state = ActivityState::exited;
    EXPECT_FALSE(conversation("owner-a"));
    agent.session.state = ActivityState::running;

    // Turns: announced only for a session with a saved conversation and the current turn.
    agent.agentTurn = "turn-1";
    // The conversation file still holds "thread-1" and the state is running again, which the turn
    // needs besides its own value and the right owner.
    EXPECT_EQ(sessions.drive(sessions.service->notificationTurn(id, "owner-a")), "turn-1");
    EXPECT_FALSE(sessions.drive(sessions.service->notificationTurn(id, "owner-b")));
    // A note for a turn that is not the current one is dropped, so a late message cannot mark the
    // running turn as announced.
    sessions.drive(sessions.service->noteExplicitNotification(id, "owner-a", "turn-0"));
    EXPECT_FALSE(sessions.drive(sessions.service->hasExplicitNotification(id)));
    sessions.drive(sessions.service->noteExplicitNotification(id, "owner-a", "turn-1"));
    EXPECT_TRUE(sessions.drive(sessions.service->hasExplicitNotification(id)));
    // The mark belongs to its turn. When the turn changes, the old mark no longer counts and needs
    // no clearing.
    agent.agentTurn = "turn-2";
    EXPECT_FALSE(sessions.drive(sessions.service->hasExplicitNotification(id)));
    agent.agentTurnStarted = referenceAt(5);
    EXPECT_EQ(sessions.drive(sessions.service->agentTurnStarted(id)), referenceAt(5));

    // Terminals are still on here, so revoking the owner is enough by itself to hide the session.
    sessions.revoke("owner-a");
    EXPECT_FALSE(notification(id));
    EXPECT_FALSE(interaction(id, "owner-a"));
}

TEST(SessionActivityTest, FailedExitsOfAgentsAreNotified) {
    using P = TerminalProvider;
    EXPECT_TRUE(TerminalSessions::shouldNotifyFailedExit(P::codex, 1, false));
    // A negative code counts as a failure like any other code that is not 0.
    EXPECT_TRUE(TerminalSessions::shouldNotifyFailedExit(P::claude, -9, false));
    EXPECT_FALSE(TerminalSessions::shouldNotifyFailedExit(P::codex, 0, false));
    // An unknown exit code is not treated as a failure.
    EXPECT_FALSE(TerminalSessions::shouldNotifyFailedExit(P::codex, std::nullopt, false));
    // The last argument suppresses the notice even for an agent that failed.
    EXPECT_FALSE(TerminalSessions::shouldNotifyFailedExit(P::codex, 1, true));
    EXPECT_FALSE(TerminalSessions::shouldNotifyFailedExit(P::shell, 1, false));
}

TEST(SessionActivityTest, CodexModelsAreCachedByModificationTime) {
    testing::TempFolder codexHome;
    ActivitySessions sessions([&](TerminalSessions::Configuration& configuration) {
        // Points the lookup at a temporary folder, so the result does not depend on an
        // installation on the test machine.
        configuration.environment["CODEX_HOME"] = codexHome.path().string();
    });
    const auto cache = codexHome / "models_cache.json";
    auto writeCatalog = [&](const std::string& slug, std::int64_t modified) {
        // The stream is a temporary that closes at the end of this statement. The text is
        // therefore on disk before the time is set below; a later flush would change the time
        // again.
        std::ofstream(cache) << R"({"models":[{"slug":")" << slug << R"(","display_name":")" << slug
                             << R"(","visibility":"list","priority":1}]})";
        // Both times are set to whole seconds by hand, so two writes can share a modification time
        // or differ whatever the clock says.
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);
    };
    auto slugs = [&] {
        std::vector<std::string> listed;
        for (const auto& model : sessions.codexModels())
            listed.push_back(model.slug);
        return listed;
    };

    EXPECT_TRUE(slugs().empty()) << "no cache file";
    writeCatalog("gpt-a", 1'000);
    const auto first = slugs();
    EXPECT_EQ(first, std::vector<std::string>{"gpt-a"});
    writeCatalog("gpt-b", 1'000);
    // The file already names "gpt-b", but its time is still 1000, so the stored list with "gpt-a"
    // is returned without reading it.
    EXPECT_EQ(slugs(), first) << "the same modification time answers from the cache";
    writeCatalog("gpt-b", 2'000);
    EXPECT_EQ(slugs(), std::vector<std::string>{"gpt-b"});

    // One byte over the limit. Resizing also changes the modification time, so the earlier list no
    // longer answers and the file is refused for its size.
    std::filesystem::resize_file(cache, TerminalSessions::codexModelCacheLimit + 1);
    EXPECT_TRUE(slugs().empty());
}

TEST(SessionActivityTest, TheAgentEventComesFromTheRuntimeOrItsFile) {
    ActivitySessions sessions;
    auto& runtime = sessions.addRuntime(ActivitySessions::sessionRecord());
    const auto file = sessions.sessionFolder(runtime.session.id) / "agent-event.json";
    // Neither the runtime nor a file has an event yet, and the missing file is not an error.
    EXPECT_EQ(sessions.agentEvent(runtime), std::nullopt);
    TerminalFiles::write(std::map<std::string, std::string>{{"event", "stop"}}, file);
    EXPECT_EQ(sessions.agentEvent(runtime), "stop");
    // The file still says "stop", so this shows that the runtime's own event comes first.
    runtime.lastAgentEvent = "attention";
    EXPECT_EQ(sessions.agentEvent(runtime), "attention");
    runtime.lastAgentEvent.reset();
    // The event is a number instead of text. Such a file gives no event and must not throw, since
    // the runtime has none to fall back on.
    TerminalFiles::writeData(asBytes(std::string_view(R"({"event":1})")), file);
    EXPECT_EQ(sessions.agentEvent(runtime), std::nullopt);
}

}  // namespace
}  // namespace corvane::terminal
