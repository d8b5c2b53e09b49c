// The host's request channels driven through the controller, answered to a phone that the
// library's own client half signs in over QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "../../transport/tests/test_client.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// Serves the free functions and the plain test below. Inside the fixture's tests the inherited
// member of the same name is found first, and both return the same shared controller.
TransportController& bridge() {
    return TransportController::shared();
}

// A host started through the controller and a phone signed in to it.
class LiveFeatures : public testing::HostWithPhone {
  protected:
    // The phone's fetch of the Mac's clipboard, running.
    std::future<TransportOperationResponse> phoneFetchesClipboard() {
        // The fetch blocks until the host answers, and the host is answered from the test's own
        // thread, so calling it there would never finish. The future's destructor waits for the
        // thread, so `this` stays valid for as long as it runs.
        return std::async(std::launch::async,
                          [this] { return decodeOperation(CorvaneFetchClipboard(pin_.c_str())); });
    }
};

TEST_F(LiveFeatures, ThePhonesClipboardFetchIsAnsweredThroughTheController) {
    runOnController(bridge().setClipboardAvailable(true));
    auto fetched = phoneFetchesClipboard();
    // The receive takes the phone's request off the host's queue. Its requestID ties the
    // completion below to the waiting fetch.
    const RemoteClipboardRequest request = runOnController(bridge().receiveClipboardRequest());
    EXPECT_EQ(request.action, RemoteClipboardRequest::Action::fetch);
    EXPECT_EQ(request.controllerID, phone_.clientID);
    RemoteClipboardUpdate update{"c1", toBytes("hello from the computer"), std::nullopt};
    runOnController(
        bridge().completeClipboardRequest(request.requestID, true, update, std::nullopt));
    EXPECT_EQ(fetched.get().clipboardUpdate, update);

    // "too-large" goes only with a refusal.
    auto refused = phoneFetchesClipboard();
    const RemoteClipboardRequest second = runOnController(bridge().receiveClipboardRequest());
    // A rejected completion doesn't use up the request: the same requestID is completed properly
    // right after, and that answer reaches the phone.
    EXPECT_EQ(failureOf(bridge().completeClipboardRequest(second.requestID, true, std::nullopt,
                                                          "too-large")),
              "clipboard result is invalid");
    runOnController(
        bridge().completeClipboardRequest(second.requestID, false, std::nullopt, "too-large"));
    try {
        // The failure was thrown on the other thread; get() throws it again here.
        refused.get();
        FAIL() << "the fetch succeeded";
    } catch (const TransportBridgeError& error) {
        // The host says "too-large", and the phone sees the code with "clipboard-" in front.
        EXPECT_EQ(error.code(), "clipboard-too-large");
    }
}

// While one receive waits in the library, other calls to the controller must still get their
// answers.
TEST_F(LiveFeatures, AnIdleReceiveLeavesTheActorFree) {
    runOnController(bridge().setInputAvailable(true));
    std::atomic<bool> receiveEnded{false};
    // The error is returned as a value, so the test can examine it after the thread ends. If an
    // event does arrive, the lambda returns a different error, which isn't an idle receive and
    // fails the check below.
    auto receiving = std::async(std::launch::async, [&] {
        try {
            runOnController(bridge().receiveInputEvent());
        } catch (const TransportBridgeError& error) {
            receiveEnded = true;
            return error;
        }
        receiveEnded = true;
        return TransportBridgeError::operationFailed("an event arrived");
    });
    // Meanwhile the actor answers: a status, and a completion the library refuses.
    EXPECT_TRUE(runOnController(bridge().hostStatus()).running);
    // The identifier has an acceptable form but belongs to no request, so the library looks it up
    // and answers "not found". An empty one is refused earlier with another message, as the
    // release-all test shows.
    EXPECT_EQ(failureOf(bridge().completeInputEvent("AAAAAAAAAAAAAAAAAAAAAA", true, "")),
              "input request was not found");
    // Has to be read straight after the two calls. If the receive had held the actor, they would
    // have returned only once it ended, and the flag would already be set.
    EXPECT_FALSE(receiveEnded) << "the receive waits up to 5 s in the library";
    // Blocks until the library gives up waiting.
    const TransportBridgeError idle = receiving.get();
    EXPECT_TRUE(idle.isIdleReceive()) << idle.what();
    EXPECT_EQ(idle.message(), "No pending request");
}

