// The home model on a manual clock against a scripted service in this process: a fake of the
// states the real service never reaches (silence, provisioning, degraded saving).
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/workspace.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "recording_opener.hpp"
#include "scripted_service_fake.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ConnectionPhase;
using service_protocol::ServicePhase;
using service_protocol::ServiceSnapshot;

// Checks HostHomeModel against a scripted service, with time that moves only when a test moves it.
// The fixture puts a ScriptedServiceFake on a control path in a temporary folder, and makeModel()
// connects a client to that path. A test scripts replies by selector through answers, refusals and
// delays; a selector with neither answer nor refusal stays silent, so the client's own time limit
// ends the call. Work proceeds through test.runReady() and test.advance(), which start() and run()
// wrap for coroutines. What was sent is then read from the fake's received and provisioned lists,
// and what came back from the model's observable values.
const std::string timedOutSentence =
    "The background service did not finish this request. Try again in a moment.";

// The base most tests copy and then alter in one or two fields. Its address, port, pin and token
// are complete enough for a pairing code to be drawn, so a missing code in a test comes from the
// field that test changed. Address candidates and a readiness list are not set here.
ServiceSnapshot readySnapshot() {
    ServiceSnapshot snapshot;
    snapshot.phase = ServicePhase::ready;
    snapshot.summary = "Ready";
    snapshot.host = "192.168.1.20";
    snapshot.port = 47815;
    snapshot.publicKeyPin = std::string(43, 'P');
    snapshot.pairingToken = std::string(43, 'T');
    snapshot.invitationExpiresUnix = 1'800'000'000;
    snapshot.screenSharingDetail = "s";
    snapshot.motionEncodingDetail = "m";
    snapshot.remoteInputDetail = "r";
    snapshot.clipboardSharingDetail = "c";
    return snapshot;
}

// The pool the tests wait for the real identity generator on. The transport controller's thread
// posts the generator's completion into it and is still inside that post (releasing its hold on
// the pool) when the wait here has returned, so the pool lasts the process, not one test.
asio::thread_pool& generatorPool() {
    // Held through a pointer that is never deleted: a static pool object would be destroyed at
    // exit, and its destructor would join the pool's thread.
    static asio::thread_pool* const pool = new asio::thread_pool(1);
    return *pool;
}

// Without the monitoring task, the fake's counts hold just the calls that a test or one of its
// actions caused.
HostHomeModel::Options unmonitored() {
    HostHomeModel::Options options;
    options.startMonitoring = false;
    return options;
}

class HomeModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-homemodel-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        fake = std::make_unique<ScriptedServiceFake>(test, folder / "control");
    }
    void TearDown() override {
        // The model goes first because its client talks to the fake, and the folder last because
        // the fake's control path lies in it.
        model.reset();
        fake.reset();
        fs::remove_all(folder);
    }

    // Fills in the keychain and the generator only where the test left them open, but always sets
    // the client. The result also replaces the `model` member, so calling this in a loop releases
    // the fixture's hold on the previous model.
    std::shared_ptr<HostHomeModel> makeModel(HostHomeModel::Options options = {}) {
        // The fake runs inside this process, so the executable the client has to accept at the
        // other end is the test program itself.
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            test.executor(), CorvaneServiceClient::Options{
                                 folder / "control",
                                 local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        if (!options.keychain) options.keychain = keychain();
        if (!options.generateIdentity)
            options.generateIdentity = [this]() -> asio::awaitable<SecureBuffer> {
                // The real generator, waited for here so that the manual clock stands still.
                ++generated;
                co_return runBlocking(
                    generatorPool().get_executor(),
                    transport_bridge::TransportController::shared().generateHostIdentity());
            };
        model = HostHomeModel::create(test.executor(), std::move(options));
        return model;
    }
    // Builds a new store over the same folder at each call, so a test can read what the model
    // saved, or place an identity there before the model exists.
    core::HostIdentityStore keychain() const {
        return core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(folder / "Keychain"));
    }
    bool keychainHoldsItem() const {
        // A folder that was never made and one emptied again both count as no item. The existence
        // check has to come first, since is_empty() throws on a missing path.
        return fs::exists(folder / "Keychain") && !fs::is_empty(folder / "Keychain");
    }

    // The outcome of an operation started on the test executor. It is written by a handler of
    // that executor, so it is there as soon as the handlers that end the operation have run
    // (a future of an operation that never suspends is set on another thread, later).
    template <class T>
    struct Started {
        using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
        // Void results are stored as a monostate, so that done() can tell "ended without a value"
        // from "not ended" in the same way for every T.
        std::optional<Stored> value;
        std::exception_ptr failure;
        bool done() const { return value || failure; }
        // Moves the value out, so it is meant to be called once for a result. An operation that is
        // still running gives an exception here, which fails the test instead of blocking it.
        T get() {
            if (failure) std::rethrow_exception(failure);
            if (!value) throw std::runtime_error("the operation has not ended");
            if constexpr (!std::is_void_v<T>) return std::move(*value);
        }
    };
    template <class T>
    std::shared_ptr<Started<T>> start(asio::awaitable<T> operation) {
        auto started = std::make_shared<Started<T>>();
        // The operation and the target are parameters and not captures: the lambda object is gone
        // when start() returns, while parameters live in the coroutine's own frame for as long as
        // it is suspended.
        auto body = [](asio::awaitable<T> operation,
                       std::shared_ptr<Started<T>> into) -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(operation);
                    into->value.emplace();
                } else {
                    into->value.emplace(co_await std::move(operation));
                }
            } catch (...) {
                into->failure = std::current_exception();
            }
        };
        asio::co_spawn(test.executor(), body(std::move(operation), started), asio::detached);
        // Runs whatever is ready without moving the clock, so an operation that is refused at once
        // is already done() when start() returns.
        test.runReady();
        return started;
    }

    // Runs `operation` on the manual clock, advancing by `step` until it ends.
    template <class T>
    T run(asio::awaitable<T> operation, std::chrono::nanoseconds step = 1s) {
        const auto started = start(std::move(operation));
        // Time moves only while the operation is unfinished, so an immediate answer costs no clock
        // time and a time limit can be measured exactly. With the default step the loop gives up
        // after 600 × 1 s, ten minutes on the manual clock, and get() then throws.
        for (int i = 0; i < 600 && !started->done(); ++i)
            test.advance(step);
        return started->get();
    }

    // Declared first and so destroyed last, after the fake and the model that were given its
    // executor.
    TestExecutor test;
    fs::path folder;
    std::unique_ptr<ScriptedServiceFake> fake;
    std::shared_ptr<HostHomeModel> model;
    int generated = 0;
};

// No handler runs in this test, so these are the values create() itself leaves behind. The
// features do not share one neutral start: the clipboard begins as ready, motion encoding as
// checking and screen sharing as disabled.
TEST_F(HomeModelTest, AFreshModelIsConnectingWithNothingKnown) {
    makeModel(unmonitored());
    EXPECT_EQ(model->status.value(),
              (core::EndpointStatus{ConnectionPhase::connecting, "Connecting to Corvane service",
                                    "The signed per-user service owns the authenticated host."}));
    EXPECT_EQ(model->clipboardSharingState.value(), service_protocol::ClipboardSharingState::ready);
    EXPECT_EQ(model->motionEncodingState.value(), service_protocol::MotionEncodingState::checking);
    EXPECT_EQ(model->screenSharingState.value(), service_protocol::ScreenSharingState::disabled);
    EXPECT_EQ(model->cadence(), RefreshCadence::fast);
    EXPECT_FALSE(model->pairingImage.value());
    EXPECT_FALSE(model->localAddress.value());
    EXPECT_TRUE(model->clients.value().empty());
    EXPECT_NO_THROW(model->readopt());  // without a manager it does nothing
}

