/*
 * Runs a HostAppUpdateModel against a fake engine and scripted answers, and checks when it asks
 * for consent, where its commands go and when an install may proceed. The fixture's fields are the
 * outside world: a test changes them, then calls the model or one of the hooks the engine was
 * given, and compares what was recorded. Coroutines advance when the test runs the executor, so
 * expectations on service requests come after runReady. Handlers registered through observe run
 * when a test calls them, standing for a change announced by another process.
 */
#include "corvane/host/host_app_update_model.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "corvane/host/service_client.hpp"
#include "corvane/platform/test_executor.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {
namespace {

using namespace lifecycle_testing;
using updates::UpdateActivity;
using updates::UpdateStatus;
using State = BackgroundServiceManager::State;
namespace preferences = updates::UpdatePreferences;

// A fake engine, named so: it writes down what the model asks and keeps the hooks it was given.
struct FakeEngine {
    std::vector<std::string> calls;
    // Holds the hooks of the model made last, since each new engine overwrites them. They are
    // filled when the model is created, before any start: some tests call them on a model that was
    // never started.
    LocalUpdateEngineHooks hooks;
    LocalUpdateEngine make(LocalUpdateEngineHooks given) {
        hooks = std::move(given);
        // The callbacks keep a pointer to this fake, so it must stay where it is while a model can
        // still call its engine.
        return {[this] { calls.push_back("start"); }, [this] { calls.push_back("stop"); },
                [this] { calls.push_back("activityChanged"); },
                [this](bool checkOnly, bool interactive) {
                    calls.push_back(std::string("request ") +
                                    (checkOnly ? "checkOnly" : "install") +
                                    (interactive ? " interactive" : ""));
                }};
    }
};

class HostAppUpdateModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Choosing posts a notification through the runtime folder: a private one.
        if (const char* runtime = ::getenv("XDG_RUNTIME_DIR")) savedRuntime = runtime;
        ::setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
    }
    void TearDown() override {
        if (savedRuntime)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The callbacks read the fixture when they are called, so a test may change fileStatus,
    // installed, sockets, jobLoaded or serviceAnswers after the model exists. channelSetting and
    // hasUpdateFeed are copied here and must be set before the call.
    std::shared_ptr<HostAppUpdateModel> makeModel(bool fixture = false) {
        HostAppUpdateModel::Options options;
        options.defaults = defaults;
        options.readStatus = [this] { return fileStatus; };
        options.isInstalled = [this] { return installed; };
        options.channelSetting = channelSetting;
        options.hasUpdateFeed = hasUpdateFeed;
        options.ownedTerminalSockets = [this]() -> std::size_t {
            if (!sockets) throw std::runtime_error("Unsafe terminal socket directory");
            return *sockets;
        };
        options.serviceJobLoaded = [this]() -> asio::awaitable<bool> { co_return jobLoaded; };
        // The request is recorded before the failure is thrown, so one that times out still counts
        // in serviceRequests.
        options.requestAppUpdate = [this](bool install) -> asio::awaitable<void> {
            serviceRequests.push_back(install);
            if (!serviceAnswers)
                throw CorvaneServiceClientError(CorvaneServiceClientError::Kind::timedOut);
            co_return;
        };
        options.makeEngine = [this](LocalUpdateEngineHooks hooks) {
            return engine.make(std::move(hooks));
        };
        // The handler is stored first, so the watches get the distinct numbers 1, 2 and so on.
        options.observe = [this](std::string_view name, std::function<void()> handler) {
            observed.emplace_back(std::string(name), std::move(handler));
            return std::optional<FileWatch>(FileWatch(observed.size()));
        };
        return HostAppUpdateModel::create(test.executor(), manager, fixture, std::move(options));
    }
    // Runs the prepare hook to its end and returns its answer. A hook that throws gives false,
    // because the completion then carries a default bool. The hook has to finish within runReady,
    // as the completion writes to a local variable.
    bool prepare() {
        bool answer = false;
        asio::co_spawn(test.executor(), engine.hooks.prepare(),
                       [&](std::exception_ptr, bool value) { answer = value; });
        test.runReady();
        return answer;
    }

    std::optional<std::string> savedRuntime;
    ScratchFolder root;
    // Declared before manager, whose initializer already needs the executor.
    TestExecutor test;
    std::shared_ptr<BackgroundServiceManager> manager =
        BackgroundServiceManager::create(test.executor(), {}, true);
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    UpdateStatus fileStatus;
    bool installed = true;
    std::optional<std::string> channelSetting;
    std::optional<bool> hasUpdateFeed = true;
    // A number is the count of sockets found; empty makes the lookup throw.
    std::optional<std::size_t> sockets = 0;
    bool jobLoaded = false;
    bool serviceAnswers = true;
    std::vector<bool> serviceRequests;
    FakeEngine engine;
    // Kept in order of registration: index 0 is the preferences handler and index 1 the status
    // handler, which tests call by index.
    std::vector<std::pair<std::string, std::function<void()>>> observed;
};

