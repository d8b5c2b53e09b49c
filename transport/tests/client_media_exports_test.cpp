// The phone's media exports and client receives through the C functions, on a session signed in
// to the real host over QUIC on 127.0.0.1; the receives' limits run on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using channel_test::Envelope;
using test::within;

// The revision of 1 in this text is not what clients see. The host counts for itself: a fresh host
// given this catalog reports revision 2 in the first test.
constexpr std::string_view mediaCatalogJSON =
    R"({"availability":"ready","revision":1,"sources":[{"id":"display-1","kind":"display",)"
    R"("pixelWidth":2560,"pixelHeight":1600,"pointPixelScale":2,"owningBundleIdentifier":"",)"
    R"("title":"Built-in Display","isForeground":false}]})";

// The C functions find their host and sessions in process-wide state, so this fixture files its
// own there and takes them out again. Tests using it share that state and cannot run side by side
// in one process.
class ClientMediaExports : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        session_ = pairedSession();
        // The old clock is kept because the replacement is a member of this fixture. Leaving it
        // installed would give later tests a pointer to a destroyed object.
        previousClock_ = attemptOperations().clock;
        attemptOperations().clock = &clientClock_;
        // Held until SetUp returns, so the host and the client entry are filed together under one
        // lock.
        std::lock_guard lock(state().mutex);
        state().host = server_;
        state().clients[pin_].client = session_;
        state().clients[pin_].direct = true;
    }

    void TearDown() override {
        // The client session is stopped while the host is still running; the base class closes the
        // server last.
        stopClientSession(pin_);
        attemptOperations().clock = previousClock_;
        {
            // The inner scope releases the lock before the base TearDown closes the server. The
            // host entry is cleared only if it is still this fixture's server.
            std::lock_guard lock(state().mutex);
            if (state().host == server_) state().host.reset();
        }
        ClientFixture::TearDown();
    }

    // An ASSERT in a helper returns from the helper alone, so a failure here is recorded but the
    // calling test carries on.
    void installCatalog() {
        ASSERT_TRUE(Envelope(CorvaneSetSourceCatalog(
                                 reinterpret_cast<const uint8_t*>(mediaCatalogJSON.data()),
                                 static_cast<int32_t>(mediaCatalogJSON.size())))
                        .ok());
    }

    // Registers a receive under an id of the caller's choice. The matching receive or cancel call
    // must name the same pin and id.
    Envelope begin(const char* id, const char* kind) {
        return Envelope(CorvaneBeginClientReceive(pin_.c_str(), id, kind));
    }

    // Polls the host for a motion that is requested but not yet active: 3000 rounds of 10 ms,
    // about 30 s of real time. ADD_FAILURE is used because ASSERT cannot return from a function
    // with a result; the caller then gets an empty id.
    std::string pendingMotionID() {
        for (int i = 0; i < 3000; ++i) {
            for (const MotionRequest& motion : server_->status().motionRequests)
                if (!motion.active) return motion.requestID;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no motion start reached the host";
        return {};
    }

    std::shared_ptr<ClientSession> session_;
    const Clock* previousClock_ = nullptr;
};

