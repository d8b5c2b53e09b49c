// The coordinator's commands and the endings of its four kinds of task, over the scripted
// environment, every wait on the manual clock.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "run_python.hpp"
#include "setup_run_fixture.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum SetupStepID;

// Adds a common starting point: a run that has halted at the tools step and waits there for the
// owner.
class SetupCommandsTest : public SetupRunFixture {
  protected:
    // Every step settled but the terminal tools: a run from the start halts there for the owner.
    void haltAtTools() {
        // Everything is settled first and one item is then put back, which leaves tools as the
        // step that stops the run.
        everythingSettled();
        setItem("terminal-tool-tmux", ReadinessState::actionRequired);
        coordinator->start();
        test.runReady();
        test.advance(1s);  // the first run's pause after the service step
        test.runReady();
        // A failed ASSERT returns from this helper only, and the calling test carries on.
        ASSERT_EQ(phase(), SetupPhase::needsUser(tools));
    }
};

TEST_F(SetupCommandsTest, StopEndsTheWaitingRunAndTheDefaultsFileShowsNoRun) {
    char name[] = "/tmp/corvane-setup-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path folder = name;
    // Settings kept in a file let a separate process read what was stored. The coordinator is made
    // again afterwards so that it uses this environment.
    environment =
        std::make_shared<ScriptedSetupEnvironment>(UserDefaults::file(folder / "defaults.json"));
    phases.clear();
    makeCoordinator();
    haltAtTools();
    // While the run waits, the memory already holds the flag and the step that resumeIfInterrupted
    // goes by.
    EXPECT_TRUE(environment->memory.sequenceInProgress());
    EXPECT_EQ(environment->memory.interruptedStep(), tools);

    coordinator->stop();
    // Checked without running the executor: stop() publishes the new phase before it returns.
    EXPECT_EQ(phase(), SetupPhase::stopped(tools));
    // A missing flag would print None, so the first False proves that false was stored. The second
    // shows that the step's key was removed, not set to null.
    EXPECT_EQ(testing_support::runPython(
                  "import json, sys\n"
                  "d = json.load(open(sys.argv[1]))\n"
                  "print(d.get('setupSequenceInProgress'), 'setupInterruptedStep' in d)\n",
                  {(folder / "defaults.json").string()}),
              "False False");

    // The cancelled run ends without publishing, even once its step is satisfied.
    const std::size_t published = phases.size();
    // Taken after stop(), which has already moved the generation on, so the check below sees only
    // what the cancelled task does.
    const std::int64_t generation = coordinator->generation();
    // A ready tool and a wake are what a live run at this step would need to move on.
    setItem("terminal-tool-tmux", ReadinessState::ready);
    coordinator->fireWake();
    test.runReady();
    // Leaves time for several one-second pauses, in which a run that had survived would publish.
    test.advance(5s);
    EXPECT_EQ(phases.size(), published);
    EXPECT_EQ(coordinator->generation(), generation);
    EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
    fs::remove_all(folder);
}

TEST_F(SetupCommandsTest, AChosenStepIsWhereTheNextRunBegins) {
    haltAtTools();
    coordinator->chooseStep(agents);
    // Choosing a step ends the halted run at once and makes the chosen step its stop point.
    EXPECT_EQ(phase(), SetupPhase::stopped(agents));
    // Cleared so that the front entry is the first phase of the new run.
    phases.clear();
    coordinator->continueSetup();
    test.runReady();
    // From the agents on, everything is settled.
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), SetupPhase::running(agents));
    // The tmux item still needs action, so a run that passed through tools would have halted there
    // and not finished.
    EXPECT_FALSE(published(SetupPhase::running(tools)));
    EXPECT_EQ(phase(), SetupPhase::finished());
    EXPECT_FALSE(environment->memory.sequenceInProgress());
}

TEST_F(SetupCommandsTest, StartDuringARunStopsItAndBeginsAgain) {
    haltAtTools();
    const std::int64_t generation = coordinator->generation();
    phases.clear();
    coordinator->start();
    // The generation rises once for the stop and once for the new run.
    EXPECT_EQ(coordinator->generation(), generation + 2);
    // Both phases are published inside start(), since the executor has not run yet.
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0], SetupPhase::stopped(tools));
    // start() goes back to the service step, whereas continueSetup() begins at the stop point.
    EXPECT_EQ(phases[1], SetupPhase::running(service));
    EXPECT_TRUE(environment->memory.sequenceInProgress());
}

