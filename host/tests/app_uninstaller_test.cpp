/*
 * Drives the uninstall flow from request to end with scripted steps, checking what runs, which
 * phases are published and what a failure says. A test scripts the outcomes in the fake,
 * makeUninstaller wires the fake, the installed flag and a phase recorder into a new
 * AppUninstaller, and runConfirmed asks, confirms and drains the executor. Results are then read
 * from the current phase, the recorded phases and the fake's call log. The last test checks the
 * text helpers by themselves.
 */
#include "corvane/host/app_uninstaller.hpp"

#include <gtest/gtest.h>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::host {
namespace {

using Phase = AppUninstaller::Phase;
using Step = AppUninstaller::Step;
using ClientKind = CorvaneServiceClientError::Kind;

// Fake steps, named so: each outcome is scripted, and each call is written down.
struct FakeSteps {
    // Throwing from one of these hooks makes its step fail; the empty default lets it succeed.
    // Each hook runs after its step is logged, so a failed step still shows in calls.
    std::function<void()> prepareFails = [] {};
    std::function<void()> turnOffFails = [] {};
    // These problems are returned, not thrown: an empty list is the success case.
    std::vector<std::string> integrationProblems;
    std::function<void()> recordFails = [] {};
    std::function<void()> trashFails = [] {};
    std::vector<std::string> calls;

    // The lambdas keep a pointer to this fake, so it must stay at its address while they are in
    // use. Outcomes are looked up when a step runs, so they may still be scripted after this call.
    AppUninstaller::Steps steps() {
        AppUninstaller::Steps steps;
        steps.begin = [this] { calls.push_back("begin"); };
        // The coroutine reaches the fake through the lambda object, so the stored step must
        // outlive the awaitable it returns. Its body, log entry included, runs only once awaited.
        steps.prepareHelper = [this]() -> asio::awaitable<void> {
            calls.push_back("prepareHelper");
            prepareFails();
            co_return;
        };
        steps.turnOffRemoteAccess = [this]() -> asio::awaitable<void> {
            calls.push_back("turnOffRemoteAccess");
            turnOffFails();
            co_return;
        };
        steps.removeIntegrations = [this]() -> asio::awaitable<std::vector<std::string>> {
            calls.push_back("removeIntegrations");
            co_return integrationProblems;
        };
        steps.deleteAdoptionRecord = [this] {
            calls.push_back("deleteAdoptionRecord");
            recordFails();
        };
        steps.trashApp = [this]() -> asio::awaitable<void> {
            calls.push_back("trashApp");
            trashFails();
            co_return;
        };
        steps.quit = [this] { calls.push_back("quit"); };
        steps.restore = [this] { calls.push_back("restore"); };
        steps.openLoginItems = [this] { calls.push_back("openLoginItems"); };
        return steps;
    }
};

class AppUninstallerTest : public ::testing::Test {
  protected:
    std::shared_ptr<AppUninstaller> makeUninstaller() {
        // The flag is read at each call rather than copied, so a test can flip it after the
        // uninstaller exists.
        auto uninstaller =
            AppUninstaller::create(test.executor(), fake.steps(), [this] { return installed; });
        // The callback shares ownership of the list, so it can write there even if the fixture has
        // moved on to a newer one. The idle phase at the time of subscribing is not recorded: the
        // first entry is the first change.
        phases = std::make_shared<std::vector<Phase>>();
        watch = uninstaller->phase().subscribe(
            [phases = phases](const Phase& phase) { phases->push_back(phase); });
        return uninstaller;
    }
    // Asks from the main window, confirms and runs the flow to its end.
    Phase runConfirmed(AppUninstaller& uninstaller) {
        uninstaller.requestUninstall(AppUninstaller::Host::main);
        uninstaller.confirm();
        // confirm has already published running(terminals) by now, but the flow reaches its end
        // only when the executor is drained.
        test.runReady();
        return uninstaller.phase().value();
    }