TEST_F(ClientMediaExports, MotionThroughTheExportsOfBothSides) {
    installCatalog();
    Envelope catalog(CorvaneSourceCatalog(pin_.c_str()));
    ASSERT_TRUE(catalog.ok()) << catalog.text();
    EXPECT_EQ(catalog.inside("sourceCatalog", "revision"), "2");

    // An empty pin is not taken to mean the one session that exists; it counts as having no
    // session.
    EXPECT_EQ(Envelope(CorvaneSelectSource("display-1", "")).error(),
              "A Corvane client session is not running");
    Envelope selected(CorvaneSelectSource("display-1", pin_.c_str()));
    ASSERT_TRUE(selected.ok()) << selected.text();
    EXPECT_EQ(selected.insideString("selectedSource", "id"), "display-1");
    {
        // A successful selection is also remembered in the client's entry. The guard has its own
        // scope so that the mutex is free again before the next export is called.
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().clients[pin_].selected, "display-1");
    }
    EXPECT_EQ(Envelope(CorvaneStartMotion(1280, 800, 4, 30, "", 0, 0, 1, 1)).error(),
              "A Corvane client session is not running");

    // The start does not return until the host side has completed it, so it runs on a second
    // thread while this one plays the host. Calling it directly would leave nobody to complete the
    // motion.
    auto started = std::async(std::launch::async, [&] {
        return Envelope(CorvaneStartMotion(1280, 800, 4, 30, pin_.c_str(), 0, 0, 1, 1));
    });
    const std::string id = pendingMotionID();
    const std::string configuration = "CVC1hvcC-bytes";
    ASSERT_TRUE(Envelope(CorvaneCompleteMotionStart(
                             id.c_str(), reinterpret_cast<const uint8_t*>(configuration.data()),
                             static_cast<int32_t>(configuration.size())))
                    .ok());
    Envelope motion = started.get();
    ASSERT_TRUE(motion.ok()) << motion.text();
    EXPECT_EQ(motion.insideString("motionStream", "requestID"), id);
    // The host passes the configuration as raw bytes, and the phone's export returns the same
    // bytes as base64 inside its JSON.
    EXPECT_EQ(motion.insideString("motionStream", "configuration"),
              base64Encode(asBytes(configuration)));
    {
        // The stream's id is tied to the session that started it; stopping the motion has to
        // remove this entry again, as checked further down.
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().mediaOwners[id], session_);
    }

    // A datagram through the host export arrives through the phone's receive, byte for byte.
    ASSERT_TRUE(begin("r1", "motion-datagram").ok());
    // r1 has been begun but not yet received, and that alone already occupies the kind.
    EXPECT_EQ(begin("r2", "motion-datagram").error(),
              "A client receive of that kind is already in progress");
    // Starts with the motion magic and has 0x33 in the remaining bytes, so the comparison after
    // the receive covers the whole 600 bytes.
    Bytes datagram(600, 0x33);
    std::copy(motionDatagramMagic.begin(), motionDatagramMagic.end(), datagram.begin());
    for (int i = 0; i < 3000 && server_->status().motionRequests.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // The loop ends at the first send that succeeds, so one datagram is accepted at most. If none
    // is, the loop itself reports nothing and the failure shows up in the receive below.
    for (int i = 0; i < 3000; ++i) {
        if (Envelope(CorvaneSendMotionDatagram(id.c_str(), datagram.data(),
                                               static_cast<int32_t>(datagram.size())))
                .ok())
            break;
        std::this_thread::sleep_for(10ms);  // until the motion is active
    }
    Envelope received(CorvaneReceiveMotionDatagram(pin_.c_str(), "r1"));
    ASSERT_TRUE(received.ok()) << received.text();
    // member gives the raw JSON value, so the expected text needs its quotation marks.
    EXPECT_EQ(received.member("motionDatagram"), "\"" + base64Encode(datagram) + "\"");
    // The kind is free again once the receive returned.
    EXPECT_TRUE(begin("r2", "motion-datagram").ok());
    // The cancel comes before the receive call. The later receive still succeeds and carries no
    // datagram, so a cancellation is not reported as an error.
    CorvaneCancelClientReceive(pin_.c_str(), "r2", "motion-datagram");
    Envelope cancelled(CorvaneReceiveMotionDatagram(pin_.c_str(), "r2"));
    EXPECT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled.member("motionDatagram"), "");

    const std::string feedback = json::encode(MediaDeliveryFeedback{id, 4, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_TRUE(Envelope(CorvaneSendMediaFeedback(pin_.c_str(),
                                                  reinterpret_cast<const uint8_t*>(feedback.data()),
                                                  static_cast<int32_t>(feedback.size())))
                    .ok());
    // Valid JSON without the needed fields is refused by its content, so the host keeps the
    // earlier feedback that is read next.
    EXPECT_EQ(
        Envelope(CorvaneSendMediaFeedback(pin_.c_str(), reinterpret_cast<const uint8_t*>("{}"), 2))
            .error(),
        "The media feedback is invalid");
    // Reads on the host side what the phone sent, which shows that the feedback crossed the
    // connection and was filed under the motion's id.
    EXPECT_EQ(Envelope(CorvaneMotionFeedback(id.c_str())).inside("mediaFeedback", "requestID"),
              "\"" + id + "\"");

    EXPECT_TRUE(Envelope(CorvaneStopMotion(pin_.c_str(), id.c_str())).ok());
    {
        std::lock_guard lock(state().mutex);
        EXPECT_FALSE(state().mediaOwners.contains(id));
    }
    // Checked without waiting: when the phone's stop returns, the host has already dropped the
    // motion.
    EXPECT_TRUE(server_->status().motionRequests.empty());
}

TEST_F(ClientMediaExports, ReceivesAreRegisteredOncePerKindAndEndIdleAtTheirLimit) {
    // The rows depend on their order. s1 must be registered before s2 can be refused as the second
    // of its kind, and t1 then shows that another kind is still free. An empty error means
    // success.
    struct Case {
        const char* kind;
        const char* id;
        std::string error;
    } begins[] = {
        {"motion-frames", "a", "The client receive kind is invalid"},
        {"server-event", "", "The client receive identifier is invalid"},
        {"server-event", "s1", ""},
        {"server-event", "s2", "A client receive of that kind is already in progress"},
        {"lossless-tile", "t1", ""},
    };
    for (const Case& c : begins)
        EXPECT_EQ(begin(c.id, c.kind).error(), c.error) << c.kind;
    EXPECT_EQ(Envelope(CorvaneBeginClientReceive("other-pin", "x", "server-event")).error(),
              "A Corvane client session is not running");
    // The refused begin of s2 left no registration behind, so there is nothing for this receive to
    // pick up.
    EXPECT_EQ(Envelope(CorvaneReceiveServerEvent(pin_.c_str(), "s2")).error(),
              "The server event receive is not registered");
    CorvaneCancelClientReceive(pin_.c_str(), "s1", "no-such-kind");  // ignored

    // The limit runs from the begin: 4 s later the receive waits only the last second.
    clientClock_.advance(4s);
    auto idle = std::async(std::launch::async,
                           [&] { return Envelope(CorvaneReceiveServerEvent(pin_.c_str(), "s1")); });
    // These 200 ms are real time, while the limit runs on the manual clock. A receive still
    // waiting here shows that 4 s have not used up its limit; the next second completes the 5 s
    // and ends it.
    EXPECT_EQ(idle.wait_for(200ms), std::future_status::timeout);
    clientClock_.advance(1s);
    Envelope ended = idle.get();
    EXPECT_TRUE(ended.ok()) << ended.text();
    // Running into the limit is a normal end: the call is ok and holds no event.
    EXPECT_EQ(ended.member("serverEvent"), "");

    // A tile receive has 15 s, so 14 s after its begin it still waits; the end of the session is
    // reported as the session's sentence.
    clientClock_.advance(9s);
    auto tiles = std::async(std::launch::async, [&] {
        return Envelope(CorvaneReceiveLosslessTileBatch(pin_.c_str(), "t1"));
    });
    session_->close();
    EXPECT_EQ(tiles.get().error(), "lossless tile stream receive failed");
}

TEST_F(ClientMediaExports, RequestsAreRefusedBeforeTheyReachAnotherMac) {
    // A session filed under another pin does not answer for that pin's Mac.
    {
        std::lock_guard lock(state().mutex);
        // The same session now stands under two names, but its host still has the first pin. The
        // exports must compare the requested pin with the host's, because finding an entry is not
        // enough.
        state().clients["other-mac"].client = session_;
    }
    EXPECT_EQ(Envelope(CorvaneSourcePreview(512, "other-mac")).error(),
              "The viewing computer changed. Try again.");
    EXPECT_EQ(Envelope(CorvaneStartMotion(1280, 800, 4, 30, "other-mac", 0, 0, 1, 1)).error(),
              "The viewing computer changed. Try again.");
    EXPECT_EQ(Envelope(CorvaneSelectSource("display-1", "other-mac")).error(),
              "The input computer changed. Try again.");
    {
        std::lock_guard lock(state().mutex);
        // TearDown stops the session under its real pin only, so this extra entry has to be
        // removed here or it would stay in the process-wide state.
        state().clients.erase("other-mac");
    }

    EXPECT_EQ(Envelope(CorvaneSendDiagnostics(nullptr, 0)).error(),
              "The diagnostics request is invalid");
    // Valid JSON that has the pin but lacks the rest of the request, refused with the same
    // sentence as no data at all.
    const std::string broken = R"({"expectedHostPin":"x"})";
    EXPECT_EQ(Envelope(CorvaneSendDiagnostics(reinterpret_cast<const uint8_t*>(broken.data()),
                                              static_cast<int32_t>(broken.size())))
                  .error(),
              "The diagnostics request is invalid");
    // A negative length is refused as a bad call before the content matters. Length 0 with a null
    // pointer passes that check as empty input and fails as feedback instead.
    EXPECT_EQ(Envelope(CorvaneSendMediaFeedback(pin_.c_str(), nullptr, -1)).error(),
              "The request is invalid");
    EXPECT_EQ(Envelope(CorvaneSendMediaFeedback(pin_.c_str(), nullptr, 0)).error(),
              "The media feedback is invalid");
}

TEST_F(ClientMediaExports, TheCatalogExportHoldsNoProcessLockWhileItsEventsGoOut) {
    // The phone takes none of its event streams, so once it has 100 waiting the next event waits
    // up to 2 s for the phone to take one.
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
    // Each round gives a new title, so the host sees 100 real changes. They go straight to the
    // server, which leaves the export under test to be the one that has to wait.
    for (int change = 0; change < 100; ++change) {
        catalog.sources[0].title = "Display " + std::to_string(change);
        server_->setSourceCatalog(catalog);
    }
    // Runs on its own thread, since the call may be held up by the full event streams while this
    // thread examines the lock.
    auto installed = std::async(std::launch::async, [] {
        return Envelope(
            CorvaneSetSourceCatalog(reinterpret_cast<const uint8_t*>(mediaCatalogJSON.data()),
                                    static_cast<int32_t>(mediaCatalogJSON.size())));
    });
    // Once the new catalog is in, its export is sending events (or done): other exports go on.
    while (session_->sourceCatalog(within(30s)).revision != 102)
        std::this_thread::sleep_for(1ms);
    // try_lock returns at once, so a held mutex shows as a failed expectation and not as a hanging
    // test. The lock is given back straight away so that the export can finish.
    const bool locked = state().mutex.try_lock();
    if (locked) state().mutex.unlock();
    EXPECT_TRUE(locked);
    EXPECT_TRUE(installed.get().ok());
}

}  // namespace
}  // namespace corvane::transport
