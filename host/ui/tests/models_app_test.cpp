// The app's entry jobs over a scripted login item and a scripted service on a real control
// socket (manual clock), the tray's content for each registration, the todo command's limit, and
// the order the app makes its models in.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <thread>

#include "app/app_models.hpp"
#include "app/entry_jobs.hpp"
#include "app/menu_bar_content.hpp"
#include "app/todo_command.hpp"
#include "corvane/platform/user_service.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "scripted_service_fake.hpp"
#include "setup_fixture.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = user_service::Status;
using State = BackgroundServiceManager::State;

// A login item whose answers the test scripts: registrations fail while `failures` is above 0.
struct ScriptedLoginItem {
    // Tests set this directly to choose the starting state. Afterwards a successful register makes
    // it enabled, and a successful unregister makes it notRegistered unless the flag below holds
    // it back.
    Status status = Status::notRegistered;
    // Counts down by one with each failing attempt: 1 makes the first registration throw and the
    // second succeed, while 2 outlasts a job that retries once.
    int registrationFailures = 0;
    bool unregisterFails = false;
    // Unregistering then returns without an error but leaves the status as it was, which is a
    // different case from `unregisterFails`, where the call throws.
    bool unregisterLeavesItRegistered = false;
    // One log in call order. The fixture adds "adopt" and "restart" to it, so comparing this one
    // vector checks the order across the login item, the adoption and the service manager.
    std::vector<std::string> calls;

    // The closures hold `this` and read the fields when called, so a test can change the script
    // between jobs. The item must stay in place for as long as the controls are used.
    LoginItemControls controls() {
        LoginItemControls login;
        login.status = [this] { return status; };
        login.registerItem = [this] { return registerItem(); };
        login.unregisterItem = [this] { return unregisterItem(); };
        return login;
    }
    asio::awaitable<void> registerItem() {
        // Logged before the outcome is decided, so a failed attempt counts too: one failure and
        // its retry leave "register" twice.
        calls.push_back("register");
        if (registrationFailures > 0) {
            --registrationFailures;
            throw user_service::UserServiceError("The background service could not be turned on.");
        }
        status = Status::enabled;
        co_return;
    }
    asio::awaitable<void> unregisterItem() {
        calls.push_back("unregister");
        if (unregisterFails)
            throw user_service::UserServiceError("The background service could not be turned off.");
        if (!unregisterLeavesItRegistered) status = Status::notRegistered;
        co_return;
    }
};

