// The home model on a manual clock against a scripted service in this process: a fake of the
// states the real service never reaches (silence, provisioning, degraded saving).
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ConnectionPhase;
using service_protocol::ServicePhase;
using service_protocol::ServiceSnapshot;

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

// A scripted service: answers each selector with its snapshot, or never when it has none.
class ScriptedServiceFake {
  public:
    ScriptedServiceFake(TestExecutor& test, const fs::path& socketPath) {
        const auto self = fs::canonical("/proc/self/exe");
        server_ = local_ipc::Server::listen(
            test.executor(), socketPath, local_ipc::acceptExecutables({self}),
            [this](local_ipc::Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
                local_ipc::Request decoded = local_ipc::decodeRequest(
                    request.view(),
                    service_protocol::signatures(service_protocol::Protocol::serviceControl));
                const std::string selector(decoded.selector);
                received.push_back(selector);
                if (selector == service_protocol::selector::provisionHostIdentity) {
                    const SecureBuffer& identity = std::get<SecureBuffer>(decoded.arguments.at(0));
                    provisioned.emplace_back(identity.view().begin(), identity.view().end());
                }
                if (const auto refusal = refusals.find(selector); refusal != refusals.end()) {
                    const std::string frame =
                        std::string(R"({"error":)") + json::encode(refusal->second) + "}";
                    co_return SecureBuffer(asBytes(std::string_view(frame)));
                }
                const auto answer = answers.find(selector);
                if (answer == answers.end()) co_await sleepFor(24h);
                const std::string frame =
                    std::string(R"({"data":)") + json::encode(json::encode(answer->second)) + "}";
                co_return SecureBuffer(asBytes(std::string_view(frame)));
            });
    }

    std::map<std::string, ServiceSnapshot> answers;
    std::map<std::string, std::string> refusals;  // answered with the service's sentence
    std::vector<std::string> received;
    std::vector<std::string> provisioned;

  private:
    std::unique_ptr<local_ipc::Server> server_;
};

// The pool the tests wait for the real identity generator on. The transport controller's thread
// posts the generator's completion into it and is still inside that post (releasing its hold on
// the pool) when the wait here has returned, so the pool lasts the process, not one test.
asio::thread_pool& generatorPool() {
    static asio::thread_pool* const pool = new asio::thread_pool(1);
    return *pool;
}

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
        model.reset();
        fake.reset();
        fs::remove_all(folder);
    }

    std::shared_ptr<HostHomeModel> makeModel(HostHomeModel::Options options = {}) {
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            test.executor(), CorvaneServiceClient::Options{
                                 folder / "control",
                                 local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        if (!options.keychain) options.keychain = keychain();
        if (!options.homebrew) {
            // No login shell to ask: the lookup of a monitoring model ends at once.
            HomebrewLookupState::Operations lookup;
            lookup.userAccount = [] { return files::UserAccount{}; };
            lookup.environment = [] { return terminal::TerminalToolDiscovery::Environment{}; };
            options.homebrew = HomebrewLookupState::create(std::move(lookup));
        }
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
    core::MacIdentityKeychain keychain() const {
        return core::MacIdentityKeychain(
            "net.example.identity", "TEAM.net.example",
            core::MacIdentityKeychain::Operations::fileStore(folder / "Keychain"));
    }
    bool keychainHoldsItem() const {
        return fs::exists(folder / "Keychain") && !fs::is_empty(folder / "Keychain");
    }

    // Runs `operation` on the manual clock, advancing by `step` until it ends.
    template <class T>
    T run(asio::awaitable<T> operation, std::chrono::nanoseconds step = 1s) {
        auto outcome = asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
        test.runReady();
        for (int i = 0; i < 600 && outcome.wait_for(0s) != std::future_status::ready; ++i)
            test.advance(step);
        return outcome.get();
    }

    TestExecutor test;
    fs::path folder;
    std::unique_ptr<ScriptedServiceFake> fake;
    std::shared_ptr<HostHomeModel> model;
    int generated = 0;
};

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
    for (const Case& c : {Case{false, {}, false}, Case{true, {"--corvane-no-recovery"}, false},
                          Case{true, {"--other"}, true}}) {
        HostHomeModel::Options options = unmonitored();
        options.isInstalledCopy = c.installed;
        options.arguments = c.arguments;
        makeModel(std::move(options));
        // Unreachable past the restart time: only an enabled recovery shows a restart.
        model->helperRecovery().observe(true, false, "down");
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
    snapshot.pairingToken = "a&b";
    model->apply(snapshot);
    EXPECT_EQ(model->publicPinDisplay.value(), std::string(12, 'P'));
    ASSERT_TRUE(model->renderedPairingPayload());
    EXPECT_TRUE(model->renderedPairingPayload()->ends_with("&token=a%26b"));
    EXPECT_TRUE(model->pairingImage.value());
    EXPECT_EQ(model->pairingExpiresAt.value(), WallTime(1'800'000'000s));
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);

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
        model->apply(snapshot);
        ServiceSnapshot changed = snapshot;
        c.change(changed);
        model->apply(changed);
        EXPECT_FALSE(model->pairingImage.value()) << c.name;
        EXPECT_FALSE(model->renderedPairingPayload()) << c.name;
        EXPECT_TRUE(model->hasPairingInvitation.value()) << c.name;
    }
    EXPECT_FALSE(model->publicPinDisplay.value());

    ServiceSnapshot failed = readySnapshot();
    failed.phase = ServicePhase::failed;
    failed.detail.reset();
    failed.pairingToken = std::string(3000, 'x');  // no QR code holds this
    EXPECT_THROW(model->apply(failed), HostPresentationError);
    EXPECT_EQ(model->hostFailureDetail.value(), "Ready");
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::ready);
}