TEST_F(HomeModelTest, RecoveryRestartsOnlyAnInstalledCopyNotToldOtherwise) {
    struct Case {
        bool installed;
        std::vector<std::string> arguments;
        bool restarts;
    };
    // Three cases cover the rule: a copy that is not installed never restarts, an installed one
    // does not when given the no-recovery argument, and an unrelated argument leaves recovery on.
    for (const Case& c : {Case{false, {}, false}, Case{true, {"--corvane-no-recovery"}, false},
                          Case{true, {"--other"}, true}}) {
        HostHomeModel::Options options = unmonitored();
        options.isInstalledCopy = c.installed;
        options.arguments = c.arguments;
        makeModel(std::move(options));
        // Unreachable past the restart time: only an enabled recovery shows a restart.
        model->helperRecovery().observe(true, false, "down");
        // Puts 6 s between two equal observations. The restart is looked for after the second one,
        // since recovery judges by how long the service has been unreachable.
        test.advance(6s);
        model->helperRecovery().observe(true, false, "down");
        test.runReady();
        EXPECT_EQ(
            model->helperRecovery().state().value().kind == HelperRecoveryState::Kind::restarting,
            c.restarts)
            << c.installed;
    }
}

TEST_F(HomeModelTest, ApplyingDerivesTheMirrorsAndKeepsTheCodeInStep) {
    makeModel(unmonitored());
    ServiceSnapshot snapshot = readySnapshot();
    // The ampersand shows that the token is percent-encoded in the payload: left as it is, "a&b"
    // would read as a token "a" followed by another parameter.
    snapshot.pairingToken = "a&b";
    model->apply(snapshot);
    // The display holds 12 characters of the 43-character pin.
    EXPECT_EQ(model->publicPinDisplay.value(), std::string(12, 'P'));
    ASSERT_TRUE(model->renderedPairingPayload());
    EXPECT_TRUE(model->renderedPairingPayload()->ends_with("&token=a%26b"));
    EXPECT_TRUE(model->pairingImage.value());
    EXPECT_EQ(model->pairingExpiresAt.value(), WallTime(1'800'000'000s));
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);

    // Applying an equal snapshot must not count as a change, or a steady service would wake the
    // observers at every poll.
    const std::uint64_t changes = model->changes().value();
    model->apply(snapshot);
    EXPECT_EQ(model->changes().value(), changes);

    struct Case {
        const char* name;
        std::function<void(ServiceSnapshot&)> change;
    };
    const std::vector<Case> noCode = {
        {"address missing", [](ServiceSnapshot& s) { s.advertisedAddressMissing = true; }},
        {"port 0", [](ServiceSnapshot& s) { s.port = 0; }},
        {"port 70000", [](ServiceSnapshot& s) { s.port = 70000; }},
        {"no pin", [](ServiceSnapshot& s) { s.publicKeyPin.reset(); }},
    };
    for (const Case& c : noCode) {
        // Restores a drawn code before each case, so its absence afterwards is caused by that
        // case's change and not left over from the one before.
        model->apply(snapshot);
        ServiceSnapshot changed = snapshot;
        c.change(changed);
        model->apply(changed);
        EXPECT_FALSE(model->pairingImage.value()) << c.name;
        EXPECT_FALSE(model->renderedPairingPayload()) << c.name;
        // The token is still in the snapshot, so the invitation exists even while no code can be
        // drawn for it. 70000 fails as a port because ports end at 65535.
        EXPECT_TRUE(model->hasPairingInvitation.value()) << c.name;
    }
    // Relies on the table's order: the last case removes the pin, and with it the short display.
    EXPECT_FALSE(model->publicPinDisplay.value());

    ServiceSnapshot failed = readySnapshot();
    failed.phase = ServicePhase::failed;
    failed.detail.reset();
    // Lower-case letters need a QR code's byte mode, where the largest version holds 2953 bytes,
    // so 3000 cannot fit and drawing throws.
    failed.pairingToken = std::string(3000, 'x');  // no QR code holds this
    EXPECT_THROW(model->apply(failed), HostPresentationError);
    // The failure detail was already set when the throw came, taken from the summary because the
    // detail is empty, while the status still shows the phase applied before. A throwing apply()
    // therefore leaves the model partly updated.
    EXPECT_EQ(model->hostFailureDetail.value(), "Ready");
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);
}

TEST_F(HomeModelTest, ASilentServiceTurnsTheModelOfflineAtTheClientsLimit) {
    makeModel(unmonitored());
    model->apply(readySnapshot());
    const MonotonicTime start = test.clock().monotonicNow();
    // Nothing is scripted for the fetch, so run() steps the clock second by second until the
    // client's limit ends the call, ten steps in all.
    run(model->refresh());
    EXPECT_EQ(test.clock().monotonicNow() - start, 10s);
    EXPECT_EQ(model->status.value(),
              (core::EndpointStatus{
                  ConnectionPhase::unavailable, "Cannot connect to background service",
                  "The background service did not finish this request. Try again in a moment."}));
    EXPECT_FALSE(model->pairingImage.value());
    EXPECT_FALSE(model->localAddress.value());
    EXPECT_EQ(model->screenSharingState.value(), service_protocol::ScreenSharingState::unavailable);
    EXPECT_EQ(model->clipboardSharingDetail.value(),
              "Clipboard transfer is unavailable while the service is offline.");
    // Going offline removes the code and the address but not the knowledge that an invitation
    // exists and when it expires.
    EXPECT_TRUE(model->hasPairingInvitation.value());
    EXPECT_TRUE(model->pairingExpiresAt.value());
}

TEST_F(HomeModelTest, AnIdentityIsMadeOnlyAfterPreparationAndLeavesOnceTheServiceIsReady) {
    ServiceSnapshot asking = readySnapshot();
    asking.phase = ServicePhase::needsProvisioning;
    asking.summary = "Waiting for identity";
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = asking;
    makeModel(unmonitored());

    // The service asks for an identity, but nobody has chosen to prepare one yet. The refresh then
    // only reports what is needed: nothing is generated or sent, and recovery stays idle because
    // the service did answer.
    run(model->refresh());
    EXPECT_EQ(model->status.value(),
              (core::EndpointStatus{ConnectionPhase::connecting, "Identity preparation required",
                                    "Choose Prepare All Access in Settings before creating a new "
                                    "host identity."}));
    EXPECT_EQ(model->helperRecovery().state().value().kind, HelperRecoveryState::Kind::idle);
    EXPECT_EQ(generated, 0);
    EXPECT_TRUE(fake->provisioned.empty());

    // From here on the vault may create an identity, so the next refresh that finds the service
    // asking generates, stores and sends one.
    model->identityVault().prepareAccess();
    ServiceSnapshot degraded = readySnapshot();
    degraded.phase = ServicePhase::degraded;
    fake->answers[std::string(service_protocol::selector::provisionHostIdentity)] = degraded;
    run(model->refresh());
    EXPECT_EQ(generated, 1);
    ASSERT_EQ(fake->provisioned.size(), 1U);
    const SecureBuffer stored = keychain().load();
    // Compares the bytes the service received with those in the keychain: the stored identity is
    // the one that was sent.
    EXPECT_EQ(fake->provisioned[0],
              std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));
    EXPECT_TRUE(keychainHoldsItem());  // degraded: kept for the next attempt
    EXPECT_TRUE(model->isSavingDegraded.value());

    // The second attempt ends in ready. It sends the same bytes without generating again, and only
    // now does the keychain copy go, since a degraded service could not be relied on to have saved
    // it.
    fake->answers[std::string(service_protocol::selector::provisionHostIdentity)] = readySnapshot();
    run(model->refresh());
    EXPECT_EQ(generated, 1);
    ASSERT_EQ(fake->provisioned.size(), 2U);
    EXPECT_EQ(fake->provisioned[1], fake->provisioned[0]);
    EXPECT_FALSE(keychainHoldsItem());
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);
}