    TestExecutor test;
    FakeSteps fake;
    bool installed = true;
    std::shared_ptr<std::vector<Phase>> phases;
    Published<Phase>::Subscription watch;
};

// Calls and phases are compared as whole lists, so an extra, missing or swapped entry fails. begin
// and quit have no running phase of their own; the five steps between them have one each, from
// prepareHelper under terminals to trashApp under trash.
TEST_F(AppUninstallerTest, AllStepsInOrderThenTheAppQuits) {
    const auto uninstaller = makeUninstaller();
    EXPECT_EQ(runConfirmed(*uninstaller), Phase::finished());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"begin", "prepareHelper", "turnOffRemoteAccess",
                                                    "removeIntegrations", "deleteAdoptionRecord",
                                                    "trashApp", "quit"}));
    EXPECT_EQ(*phases,
              (std::vector<Phase>{Phase::confirming(), Phase::running(Step::terminals),
                                  Phase::running(Step::remoteAccess),
                                  Phase::running(Step::integrations), Phase::running(Step::record),
                                  Phase::running(Step::trash), Phase::finished()}));
    EXPECT_EQ(uninstaller->host().value(), AppUninstaller::Host::main);
}

// A failed step does not stop the ones up to deleteAdoptionRecord, but trashApp runs only if none
// before it failed. Any failure here ends in one restore and no quit.
TEST_F(AppUninstallerTest, FailuresAreCollectedTheAppIsRestoredAndStays) {
    struct Case {
        const char* name;
        std::function<void(FakeSteps&)> script;
        AppUninstaller::Failure failure;
        // Whether the trash step is reached, not whether it succeeds: it is true for the two cases
        // where that step throws.
        bool trashed;
    };
    const std::string trashMessage =
        "Corvane could not be moved to the Trash. Move it there in the file manager.";
    const Case cases[] = {
        {"an unreachable service, remote access stays on",
         [](FakeSteps& f) {
             // Two steps throw but one sentence is expected, the one about remote access: the
             // timeout adds none of its own, unlike the refusal in the next case.
             f.prepareFails = [] { throw CorvaneServiceClientError(ClientKind::timedOut); };
             f.turnOffFails = [] { throw RemoteAccessError(); };
         },
         {{"Corvane's background service did not stop, so remote access is still on. Try turning "
           "it off again."},
          true},
         false},
        {"the service refuses, every later step still runs",
         [](FakeSteps& f) {
             f.prepareFails = [] {
                 // The padding checks the trimming: the message comes out as "Sessions are busy."
                 // after the step's own sentence.
                 throw CorvaneServiceClientError(ClientKind::service, "  Sessions are busy \n");
             };
             f.integrationProblems = {"Codex still has a Corvane entry in ~/.codex/config.toml."};
             // An empty message leaves just the step's own sentence, with nothing appended.
             f.recordFails = [] { throw std::runtime_error(""); };
         },
         {{"Corvane could not end its terminal sessions. Sessions are busy.",
           "Codex still has a Corvane entry in ~/.codex/config.toml.",
           "Corvane could not remove its background service record."},
          false},
         false},
        {"only the trash fails",
         [](FakeSteps& f) { f.trashFails = [] { throw std::runtime_error("x?"); }; },
         {{trashMessage + " x?"}, false},
         true},
        {"the trash fails without a word",
         [](FakeSteps& f) { f.trashFails = [] { throw std::runtime_error(" "); }; },
         {{trashMessage}, false},
         true},
    };
    for (const Case& c : cases) {
        // Assigning in place clears the previous case's hooks and calls while keeping the address
        // that the steps point to.
        fake = FakeSteps();
        c.script(fake);
        const auto uninstaller = makeUninstaller();
        EXPECT_EQ(runConfirmed(*uninstaller), Phase::failed(c.failure)) << c.name;
        // One restore covers the whole run, even in the second case, where three steps report a
        // problem.
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "restore"), 1) << c.name;
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "trashApp"), c.trashed ? 1 : 0)
            << c.name;
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "quit"), 0) << c.name;
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "deleteAdoptionRecord"), 1)
            << c.name;

        // Dismissing a failure that left the app in place returns to the idle phase and clears the
        // host, so the uninstall can be asked for again.
        uninstaller->dismiss();
        EXPECT_EQ(uninstaller->phase().value(), Phase()) << c.name;
        EXPECT_EQ(uninstaller->host().value(), std::nullopt) << c.name;
    }
}