TEST_F(HomeModelTest, ASilentServiceTurnsTheModelOfflineAtTheClientsLimit) {
    makeModel(unmonitored());
    model->apply(readySnapshot());
    const MonotonicTime start = test.clock().monotonicNow();
    run(model->refresh());
    EXPECT_EQ(test.clock().monotonicNow() - start, 10s);
    EXPECT_EQ(model->status.value(),
              (core::EndpointStatus{
                  ConnectionPhase::unavailable, "Cannot connect to background service",
                  "The background service did not finish this request. Check Access Readiness and "
                  "any macOS approval dialog on this Mac, then try again."}));
    EXPECT_FALSE(model->pairingImage.value());
    EXPECT_FALSE(model->localAddress.value());
    EXPECT_EQ(model->screenSharingState.value(), service_protocol::ScreenSharingState::unavailable);
    EXPECT_EQ(model->clipboardSharingDetail.value(),
              "Clipboard transfer is unavailable while the service is offline.");
    EXPECT_TRUE(model->hasPairingInvitation.value());
    EXPECT_TRUE(model->pairingExpiresAt.value());
}

TEST_F(HomeModelTest, AnIdentityIsMadeOnlyAfterPreparationAndLeavesOnceTheServiceIsReady) {
    ServiceSnapshot asking = readySnapshot();
    asking.phase = ServicePhase::needsProvisioning;
    asking.summary = "Waiting for identity";
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = asking;
    makeModel(unmonitored());

    run(model->refresh());
    EXPECT_EQ(model->status.value(),
              (core::EndpointStatus{ConnectionPhase::connecting, "Identity preparation required",
                                    "Choose Prepare All Access in Settings before creating a new "
                                    "host identity."}));
    EXPECT_EQ(model->helperRecovery().state().value().kind, HelperRecoveryState::Kind::idle);
    EXPECT_EQ(generated, 0);
    EXPECT_TRUE(fake->provisioned.empty());

    model->identityVault().prepareAccess();
    ServiceSnapshot degraded = readySnapshot();
    degraded.phase = ServicePhase::degraded;
    fake->answers[std::string(service_protocol::selector::provisionHostIdentity)] = degraded;
    run(model->refresh());
    EXPECT_EQ(generated, 1);
    ASSERT_EQ(fake->provisioned.size(), 1U);
    const SecureBuffer stored = keychain().load();
    EXPECT_EQ(fake->provisioned[0],
              std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));
    EXPECT_TRUE(keychainHoldsItem());  // degraded: kept for the next attempt
    EXPECT_TRUE(model->isSavingDegraded.value());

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
    keychain().save(asBytes(std::string_view("stored identity")));
    makeModel(unmonitored());
    run(model->refresh());
    EXPECT_EQ(fake->provisioned, std::vector<std::string>{"stored identity"});
    EXPECT_EQ(model->status.value().phase, ConnectionPhase::unavailable);
    EXPECT_TRUE(keychainHoldsItem());
    EXPECT_EQ(generated, 0);
}

TEST_F(HomeModelTest, RefreshesFollowTheCadence) {
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = readySnapshot();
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
    test.advance(10s);
    EXPECT_EQ(fetches(), 4);
    model->setRefreshCadence(RefreshCadence::background);  // the same cadence fires nothing
    test.runReady();
    EXPECT_EQ(fetches(), 4);
    model->setRefreshCadence(RefreshCadence::fast);  // shorter: at once
    test.runReady();
    EXPECT_EQ(fetches(), 5);

    model->setUninstalling(true);
    test.advance(1s);
    EXPECT_EQ(fetches(), 5);
}