TEST_F(HomeModelTest, ProvisioningThatTimesOutKeepsTheIdentity) {
    ServiceSnapshot asking = readySnapshot();
    asking.phase = ServicePhase::needsProvisioning;
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = asking;
    // An identity that is already stored may be sent without prepareAccess(); that step is needed
    // for making a new one.
    keychain().save(asBytes(std::string_view("stored identity")));
    makeModel(unmonitored());
    // The fetch is answered but the provisioning call is not, so it runs into the client's limit.
    // The model cannot know whether the service took the identity, and so it keeps its copy.
    run(model->refresh());
    EXPECT_EQ(fake->provisioned, std::vector<std::string>{"stored identity"});
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::unavailable);
    EXPECT_TRUE(keychainHoldsItem());
    EXPECT_EQ(generated, 0);
}

TEST_F(HomeModelTest, RefreshesFollowTheCadence) {
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = readySnapshot();
    // The one cadence test that lets the monitoring task run. The task fetches at once and then
    // every second at the fast cadence, which gives counts of 1, 2 and 3 after 0, 1 and 2 s.
    makeModel();
    auto fetches = [&] {
        return std::ranges::count(fake->received, service_protocol::selector::fetchSnapshot);
    };
    test.runReady();
    EXPECT_EQ(fetches(), 1);
    test.advance(1s);
    EXPECT_EQ(fetches(), 2);
    test.advance(1s);
    EXPECT_EQ(fetches(), 3);

    model->setRefreshCadence(RefreshCadence::background);  // the current 1 s wait still ends
    test.advance(1s);
    EXPECT_EQ(fetches(), 4);
    // The wait begun after the fourth fetch uses the background cadence, which is longer than 10
    // s, so the count stays at 4.
    test.advance(10s);
    EXPECT_EQ(fetches(), 4);
    model->setRefreshCadence(RefreshCadence::background);  // the same cadence fires nothing
    test.runReady();
    EXPECT_EQ(fetches(), 4);
    model->setRefreshCadence(RefreshCadence::fast);  // shorter: at once
    test.runReady();
    EXPECT_EQ(fetches(), 5);

    // Uninstalling stops the polling: a full fast interval passes without another fetch.
    model->setUninstalling(true);
    test.advance(1s);
    EXPECT_EQ(fetches(), 5);
}

TEST_F(HomeModelTest, SettlingGivesUpOnARetryThatOutlasts25Seconds) {
    makeModel(unmonitored());
    // Set by hand to stand for a retry that never ends, which is what settlePolls() waits for.
    model->isRefreshing.set(true);
    auto settled = asio::co_spawn(test.executor(), model->settlePolls(), asio::use_future);
    test.runReady();
    test.advance(24s);
    // 24 s is inside the 25 s limit and the further 2 s make 26, past it. A future is good enough
    // here because this operation does suspend.
    EXPECT_NE(settled.wait_for(0s), std::future_status::ready);
    test.advance(2s);
    ASSERT_EQ(settled.wait_for(0s), std::future_status::ready);
    try {
        settled.get();
        ADD_FAILURE() << "settled";
    } catch (const CorvaneServiceClientError& error) {
        EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::timedOut);
    }
    // refresh() returns without sending anything while the flag is up, so the fake's list is still
    // empty.
    run(model->refresh());  // declines during a retry
    EXPECT_TRUE(fake->received.empty());
}

TEST_F(HomeModelTest, ConnectingTooLongTurnsOnAtTheFirstOutcomeAfter30Seconds) {
    ServiceSnapshot starting = readySnapshot();
    starting.phase = ServicePhase::starting;
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = starting;
    makeModel(unmonitored());
    run(model->refresh());
    // The outcomes arrive at 0, 29 and 30 s. The second is still short of the limit and the third
    // reaches it, while the first ready snapshot turns the flag off again.
    test.advance(29s);
    run(model->refresh());
    EXPECT_FALSE(model->connectingTooLong.value());
    test.advance(1s);
    run(model->refresh());
    EXPECT_TRUE(model->connectingTooLong.value());
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = readySnapshot();
    run(model->refresh());
    EXPECT_FALSE(model->connectingTooLong.value());
}

TEST_F(HomeModelTest, ClientListActionsRunOneAtATime) {
    fake->answers[std::string(service_protocol::selector::createPairingInvitation)] =
        readySnapshot();
    makeModel(unmonitored());
    ServiceSnapshot degraded = readySnapshot();
    degraded.phase = ServicePhase::degraded;
    // Creating an invitation changes what the service has to save, so it is refused while the
    // phase is degraded; cancelling is let through. No reply is scripted for the cancel, so its
    // flag falls and its error appears after the 10 s limit.
    model->apply(degraded);
    model->createPairingInvitation();  // refused while saving is degraded
    EXPECT_FALSE(model->isUpdatingClients.value());
    model->cancelPairingInvitation();  // allowed: it waits for its silent reply
    EXPECT_TRUE(model->isUpdatingClients.value());
    test.advance(10s);
    EXPECT_FALSE(model->isUpdatingClients.value());
    EXPECT_TRUE(model->errorMessage.value());

    model->apply(readySnapshot());
    // The first call raises the client flag before it returns, so the second is refused even
    // though no handler has run in between.
    model->createPairingInvitation();
    model->createPairingInvitation();
    test.runReady();
    EXPECT_EQ(
        std::ranges::count(fake->received, service_protocol::selector::createPairingInvitation), 1);
    EXPECT_FALSE(model->isUpdatingClients.value());
}

TEST_F(HomeModelTest, SharingSwitchesAskForThePermissionFirstAndStopWhenItIsRefused) {
    using namespace service_protocol;
    ServiceSnapshot on = readySnapshot();
    on.screenSharingState = ScreenSharingState::ready;
    fake->answers[std::string(selector::setScreenSharingEnabled)] = on;
    fake->answers[std::string(selector::setTerminalAccessEnabled)] = on;
    fake->refusals[std::string(selector::requestScreenRecordingAccess)] =
        "macOS refused screen recording.";
    makeModel(unmonitored());
    model->apply(readySnapshot());

    // Switching on asks for the permission first. The refusal ends the action there: the switch
    // itself is never sent, although a reply for it is scripted.
    model->setScreenSharingEnabled(true);
    EXPECT_TRUE(model->isUpdatingScreenSharing.value());
    model->setScreenSharingEnabled(true);  // refused while the first runs
    test.runReady();
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::requestScreenRecordingAccess)});
    EXPECT_EQ(model->accessErrorMessage.value(), "macOS refused screen recording.");
    EXPECT_FALSE(model->isUpdatingScreenSharing.value());

    fake->received.clear();
    // The two switches have separate flags and so can run side by side. The total of two received
    // calls also shows that switching off asked for no permission.
    model->setScreenSharingEnabled(false);  // off: no permission step
    model->setTerminalAccessEnabled(true);  // another switch runs beside it
    EXPECT_TRUE(model->isUpdatingTerminalAccess.value());
    test.runReady();
    EXPECT_EQ(std::ranges::count(fake->received, selector::setScreenSharingEnabled), 1);
    EXPECT_EQ(std::ranges::count(fake->received, selector::setTerminalAccessEnabled), 1);
    EXPECT_EQ(fake->received.size(), 2U);
    // The fake's reply says ready although the switch was turned off. The model shows the state in
    // the reply, not the state it asked for.
    EXPECT_EQ(model->screenSharingState.value(), ScreenSharingState::ready);
    EXPECT_FALSE(model->isUpdatingScreenSharing.value());
    EXPECT_FALSE(model->isUpdatingTerminalAccess.value());

    // Not manageable (connected is not ready): every switch is refused silently.
    fake->received.clear();
    model->status.set(core::EndpointStatus{ConnectionPhase::connected, "c", std::nullopt});
    model->setClipboardSharingEnabled(false);
    model->setRemoteInputEnabled(true);
    test.runReady();
    EXPECT_TRUE(fake->received.empty());
    EXPECT_FALSE(model->isUpdatingClipboardSharing.value());
}