class EntryJobsTest : public ::testing::Test {
  protected:
    // The process id keeps test processes running at the same time out of each other's folder and
    // socket.
    EntryJobsTest()
        : folder(fs::temp_directory_path() / ("corvane-entry-" + std::to_string(::getpid()))) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        socket = folder / "control";
        helper = std::make_unique<ScriptedServiceFake>(test, socket);
    }
    ~EntryJobsTest() override {
        // The scripted service goes before its folder is deleted, because its socket lives there,
        // and while the executor it was built on still exists. The error code overload below keeps
        // a failed clean-up from throwing out of the destructor.
        helper.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Each call builds a fresh set with a new client, but all sets share the fixture's login item,
    // its log and the one scripted service. The closures capture the fixture, so the services must
    // not outlive it.
    EntryServices services() {
        EntryServices services;
        services.login = login.controls();
        services.adopt = [this] { login.calls.push_back("adopt"); };
        services.makeManager = [this] {
            BackgroundServiceManager::Operations operations;
            operations.login = login.controls();
            operations.isInstalled = [] { return true; };
            operations.adoption = [this] {
                login.calls.push_back("adopt");
                return HelperAdoptionRecordWriter::Outcome::skipped(
                    HelperAdoptionRecordWriter::Skip::fixture);
            };
            // The loaded, installed and complete answers are fixed to true, so the restart result
            // is the only part of the manager's operations, apart from the login item, that a test
            // varies.
            operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return true; };
            operations.kickstart = [this]() -> asio::awaitable<bool> {
                login.calls.push_back("restart");
                co_return restartSucceeds;
            };
            operations.bundleIsComplete = [] { return true; };
            return BackgroundServiceManager::create(test.executor(), std::move(operations));
        };
        // The scripted service runs inside the test process, so the executable at the other end of
        // the socket is the test binary itself, and that is the one path the client is told to
        // accept.
        services.client = std::make_shared<CorvaneServiceClient>(
            test.executor(),
            CorvaneServiceClient::Options{
                socket, local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        // The build that a running service's `helperBuild` is held against: a service reporting
        // "42" is left running and one reporting "41" is restarted.
        services.build = "42";
        return services;
    }

    // Starts the job; `finished` holds its outcome once it ended.
    void start(std::vector<std::string> arguments) {
        // The job parser expects a whole command line, so the program's path goes in front of the
        // options the test gives.
        arguments.insert(arguments.begin(), "/opt/Corvane/bin/corvane");
        // Without this, the outcome of an earlier start in the same test would end the loop below
        // at once and be checked as if it were new.
        finished.reset();
        asio::co_spawn(test.executor(), runEntryJob(entryJob(arguments), arguments, services()),
                       [this](std::exception_ptr error, EntryOutcome outcome) {
                           // The job is expected to report failure in its outcome, not by
                           // throwing. If it throws, this returns early and `finished` stays
                           // empty.
                           ASSERT_FALSE(error);
                           finished = std::move(outcome);
                       });
        runUntilFinished();
    }
    // Runs the executor, and the socket's real input and output, until the job ended or the
    // safety net of a minute passes.
    void runUntilFinished() {
        // Measured on the real clock, since the manual one moves only when a test advances it and
        // could not bound the wait.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            const std::size_t ran = test.runReady();
            // A job waiting on the manual clock goes on only when the test moves it.
            if (ran == 0 && waitsForClock) return;
            // Nothing ready does not mean nothing pending: bytes may still be on their way through
            // the real socket, so the loop gives up its time slice and looks again.
            if (ran == 0) std::this_thread::yield();
        }
    }

    // A complete answer, from which the refusal cases take one part away. The pin holds "+", "/"
    // and "=" to show the encoding: "pin+/=" comes out as "pin%2B/%3D".
    static service_protocol::ServiceSnapshot invitation() {
        service_protocol::ServiceSnapshot snapshot;
        snapshot.host = "192.168.1.20";
        snapshot.port = 47815;
        snapshot.publicKeyPin = "pin+/=";
        snapshot.pairingToken = "tok";
        return snapshot;
    }

    // Declared first and so destroyed last, because the scripted service is built on this
    // executor.
    TestExecutor test;
    fs::path folder;
    fs::path socket;
    std::unique_ptr<ScriptedServiceFake> helper;
    ScriptedLoginItem login;
    bool restartSucceeds = true;
    // When set, `start` returns at the first moment nothing is ready, even if a socket reply were
    // still on its way. It therefore suits jobs that wait on the clock alone, and it stays set for
    // later starts in the same test.
    bool waitsForClock = false;
    std::optional<EntryOutcome> finished;
};