TEST_F(HomeModelTest, SettlingGivesUpOnARetryThatOutlasts25Seconds) {
    makeModel(unmonitored());
    model->isRefreshing.set(true);
    auto settled = asio::co_spawn(test.executor(), model->settlePolls(), asio::use_future);
    test.runReady();
    test.advance(24s);
    EXPECT_NE(settled.wait_for(0s), std::future_status::ready);
    test.advance(2s);
    ASSERT_EQ(settled.wait_for(0s), std::future_status::ready);
    try {
        settled.get();
        ADD_FAILURE() << "settled";
    } catch (const CorvaneServiceClientError& error) {
        EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::timedOut);
    }
    run(model->refresh());  // declines during a retry
    EXPECT_TRUE(fake->received.empty());
}

TEST_F(HomeModelTest, ConnectingTooLongTurnsOnAtTheFirstOutcomeAfter30Seconds) {
    ServiceSnapshot starting = readySnapshot();
    starting.phase = ServicePhase::starting;
    fake->answers[std::string(service_protocol::selector::fetchSnapshot)] = starting;
    makeModel(unmonitored());
    run(model->refresh());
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
    model->apply(degraded);
    model->createPairingInvitation();  // refused while saving is degraded
    EXPECT_FALSE(model->isUpdatingClients.value());
    model->cancelPairingInvitation();  // allowed: it waits for its silent reply
    EXPECT_TRUE(model->isUpdatingClients.value());
    test.advance(10s);
    EXPECT_FALSE(model->isUpdatingClients.value());
    EXPECT_TRUE(model->errorMessage.value());

    model->apply(readySnapshot());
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

    model->setScreenSharingEnabled(true);
    EXPECT_TRUE(model->isUpdatingScreenSharing.value());
    model->setScreenSharingEnabled(true);  // refused while the first runs
    test.runReady();
    EXPECT_EQ(fake->received,
              std::vector<std::string>{std::string(selector::requestScreenRecordingAccess)});
    EXPECT_EQ(model->accessErrorMessage.value(), "macOS refused screen recording.");
    EXPECT_FALSE(model->isUpdatingScreenSharing.value());

    fake->received.clear();
    model->setScreenSharingEnabled(false);  // off: no permission step
    model->setTerminalAccessEnabled(true);  // another switch runs beside it
    EXPECT_TRUE(model->isUpdatingTerminalAccess.value());
    test.runReady();
    EXPECT_EQ(std::ranges::count(fake->received, selector::setScreenSharingEnabled), 1);
    EXPECT_EQ(std::ranges::count(fake->received, selector::setTerminalAccessEnabled), 1);
    EXPECT_EQ(fake->received.size(), 2U);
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
    model->revokePendingClient();
    EXPECT_FALSE(model->clientPendingRevocation.value());
    model->authenticationResetPending.set(true);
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
    options.setAdvertisedAddress =
        [&](std::optional<std::string> address) -> asio::awaitable<ServiceSnapshot> {
        sent.push_back(address);
        ServiceSnapshot snapshot = readySnapshot();
        snapshot.advertisedAddress = address;
        co_return snapshot;
    };
    makeModel(std::move(options));
    model->apply(readySnapshot());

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

    model->setAdvertisedAddress("10.0.0.5");    // the same text
    model->setAdvertisedAddress(std::nullopt);  // back to automatic
    test.runReady();
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"10.0.0.5", std::nullopt}));
    EXPECT_FALSE(model->advertisedAddress.value());
}

TEST_F(HomeModelTest, ARetryWaitsForTheRefreshAndItsProbeReportsAnInertService) {
    using namespace service_protocol;
    ServiceSnapshot inert = readySnapshot();
    inert.helperInertReason = "outdated";
    inert.detail = "This service build is outdated.";
    int probes = 0;
    int readopts = 0;
    HostHomeModel::Options options = unmonitored();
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
    EXPECT_TRUE(model->isRefreshing.value());
    model->retryService();  // refused while the first runs
    test.advance(9s);
    EXPECT_EQ(probes, 0);
    test.advance(1s);
    EXPECT_EQ(refreshing.wait_for(0s), std::future_status::ready);
    EXPECT_GE(probes, 1);
    EXPECT_EQ(readopts, probes);
    EXPECT_EQ(model->helperInertReason.value(), "outdated");  // the probe's snapshot applied

    const std::optional<std::string> answer = run(HostHomeModel::probeService(model));
    EXPECT_EQ(answer, "This service build is outdated.");
    inert.detail.reset();
    EXPECT_EQ(run(HostHomeModel::probeService(model)), "Ready");
    inert.helperInertReason.reset();
    EXPECT_EQ(run(HostHomeModel::probeService(model)), std::nullopt);
    EXPECT_EQ(run(HostHomeModel::probeService(std::weak_ptr<HostHomeModel>())),
              "The Mac app is closing.");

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
         "Connect this Mac to a private network to show the pairing code."},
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
    snapshot.host.reset();
    model->apply(snapshot);
    EXPECT_FALSE(model->connectionAddressSummary());
    EXPECT_EQ(model->pairingUnavailableReason(),
              "Connect this Mac to a private network to show the pairing code.");
}

}  // namespace
}  // namespace corvane::host