TEST_F(HomeModelTest, ResetAndRevocationTakeTheirConfirmationAndShareTheClientFlag) {
    using namespace service_protocol;
    ServiceSnapshot withClient = readySnapshot();
    withClient.clients.push_back(AuthorizedClientSnapshot{});
    withClient.clients.back().id = "phone-1";
    fake->refusals[std::string(selector::revokeAuthorizedClient)] = "Could not revoke.";
    fake->answers[std::string(selector::resetAuthenticationReplayState)] = readySnapshot();
    makeModel(unmonitored());
    model->apply(withClient);

    model->revokePendingClient();  // nothing pending: refused
    test.runReady();
    EXPECT_TRUE(fake->received.empty());

    model->clientPendingRevocation.set(withClient.clients[0]);
    // Starting the revocation uses up its confirmation at once, before the service has answered,
    // so the same confirmation cannot start a second one.
    model->revokePendingClient();
    EXPECT_FALSE(model->clientPendingRevocation.value());
    model->authenticationResetPending.set(true);
    // A refused reset leaves its own confirmation standing, which is why the call further down can
    // use it without asking again.
    model->resetAuthenticationHistory();  // the revocation holds the client flag
    EXPECT_TRUE(model->authenticationResetPending.value());
    test.runReady();
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::revokeAuthorizedClient)});
    EXPECT_EQ(model->errorMessage.value(), "Could not revoke.");
    EXPECT_EQ(model->clients.value().size(), 1U);  // the last applied snapshot stays

    model->resetAuthenticationHistory();
    EXPECT_FALSE(model->authenticationResetPending.value());
    test.runReady();
    EXPECT_EQ(std::ranges::count(fake->received, selector::resetAuthenticationReplayState), 1);
    // The list empties because the scripted reply has no clients in it; the failed revocation
    // before it had left the list alone.
    EXPECT_TRUE(model->clients.value().empty());
    EXPECT_EQ(model->errorMessage.value(), "Could not revoke.");  // not cleared by a success

    ServiceSnapshot degraded = readySnapshot();
    degraded.phase = ServicePhase::degraded;
    model->apply(degraded);
    fake->received.clear();
    model->resetAuthenticationHistory();
    test.runReady();
    EXPECT_TRUE(fake->received.empty());
}

TEST_F(HomeModelTest, AnAddressChangeSendsOnlyADifferentChoice) {
    std::vector<std::optional<std::string>> sent;
    HostHomeModel::Options options = unmonitored();
    // Replaces the service call with one that records its argument, so the test sees every choice
    // that gets past the model's checks, including the one that is then refused.
    options.setAdvertisedAddress =
        [&](std::optional<std::string> address) -> asio::awaitable<ServiceSnapshot> {
        sent.push_back(address);
        if (address == "10.9.9.9")
            throw CorvaneServiceClientError(CorvaneServiceClientError::Kind::service,
                                            "That address is not on this Mac.");
        ServiceSnapshot snapshot = readySnapshot();
        snapshot.advertisedAddress = address;
        // The refresh that follows the change reads the service's new state.
        fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = snapshot;
        co_return snapshot;
    };
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = readySnapshot();
    makeModel(std::move(options));
    model->apply(readySnapshot());

    // No address is chosen in the applied snapshot, so asking for automatic is no change: nothing
    // is sent and the flag is not raised.
    model->setAdvertisedAddress(std::nullopt);  // none chosen already
    test.runReady();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(model->isUpdatingAddress.value());

    model->setAdvertisedAddress("10.0.0.5");
    EXPECT_TRUE(model->isUpdatingAddress.value());
    test.runReady();
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"10.0.0.5"}));
    EXPECT_EQ(model->advertisedAddress.value(), "10.0.0.5");
    EXPECT_FALSE(model->isUpdatingAddress.value());

    // The equal choice is dropped without raising the busy flag. Had it been taken up, the call on
    // the next line would have been refused as a second change.
    model->setAdvertisedAddress("10.0.0.5");    // the same text
    model->setAdvertisedAddress(std::nullopt);  // back to automatic
    test.runReady();
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"10.0.0.5", std::nullopt}));
    EXPECT_FALSE(model->advertisedAddress.value());

    model->setAdvertisedAddress("10.9.9.9");  // refused by the service
    test.runReady();
    // Three entries show that the address was sent and refused by the service, not held back by
    // the model. The failure must clear both flags, or later changes would be blocked.
    EXPECT_EQ(sent.size(), 3U);
    EXPECT_EQ(model->accessErrorMessage.value(), "That address is not on this Mac.");
    EXPECT_FALSE(model->isUpdatingAddress.value());
    EXPECT_FALSE(model->operationInFlight());
}

TEST_F(HomeModelTest, ARetryWaitsForTheRefreshAndItsProbeReportsAnInertService) {
    using namespace service_protocol;
    ServiceSnapshot inert = readySnapshot();
    inert.helperInertReason = "outdated";
    inert.detail = "This service build is outdated.";
    int probes = 0;
    int readopts = 0;
    HostHomeModel::Options options = unmonitored();
    // Captures `inert` by reference, so the edits to it further down change what the following
    // probes return.
    options.retryHost = [&]() -> asio::awaitable<ServiceSnapshot> {
        ++probes;
        co_return inert;
    };
    options.readopt = [&] { ++readopts; };
    makeModel(std::move(options));

    // The fake never answers the fetch: the refresh runs until its 10 s limit.
    auto refreshing = asio::co_spawn(test.executor(), model->refresh(), asio::use_future);
    test.runReady();
    model->retryService();
    // The flag is up from the moment of the call, although the retry is still waiting for the
    // refresh. That is what refuses the second call.
    EXPECT_TRUE(model->isRefreshing.value());
    model->retryService();  // refused while the first runs
    test.advance(9s);
    // The refresh began at 0 s and ends at its 10 s limit. At 9 s no probe may have run, and one
    // second later the refresh is over and the first has.
    EXPECT_EQ(probes, 0);
    test.advance(1s);
    EXPECT_EQ(refreshing.wait_for(0s), std::future_status::ready);
    EXPECT_GE(probes, 1);
    // The count of probes is left open, since recovery may probe again, but each one goes together
    // with one readopt call.
    EXPECT_EQ(readopts, probes);
    EXPECT_EQ(model->helperInertReason.value(), "outdated");  // the probe's snapshot applied

    const std::optional<std::string> answer = run(HostHomeModel::probeService(model));
    // The answer is the detail of an inert service, or its summary when it has no detail. A
    // service without an inert reason gives no answer, which means it is well, and an expired
    // model gives the closing sentence.
    EXPECT_EQ(answer, "This service build is outdated.");
    inert.detail.reset();
    EXPECT_EQ(run(HostHomeModel::probeService(model)), "Ready");
    inert.helperInertReason.reset();
    EXPECT_EQ(run(HostHomeModel::probeService(model)), std::nullopt);
    EXPECT_EQ(run(HostHomeModel::probeService(std::weak_ptr<HostHomeModel>())),
              "Corvane is closing.");

    // Lets the retry finish before the test returns. Its callbacks refer to locals of this test,
    // while the model lives on until TearDown.
    for (int i = 0; i < 60 && model->isRefreshing.value(); ++i)
        test.advance(1s);
    EXPECT_FALSE(model->isRefreshing.value());
}