TEST_F(HostAppUpdateModelTest, AnInstalledCopyAsksOnceAndFollowsTheSharedFiles) {
    const auto model = makeModel();
    model->start();
    EXPECT_TRUE(model->asksForConsent().value());
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(observed[0].first, "net.halberk.corvane.updates.preferences");
    EXPECT_EQ(observed[1].first, "net.halberk.corvane.updates.status");
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"start", "activityChanged"}));

    model->choose(true);
    EXPECT_EQ(preferences::automaticUpdatesChoice(*defaults), 1);
    EXPECT_TRUE(model->automatic().value());
    EXPECT_FALSE(model->asksForConsent().value());
    EXPECT_TRUE(engine.hooks.isEnabled());

    // Another process changes the status file and the choice, and says so.
    fileStatus.message = "Corvane is up to date.";
    // Written straight to the defaults, past the model, so automatic() has to follow from the
    // handlers run below.
    preferences::choose(false, *defaults);
    for (auto& [name, handler] : observed)
        handler();
    EXPECT_EQ(model->status().value().message, "Corvane is up to date.");
    EXPECT_FALSE(model->automatic().value());
    EXPECT_FALSE(engine.hooks.isEnabled());

    // A later start registers nothing twice and asks nothing again.
    model->start();
    EXPECT_EQ(observed.size(), 2u);
    EXPECT_FALSE(model->asksForConsent().value());
    EXPECT_FALSE(makeModel()->asksForConsent().value());
}

TEST_F(HostAppUpdateModelTest, ACopyFromElsewhereOrAFixtureStartsNothing) {
    installed = false;
    makeModel()->start();
    EXPECT_TRUE(observed.empty());
    EXPECT_TRUE(engine.calls.empty());

    installed = true;
    const auto fixture = makeModel(true);
    fixture->start();
    // The question is raised by hand so that the expectation below sees it taken down, while the
    // stored choice stays 0, meaning unanswered.
    fixture->asksForConsent().set(true);
    fixture->choose(true);
    fixture->check(true);
    EXPECT_FALSE(fixture->asksForConsent().value());
    EXPECT_EQ(preferences::automaticUpdatesChoice(*defaults), 0);
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(serviceRequests.empty());
}

TEST_F(HostAppUpdateModelTest, CommandsGoToWhicheverProcessRunsTheEngine) {
    const auto model = makeModel();
    model->start();
    // Drops the calls made by start, so that the comparison below sees the requests alone.
    engine.calls.clear();
    model->check(true);
    model->check(false);
    EXPECT_EQ(engine.calls,
              (std::vector<std::string>{"request install interactive", "request checkOnly"}));

    // With the service enabled the engine runs there: the local hook must report disabled even
    // though the stored choice is 1, and checks go out as service requests carrying the same flag.
    // The last local call being "stop" shows that neither check reached the local engine.
    manager->state().set(State::enabled);
    model->serviceChanged();
    defaults->set(preferences::choiceKey, json::MutableValue::integer(1));
    EXPECT_FALSE(engine.hooks.isEnabled());
    model->check(false);
    model->check(true);
    test.runReady();
    EXPECT_EQ(serviceRequests, (std::vector<bool>{false, true}));
    EXPECT_EQ(engine.calls.back(), "stop");

    // This third request is recorded and then times out, which puts the sentence below in the
    // status. The count must still be 3 at the end of the test, when a check is made during other
    // work.
    serviceAnswers = false;
    model->check(false);
    test.runReady();
    EXPECT_EQ(model->status().value().message,
              "Couldn’t reach the background service. Open Corvane to finish setup or try again.");

    // While a check runs anywhere, commands do nothing.
    fileStatus.working = true;
    observed[1].second();
    model->check(true);
    test.runReady();
    EXPECT_EQ(serviceRequests.size(), 3u);
}

