/*
 * Tests how the integration model decides when to call its installer and with which arguments. The
 * installer is a fake whose calls stay open until a test completes their answer, which lets a test
 * change the switch in the middle of a refresh. The usual order is to act on the model, let the
 * executor run what is ready, look at the recorded call, answer it and run the executor again. The
 * settings live in memory and are shared between the model and the test, so a test can prepare
 * them before and read them after.
 */
#include "corvane/host/agent_integration_model.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "corvane/host/setup_memory.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using Statuses = AgentIntegrationModel::Statuses;

// A fake installer, named so: each call waits until the test answers it.
struct FakeInstaller {
    struct Call {
        bool readOnly;
        bool enabled;
        bool codexHooksAllowed;
        fs::path helper;
        fs::path skill;
        // A copy of the gate that the coroutine waits on; completing this copy resumes it, so
        // copies share one state.
        Gate<Statuses> answer;
    };
    std::deque<Call> calls;

    // The function captures this, so the fake has to outlive the models that use it. An
    // awaitable's body first runs when it is awaited, so the function object must still exist then
    // as well; after the wait nothing captured is used.
    AgentIntegrationModel::Work work() {
        return [this](bool readOnly, bool enabled, bool codexHooksAllowed, fs::path helper,
                      fs::path skill) -> asio::awaitable<Statuses> {
            Gate<Statuses> answer;
            calls.push_back({readOnly, enabled, codexHooksAllowed, std::move(helper),
                             std::move(skill), answer});
            co_return co_await awaitGate(answer);
        };
    }
};

core::AgentIntegrationStatus codexStatus(std::string state) {
    return {"codex", std::move(state), "detail"};
}

class AgentIntegrationModelTest : public ::testing::Test {
  protected:
    // Takes the defaults as they are at the call, so a test that prepares or replaces them has to
    // do so first.
    std::shared_ptr<AgentIntegrationModel> makeModel() {
        AgentIntegrationModel::Options options;
        options.defaults = defaults;
        options.productFolder = fs::path("/opt/Corvane");
        options.work = installer.work();
        return AgentIntegrationModel::create(test.executor(), std::move(options));
    }
    // Without this a refresh that no person asked for only inspects, and the recorded call would
    // be readOnly.
    void allowAutomaticChanges() { defaults->set(setup_keys::initialSetupApplied, true); }

    TestExecutor test;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakeInstaller installer;
};

// Turning the switch during a refresh must neither start a second call beside the first nor get
// lost. The first answer is still published, then a single follow-up call carries the new setting.
TEST_F(AgentIntegrationModelTest, ASwitchTurnedMidRefreshGetsOneFollowUpAsTheFirstWasAsked) {
    allowAutomaticChanges();
    const auto model = makeModel();
    EXPECT_TRUE(model->enabled());
    std::vector<bool> refreshing;
    auto watch =
        model->refreshing().subscribe([&](const bool& value) { refreshing.push_back(value); });

    model->refresh(false);
    test.runReady();
    ASSERT_EQ(installer.calls.size(), 1u);
    EXPECT_FALSE(installer.calls[0].readOnly);
    EXPECT_TRUE(installer.calls[0].enabled);
    EXPECT_EQ(installer.calls[0].helper, "/opt/Corvane/bin/corvane-terminal");
    EXPECT_EQ(installer.calls[0].skill, "/opt/Corvane/share/corvane/AgentSkills/corvane-phone");

    // Turned off meanwhile: stored and published at once; its own refresh is dropped.
    model->setEnabled(false);
    test.runReady();
    EXPECT_FALSE(model->enabled());
    EXPECT_EQ(defaults->boolean(agentIntegrationsDisabledKey), true);
    // Still one call: the first is unanswered, and the change waits for it.
    EXPECT_EQ(installer.calls.size(), 1u);

    installer.calls[0].answer.complete({codexStatus("Installed")});
    test.runReady();
    EXPECT_EQ(model->statuses(), Statuses{codexStatus("Installed")});
    ASSERT_EQ(installer.calls.size(), 2u);
    EXPECT_FALSE(installer.calls[1].enabled);
    // The follow-up keeps the first call's right to make changes; only enabled differs.
    EXPECT_FALSE(installer.calls[1].readOnly);
    installer.calls[1].answer.complete({codexStatus("Disabled")});
    test.runReady();
    EXPECT_EQ(model->statuses(), Statuses{codexStatus("Disabled")});
    EXPECT_EQ(installer.calls.size(), 2u);
    // The list starts with true, so subscribing does not report the current value. The false in
    // the middle shows that the first refresh ends before the follow-up begins.
    EXPECT_EQ(refreshing, (std::vector<bool>{true, false, true, false}));
}