TEST_F(HomeModelTest, TheAddressValuesFollowTheChoiceAndTheCandidates) {
    using service_protocol::local_address::Candidate;
    using service_protocol::local_address::Kind;
    makeModel(unmonitored());
    const Candidate wifi{"192.168.1.20", "en0", Kind::wifi};
    const Candidate vpn{"10.8.0.2", "utun3", Kind::vpn};
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        std::optional<std::string> chosen;
        bool missing;
        bool choice;
        std::optional<std::string> reason;
    };
    // One candidate alone offers no choice, two do, and a missing address does even with one
    // candidate, so that the user can leave it. The reason names the chosen address if there is
    // one and otherwise asks for a private network.
    const std::vector<Case> cases = {
        {"two candidates", {wifi, vpn}, std::nullopt, false, true, std::nullopt},
        {"one candidate", {wifi}, std::nullopt, false, false, std::nullopt},
        {"chosen and gone",
         {wifi},
         "10.9.9.9",
         true,
         true,
         "Reconnect your VPN or chosen network to use 10.9.9.9. The pairing code appears when "
         "that address is available again."},
        {"gone without a choice",
         {wifi},
         std::nullopt,
         true,
         true,
         "Connect this computer to a private network to show the pairing code."},
    };
    for (const Case& c : cases) {
        ServiceSnapshot snapshot = readySnapshot();
        snapshot.addressCandidates = c.candidates;
        snapshot.advertisedAddress = c.chosen;
        snapshot.advertisedAddressMissing = c.missing;
        model->apply(snapshot);
        EXPECT_EQ(model->hasAddressChoice(), c.choice) << c.name;
        EXPECT_EQ(model->pairingUnavailableReason(), c.reason) << c.name;
    }
    ServiceSnapshot snapshot = readySnapshot();
    snapshot.addressCandidates = std::vector<Candidate>{wifi, vpn};
    model->apply(snapshot);
    EXPECT_EQ(model->connectionAddressSummary(),
              service_protocol::local_address::summary("192.168.1.20", {wifi, vpn}));
    EXPECT_NE(model->connectionAddressSummary()->find("192.168.1.20"), std::string::npos);
    // Without a host there is nothing to summarise, and the reason for the missing code falls back
    // to the private network sentence although no address is marked as missing.
    snapshot.host.reset();
    model->apply(snapshot);
    EXPECT_FALSE(model->connectionAddressSummary());
    EXPECT_EQ(model->pairingUnavailableReason(),
              "Connect this computer to a private network to show the pairing code.");
}

// ----- access operations -----

TEST_F(HomeModelTest, AccessCallsRunOneAtATimeAndAFreshSnapshotFollowsEach) {
    using namespace service_protocol;
    ServiceSnapshot granted = readySnapshot();
    granted.accessReadiness = std::vector<HostAccessReadinessItem>{
        {"screen-recording", "Screen", HostAccessReadinessState::ready, ""}};
    fake->answers[std::string(selector::fetchSnapshot)] = readySnapshot();
    fake->answers[std::string(selector::requestScreenRecordingAccess)] = granted;
    // The 5 s delay keeps the first call open while the others are tried below, on a clock that
    // does not move by itself.
    fake->delays[std::string(selector::requestScreenRecordingAccess)] = 5s;
    fake->answers[std::string(selector::probeLocalNetwork)] = readySnapshot();
    makeModel(unmonitored());
    model->apply(readySnapshot());
    model->accessErrorMessage.set("an earlier failure");

    // The reply with the grant is soon replaced by the plain snapshot of the refresh that follows.
    // Looking at the value afterwards could miss it, so a subscription remembers whether it was
    // ever shown.
    bool grantShown = false;
    auto watch = model->accessReadiness.subscribe(
        [&](const auto& items) { grantShown = grantShown || items == *granted.accessReadiness; });
    const auto first = start(model->requestScreenRecordingAccess());
    EXPECT_TRUE(model->operationInFlight());
    EXPECT_FALSE(model->accessErrorMessage.value());  // cleared as the call began
    EXPECT_FALSE(model->isPreparingAccess.value());

    // Every other operation is refused at once while the first waits for the service.
    const std::string busy = "Another preparation is still running.";
    // Being done as soon as it was started shows a refusal, since a call that had been sent would
    // still be waiting for its reply.
    EXPECT_TRUE(start(model->probeLocalNetwork())->done());
    const auto identity = start(model->prepareIdentity());
    ASSERT_TRUE(identity->done());
    EXPECT_FALSE(identity->get());
    model->setAdvertisedAddress("10.0.0.5");
    test.runReady();
    EXPECT_FALSE(model->isUpdatingAddress.value());
    EXPECT_EQ(model->accessErrorMessage.value(), busy);
    run(model->refresh());  // declines meanwhile
    // Overwrites the busy sentence with a marker, so that the next calls can be seen to leave the
    // text alone.
    model->accessErrorMessage.set("shown");
    run(model->prepareAllAccessAndWait());  // stands back without a word
    EXPECT_EQ(model->accessErrorMessage.value(), "shown");
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::requestScreenRecordingAccess)});

    test.advance(5s);
    ASSERT_TRUE(first->done());
    EXPECT_TRUE(first->get());
    EXPECT_FALSE(model->operationInFlight());
    EXPECT_TRUE(grantShown);                                // the reply was applied
    EXPECT_EQ(model->accessErrorMessage.value(), "shown");  // a success leaves the text
    test.runReady();
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);  // the refresh after the call

    // A new call clears the text as it begins, which is why the marker that survived the first
    // call's success is gone now.
    run(model->probeLocalNetwork());
    EXPECT_EQ(fake->count(selector::probeLocalNetwork), 1);
    EXPECT_FALSE(model->accessErrorMessage.value());
    test.runReady();
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 2);
}

TEST_F(HomeModelTest, AccessCallsReportTheirFailuresAndOnlyTheClipboardRequestForgivesATimeOut) {
    using namespace service_protocol;
    fake->answers[std::string(selector::fetchSnapshot)] = readySnapshot();
    fake->refusals[std::string(selector::reloadTerminalsFromEarlierHelper)] =
        "The earlier service left nothing to reload.";
    makeModel(unmonitored());

    // The service never answers the permission requests.
    const MonotonicTime start = test.clock().monotonicNow();
    // A permission request waits for a person and has a longer limit than the 10 s of a fetch: 30
    // s on the manual clock. Running into it counts as not granted yet, without an error, and the
    // usual refresh still follows.
    EXPECT_FALSE(run(model->requestClipboardAccess()));
    EXPECT_EQ(test.clock().monotonicNow() - start, 30s);
    EXPECT_FALSE(model->accessErrorMessage.value());
    test.runReady();
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);

    // The same silence from the service is an error for a capture test, so here the sentence
    // appears.
    EXPECT_FALSE(run(model->testScreenSharing()));
    EXPECT_EQ(model->accessErrorMessage.value(), timedOutSentence);
    EXPECT_FALSE(run(model->reloadTerminalsFromEarlierHelper()));
    EXPECT_EQ(model->accessErrorMessage.value(), "The earlier service left nothing to reload.");
    EXPECT_FALSE(model->operationInFlight());

    // A refresh still running after 25 s: nothing is sent, and only the clipboard stays silent.
    model->isRefreshing.set(true);
    fake->received.clear();
    EXPECT_FALSE(run(model->requestClipboardAccess()));
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    run(model->refreshTerminalTools());
    EXPECT_EQ(model->accessErrorMessage.value(), timedOutSentence);
    EXPECT_TRUE(fake->received.empty());
}