TEST(EntryJobChoice, TakesTheFirstOptionInItsOrderAndTheValueAfterThePairingHost) {
    // Where two job options meet, the winner is listed second, so the result follows a fixed
    // priority and not the position: finishing an update, then refreshing, then unregistering,
    // then the invitation. The last row shows that an option must match as a whole word.
    const std::vector<std::pair<std::vector<std::string>, EntryJob>> cases = {
        {{"corvane"}, EntryJob::app},
        {{"corvane", "--reopen-after-update"}, EntryJob::app},
        {{"corvane", "--unregister-service", "--finish-background-update"},
         EntryJob::finishBackgroundUpdate},
        {{"corvane", "--pairing-invitation", "--refresh-service-registration"},
         EntryJob::refreshServiceRegistration},
        {{"corvane", "--pairing-invitation", "--unregister-service"}, EntryJob::unregisterService},
        {{"corvane", "--pairing-host", "--pairing-invitation"}, EntryJob::pairingInvitation},
        {{"corvane", "--pairing-invitation=1"}, EntryJob::app},
    };
    for (const auto& [arguments, job] : cases)
        EXPECT_EQ(entryJob(arguments), job) << arguments[1];

    using Args = std::vector<std::string>;
    // The first "--pairing-host" decides, and the word after it is taken as it is, even when it
    // looks like another option: "--x" wins over the later "y".
    EXPECT_EQ(pairingHostOverride(Args{"c", "--pairing-host", "--x", "--pairing-host", "y"}),
              "--x");
    // An empty value is still a value and differs from none: none falls back to the service's own
    // host, while an empty one leads to a refusal.
    EXPECT_EQ(pairingHostOverride(Args{"c", "--pairing-host", ""}), "");
    EXPECT_EQ(pairingHostOverride(Args{"c", "--pairing-invitation", "--pairing-host"}),
              std::nullopt);
    EXPECT_EQ(pairingHostOverride(Args{"c", "--pairing-invitation"}), std::nullopt);
}