// A ready catalog with one display.
RemoteSourceCatalog oneDisplay(std::uint64_t revision) {
    RemoteSourceDescriptor display;
    display.id = "display-1";
    display.pixelWidth = 2560;
    display.pixelHeight = 1600;
    display.pointPixelScale = 2;
    display.title = "Display";
    RemoteSourceCatalog catalog;
    catalog.availability = RemoteCaptureAvailability::ready;
    catalog.revision = revision;
    catalog.sources = {display};
    return catalog;
}

// The host's status once `ready` holds for it, waiting on its changes.
template <class Ready>
HostTransportStatus statusOnce(Ready ready) {
    // Reads the status before waiting, so a request that is already there is found at once. Each
    // wait lasts at most 1 s, which limits the loop to about a minute; frequent changes use up the
    // 60 rounds sooner. The condition is tested on a freshly read status, not on what the wait
    // returned.
    for (int waits = 0; waits < 60; ++waits) {
        HostTransportStatus status = runOnController(bridge().hostStatus());
        if (ready(status)) return status;
        runOnController(bridge().waitForHostStatusChange(1s));
    }
    ADD_FAILURE() << "the host status never got there";
    return {};
}

TEST_F(LiveFeatures, MediaStartsCompletedFromTheStatusReachThePhone) {
    // The phone can select a source only after the host has published it, and the previews and
    // streams below build on that selection.
    runOnController(bridge().setSourceCatalog(oneDisplay(99)));
    const auto catalog = decodeOperation(CorvaneSourceCatalog(pin_.c_str())).sourceCatalog;
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->revision, 2u) << "the host starts at revision 1 and counts on by one";
    ASSERT_TRUE(decodeOperation(CorvaneSelectSource("display-1", pin_.c_str())).selectedSource);

    // Blocks until the host completes the preview, so it runs on its own thread, as do the motion
    // and audio starts below.
    auto preview = std::async(std::launch::async, [this] {
        return decodeOperation(CorvaneSourcePreview(512, pin_.c_str())).sourcePreview;
    });
    // These requests aren't fetched with a receive call: they appear in the host status, and their
    // requestID is what the completion needs.
    const std::string previewID =
        statusOnce([](const HostTransportStatus& s) { return !s.previewRequests.empty(); })
            .previewRequests.at(0)
            .requestID;
    // The 64 by 40 given here is the size the phone must read back; it isn't derived from the
    // bytes.
    runOnController(bridge().completeSourcePreview(previewID, Bytes(100, 7), 64, 40));
    const auto previewed = preview.get();
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->pixelWidth, 64u);

    auto motion = std::async(std::launch::async, [this] {
        return decodeOperation(CorvaneStartMotion(1170, 2532, 1, 30, pin_.c_str(), 0, 0, 1, 1))
            .motionStream;
    });
    const std::string motionID =
        statusOnce([](const HostTransportStatus& s) { return !s.motionRequests.empty(); })
            .motionRequests.at(0)
            .requestID;
    Bytes configuration = toBytes("CVC1");
    // Keeps the four leading characters and fills the remaining 60 bytes with the value 1.
    configuration.resize(64, 1);
    runOnController(bridge().completeMotionStart(motionID, configuration));
    const auto stream = motion.get();
    ASSERT_TRUE(stream);
    // The phone's stream carries the same identifier that the host saw in its status.
    EXPECT_EQ(stream->requestID, motionID);

    auto audio = std::async(std::launch::async, [this] {
        // The controller supplies the identifier that the library call needs. The operation stays
        // pending while statusOnce keeps asking the same controller for the status, so it must not
        // occupy the controller in the meantime.
        return runOnController(bridge().runClientOperation(pin_, true, [](const char* id) {
            return decodeOperation(CorvaneStartAudio(id, "display-1")).audioStream;
        }));
    });
    const std::string audioID = statusOnce([](const HostTransportStatus& s) {
                                    // The list itself may be absent, so its presence is checked
                                    // before its contents.
                                    return s.audioRequests && !s.audioRequests->empty();
                                })
                                    .audioRequests->at(0)
                                    .requestID;
    runOnController(
        bridge().completeAudioStart(audioID, PixelAudioConfiguration::opus(7, Bytes(19, 3))));
    const auto started = audio.get();
    ASSERT_TRUE(started);
    // The stream number 7 chosen by the host has to reach the phone unchanged.
    EXPECT_EQ(started->configuration.streamID, 7u);
}