TEST_F(HomeModelTest, PreparingTheStandardFoldersShowsPreparationOnEveryPath) {
    using namespace service_protocol;
    fake->answers[std::string(selector::fetchSnapshot)] = readySnapshot();
    makeModel(unmonitored());
    // Records each change of the flag in order, so a case can be checked for raising it exactly
    // once and lowering it exactly once.
    std::vector<bool> shown;
    auto watch =
        model->isPreparingAccess.subscribe([&](const bool& value) { shown.push_back(value); });
    struct Case {
        const char* name;
        std::function<void()> script;
        bool answered;
    };
    const std::string folders(selector::prepareStandardFolders);
    // The scripts build on each other and must run in this order: the second takes away the first
    // one's answer, and the third takes away the refusal, which leaves the fake silent.
    const std::vector<Case> cases = {
        {"answered", [&] { fake->answers[folders] = readySnapshot(); }, true},
        {"refused",
         [&] {
             fake->answers.erase(folders);
             fake->refusals[folders] = "No folders.";
         },
         false},
        {"silent", [&] { fake->refusals.erase(folders); }, false},
    };
    for (const Case& c : cases) {
        c.script();
        shown.clear();
        EXPECT_EQ(run(model->prepareStandardFolders()), c.answered) << c.name;
        EXPECT_EQ(shown, (std::vector<bool>{true, false})) << c.name;
        EXPECT_EQ(model->accessErrorMessage.value().has_value(), !c.answered) << c.name;
        // Runs the refresh that follows the call, so that it is not still pending when the next
        // case starts.
        test.runReady();
    }
    // The other calls never show a preparation.
    shown.clear();
    run(model->recheckPreparedFolders());
    EXPECT_TRUE(shown.empty());
}

TEST_F(HomeModelTest, GrantsAreReadFromTheFirstReadinessItemOfTheirId) {
    using namespace service_protocol;
    using S = HostAccessReadinessState;
    using Items = std::vector<std::pair<const char*, S>>;
    struct Case {
        const char* name;
        // A missing list and an empty one are different: with none the feature states decide,
        // while an empty list grants nothing.
        std::optional<Items> items;
        bool screen, accessibility, clipboard;
    };
    // Without a readiness list the feature states decide; the screen and input are ready here.
    const std::vector<Case> cases = {
        {"no list", std::nullopt, true, true, false},
        {"empty list", Items{}, false, false, false},
        {"recording ready", Items{{"screen-recording", S::ready}}, true, false, false},
        {"recording waits to be applied",
         Items{{"screen-recording", S::actionRequired},
               {"screen-recording-apply", S::actionRequired}},
         true, false, false},
        {"apply item ready only", Items{{"screen-recording-apply", S::ready}}, false, false, false},
        {"event posting without menus", Items{{"event-posting", S::ready}}, false, false, false},
        {"both input items", Items{{"event-posting", S::ready}, {"application-menus", S::ready}},
         false, true, false},
        {"first clipboard item decides",
         Items{{"clipboard", S::actionRequired}, {"clipboard", S::ready}}, false, false, false},
        {"clipboard ready", Items{{"clipboard", S::ready}}, false, false, true},
    };
    for (const Case& c : cases) {
        ServiceSnapshot snapshot = readySnapshot();
        snapshot.screenSharingState = ScreenSharingState::ready;
        snapshot.remoteInputState = RemoteInputState::ready;
        snapshot.clipboardSharingState = ClipboardSharingState::ready;
        if (c.items) {
            // Creates the list even when the case has no items, which keeps "empty list" apart
            // from "no list".
            snapshot.accessReadiness.emplace();
            for (const auto& [id, state] : *c.items)
                snapshot.accessReadiness->push_back({id, id, state, ""});
        }
        EXPECT_EQ(HostHomeModel::screenRecordingGranted(snapshot), c.screen) << c.name;
        EXPECT_EQ(HostHomeModel::accessibilityGranted(snapshot), c.accessibility) << c.name;
        EXPECT_EQ(HostHomeModel::clipboardGranted(snapshot), c.clipboard) << c.name;
    }
}

TEST_F(HomeModelTest, SetupSwitchesSendOnlyWhatIsNeededAndClearTheirProgress) {
    using namespace service_protocol;
    ServiceSnapshot on = readySnapshot();
    on.unattendedTerminalsEnabled = true;
    on.screenSharingRequested = true;
    ServiceSnapshot off = readySnapshot();
    off.terminalAccessRequested = false;
    fake->answers[std::string(selector::setUnattendedTerminalsEnabled)] = on;
    fake->answers[std::string(selector::setTerminalAccessEnabled)] = off;
    makeModel(unmonitored());

    // Not manageable: nothing is sent and nothing shown.
    model->status.set(core::EndpointStatus{ConnectionPhase::connecting, "c", std::nullopt});
    // Both calls return false before anything is sent, because a service that is still connecting
    // cannot be managed.
    EXPECT_FALSE(run(model->enableInitialDefault(SetupCapability::agents)));
    EXPECT_FALSE(run(model->disableForSetup(SetupCapability::terminals)));

    ServiceSnapshot ready = readySnapshot();
    // A clipboard that merely lacks its permission is already switched on, so enabling it succeeds
    // without a call to the service.
    ready.clipboardSharingState = ClipboardSharingState::permissionRequired;
    model->apply(ready);
    EXPECT_TRUE(run(model->enableInitialDefault(SetupCapability::clipboard)));  // already on
    EXPECT_TRUE(fake->received.empty());
    EXPECT_FALSE(model->accessErrorMessage.value());

    std::vector<bool> preparing;
    auto watch =
        model->isPreparingAccess.subscribe([&](const bool& value) { preparing.push_back(value); });
    // The agents default sends the unattended terminals switch, but unlike the setter of that name
    // it does not show a preparation.
    EXPECT_TRUE(run(model->enableInitialDefault(SetupCapability::agents)));
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::setUnattendedTerminalsEnabled)});
    EXPECT_TRUE(model->unattendedTerminalsEnabled.value());
    EXPECT_TRUE(preparing.empty());

    EXPECT_TRUE(run(model->disableForSetup(SetupCapability::terminals)));
    EXPECT_FALSE(model->terminalAccessRequested.value());

    // The service never answers the remote-input switch: its time-out, and the flag cleared.
    std::vector<bool> updating;
    auto watchInput = model->isUpdatingRemoteInput.subscribe(
        [&](const bool& value) { updating.push_back(value); });
    // The scripted service is silent here. The flag must fall on this path too, or the switch
    // would stay blocked after one time-out.
    EXPECT_FALSE(run(model->enableInitialDefault(SetupCapability::remoteControl)));
    EXPECT_EQ(updating, (std::vector<bool>{true, false}));
    EXPECT_EQ(model->accessErrorMessage.value(), timedOutSentence);
}

TEST_F(HomeModelTest, AFixtureModelSendsNothing) {
    HostHomeModel::Options options = unmonitored();
    options.isFixture = true;
    makeModel(std::move(options));
    model->apply(readySnapshot());
    // A marker: a real call clears this text when it begins, so finding it unchanged at the end
    // shows that none of the calls below got that far.
    model->accessErrorMessage.set("kept");
    std::vector<bool> updating;
    auto watch = model->isUpdatingScreenSharing.subscribe(
        [&](const bool& value) { updating.push_back(value); });
    EXPECT_FALSE(run(model->enableInitialDefault(SetupCapability::screenSharing)));
    // Even a fixture shows progress for this switch, up and down again, though nothing is sent and
    // the result is false.
    EXPECT_EQ(updating, (std::vector<bool>{true, false}));
    EXPECT_FALSE(run(model->disableForSetup(SetupCapability::screenSharing)));
    EXPECT_FALSE(run(model->requestAccessibilityAccess()));
    EXPECT_FALSE(run(model->prepareIdentity()));
    run(model->prepareAllAccessAndWait());
    model->prepareAllAccess();
    model->setUnattendedTerminalsEnabled(true);
    test.runReady();
    EXPECT_TRUE(fake->received.empty());
    EXPECT_EQ(model->accessErrorMessage.value(), "kept");
    EXPECT_FALSE(model->isPreparingAccess.value());
}