// The rows spell out the rule: either applied flag allows changes, a deferred agents step forbids
// them again even with the setup applied, and a person's request allows them though nothing is
// applied.
TEST_F(AgentIntegrationModelTest, OnlyInspectsWhileTheSetupForbidsChangesUnlessAPersonAsked) {
    struct Case {
        const char* name;
        std::function<void(UserDefaults&)> setup;
        bool userInitiated;
        bool readOnly;
    };
    const Case cases[] = {
        {"nothing applied yet", [](UserDefaults&) {}, false, true},
        {"nothing applied, asked", [](UserDefaults&) {}, true, false},
        {"applied", [](UserDefaults& d) { d.set(setup_keys::initialSetupApplied, true); }, false,
         false},
        {"agents default applied",
         [](UserDefaults& d) {
             d.set(SetupMemoryStore::defaultKey(SetupCapability::agents), true);
         },
         false, false},
        {"agents step deferred",
         [](UserDefaults& d) {
             d.set(setup_keys::initialSetupApplied, true);
             d.set(setup_keys::deferredSteps, std::vector<std::string>{"agents"});
         },
         false, true},
    };
    for (const Case& c : cases) {
        // New defaults and a new model for each row, or a flag set by one row would decide the
        // next.
        defaults = UserDefaults::inMemory();
        c.setup(*defaults);
        installer.calls.clear();
        const auto model = makeModel();
        model->refresh(c.userInitiated);
        test.runReady();
        ASSERT_EQ(installer.calls.size(), 1u) << c.name;
        EXPECT_EQ(installer.calls[0].readOnly, c.readOnly) << c.name;
        // Answers the call so that the refresh can end, which the check of refreshing below
        // depends on.
        installer.calls[0].answer.complete({});
        test.runReady();
        EXPECT_FALSE(model->refreshing().value()) << c.name;
    }
}

TEST_F(AgentIntegrationModelTest, TheSwitchIsStoredAndTurningItOnClearsTheAgentsDeferral) {
    // The stored setting is the opposite of enabled(): true here means that the switch is off.
    defaults->set(agentIntegrationsDisabledKey, true);
    defaults->set(setup_keys::deferredSteps, std::vector<std::string>{"agents", "iPhone"});
    const auto model = makeModel();
    EXPECT_FALSE(model->enabled());

    model->setEnabled(true);
    test.runReady();
    EXPECT_EQ(defaults->boolean(agentIntegrationsDisabledKey), false);
    // Only the agents entry is taken out; the other deferred step stays.
    EXPECT_EQ(defaults->strings(setup_keys::deferredSteps), std::vector<std::string>{"iPhone"});
    // A person turned it, so it reconciles although the setup has not allowed changes yet.
    ASSERT_EQ(installer.calls.size(), 1u);
    EXPECT_FALSE(installer.calls[0].readOnly);
    EXPECT_TRUE(installer.calls[0].enabled);
    installer.calls[0].answer.complete({});
    test.runReady();

    // Turning it off adds no deferral.
    model->setEnabled(false);
    EXPECT_EQ(defaults->strings(setup_keys::deferredSteps), std::vector<std::string>{"iPhone"});
    test.runReady();
    // The calls are not cleared in this test, so the refresh from turning it off is the second
    // one, at index 1.
    installer.calls[1].answer.complete({});
    test.runReady();

    // Without a product folder nothing starts.
    AgentIntegrationModel::Options options;
    options.defaults = defaults;
    options.productFolder = fs::path();
    options.work = installer.work();
    const auto folderless = AgentIntegrationModel::create(test.executor(), std::move(options));
    folderless->refresh(true);
    test.runReady();
    EXPECT_FALSE(folderless->refreshing().value());
    // The count is unchanged from the two calls above, so even a refresh a person asked for did
    // not reach the installer.
    EXPECT_EQ(installer.calls.size(), 2u);
}

// The steps run in order on one model, and each builds on the one before: agreement stored,
// agreement withdrawn by turning off, then on again with the agreement still gone.
TEST_F(AgentIntegrationModelTest, CodexHooksFollowTheOwnersAgreementWhichDisconnectingTakesBack) {
    allowAutomaticChanges();
    defaults->set(setup_keys::codexHooksAllowed, true);
    const auto model = makeModel();
    struct Step {
        const char* name;
        std::function<void()> act;
        bool enabled;
        bool codexHooksAllowed;
    };
    const Step steps[] = {
        {"agreed", [&] { model->refresh(false); }, true, true},
        {"disconnected", [&] { model->setEnabled(false); }, false, false},
        // Connected again through the switch: the agreement is asked for again at the step.
        {"connected again", [&] { model->setEnabled(true); }, true, false},
    };
    for (const Step& step : steps) {
        // Cleared so that index 0 is this step's call.
        installer.calls.clear();
        step.act();
        test.runReady();
        ASSERT_EQ(installer.calls.size(), 1u) << step.name;
        EXPECT_EQ(installer.calls[0].enabled, step.enabled) << step.name;
        EXPECT_EQ(installer.calls[0].codexHooksAllowed, step.codexHooksAllowed) << step.name;
        // Looks at the stored agreement as well as the argument, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ(SetupMemoryStore(defaults).codexHooksAllowed(), step.codexHooksAllowed)
            << step.name;
        installer.calls[0].answer.complete({});
        test.runReady();
    }
    // The setting is removed altogether, not stored as false.
    EXPECT_FALSE(defaults->value(setup_keys::codexHooksAllowed));
}

}  // namespace
}  // namespace corvane::host
