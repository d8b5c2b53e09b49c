// Host control through the controller against the real library, its host on 127.0.0.1.
#include <gtest/gtest.h>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <unistd.h>

#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

TransportController& controller() {
    return TransportController::shared();
}

// Whole seconds since the Unix epoch, rounded down, so it can be compared with
// invitationExpiresUnix without conversion.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The caller picks the revision and may change the result before sending it; the first test turns
// such a catalog into a refused one by altering availability alone.
RemoteSourceCatalog readyCatalog(std::uint64_t revision) {
    RemoteSourceCatalog catalog;
    catalog.availability = RemoteCaptureAvailability::ready;
    catalog.revision = revision;
    RemoteSourceDescriptor display;
    display.id = "display-1";
    display.kind = RemoteSourceDescriptor::Kind::display;
    display.pixelWidth = 2560;
    display.pixelHeight = 1600;
    display.pointPixelScale = 2;
    display.title = "Display";
    catalog.sources = {display};
    return catalog;
}

// The tests share one controller for the whole process, so a host left running by one of them
// would make the next start fail. TearDown therefore stops the host even after a failed assertion,
// and a test that has already stopped it loses nothing, since a second stop is accepted.
class HostControl : public ::testing::Test {
  protected:
    void TearDown() override { runOnController(controller().stopHost()); }

    HostTransportStatus start(SecureBuffer identity) {
        // Port 0 lets the system choose a free port, so the tests don't depend on a fixed number;
        // the chosen one comes back in the status.
        return runOnController(
            controller().startHost(std::move(identity), 0, std::nullopt, "bridge-test", 0));
    }
};

TEST_F(HostControl, AHostRunsStopsAndStartsAgainFromItsIdentity) {
    const HostTransportStatus started = start(runOnController(controller().generateHostIdentity()));
    EXPECT_TRUE(started.running);
    EXPECT_NE(started.port, 0);
    EXPECT_EQ(started.publicKeyPin.size(), 43u);
    // The second start gets a fresh identity of its own, so the refusal can only come from the
    // host that is already running.
    EXPECT_EQ(failureOf(controller().startHost(runOnController(controller().generateHostIdentity()),
                                               0, std::nullopt, "", 0)),
              "The Corvane host session is already running");

    // The clock is read on both sides of the call because the second may change during it. With
    // before = 1000 and after = 1001, an expiry of 1600 or 1601 passes and 1599 or 1602 fails.
    const std::int64_t before = unixNow();
    const HostTransportStatus invited = runOnController(controller().createPairingInvitation());
    const std::int64_t after = unixNow();
    // Both values are dereferenced below, so the test has to end here if either is missing.
    ASSERT_TRUE(invited.invitationToken);
    ASSERT_TRUE(invited.invitationExpiresUnix);
    EXPECT_GE(*invited.invitationExpiresUnix, before + 600);
    EXPECT_LE(*invited.invitationExpiresUnix, after + 600);
    // Creating an invitation changes what the host app has to store, which shows as a higher
    // identity revision.
    EXPECT_GT(invited.identityRevision, started.identityRevision);
    EXPECT_FALSE(runOnController(controller().cancelPairingInvitation()).invitationToken);

    SecureBuffer exported = runOnController(controller().exportHostIdentity());
    EXPECT_FALSE(exported.empty());
    // The revision acknowledged is the one reported with the invitation, not one read again after
    // the cancellation.
    runOnController(controller().acknowledgeHostIdentity(invited.identityRevision, true));
    // Resetting the replay state must leave the host's key alone, or paired phones would no longer
    // recognise its pin.
    EXPECT_EQ(runOnController(controller().resetAuthenticationReplayState()).publicKeyPin,
              started.publicKeyPin);
    EXPECT_EQ(failureOf(controller().revokeAuthorizedClient("nobody")),
              "authorized client identifier is invalid");

    runOnController(controller().setInputAvailable(true));
    runOnController(controller().setClipboardAvailable(true));
    EXPECT_TRUE(runOnController(controller().hostStatus()).clipboardAvailable);
    runOnController(controller().setSourceCatalog(readyCatalog(99)));
    // The copy still lists its display, so availability and sources contradict each other and the
    // whole catalog is refused.
    RemoteSourceCatalog withdrawn = readyCatalog(1);
    withdrawn.availability = RemoteCaptureAvailability::unavailable;
    EXPECT_EQ(failureOf(controller().setSourceCatalog(withdrawn)),
              "an unavailable source catalog cannot contain sources");

    // Stopping hands the identity back to the caller. It is moved into the next start, and the
    // equal pin shows that the host came back with the same key. The stop has to come first,
    // because a running host refuses a second start.
    SecureBuffer kept = runOnController(controller().stopHostPreservingIdentity());
    EXPECT_EQ(failureOf(controller().hostStatus()), "The Corvane host session is not running");
    EXPECT_EQ(start(std::move(kept)).publicKeyPin, started.publicKeyPin);
    EXPECT_TRUE(runOnController(controller().prepareHostAppUpdate()));
    runOnController(controller().stopHost());
    // The repeated stop finds no host and must still succeed; TearDown relies on that.
    runOnController(controller().stopHost());
}