// This test build names no feed for its channel (and CORVANE_UPDATER_FEED_URL is not set): the
// model finds that out itself, says so for good and sends no check anywhere.
TEST_F(HostAppUpdateModelTest, ABuildWithoutAFeedSaysSoAndChecksNothing) {
    ASSERT_EQ(::getenv("CORVANE_UPDATER_FEED_URL"), nullptr);
    // Empty, not false: the option gives no answer, so the model has to look for a feed itself.
    hasUpdateFeed.reset();
    // An older failure in the shared file, which the sentence about the missing feed must replace
    // even before start.
    fileStatus.message = "Couldn’t check for updates. Try again later.";
    const auto model = makeModel();
    EXPECT_FALSE(model->canCheck());
    EXPECT_EQ(model->status().value().message, "This build has no update feed.");
    model->start();
    EXPECT_FALSE(model->asksForConsent().value()) << "nothing could install automatically";
    engine.calls.clear();
    model->check(false);
    model->check(true);
    // The same check is tried with the service enabled, so both routes are shown to stay silent.
    manager->state().set(State::enabled);
    model->check(false);
    test.runReady();
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(serviceRequests.empty());
    // A status written later by the service's engine does not bring the old sentence back.
    fileStatus.lastCheck = 1.0;
    observed[1].second();
    test.runReady();
    EXPECT_EQ(model->status().value().message, "This build has no update feed.");
}

// Walks through what blocks an install, changing one condition at a time and putting it back. An
// unknown count blocks just as a busy one does: when the socket lookup throws, the first field is
// empty and prepare answers false.
TEST_F(HostAppUpdateModelTest, InstallsOnlyWhenNothingUsesTheComputer) {
    auto model = makeModel();
    EXPECT_EQ(engine.hooks.activity(), (UpdateActivity{0, 0, false}));
    EXPECT_TRUE(prepare());
    // A loaded service job is enough to refuse, even with no terminal sockets.
    jobLoaded = true;
    EXPECT_FALSE(prepare());
    jobLoaded = false;
    sockets = 2;
    // Two sockets are reported as 1, not 2: the field follows whether there are sockets, not how
    // many.
    EXPECT_EQ(engine.hooks.activity(), (UpdateActivity{1, 0, false}));
    EXPECT_FALSE(prepare());
    sockets.reset();
    EXPECT_EQ(engine.hooks.activity(), (UpdateActivity{std::nullopt, 0, false}));
    EXPECT_FALSE(prepare());
    sockets = 0;
    installed = false;
    // For a copy that is not installed, and below for a service awaiting approval, both counts are
    // unknown rather than 0.
    EXPECT_EQ(engine.hooks.activity(), (UpdateActivity{std::nullopt, std::nullopt, false}));
    installed = true;
    manager->state().set(State::requiresApproval);
    EXPECT_EQ(engine.hooks.activity(), (UpdateActivity{std::nullopt, std::nullopt, false}));

    // The hooks hold the model weakly.
    std::weak_ptr<HostAppUpdateModel> weak = model;
    // Leaves the approval state and turns updates on, so isEnabled is true first and its later
    // false can only come from the model being gone. The choice is set without running a handler,
    // so the hook must pick it up by itself.
    manager->state().set(State::notRegistered);
    defaults->set(preferences::choiceKey, json::MutableValue::integer(1));
    EXPECT_TRUE(engine.hooks.isEnabled());
    model.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(engine.hooks.isEnabled());
    EXPECT_FALSE(prepare());
}

// The setting is compared exactly, case included: "Beta" shows Stable. Each case needs a new model
// because the setting is copied at creation.
TEST_F(HostAppUpdateModelTest, TheChannelIsBetaOnlyForExactlyBeta) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"beta", "Beta"}, {"Beta", "Stable"}, {"stable", "Stable"}, {std::nullopt, "Stable"}};
    for (const auto& [setting, shown] : cases) {
        channelSetting = setting;
        EXPECT_EQ(makeModel()->explanation(),
                  std::string(shown) +
                      " updates. Checks daily; installation waits until Corvane is idle.");
    }
    // 3 is neither 0 (unanswered) nor 1 (on). It must count as answered, so no question appears,
    // but not as consent, so updates stay off.
    defaults->set(preferences::choiceKey, json::MutableValue::integer(3));
    const auto model = makeModel();
    EXPECT_FALSE(model->automatic().value());
    model->start();
    EXPECT_FALSE(model->asksForConsent().value());
    EXPECT_FALSE(engine.hooks.isEnabled());
}

}  // namespace
}  // namespace corvane::host