TEST_F(SetupCommandsTest, AnOwnerClickOutsideARunIsPerformedAloneAndEndsIdle) {
    serviceUp();
    setItem("terminal-tool-codex", ReadinessState::ready);
    inputs().integrationsEnabled = true;
    // The scripted switch changes the input that the step's status is read from, so the click has
    // an effect the coordinator can see.
    environment->script["switchOn(agents)"] = [this] {
        inputs().unattendedTerminalsEnabled = true;
        return true;
    };
    coordinator->allow(service);  // not a step with an Allow
    EXPECT_TRUE(phases.empty());

    coordinator->allow(agents);
    // The phase and the busy step are set inside allow(), before any of the work runs.
    EXPECT_EQ(phase(), SetupPhase::running(agents));
    EXPECT_EQ(coordinator->busyStep().value(), agents);
    test.runReady();
    EXPECT_EQ(environment->count("switchOn(agents)"), 1);
    EXPECT_EQ(environment->count("refreshIntegrations"), 1);
    EXPECT_EQ(environment->defaults->boolean("initialDefault.agents"), true);
    // A lone click ends idle, not finished or stopped, and leaves no run in the memory for a later
    // launch to resume.
    EXPECT_EQ(phase(), SetupPhase::idle());
    EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
    EXPECT_FALSE(environment->memory.sequenceInProgress());
}

TEST_F(SetupCommandsTest, TheAgentsClickAgreesToCodexsHooksWhereCodexIsThere) {
    struct Case {
        const char* name;
        const char* readyTool;
        bool agreed;
    };
    // The rows differ only in which tool is ready, so the outcome depends on Codex being there and
    // not on the click alone.
    const Case cases[] = {{"Codex", "terminal-tool-codex", true},
                          {"only Claude", "terminal-tool-claude", false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A new environment for each row keeps the agreement stored by the Codex row out of the
        // Claude one.
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        serviceUp();
        setItem(each.readyTool, ReadinessState::ready);
        // Both switches are on beforehand, and the click must still reach the integrations
        // refresh.
        inputs().integrationsEnabled = true;
        inputs().unattendedTerminalsEnabled = true;
        // The agreement is stored before the integrations refresh that records the trust.
        std::optional<bool> agreedAtRefresh;
        // Captures a loop local by reference, which holds because the refresh runs within this
        // pass, inside runReady().
        environment->script["refreshIntegrations"] = [&] {
            agreedAtRefresh = environment->memory.codexHooksAllowed();
            return true;
        };
        coordinator->allow(agents);
        test.runReady();
        // Had the refresh not run, the optional would be empty and equal to neither true nor
        // false, so this also proves the call.
        EXPECT_EQ(agreedAtRefresh, each.agreed);
        EXPECT_EQ(environment->memory.codexHooksAllowed(), each.agreed);
    }
}

TEST_F(SetupCommandsTest, ResumingBeginsWhereTheEarlierLaunchStopped) {
    struct Case {
        const char* name;
        bool inProgress;
        std::optional<SetupStepID> stored;
        bool screenSharingRequested;
        std::optional<SetupPhase> begins;  // none: nothing begins
    };
    const Case cases[] = {
        // Screen sharing has no step here to go back to.
        {"no stored step, screens requested", true, std::nullopt, true,
         SetupPhase::running(service)},
        {"no stored step", true, std::nullopt, false, SetupPhase::running(service)},
        {"stored step", true, localNetwork, true, SetupPhase::running(localNetwork)},
        // A step this system does not plan: the next one it does.
        {"stored step left out here", true, clipboard, true, SetupPhase::running(tools)},
        {"no run was under way", false, std::nullopt, true, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        phases.clear();
        makeCoordinator();
        // Writes the memory by hand, as an earlier launch would have left it. The coordinator
        // exists already, so it has to read these values when asked to resume and not when made.
        environment->memory.setSequenceInProgress(each.inProgress);
        environment->memory.setInterruptedStep(each.stored);
        inputs().screenSharingRequested = each.screenSharingRequested;
        coordinator->resumeIfInterrupted();
        if (!each.begins) {
            EXPECT_TRUE(phases.empty());
            continue;
        }
        ASSERT_FALSE(phases.empty());
        // The executor has not run, so the first phase is published by resumeIfInterrupted()
        // itself.
        EXPECT_EQ(phases.front(), *each.begins);
        EXPECT_EQ(coordinator->busyStep().value(), each.begins->step);
        // Ends the run just begun before the next row replaces its environment and coordinator.
        coordinator->stop();
    }

    // A finished setup is not resumed, whatever the memory says.
    environment = std::make_shared<ScriptedSetupEnvironment>();
    phases.clear();
    makeCoordinator();
    everythingSettled();
    coordinator->continueSetup();
    test.runReady();
    ASSERT_EQ(phase(), SetupPhase::finished());
    environment->memory.setSequenceInProgress(true);
    phases.clear();
    coordinator->resumeIfInterrupted();
    EXPECT_TRUE(phases.empty());
}

TEST_F(SetupCommandsTest, SkippingTheStoppedStepDefersItAndRunsFromTheNext) {
    haltAtTools();
    // With no client paired, the iPhone step has something to do, which makes its turn visible as
    // a call to presentPairing.
    inputs().clients.clear();
    coordinator->chooseStep(agents);
    phases.clear();
    // The skip is carried out by a new run: it begins at the stopped step, puts it off and goes on
    // to the next, hence running(agents) and then running(iPhone).
    coordinator->skipStep();
    test.runReady();
    EXPECT_EQ(environment->memory.deferredSteps(), std::set<SetupStepID>{agents});
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], SetupPhase::running(agents));
    EXPECT_EQ(phases[1], SetupPhase::running(iPhone));
    EXPECT_EQ(environment->count("presentPairing"), 1);  // no iPhone paired yet
    // Opening the pairing is enough for the run to finish, although no iPhone has been paired by
    // then.
    EXPECT_EQ(phase(), SetupPhase::finished());

    // The last step cannot be put off.
    haltAtTools();
    coordinator->chooseStep(iPhone);
    phases.clear();
    // Skipping iPhone starts no run at all, so no phase is published even after the executor has
    // run.
    coordinator->skipStep();
    test.runReady();
    EXPECT_TRUE(phases.empty());
}