TEST_F(HostControl, WithoutAHostCallsFailAndWaitsReturnAtOnce) {
    // Makes the precondition explicit, since the controller outlives each test.
    runOnController(controller().stopHost());
    const std::string notRunning = "The Corvane host session is not running";
    EXPECT_EQ(failureOf(controller().hostStatus()), notRunning);
    EXPECT_EQ(failureOf(controller().createPairingInvitation()), notRunning);
    EXPECT_EQ(failureOf(controller().exportHostIdentity()), notRunning);
    EXPECT_EQ(failureOf(controller().setInputAvailable(true)), notRunning);
    EXPECT_EQ(failureOf(controller().receiveClipboardRequest()), notRunning);
    // With a host the library would wait its full 5 s.
    auto waiting = asio::co_spawn(controller().executor(),
                                  controller().waitForHostStatusChange(10s), asio::use_future);
    // 4 s lies below both the library's 5 s and the 10 s asked for, so the future is ready only if
    // the wait was never really entered. The result isn't read, so an error would count as ready
    // too.
    EXPECT_EQ(waiting.wait_for(4s), std::future_status::ready);
}

TEST_F(HostControl, UploadsStartInTheGivenFolder) {
    SecureBuffer identity = runOnController(controller().generateHostIdentity());
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("corvane-uploads-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so that finding the directory
    // later proves the start created it.
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(
        runOnController(controller().startHost(std::move(identity), 0, folder, "", 0)).running);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    runOnController(controller().stopHost());
    std::filesystem::remove_all(folder);
}

// What the fake start saw.
struct SeenStart {
    // Each default differs from the value expected below, so a fake that was never called fails
    // all three checks.
    bool uploadFolderNull = false;
    std::int32_t compatibility = 0;
    std::int32_t allowDebug = -1;
};
SeenStart seenStart;

TEST(HostControlArgumentsTest, StartAndIdentityCrossAsTheLibraryTakesThem) {
    FakeTransportExports fake;
    fake.table.startHost = [](const uint8_t*, int32_t, int32_t, int32_t allowDebug,
                              const char* uploads, const char*, int32_t compatibility) {
        seenStart = {uploads == nullptr, compatibility, allowDebug};
        return FakeTransportExports::result(R"({"ok":true})");
    };
    // 2^40 doesn't fit the library's 32-bit parameter and arrives as the largest value,
    // 2147483647; plain truncation would have made it 0. The call fails on the reply, but by then
    // the fake has recorded its arguments.
    EXPECT_EQ(failureOf(controller().startHost(SecureBuffer(asBytes("{}")), 0, std::nullopt, "",
                                               std::int64_t{1} << 40)),
              "The transport returned an invalid response.")
        << "a success without its host status";
    // No folder crosses as a null pointer, not as an empty string.
    EXPECT_TRUE(seenStart.uploadFolderNull);
    EXPECT_EQ(seenStart.compatibility, 2147483647);
    EXPECT_EQ(seenStart.allowDebug, 0);

    fake.table.generateHostIdentity = [] {
        return FakeTransportExports::result(
            R"({"ok":false,"error":"Host identity generation failed"})");
    };
    EXPECT_EQ(failureOf(controller().generateHostIdentity()), "Host identity generation failed");
    // The cast gives the lambda the return type char*; a bare nullptr would give it a different
    // one.
    fake.table.generateHostIdentity = [] { return static_cast<char*>(nullptr); };
    EXPECT_EQ(failureOf(controller().generateHostIdentity()),
              "The transport could not allocate a response.");
    fake.table.generateHostIdentity = [] {
        return FakeTransportExports::result(R"({"version":2})");
    };
    // A successful reply is the identity itself with no "ok" around it, and it must come through
    // byte for byte.
    const SecureBuffer identity = runOnController(controller().generateHostIdentity());
    EXPECT_EQ(asText(identity.view()), R"({"version":2})");

    fake.table.prepareHostAppUpdate = [] { return FakeTransportExports::result(R"({"ok":true})"); };
    EXPECT_EQ(failureOf(controller().prepareHostAppUpdate()),
              "The transport returned an invalid response.");
    // Error replies and malformed ones have to be released as well. The null reply didn't go
    // through result(), so there is nothing to release for it.
    EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
}

}  // namespace
}  // namespace corvane::transport_bridge