TEST_F(HomeModelTest, UnattendedTerminalsHoldThePreparationAndWaitForNoOne) {
    using namespace service_protocol;
    ServiceSnapshot on = readySnapshot();
    on.unattendedTerminalsEnabled = true;
    fake->answers[std::string(selector::setUnattendedTerminalsEnabled)] = on;
    fake->delays[std::string(selector::setUnattendedTerminalsEnabled)] = 2s;
    makeModel(unmonitored());

    model->setUnattendedTerminalsEnabled(true);
    EXPECT_TRUE(model->isPreparingAccess.value());
    // Repeating the same setter is ignored without a word, while another operation that finds it
    // running does set the busy sentence, as the next two lines show.
    model->setUnattendedTerminalsEnabled(true);  // ignored while it runs, silently
    EXPECT_FALSE(run(model->prepareStandardFolders()));
    EXPECT_EQ(model->accessErrorMessage.value(), "Another preparation is still running.");
    test.advance(2s);
    EXPECT_FALSE(model->isPreparingAccess.value());
    EXPECT_TRUE(model->unattendedTerminalsEnabled.value());
    // The list holds a single entry, so this switch neither sent the ignored repeat nor was
    // followed by a refresh.
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::setUnattendedTerminalsEnabled)});
}

TEST_F(HomeModelTest, PreparingAllAccessProvisionsANewIdentityOnce) {
    using namespace service_protocol;
    ServiceSnapshot asking = readySnapshot();
    asking.phase = ServicePhase::needsProvisioning;
    fake->answers[std::string(selector::fetchSnapshot)] = readySnapshot();
    fake->answers[std::string(selector::prepareAccess)] = asking;
    fake->answers[std::string(selector::provisionHostIdentity)] = readySnapshot();
    makeModel(unmonitored());
    model->accessErrorMessage.set("stale");

    // The scripted path is: prepareAccess answers that an identity is needed, the model generates
    // and stores one and provisions it, the service answers ready, and the stored copy is removed.
    model->prepareAllAccess();
    model->prepareAllAccess();  // its task finds the first one running
    test.runReady();
    // Advances only while the preparation is still shown, for at most 60 s on the manual clock, so
    // that a stuck run ends in a failed check and not in an endless loop.
    for (int i = 0; i < 60 && model->isPreparingAccess.value(); ++i)
        test.advance(1s);
    test.runReady();
    EXPECT_EQ(fake->count(selector::prepareAccess), 1);
    EXPECT_EQ(generated, 1);
    ASSERT_EQ(fake->provisioned.size(), 1U);
    EXPECT_FALSE(keychainHoldsItem());  // the service holds it now
    EXPECT_FALSE(model->accessErrorMessage.value());
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);  // the refresh after the run

    // The service's refusal is the run's sentence, and nothing is provisioned.
    fake->refusals[std::string(selector::prepareAccess)] = "Access could not be prepared.";
    run(model->prepareAllAccessAndWait());
    EXPECT_EQ(model->accessErrorMessage.value(), "Access could not be prepared.");
    EXPECT_FALSE(model->isPreparingAccess.value());
    EXPECT_EQ(fake->provisioned.size(), 1U);
}

TEST_F(HomeModelTest, PreparingTheIdentityAnswersByTheServicesPhase) {
    using namespace service_protocol;
    struct Case {
        const char* name;
        ServicePhase prepared;
        std::optional<ServicePhase> provisioned;  // none: the service never answers
        bool storedBefore;
        bool result;
        bool sent;
        bool keptInKeychain;
        bool errorShown;
    };
    // Ready, degraded and starting all count as prepared and need nothing sent. When the service
    // asks for an identity, its reply to the provisioning decides. A stored identity goes only if
    // that reply is ready, and of the unsuccessful cases just the silent one shows an error.
    const std::vector<Case> cases = {
        {"ready", ServicePhase::ready, std::nullopt, true, true, false, true, false},
        {"degraded", ServicePhase::degraded, std::nullopt, true, true, false, true, false},
        {"starting", ServicePhase::starting, std::nullopt, false, true, false, false, false},
        {"failed", ServicePhase::failed, std::nullopt, true, false, false, true, false},
        {"new identity taken", ServicePhase::needsProvisioning, ServicePhase::ready, false, true,
         true, false, false},
        {"still asking", ServicePhase::needsProvisioning, ServicePhase::needsProvisioning, true,
         false, true, true, false},
        {"provisioning silent", ServicePhase::needsProvisioning, std::nullopt, true, false, true,
         true, true},
    };
    for (const Case& c : cases) {
        // The old fake must be gone before the new one is made, because both use the same control
        // path; assigning directly would build the second while the first still lives.
        fake.reset();
        fake = std::make_unique<ScriptedServiceFake>(test, folder / "control");
        fs::remove_all(folder / "Keychain");
        if (c.storedBefore) keychain().save(asBytes(std::string_view("stored identity")));
        ServiceSnapshot prepared = readySnapshot();
        prepared.phase = c.prepared;
        fake->answers[std::string(selector::prepareIdentity)] = prepared;
        fake->answers[std::string(selector::fetchSnapshot)] = readySnapshot();
        if (c.provisioned) {
            ServiceSnapshot provisioned = readySnapshot();
            provisioned.phase = *c.provisioned;
            fake->answers[std::string(selector::provisionHostIdentity)] = provisioned;
        }
        makeModel(unmonitored());
        EXPECT_EQ(run(model->prepareIdentity()), c.result) << c.name;
        EXPECT_EQ(fake->provisioned.size(), c.sent ? 1U : 0U) << c.name;
        EXPECT_EQ(keychainHoldsItem(), c.keptInKeychain) << c.name;
        EXPECT_EQ(model->accessErrorMessage.value().has_value(), c.errorShown) << c.name;
        EXPECT_FALSE(model->isPreparingAccess.value()) << c.name;
        test.runReady();
        EXPECT_EQ(fake->count(selector::fetchSnapshot), 1) << c.name;  // the refresh after it
        // Releases this case's model before the next round takes away the fake its client talks
        // to.
        model.reset();
    }

    // An answer whose pairing code cannot be made: its sentence, and nothing provisioned.
    ServiceSnapshot unreadable = readySnapshot();
    unreadable.phase = ServicePhase::needsProvisioning;
    unreadable.pairingToken = std::string(3000, 'x');
    fake->answers[std::string(selector::prepareIdentity)] = unreadable;
    fake->provisioned.clear();
    makeModel(unmonitored());
    // Allows the vault to work, and the last case left an identity in the keychain. That nothing
    // is provisioned is therefore due to the snapshot that could not be applied.
    model->identityVault().prepareAccess();
    EXPECT_FALSE(run(model->prepareIdentity()));
    EXPECT_EQ(model->accessErrorMessage.value(),
              "Corvane could not create its local pairing QR code.");
    EXPECT_TRUE(fake->provisioned.empty());
}

TEST_F(HomeModelTest, ReleasingTheModelEndsItsMonitoring) {
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = readySnapshot();
    makeModel();
    test.runReady();
    ASSERT_EQ(fake->count(service_protocol::selector::fetchSnapshot), 1);
    const std::weak_ptr<HostHomeModel> released = model;
    model.reset();
    // Checked before any handler runs: dropping the last owner is enough, and the model does not
    // wait for its monitoring task to wake up.
    EXPECT_TRUE(released.expired());  // the monitoring task held it weakly
    test.advance(60s);
    EXPECT_EQ(fake->count(service_protocol::selector::fetchSnapshot), 1);
}

// ----- settings actions -----

// The folder panel the desktop would show, scripted: it keeps each completion for the test.
class FolderChooserFake : public FolderChooser {
  public:
    void choose(const Texts& texts, Completion completion) override {
        shown.push_back(texts);
        completions.push_back(std::move(completion));
    }
    std::vector<Texts> shown;
    std::vector<Completion> completions;
};