TEST_F(SetupCommandsTest, AReloadReportsTheTerminalsLeft) {
    struct Case {
        const char* name;
        std::function<bool()> reload;
        std::optional<std::string> accessError;
        std::optional<std::int64_t> left;
        TerminalReloadState ending;
    };
    // An unknown number of terminals left is reported as 0 after a failure. The environment's
    // access error, when there is one, replaces the general text: the refused row shows its own
    // message with 3 left.
    const Case cases[] = {
        {"reloaded", [] { return true; }, std::nullopt, 2, TerminalReloadState::finished(2)},
        {"no answer", [] { return false; }, std::nullopt, std::nullopt,
         TerminalReloadState::failed("Corvane did not respond.", 0)},
        {"no answer, terminals left", [] { return false; }, std::nullopt, 3,
         TerminalReloadState::failed("Corvane did not respond.", 3)},
        {"refused", [] { return false; }, "Another preparation is still running.", 3,
         TerminalReloadState::failed("Another preparation is still running.", 3)},
        // An unforeseen failure ends the reload rather than leaving it shown as running.
        {"failed unforeseen", []() -> bool { throw std::runtime_error("lost"); }, std::nullopt, 1,
         TerminalReloadState::failed("Corvane did not respond.", 1)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        environment = std::make_shared<ScriptedSetupEnvironment>();
        makeCoordinator();
        environment->script["reloadTerminalsFromEarlierHelper"] = each.reload;
        environment->accessError = each.accessError;
        inputs().terminalsFromEarlierHelper = each.left;
        coordinator->reloadTerminals();
        // The reloading state is set before the task runs, so observers see it at once.
        EXPECT_EQ(coordinator->terminalReload().value(), TerminalReloadState::reloading());
        test.runReady();
        EXPECT_EQ(coordinator->terminalReload().value(), each.ending);
        // The task has ended: another reload may begin.
        coordinator->reloadTerminals();
        EXPECT_EQ(coordinator->terminalReload().value(), TerminalReloadState::reloading());
        test.runReady();
    }

    // Not during a run.
    environment = std::make_shared<ScriptedSetupEnvironment>();
    makeCoordinator();
    haltAtTools();
    coordinator->reloadTerminals();
    // A halted run still counts as a run: the request is dropped without a state change or a call
    // to the environment.
    EXPECT_EQ(coordinator->terminalReload().value(), TerminalReloadState::idle());
    EXPECT_EQ(environment->count("reloadTerminalsFromEarlierHelper"), 0);
}

TEST_F(SetupCommandsTest, AnUnforeseenFailureEndsEachTaskSoTheNextCanBegin) {
    // A run stops at the step it stood at.
    serviceUp();
    // An unsettled identity is what makes the service step call prepareIdentity, where the
    // scripted failure waits.
    setItem("service-identity", ReadinessState::actionRequired);
    // The return type is spelled out because a body that only throws would be deduced as void.
    environment->script["prepareIdentity"] = []() -> bool { throw std::runtime_error("lost"); };
    coordinator->start();
    test.runReady();
    // The exception ends the run at its step and clears the stored flag, so it is not taken for an
    // interrupted run.
    EXPECT_EQ(phase(), SetupPhase::stopped(service));
    EXPECT_FALSE(environment->memory.sequenceInProgress());
    // Without its script entry the call no longer throws.
    environment->script.erase("prepareIdentity");
    coordinator->continueSetup();
    test.runReady();
    // One call threw and the second came from the continued run, which shows that the failed task
    // did not block its successor.
    EXPECT_EQ(environment->count("prepareIdentity"), 2);

    // A click performed alone ends idle.
    environment = std::make_shared<ScriptedSetupEnvironment>();
    makeCoordinator();
    serviceUp();
    environment->script["prepareStandardFolders"] = []() -> bool {
        throw std::runtime_error("lost");
    };
    coordinator->allowStandardFoldersOnly();
    test.runReady();
    // No run was under way, so the failure has no stop point to keep and the phase goes back to
    // idle. Clearing the busy step as well lets a later click through.
    EXPECT_EQ(phase(), SetupPhase::idle());
    EXPECT_EQ(coordinator->busyStep().value(), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