TEST_F(LiveFeatures, AReleaseAllTakesNoCompletion) {
    runOnController(bridge().setSourceCatalog(oneDisplay(1)));
    ASSERT_TRUE(decodeOperation(CorvaneSelectSource("display-1", pin_.c_str())).selectedSource);
    runOnController(bridge().setInputAvailable(true));
    const std::string moved =
        R"({"sequence":1,"clientMonotonicTimeNS":9,"pointer":{"action":"move","deltaX":2,)"
        R"("deltaY":0,"scrollX":0,"scrollY":0,"clickCount":0}})";
    // Unlike the clipboard fetch, this runs on the test's own thread: it returns without waiting
    // for the host's completion, which comes only further down.
    decodeOperation(CorvaneSendInputEvent(cBytes(moved), cLength(moved.size()), pin_.c_str()));
    const RemoteInputRequest event = runOnController(bridge().receiveInputEvent());
    ASSERT_FALSE(event.requestID.empty());
    EXPECT_EQ(event.controllerID, phone_.clientID);
    // An ordinary event has an identifier and is completed with it, which leaves nothing open
    // before the release.
    runOnController(bridge().completeInputEvent(event.requestID, true, ""));

    // The phone's source goes away: the library releases what the phone may hold pressed.
    RemoteSourceCatalog replaced = oneDisplay(1);
    replaced.sources[0].id = "display-2";
    runOnController(bridge().setSourceCatalog(replaced));
    const RemoteInputRequest released = runOnController(bridge().receiveInputEvent());
    // The empty identifier marks an event that nobody expects an answer to. A host app has to
    // check for it, because completing such an event is an error, as the last check shows.
    EXPECT_EQ(released.requestID, "");
    ASSERT_TRUE(released.event.pointer);
    EXPECT_EQ(released.event.pointer->action, RemoteInputEvent::Pointer::Action::releaseAll);
    EXPECT_EQ(failureOf(bridge().completeInputEvent(released.requestID, true, "")),
              "input acknowledgement is invalid");
}

TEST(LiveFeatureSendsTest, OnlyTheDatagramSendsHonourACancelledTask) {
    FakeTransportExports fake;
    // The counters are static so that lambdas without captures can reach them. Statics keep their
    // values when the test is repeated in one process, hence the reset below.
    static std::atomic<int> audioSends{0};
    static std::atomic<int> tileSends{0};
    audioSends = 0;
    tileSends = 0;
    fake.table.sendAudioDatagram = [](const char*, const uint8_t*, int32_t) {
        ++audioSends;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.sendLosslessTileBatch = [](const char*, const uint8_t*, int32_t) {
        ++tileSends;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    std::stop_source task;
    // The stop is requested before the send begins, so the call must fail without reaching the
    // library, and the count stays 0.
    task.request_stop();
    EXPECT_EQ(failureOf(bridge().sendAudioDatagram("audio-1", toBytes("x"), task.get_token())),
              "The operation was cancelled");
    EXPECT_EQ(audioSends, 0);
    // The tile batch goes out without a token and reaches the fake once.
    runOnController(bridge().sendLosslessTileBatch("motion-1", toBytes("CVT1")));
    EXPECT_EQ(tileSends, 1);
    // Without a token the same audio send goes through, so the earlier failure came from the
    // cancellation and not from the arguments.
    runOnController(bridge().sendAudioDatagram("audio-1", toBytes("x")));
    EXPECT_EQ(audioSends, 1);
}

}  // namespace
}  // namespace corvane::transport_bridge
