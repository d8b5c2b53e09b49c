// The remote input exports of both sides through the C functions, on a phone session signed in to
// the real host over QUIC on 127.0.0.1; the host's 5 s receive limit runs on its manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>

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

// The sequence digit sits at offset 12, right after the 12 characters of {"sequence":, and later
// events are made by replacing that one character. Text put in front of it would break those
// replacements.
constexpr std::string_view movedJSON =
    R"({"sequence":1,"clientMonotonicTimeNS":9,"pointer":{"action":"move","deltaX":2,)"
    R"("deltaY":0,"scrollX":0,"scrollY":0,"clickCount":0}})";

// The pointer borrows from the view, so the text has to outlive the call it is passed to. The
// length travels separately.
const std::uint8_t* inputBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Leaves each test with a signed-in phone session that has display-1 selected, while input is
// still off; a test that wants events delivered turns it on itself.
class InputExports : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        session_ = pairedSession();
        // Kept so that TearDown can put it back, because the pointer is shared and must not go on
        // naming this fixture's clock.
        previousClock_ = attemptOperations().clock;
        attemptOperations().clock = &clientClock_;
        {
            // The exports take a pin at most, never a server or session object, so both have to be
            // filed in the process state. The braces release the mutex before the catalog and
            // selection calls.
            std::lock_guard lock(state().mutex);
            state().host = server_;
            state().clients[pin_].client = session_;
            state().clients[pin_].direct = true;
        }
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
        server_->setSourceCatalog(catalog);
        // Takes the server event that follows the new catalog first, so the selection comes after
        // the phone has heard of display-1.
        session_->receiveServerEvent(within(30s));
        session_->selectSource(within(30s), "display-1");
    }

    void TearDown() override {
        // The client session goes first, while the host and the manual clock are still there.
        stopClientSession(pin_);
        attemptOperations().clock = previousClock_;
        {
            std::lock_guard lock(state().mutex);
            // A test may have cleared the host already, so only the one filed by this fixture is
            // removed.
            if (state().host == server_) state().host.reset();
        }
        ClientFixture::TearDown();
    }

    Envelope send(std::string_view event, const std::string& pin) {
        return Envelope(CorvaneSendInputEvent(inputBytes(event), static_cast<int32_t>(event.size()),
                                              pin.c_str()));
    }

    // The host app's next event through the export.
    std::string receivedRequestID() {
        Envelope received(CorvaneReceiveInputEvent());
        EXPECT_TRUE(received.ok()) << received.text();
        return received.insideString("inputEvent", "requestID");
    }

    // The phone's next acknowledgement through a registered receive.
    Envelope receivedAck(const char* receiveID) {
        EXPECT_TRUE(Envelope(CorvaneBeginClientReceive(pin_.c_str(), receiveID, "input-ack")).ok());
        return Envelope(CorvaneReceiveInputAck(pin_.c_str(), receiveID));
    }

    std::shared_ptr<ClientSession> session_;
    const Clock* previousClock_ = nullptr;
};