TEST_F(HomeModelTest, PrivacyPanesOpenTheirAddressOrShowTheCallersSentence) {
    const RecordingOpener opener(folder / "opener");
    HostHomeModel::Options options = unmonitored();
    options.workspace = opener.workspace();
    makeModel(std::move(options));
    const std::string pane = "x-apple.systempreferences:com.apple.preference.security";

    model->accessErrorMessage.set("earlier");
    // Without an anchor the bare address opens; with one it is added after a question mark. A
    // successful open leaves an earlier error text in place.
    EXPECT_TRUE(model->openPrivacyPane(std::nullopt, "failed"));
    EXPECT_TRUE(model->openPrivacyPane("Privacy_ScreenCapture", "failed"));
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{pane, pane + "?Privacy_ScreenCapture"}));
    EXPECT_EQ(model->accessErrorMessage.value(), "earlier");

    // An anchor that breaks the address opens nothing.
    EXPECT_EQ(HostHomeModel::privacyPaneURL("a b"), std::nullopt);
    EXPECT_FALSE(model->openPrivacyPane("a b", "The pane could not open."));
    EXPECT_EQ(model->accessErrorMessage.value(), "The pane could not open.");
    EXPECT_EQ(opener.opened().size(), 2u);

    // A refused open shows the sentence too.
    opener.setExitCode(3);
    EXPECT_FALSE(model->openPrivacyPane("Privacy_Accessibility", "Refused."));
    EXPECT_EQ(model->accessErrorMessage.value(), "Refused.");
}

TEST_F(HomeModelTest, AFixtureOpensNoPaneAndShowsNothing) {
    const RecordingOpener opener(folder / "opener");
    HostHomeModel::Options options = unmonitored();
    options.isFixture = true;
    options.workspace = opener.workspace();
    makeModel(std::move(options));
    // The result is false as for a failure, but a fixture leaves the error text empty, so the
    // caller's sentence is not shown.
    EXPECT_FALSE(model->openPrivacyPane(std::nullopt, "failed"));
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(HomeModelTest, AChosenFolderIsSentOnceWhileItsPreparationRuns) {
    const auto chooser = std::make_shared<FolderChooserFake>();
    HostHomeModel::Options options = unmonitored();
    options.folderChooser = chooser;
    makeModel(std::move(options));
    ServiceSnapshot prepared = readySnapshot();
    prepared.summary = "Folder prepared";
    fake->answers[std::string(service_protocol::selector::prepareFolder)] = prepared;
    fake->delays[std::string(service_protocol::selector::prepareFolder)] = 5s;

    // Opening a second panel is not refused; the guard sits where a chosen folder is sent. Both
    // completions arrive below, and the second finds the first one's preparation running and is
    // dropped, so the service sees one request.
    model->chooseProjectFolder();
    model->chooseProjectFolder();
    ASSERT_EQ(chooser->shown.size(), 2u);
    EXPECT_EQ(chooser->shown[0].title, "Prepare a Project Folder");
    EXPECT_EQ(chooser->shown[0].message,
              "Corvane's background service will check access to this folder without reading its "
              "files.");
    EXPECT_EQ(chooser->shown[0].prompt, "Prepare Folder");

    chooser->completions[0](folder / "project one");
    chooser->completions[1](folder / "project two");
    test.runReady();
    EXPECT_TRUE(model->isPreparingAccess.value());
    // The reply is delayed by 5 s, so the flag falls well within these ten steps.
    for (int i = 0; i < 10 && model->isPreparingAccess.value(); ++i)
        test.advance(1s);
    EXPECT_FALSE(model->isPreparingAccess.value());
    EXPECT_EQ(fake->count(service_protocol::selector::prepareFolder), 1);
    EXPECT_EQ(model->status.value().summary, "Folder prepared");

    // A cancelled panel sends nothing; a refused request shows the service's sentence.
    model->chooseProjectFolder();
    chooser->completions[2](std::nullopt);
    test.runReady();
    EXPECT_EQ(fake->count(service_protocol::selector::prepareFolder), 1);
    fake->refusals[std::string(service_protocol::selector::prepareFolder)] = "No access.";
    model->chooseProjectFolder();
    chooser->completions[3](folder);
    // The delay scripted above is still in place, so the refusal may also need several seconds of
    // the manual clock to arrive.
    for (int i = 0; i < 10 && model->accessErrorMessage.value() != "No access."; ++i)
        test.advance(1s);
    EXPECT_EQ(model->accessErrorMessage.value(), "No access.");
    EXPECT_FALSE(model->isPreparingAccess.value());
}

TEST_F(HomeModelTest, RevealingTheServiceChecksItsFolderAndExecutable) {
    const RecordingOpener opener(folder / "opener");
    const fs::path product = folder / "Corvane";
    const fs::path helpers = product / "libexec" / "corvane";
    const fs::path executable = helpers / "corvane-service";
    HostHomeModel::Options options = unmonitored();
    options.workspace = opener.workspace();
    options.productFolder = product;
    makeModel(std::move(options));
    const std::string noFolder = "The bundled background service could not be found.";
    const std::string noExecutable = "The background service executable could not be found.";

    // Nothing of the product folder exists yet, so the check fails before the opener is asked.
    model->revealBackgroundService();
    EXPECT_EQ(model->revealErrorMessage.value(), noFolder);
    EXPECT_TRUE(opener.opened().empty());

    // Without a session bus the folder holding the item opens.
    fs::create_directories(helpers);
    model->revealErrorMessage.set(std::nullopt);
    model->revealBackgroundService();
    EXPECT_EQ(model->revealErrorMessage.value(), std::nullopt);
    // The item to show is the helpers folder itself, so what opens is its parent, libexec.
    EXPECT_EQ(opener.opened(), std::vector<std::string>{(product / "libexec").string()});

    std::ofstream(executable) << "#!/bin/sh\n";
    // The file exists but may not be executed, and that is reported like a missing one: nothing
    // further is opened.
    fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);
    model->revealBackgroundServiceExecutable();
    EXPECT_EQ(model->revealErrorMessage.value(), noExecutable);
    EXPECT_EQ(opener.opened().size(), 1u);

    fs::permissions(executable, fs::perms::owner_all);
    model->revealErrorMessage.set(std::nullopt);
    model->revealBackgroundServiceExecutable();
    EXPECT_EQ(model->revealErrorMessage.value(), std::nullopt);
    // For the executable the parent is the helpers folder, one level below what the folder reveal
    // opened.
    EXPECT_EQ(opener.opened().back(), helpers.string());
}

// Neither a file manager on the session bus nor xdg-open: both reveals say so, naming the item.
TEST_F(HomeModelTest, ARevealThatNothingCanShowSaysSo) {
    const fs::path product = folder / "Corvane";
    const fs::path helpers = product / "libexec" / "corvane";
    const fs::path executable = helpers / "corvane-service";
    fs::create_directories(helpers);
    std::ofstream(executable) << "#!/bin/sh\n";
    fs::permissions(executable, fs::perms::owner_all);
    fs::create_directories(folder / "empty-bin");
    HostHomeModel::Options options = unmonitored();
    // The workspace's environment holds nothing but a PATH that leads to an empty folder: there is
    // no session bus address in it, and xdg-open cannot be found.
    options.workspace = std::make_shared<Workspace>(
        Workspace::Options{{"PATH=" + (folder / "empty-bin").string()}});
    options.productFolder = product;
    makeModel(std::move(options));

    // Both reveals pass their own checks, since the folder and an executable file exist, so the
    // failure comes from showing the item. Each is paired with the path its sentence must name.
    const std::pair<void (HostHomeModel::*)(), fs::path> reveals[] = {
        {&HostHomeModel::revealBackgroundService, helpers},
        {&HostHomeModel::revealBackgroundServiceExecutable, executable},
    };
    for (const auto& [reveal, item] : reveals) {
        model->revealErrorMessage.set(std::nullopt);
        ((*model).*reveal)();
        EXPECT_EQ(model->revealErrorMessage.value(),
                  "No file manager could show " + item.string() +
                      ": none answers on the session bus, and xdg-open is missing or failed.");
    }
}

}  // namespace
}  // namespace corvane::host