TEST_F(EntryJobsTest, PrintsTheInvitationWithTheOverrideEncodedAsOneValue) {
    helper->answers[std::string(service_protocol::selector::createPairingInvitation)] =
        invitation();
    // Unencoded, this host would add a second token to the link. Encoded, "h&token=x" becomes
    // "h%26token%3Dx" and the service's "tok" stays the only token.
    start({"--pairing-invitation", "--pairing-host", "h&token=x"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{"corvane://pair?version=1&host=h%26token%3Dx&port=47815"
                                       "&pin=pin%2B/%3D&token=tok\n",
                                       {},
                                       0,
                                       false}));

    // "--pairing-host" at the end: the service's own host.
    start({"--pairing-invitation", "--pairing-host"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->output,
              "corvane://pair?version=1&host=192.168.1.20&port=47815&pin=pin%2B/%3D&token=tok\n");
}

TEST_F(EntryJobsTest, RefusesAnInvitationWithoutAnAddressOrWhenTheServiceRefuses) {
    const std::string noAddress =
        "error: the background service has no address or invitation to offer\n";
    const std::string selector(service_protocol::selector::createPairingInvitation);
    auto without = [](auto change) {
        service_protocol::ServiceSnapshot snapshot = invitation();
        change(snapshot);
        return snapshot;
    };
    // Each row spoils one needed part of a complete invitation. An empty override does not fall
    // back to the service's host, 65536 is one above the highest port, and in the last row a good
    // override does not make up for the absent token.
    const std::vector<std::pair<service_protocol::ServiceSnapshot, std::vector<std::string>>>
        cases = {
            {invitation(), {"--pairing-host", ""}},
            {without([](auto& s) { s.host = ""; }), {}},
            {without([](auto& s) { s.port.reset(); }), {}},
            {without([](auto& s) { s.port = 65536; }), {}},
            {without([](auto& s) { s.publicKeyPin.reset(); }), {}},
            {without([](auto& s) { s.pairingToken.reset(); }), {"--pairing-host", "h"}},
        };
    for (const auto& [snapshot, extra] : cases) {
        helper->answers[selector] = snapshot;
        std::vector<std::string> arguments{"--pairing-invitation"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        start(arguments);
        ASSERT_TRUE(finished);
        EXPECT_EQ(*finished, (EntryOutcome{{}, noAddress, 1, false}));
    }

    // The answer from the last case, without a token, is still in place. The different error text
    // expected here shows that the refusal takes effect over it.
    helper->refusals[selector] = "Pairing is paused.";
    start({"--pairing-invitation"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(
        *finished,
        (EntryOutcome{{}, "error: pairing invitation failed (Pairing is paused.)\n", 1, false}));
}

TEST_F(EntryJobsTest, UnregistersOnlyARegisteredServiceAndChecksItIsGone) {
    // The fixture starts unregistered, so the wanted end state already holds: the job reports
    // success without calling the login item.
    start({"--unregister-service"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{"ok\n", {}, 0, false}));
    EXPECT_TRUE(login.calls.empty());

    // A service still waiting for approval counts as registered and has to be removed as well.
    login.status = Status::requiresApproval;
    start({"--unregister-service"});
    EXPECT_EQ(*finished, (EntryOutcome{"ok\n", {}, 0, false}));
    EXPECT_EQ(login.calls, std::vector<std::string>{"unregister"});

    login.status = Status::enabled;
    login.unregisterFails = true;
    start({"--unregister-service"});
    EXPECT_EQ(*finished,
              (EntryOutcome{{},
                            "error: unregister failed (The background service could not be "
                            "turned off.)\n",
                            1,
                            false}));

    login.unregisterFails = false;
    // The call succeeds but the status stays enabled. The job exits with 1 and prints nothing,
    // neither "ok" nor an error, so success rests on the status afterwards and not on the call's
    // return.
    login.unregisterLeavesItRegistered = true;
    start({"--unregister-service"});
    EXPECT_EQ(*finished, (EntryOutcome{{}, {}, 1, false}));
}

TEST_F(EntryJobsTest, RefreshesTheRegistrationWithOneRetryOneSecondLater) {
    start({"--refresh-service-registration"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished,
              (EntryOutcome{{}, "error: background service is not registered\n", 1, false}));
    // The registration is checked before anything else, so not even the adoption has run.
    EXPECT_TRUE(login.calls.empty());

    // The first registration fails: the second comes one second later, and only "ok" shows.
    login.status = Status::enabled;
    // One failure gives the sequence adopt, unregister, register (throws), one second's wait,
    // register (succeeds). The error of the first attempt is not printed.
    login.registrationFailures = 1;
    waitsForClock = true;
    start({"--refresh-service-registration"});
    // 999 ms leaves the job waiting and one more completes the second, which pins the delay from
    // both sides.
    test.advance(999ms);
    EXPECT_FALSE(finished);
    test.advance(1ms);
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{"ok\n", {}, 0, false}));
    EXPECT_EQ(login.calls,
              (std::vector<std::string>{"adopt", "unregister", "register", "register"}));

    login.status = Status::enabled;
    // Both attempts fail, so the retry is not repeated and the error reaches the output.
    login.registrationFailures = 2;
    start({"--refresh-service-registration"});
    test.advance(1s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{{},
                                       "error: service registration failed (The background "
                                       "service could not be turned on.)\n",
                                       1,
                                       false}));
}

TEST_F(EntryJobsTest, FinishesAnUpdateByRestartingAServiceOfAnotherBuild) {
    const std::string snapshot(service_protocol::selector::fetchSnapshot);
    // Not registered: nothing asked, nothing restarted.
    start({"--finish-background-update"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{{}, {}, 0, false}));
    // Adoption comes first here even without a registration, unlike in the refresh job, but the
    // service is not contacted.
    EXPECT_TRUE(helper->received.empty());
    EXPECT_EQ(login.calls, std::vector<std::string>{"adopt"});

    // The same build runs: no restart; "--reopen-after-update" goes on as the app.
    login.status = Status::enabled;
    // Cleared so that the comparison below covers this start alone.
    login.calls.clear();
    service_protocol::ServiceSnapshot running;
    running.helperBuild = "42";
    helper->answers[snapshot] = running;
    start({"--finish-background-update", "--reopen-after-update"});
    ASSERT_TRUE(finished);
    // The last member is true only because "--reopen-after-update" was given; the same job without
    // that option, above, ended with false.
    EXPECT_EQ(*finished, (EntryOutcome{{}, {}, 0, true}));
    EXPECT_EQ(helper->received, std::vector<std::string>{snapshot});
    EXPECT_EQ(login.calls, std::vector<std::string>{"adopt"});

    // Another build: restarted; a failed restart exits 1 and does not start the app.
    running.helperBuild = "41";
    // The map holds its own copy of the snapshot, so a change to `running` counts only once it is
    // assigned again.
    helper->answers[snapshot] = running;
    restartSucceeds = false;
    login.calls.clear();
    start({"--finish-background-update", "--reopen-after-update"});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (EntryOutcome{{}, {}, 1, false}));
    EXPECT_EQ(login.calls, (std::vector<std::string>{"adopt", "restart"}));
}

// The tray's menu for each registration.
TEST(MenuBarContentTest, FollowsTheRegistrationAndTheInstalledCopy) {
    using Item = MenuBarContent::RemoteAccessItem;
    // The common base for the cases: setup was finished before, so the status line speaks about
    // remote access and not about setup steps.
    SetupInputs completed = setup_test::upInputs();
    completed.setupCompletedBefore = true;
    completed.service = ServiceRegistration::notRegistered;

    // The values after the setup inputs are, in order, the registration state, whether it is
    // changing, whether the app is an installed copy, and whether it can be turned off.
    MenuBarInputs off{completed, State::notRegistered, false, true, false};
    const MenuBarContent offContent = menuBarContent(off);
    EXPECT_EQ(offContent.status, "Remote Access is off");
    EXPECT_EQ(offContent.remoteAccess, (Item{Item::Kind::turnOn, true}));
    EXPECT_EQ(offContent.quitToolTip, "");

    SetupInputs fresh = completed;
    fresh.setupCompletedBefore = false;
    const MenuBarContent freshContent =
        menuBarContent({fresh, State::notRegistered, false, true, false});
    // Before setup is finished, the status is the setup summary's title. Comparing with the plan
    // itself keeps the test independent of that title's wording.
    EXPECT_EQ(freshContent.status,
              SetupPlan::summary(SetupPlan::steps(fresh), fresh, SetupPhase::idle()).title);
    EXPECT_NE(freshContent.status, "Remote Access is off");

    struct Case {
        State state;
        bool changing;
        bool installed;
        bool canTurnOff;
        std::optional<Item> item;
        std::string tooltip;
    };
    // "Turn on" is disabled when the copy is not installed or a change is under way. The quit
    // tooltip goes with the "turn off" item, even a disabled one. The unavailable state offers no
    // item at all, although turning off is allowed in that row.
    const std::vector<Case> cases = {
        {State::notRegistered, false, false, false, Item{Item::Kind::turnOn, false}, ""},
        {State::notRegistered, true, true, false, Item{Item::Kind::turnOn, false}, ""},
        {State::requiresApproval, false, true, true, Item{Item::Kind::turnOff, true},
         "Remote access stays on."},
        {State::enabled, true, true, false, Item{Item::Kind::turnOff, false},
         "Remote access stays on."},
        {State::unavailable, false, true, true, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SetupInputs in = completed;
        // Derived from the same state as the menu input, so the two views of the registration
        // cannot disagree within a case.
        in.service = serviceRegistration(c.state);
        const MenuBarContent content =
            menuBarContent({in, c.state, c.changing, c.installed, c.canTurnOff});
        EXPECT_EQ(content.remoteAccess, c.item) << static_cast<int>(c.state);
        EXPECT_EQ(content.quitToolTip, c.tooltip) << static_cast<int>(c.state);
    }
}

TEST_F(EntryJobsTest, TheTodoCommandRefusesATooLargeCommandBeforeAnyConnection) {
    const TodoCapture::Command command = serviceTodoCommand(services().client);
    todos::TodoAgentCommand create;
    create.action = todos::TodoAgentAction::create;
    create.id = "a";
    // The text alone fills the whole limit, so the encoded command, which also carries the action
    // and the id, must exceed it.
    create.text = std::string(todos::TodoWire::maximumBytes, 'x');
    bool refused = false;
    asio::co_spawn(test.executor(), command(create), [&](std::exception_ptr error, auto) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const todos::TodoSyncError&) {
            // Only this error type counts as the refusal.
            refused = true;
        }
    });
    // A single pass over the ready work is enough, because the refusal must come without waiting
    // for the socket. The empty `received` list below confirms that no request arrived.
    test.runReady();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(helper->received.empty());
}

}  // namespace
}  // namespace corvane::host::ui