// The steps depend on each other: sequence 1 is spent while input is off, 2 and 3 once it is on. A
// new step that sends an event needs a sequence not yet used.
TEST_F(InputExports, AnEventTravelsThroughTheExportsOfBothSides) {
    // A negative length is refused as a bad request, before the text is read; the broken JSON that
    // follows has a valid length and fails as an event instead.
    EXPECT_EQ(Envelope(CorvaneSendInputEvent(inputBytes(movedJSON), -1, pin_.c_str())).error(),
              "The request is invalid");
    EXPECT_EQ(send(R"({"sequence":)", pin_).error(), "The input event is invalid");
    // No client is filed under the empty pin, so a well-formed event still finds no session.
    EXPECT_EQ(send(movedJSON, "").error(), "A Corvane client session is not running");
    // A session filed under another pin than the Mac it expects is not used.
    {
        std::lock_guard lock(state().mutex);
        state().clients[pin_ + "x"].client = session_;
    }
    EXPECT_EQ(send(movedJSON, pin_ + "x").error(), "The input computer changed. Try again.");
    {
        // TearDown stops only the session under pin_, so this second entry has to be removed here.
        std::lock_guard lock(state().mutex);
        state().clients.erase(pin_ + "x");
    }
    // Input is off: the event goes out and comes back refused.
    ASSERT_TRUE(send(movedJSON, pin_).ok());
    // The refusal is not a failure of the call: the receive succeeds and the acknowledgement
    // carries the error code.
    Envelope disabled = receivedAck("a1");
    ASSERT_TRUE(disabled.ok()) << disabled.text();
    EXPECT_EQ(disabled.insideString("inputAck", "errorCode"), "input-disabled");
    // The refused calls sent nothing, so the same sequence was still free; now it is used up.
    EXPECT_EQ(send(movedJSON, pin_).error(), "input event sequence is stale");

    ASSERT_TRUE(Envelope(CorvaneSetInputAvailable(1)).ok());
    const std::string second = std::string(movedJSON).replace(12, 1, "2");
    ASSERT_TRUE(send(second, pin_).ok());
    const std::string id = receivedRequestID();
    ASSERT_FALSE(id.empty());
    // Not posted, with an empty error code and yet a position: this combination is refused. The
    // request stays open, as the next completion for the same id succeeds.
    EXPECT_EQ(Envelope(CorvaneCompleteInputEvent(id.c_str(), 0, "", 1, 0.5, 0.5)).error(),
              "input acknowledgement is invalid");
    // The y of 1 shows that the upper edge of the position range is still accepted.
    ASSERT_TRUE(Envelope(CorvaneCompleteInputEvent(id.c_str(), 1, "", 1, 0.25, 1)).ok());
    Envelope ack = receivedAck("a2");
    ASSERT_TRUE(ack.ok()) << ack.text();
    EXPECT_EQ(ack.inside("inputAck", "sequence"), "2");
    EXPECT_EQ(ack.inside("inputAck", "posted"), "true");
    // The raw JSON of the field is compared here, so an empty result means the field is absent.
    EXPECT_EQ(ack.inside("inputAck", "errorCode"), "");
    EXPECT_EQ(ack.insideString("inputAck", "sourceID"), "display-1");
    EXPECT_EQ(ack.inside("inputAck", "pointerPosition"), R"({"x":0.25,"y":1})");
    // The first accepted completion used up the request, so a second one no longer finds it.
    EXPECT_EQ(Envelope(CorvaneCompleteInputEvent(id.c_str(), 1, "", 0, 0, 0)).error(),
              "input request was not found");

    // Without the flag the coordinates are ignored, whatever they hold.
    const std::string third = std::string(movedJSON).replace(12, 1, "3");
    ASSERT_TRUE(send(third, pin_).ok());
    const std::string thirdID = receivedRequestID();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(Envelope(CorvaneCompleteInputEvent(thirdID.c_str(), 1, "", 0, nan, 7)).ok());
    EXPECT_EQ(receivedAck("a3").inside("inputAck", "pointerPosition"), "");

    // The id a9 never went through CorvaneBeginClientReceive, which has to come before the
    // receive.
    EXPECT_EQ(Envelope(CorvaneReceiveInputAck(pin_.c_str(), "a9")).error(),
              "The input acknowledgement receive is not registered");
}

TEST_F(InputExports, TheHostReceiveIsIdleAfterFiveSeconds) {
    ASSERT_TRUE(Envelope(CorvaneSetInputAvailable(1)).ok());
    // The export blocks until an event arrives or the limit passes, so it runs on its own thread
    // while this one moves the clock.
    auto received =
        std::async(std::launch::async, [] { return Envelope(CorvaneReceiveInputEvent()); });
    // Time moves in small steps because an advance made before the receive has begun would not
    // count towards its limit. Once it waits, five steps of 1 s reach the 5 s.
    while (received.wait_for(10ms) != std::future_status::ready)
        hostClock_.advance(1s);
    Envelope idle = received.get();
    // Idling has its own error code, so a caller can tell it from a real failure and simply
    // receive again.
    EXPECT_EQ(idle.errorCode(), "receive-idle");
    EXPECT_EQ(idle.error(), "No pending request");

    {
        std::lock_guard lock(state().mutex);
        state().host.reset();
    }
    // All three calls run while the list is built, before the first result is checked.
    for (char* result : {CorvaneSetInputAvailable(0), CorvaneReceiveInputEvent(),
                         CorvaneCompleteInputEvent("x", 1, "", 0, 0, 0)})
        EXPECT_EQ(Envelope(result).error(), "The Corvane host session is not running");
}

}  // namespace
}  // namespace corvane::transport
