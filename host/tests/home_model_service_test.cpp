// The home model against the real corvane-service, started as `make run` starts it but on
// folders of its own and letting this test program in.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a HostHomeModel against a real corvane-service child process. SetUp makes a temporary
// folder, points the child's HOME and XDG folders into it, spawns the service with its output
// piped, reads the first invitation URL from that pipe and then builds a client on the control
// socket inside the folder. The tests start coroutines on `io`, which is driven only inside run()
// and runUntil(), so posted work moves on only while a test waits there. They compare what the
// model shows with what the service printed or answers to the client directly. TearDown drops the
// model first, then ends the service, then removes the folder.
class HomeModelServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-home-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home = name;
        std::vector<std::string> environment{"HOME=" + home.string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "XDG_RUNTIME_DIR=" + (home / "run").string()};
        // Each of these is copied only if this process has it, so an unset variable is left out of
        // the child's list instead of arriving as an empty string.
        for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        // The peer to allow is named by its real path: canonical() follows the /proc/self/exe link
        // to the file of this test program, which is the process that connects below.
        service = process::Child::spawn(
            {programs::programPath(programs::Program::service).string(), "--port", "0",
             "--allow-peer", "CorvaneServiceControl", fs::canonical("/proc/self/exe").string()},
            options);
        // Blocks until the service has printed an invitation, so the client is not built before
        // the service has come that far. The result is empty if the output ended first.
        printedUrl = nextInvitationUrl();

        HostHomeModel::Options model;
        model.startMonitoring = false;
        client = std::make_shared<CorvaneServiceClient>(
            io.get_executor(),
            CorvaneServiceClient::Options{
                home / "run/corvane/net.halberk.corvane.service.control",
                local_ipc::acceptExecutables({programs::programPath(programs::Program::service)})});
        model.serviceClient = client;
        // A file store in a folder that nothing here creates. The tests can therefore take the
        // mere existence of keychainFolder() as a sign that the model wrote to its keychain.
        model.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(keychainFolder()));
        model.generateIdentity = [this]() -> asio::awaitable<SecureBuffer> {
            ++generated;
            co_return SecureBuffer(asBytes(std::string_view("never used")));
        };
        // The local options variable hides the member of the same name, so the member has to be
        // reached through `this`.
        this->model = HostHomeModel::create(io.get_executor(), std::move(model));
    }
    void TearDown() override {
        model.reset();
        // SetUp can stop at its first assertion, before anything was spawned, so the child may not
        // exist here.
        if (service) service->terminate(std::chrono::seconds(30));
        fs::remove_all(home);
    }

    fs::path keychainFolder() const { return home / "app-keychain"; }

    // The next URL the service prints, skipping its other lines.
    std::string nextInvitationUrl() {
        for (;;) {
            std::string line;
            char c = 0;
            // Reads one byte at a time so that nothing past the newline is taken from the pipe;
            // the next call starts exactly at the next line. A blank line leaves c at '\n' and the
            // loop goes on, while at the end of output c stays 0 with an empty line, which is how
            // the two are told apart.
            while (::read(service->output().get(), &c, 1) == 1 && c != '\n')
                line.push_back(c);
            if (line.starts_with("corvane://pair?")) return line;
            if (line.empty() && c != '\n') return {};  // the service ended
        }
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        // The future carries an exception out of the coroutine as well, so get() below rethrows it
        // in the test body.
        auto outcome = asio::co_spawn(io, std::move(operation), asio::use_future);
        runUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; });
        return outcome.get();
    }
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a safety net only
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work counts as stopped, and later run calls would
            // return at once without doing anything until it is restarted.
            io.restart();
            // The 100 ms bound makes the loop look at done() and the deadline again even when no
            // handler becomes ready.
            io.run_one_for(100ms);
        }
        ASSERT_TRUE(done());
    }

    // What zbarimg reads in the model's current code.
    std::string decodedPairingImage() {
        const fs::path file = home / "pairing.pgm";
        files::writeFileAtomically(file, model->pairingImage.value()->portableGraymap());
        process::SpawnOptions options;
        options.output = process::Stream::pipe;
        auto reader =
            process::Child::spawn({"/usr/bin/zbarimg", "--raw", "-q", file.string()}, options);
        std::string text;
        char buffer[512];
        // Drains the pipe to its end before waiting for the process, since a child blocked on a
        // full pipe would never exit.
        for (ssize_t n; (n = ::read(reader.output().get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        reader.wait();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    fs::path home;
    // Declared before the client and the model, and so destroyed after them: both were built on
    // its executor.
    asio::io_context io;
    std::optional<process::Child> service;
    std::string printedUrl;
    std::shared_ptr<CorvaneServiceClient> client;
    std::shared_ptr<HostHomeModel> model;
    int generated = 0;
};

TEST_F(HomeModelServiceTest, ThePairingCodeReadsAsTheInvitationTheServicePrinted) {
    ASSERT_FALSE(printedUrl.empty());
    run(model->refresh());
    ASSERT_EQ(model->status.value().phase, core::ConnectionPhase::ready)
        << model->status.value().summary;
    ASSERT_TRUE(model->pairingImage.value());
    EXPECT_EQ(decodedPairingImage(), printedUrl);
    const PairingImage& image = *model->pairingImage.value();
    // Takes the quiet zone of 4 modules on either side off the width. For a version 6 code of 41
    // modules at 8 pixels, side is 49 × 8 = 392, 392 / 8 - 8 gives 41 again, and (41 - 17) % 4 is
    // 0.
    const int modules = image.side / PairingImage::pixelsPerModule - 8;
    EXPECT_EQ(image.side, 8 * (modules + 8));
    EXPECT_EQ((modules - 17) % 4, 0) << "a QR code has 17 + 4 × version modules a side";
    EXPECT_TRUE(model->hasPairingInvitation.value());
    EXPECT_TRUE(model->pairingExpiresAt.value());

    // The same snapshot again: nobody is told and nothing is drawn.
    const std::uint64_t changes = model->changes().value();
    int imageChanges = 0;
    auto watch = model->pairingImage.subscribe([&](const auto&) { ++imageChanges; });
    run(model->refresh());
    EXPECT_EQ(model->changes().value(), changes);
    EXPECT_EQ(imageChanges, 0);

    model->createPairingInvitation();
    EXPECT_TRUE(model->isUpdatingClients.value());
    model->createPairingInvitation();  // refused while the first runs
    // Two requests were made but one redraw is counted below, which shows that the second call
    // neither queued nor ran later.
    runUntil([&] { return !model->isUpdatingClients.value(); });
    EXPECT_EQ(model->errorMessage.value(), std::nullopt);
    EXPECT_EQ(imageChanges, 1);
    // The expected URL is rebuilt from a snapshot fetched past the model, so the drawn code is
    // checked against the service's state and not against the model's own mirrors.
    const auto snapshot = run(client->fetchSnapshot());
    ASSERT_TRUE(snapshot.pairingToken && snapshot.host && snapshot.port && snapshot.publicKeyPin);
    const std::string renewed =
        core::pairingInvitationUrl({*snapshot.host, static_cast<std::uint16_t>(*snapshot.port),
                                    *snapshot.publicKeyPin, *snapshot.pairingToken});
    EXPECT_NE(renewed, printedUrl);
    EXPECT_EQ(decodedPairingImage(), renewed);
}

TEST_F(HomeModelServiceTest, AServiceWithItsOwnIdentityNeedsNothingFromTheKeychain) {
    run(model->refresh());
    // Preparation succeeds although no identity was generated and no keychain folder appeared: a
    // service that does not ask for an identity is not sent one.
    EXPECT_TRUE(run(model->prepareIdentity()));
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    EXPECT_EQ(generated, 0);
    EXPECT_FALSE(fs::exists(keychainFolder()));
}

TEST_F(HomeModelServiceTest, AccessCallsGetTheServicesAnswers) {
    run(model->refresh());
    ASSERT_TRUE(model->canManageClients()) << model->status.value().summary;

    // This computer grants nothing of the kind and runs no capture test: the answers come back
    // and show no grant.
    EXPECT_FALSE(run(model->requestScreenRecordingAccess()));
    EXPECT_FALSE(run(model->requestAccessibilityAccess()));
    EXPECT_FALSE(run(model->requestClipboardAccess()));
    EXPECT_FALSE(run(model->testScreenSharing()));
    EXPECT_TRUE(run(model->prepareStandardFolders()));
    EXPECT_TRUE(run(model->reloadTerminalsFromEarlierHelper()));
    run(model->probeLocalNetwork());
    run(model->recheckPreparedFolders());
    run(model->refreshTerminalTools());
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    EXPECT_FALSE(model->isPreparingAccess.value());
    EXPECT_FALSE(model->operationInFlight());
    EXPECT_TRUE(std::ranges::any_of(model->accessReadiness.value(), [](const auto& item) {
        return item.id.starts_with("terminal-tool-");
    }));

    // The setup switches: on, and off again, each confirmed by the service's next snapshot.
    EXPECT_TRUE(run(model->enableInitialDefault(SetupCapability::screenSharing)));
    EXPECT_TRUE(model->screenSharingRequested.value());
    // The fallback is the value that fails the check, false here and true after switching off, so
    // a snapshot without the field cannot pass for a confirmation.
    EXPECT_TRUE(run(client->fetchSnapshot()).screenSharingRequested.value_or(false));
    EXPECT_TRUE(run(model->disableForSetup(SetupCapability::screenSharing)));
    EXPECT_FALSE(model->screenSharingRequested.value());
    EXPECT_FALSE(run(client->fetchSnapshot()).screenSharingRequested.value_or(true));

    EXPECT_TRUE(run(model->enableInitialDefault(SetupCapability::agents)));
    EXPECT_TRUE(model->unattendedTerminalsEnabled.value());
    // This setter returns before the service has answered. It raises the preparing flag before
    // returning, so waiting for the flag to fall is enough to know the call has ended.
    model->setUnattendedTerminalsEnabled(false);
    EXPECT_TRUE(model->isPreparingAccess.value());
    runUntil([&] { return !model->isPreparingAccess.value(); });
    EXPECT_FALSE(model->unattendedTerminalsEnabled.value());
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);

    run(model->prepareAllAccessAndWait());
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    EXPECT_EQ(generated, 0);
    EXPECT_FALSE(fs::exists(keychainFolder()));
}

}  // namespace
}  // namespace corvane::host