// The running copy went to the Trash but something else stays: nothing is restored, the sheet
// names what stays, and Done ends the app, which has nothing left to run from.
TEST_F(AppUninstallerTest, WhatTheTrashLeavesBehindIsNamedAndDoneQuits) {
    const std::vector<std::string> left{
        "Corvane is still installed at /opt/Corvane. Move it to the Trash in the file manager.",
        "Corvane Microphone is still registered in /home/u/.config/autostart/"
        "corvane-microphone.desktop. Remove that file in the file manager."};
    // LeftBehind carries complete sentences: they become the failure's messages as they are,
    // without the "could not be moved" sentence other trash errors get.
    fake.trashFails = [left] { throw AppUninstaller::LeftBehind(left); };
    const auto uninstaller = makeUninstaller();
    EXPECT_EQ(runConfirmed(*uninstaller), Phase::failed({left, false, true}));
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "restore"), 0);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "quit"), 0);

    uninstaller->dismiss();
    EXPECT_EQ(uninstaller->phase().value(), Phase::finished());
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "quit"), 1);
    EXPECT_EQ(uninstaller->host().value(), AppUninstaller::Host::main);
    // The phase is finished by now, so a second dismiss must not quit again.
    uninstaller->dismiss();
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "quit"), 1);
}

// Calls made in the wrong phase must be ignored without changing the phase or the host.
TEST_F(AppUninstallerTest, EachOperationActsOnlyInItsPhase) {
    installed = false;
    const auto uninstaller = makeUninstaller();
    uninstaller->requestUninstall(AppUninstaller::Host::settings);
    EXPECT_EQ(uninstaller->phase().value(), Phase());

    installed = true;
    uninstaller->confirm();
    uninstaller->dismiss();
    EXPECT_EQ(uninstaller->phase().value(), Phase());
    uninstaller->requestUninstall(AppUninstaller::Host::settings);
    // The sheet is already up for settings, so a second request must not move it to the main
    // window.
    uninstaller->requestUninstall(AppUninstaller::Host::main);
    EXPECT_EQ(uninstaller->host().value(), AppUninstaller::Host::settings);
    // Only cancel leaves the confirming phase; dismiss is for a failure.
    uninstaller->dismiss();
    EXPECT_EQ(uninstaller->phase().value(), Phase::confirming());
    uninstaller->cancel();
    EXPECT_EQ(uninstaller->phase().value(), Phase());
    EXPECT_EQ(uninstaller->host().value(), std::nullopt);

    uninstaller->requestUninstall(AppUninstaller::Host::main);
    // The executor is not drained until after these four calls, which holds the flow at its first
    // phase. The second confirm, the cancel and the dismiss all meet a running uninstall, and the
    // single "begin" at the end shows that no second run started.
    uninstaller->confirm();
    uninstaller->confirm();
    uninstaller->cancel();
    uninstaller->dismiss();
    EXPECT_EQ(uninstaller->phase().value(), Phase::running(Step::terminals));
    test.runReady();
    EXPECT_EQ(uninstaller->phase().value(), Phase::finished());
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "begin"), 1);
}

// Surrounding whitespace goes, and a full stop is added only where the text does not already end
// in a mark. The ellipsis takes several bytes in UTF-8, so looking at the last byte alone would
// not recognise it.
TEST(AppUninstallerSentence, TrimsAndEndsEachSentenceOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \n\t", ""},
        {"Done", "Done."},
        {"  Done.\n", "Done."},
        {"Really?", "Really?"},
        {"Wait…", "Wait…"},
        {"Stop!", "Stop!"},
        {"a. b", "a. b."},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(AppUninstaller::sentence(text), expected) << '"' << text << '"';
    // A blank detail adds neither a space nor a stray full stop.
    EXPECT_EQ(AppUninstaller::problem("It failed.", " "), "It failed.");
    EXPECT_EQ(AppUninstaller::problem("It failed.", "because"), "It failed. because.");
}

}  // namespace
}  // namespace corvane::host
