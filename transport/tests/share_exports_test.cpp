// The clipboard and application menu exports of both sides through the C functions, on a phone
// session signed in to the real host over QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/process_state.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using channel_test::Envelope;
using test::within;

// Gives a pointer into the caller's text without copying it and without a length, so the text has
// to outlive the call and its size is passed separately.
const std::uint8_t* shareBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Both ends run in this one process: the host-side exports work on `state().host`, while the
// phone-side exports find their session in `state().clients` by pin. One test can therefore play
// the phone and the host app against each other.
class ShareExports : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        session_ = pairedSession();
        // The replaced clock is kept so TearDown can put it back; otherwise later tests would go
        // on using this fixture's clock.
        previousClock_ = attemptOperations().clock;
        attemptOperations().clock = &clientClock_;
        {
            // The lock covers just the registration and is released before the calls on `server_`
            // and `session_` below.
            std::lock_guard lock(state().mutex);
            state().host = server_;
            state().clients[pin_].client = session_;
            state().clients[pin_].direct = true;
        }
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
        // The catalog is published before the selection, and the id selected must be one it lists,
        // here `display-1`.
        server_->setSourceCatalog(catalog);
        session_->selectSource(within(30s), "display-1");
    }

    void TearDown() override {
        // The session is stopped while the clock installed in SetUp is still in place; the
        // previous clock comes back afterwards.
        stopClientSession(pin_);
        attemptOperations().clock = previousClock_;
        {
            std::lock_guard lock(state().mutex);
            // A test may already have cleared the host, so it is dropped only when it is still the
            // one this fixture registered.
            if (state().host == server_) state().host.reset();
        }
        ClientFixture::TearDown();
    }

    // The id of the next request the host app takes through `receive`.
    static std::string takenID(char* received, const char* member) {
        Envelope envelope(received);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller goes on with whatever id was read.
        EXPECT_TRUE(envelope.ok()) << envelope.text();
        return envelope.insideString(member, "requestID");
    }

    std::shared_ptr<ClientSession> session_;
    // Not owned; it holds the clock that was installed before SetUp.
    const Clock* previousClock_ = nullptr;
};

TEST_F(ShareExports, ClipboardThroughTheExportsOfBothSides) {
    // Sizes are checked before any session is looked up.
    const std::string oversized(maximumClipboardUpdateRequestBytes + 1, ' ');
    EXPECT_EQ(Envelope(CorvaneSendClipboardUpdate(shareBytes(oversized),
                                                  static_cast<int32_t>(oversized.size()), ""))
                  .error(),
              "The clipboard update is too large");
    // Exactly the maximum passes the size check and fails later, as content that is not a valid
    // update, so the limit is inclusive: one byte more gave the size error above.
    const std::string largest(maximumClipboardUpdateRequestBytes, 'x');
    EXPECT_EQ(Envelope(CorvaneSendClipboardUpdate(shareBytes(largest),
                                                  static_cast<int32_t>(largest.size()), ""))
                  .error(),
              "The clipboard update is invalid");
    // A zero length is refused with the same size error even for a registered pin. When completing
    // a request, by contrast, zero length is accepted.
    EXPECT_EQ(Envelope(CorvaneSendClipboardUpdate(shareBytes("{}"), 0, pin_.c_str())).error(),
              "The clipboard update is too large");
    EXPECT_EQ(
        Envelope(CorvaneCompleteClipboardRequest("x", 1, shareBytes("{"), 1, nullptr)).error(),
        "The clipboard result is invalid");

    ASSERT_TRUE(Envelope(CorvaneSetClipboardAvailable(1)).ok());
    // The fetch waits for the host app's answer, so it runs on its own thread while this one
    // receives and completes the request. If an assertion ends the test early, the future's
    // destructor still waits for the fetch to return.
    auto fetched = std::async(std::launch::async,
                              [&] { return Envelope(CorvaneFetchClipboard(pin_.c_str())); });
    const std::string fetch = takenID(CorvaneReceiveClipboardRequest(), "clipboardRequest");
    // The text travels as base64, so "hello" is sent as `aGVsbG8=`, and the phone must get that
    // same encoded form back.
    const std::string answer = R"({"id":"c1","text":")" + base64Encode(asBytes("hello")) + R"("})";
    ASSERT_TRUE(
        Envelope(CorvaneCompleteClipboardRequest(fetch.c_str(), 1, shareBytes(answer),
                                                 static_cast<int32_t>(answer.size()), nullptr))
            .ok());
    Envelope text = fetched.get();
    ASSERT_TRUE(text.ok()) << text.text();
    EXPECT_EQ(text.insideString("clipboardUpdate", "text"), base64Encode(asBytes("hello")));

    // A zero length completes with no update: the Mac's clipboard is empty.
    auto empty = std::async(std::launch::async,
                            [&] { return Envelope(CorvaneFetchClipboard(pin_.c_str())); });
    const std::string second = takenID(CorvaneReceiveClipboardRequest(), "clipboardRequest");
    ASSERT_TRUE(Envelope(CorvaneCompleteClipboardRequest(second.c_str(), 1, nullptr, 0, "")).ok());
    Envelope none = empty.get();
    EXPECT_TRUE(none.ok()) << none.text();
    // An empty clipboard counts as success, with nothing to read under `clipboardUpdate`, which
    // keeps it distinct from a failed fetch.
    EXPECT_EQ(none.member("clipboardUpdate"), "");

    auto tooLarge = std::async(std::launch::async,
                               [&] { return Envelope(CorvaneFetchClipboard(pin_.c_str())); });
    const std::string third = takenID(CorvaneReceiveClipboardRequest(), "clipboardRequest");
    // A success flag of 0 makes the last argument count: the host's short code `too-large` reaches
    // the phone as `clipboard-too-large` with a readable message.
    ASSERT_TRUE(
        Envelope(CorvaneCompleteClipboardRequest(third.c_str(), 0, nullptr, 0, "too-large")).ok());
    Envelope refused = tooLarge.get();
    EXPECT_EQ(refused.errorCode(), "clipboard-too-large");
    EXPECT_EQ(refused.error(), "The computer's clipboard text exceeds the 4 MiB transfer limit.");

    // The phone's update arrives with its text.
    const std::string update = R"({"id":"c2","text":")" + base64Encode(asBytes("phone")) + R"("})";
    // The lambda captures `update` by reference. That is sound because `update` is declared first
    // and so outlives the future, whose destructor waits for the thread.
    auto sent = std::async(std::launch::async, [&] {
        return Envelope(CorvaneSendClipboardUpdate(
            shareBytes(update), static_cast<int32_t>(update.size()), pin_.c_str()));
    });
    Envelope received(CorvaneReceiveClipboardRequest());
    ASSERT_TRUE(received.ok()) << received.text();
    // Fetches and updates arrive through the same receive call, and `action` tells them apart.
    EXPECT_EQ(received.insideString("clipboardRequest", "action"), "update");
    EXPECT_EQ(received.inside("clipboardRequest", "update"),
              R"({"id":"c2","text":")" + base64Encode(asBytes("phone")) + R"("})");
    const std::string updateID = received.insideString("clipboardRequest", "requestID");
    ASSERT_TRUE(
        Envelope(CorvaneCompleteClipboardRequest(updateID.c_str(), 1, nullptr, 0, "")).ok());
    EXPECT_TRUE(sent.get().ok());
}

TEST_F(ShareExports, MenusThroughTheExportsOfBothSides) {
    server_->setInputAvailable(true);
    auto fetched = std::async(std::launch::async,
                              [&] { return Envelope(CorvaneFetchApplicationMenu(pin_.c_str())); });
    Envelope request(CorvaneReceiveApplicationMenuRequest());
    ASSERT_TRUE(request.ok()) << request.text();
    const std::string id = request.insideString("applicationMenuRequest", "requestID");
    const std::string session = request.insideString("applicationMenuRequest", "menuSessionID");
    // A malformed snapshot is refused without using up the request: the same id is completed
    // successfully below.
    EXPECT_EQ(Envelope(CorvaneCompleteApplicationMenuRequest(id.c_str(), 1, "", shareBytes("["), 1))
                  .error(),
              "The application menu result is invalid");
    // The snapshot repeats the menu session id from the request. The command carries the id
    // `open`, which the phone later passes to invoke it.
    const std::string snapshot =
        R"({"sessionID":")" + session +
        R"(","applicationName":"Notes","canReturnToPreviousApplication":false,"items":[)"
        R"({"kind":"menu","title":"File","enabled":true,"state":"off","children":[)"
        R"({"id":"open","kind":"command","title":"Open","enabled":true,"state":"off"}]}]})";
    ASSERT_TRUE(
        Envelope(CorvaneCompleteApplicationMenuRequest(id.c_str(), 1, "", shareBytes(snapshot),
                                                       static_cast<int32_t>(snapshot.size())))
            .ok());
    Envelope menu = fetched.get();
    ASSERT_TRUE(menu.ok()) << menu.text();
    EXPECT_EQ(menu.insideString("applicationMenu", "sessionID"), session);

    auto invoked = std::async(std::launch::async, [&] {
        return Envelope(CorvaneInvokeApplicationMenu(session.c_str(), "open", pin_.c_str()));
    });
    const std::string invoke =
        takenID(CorvaneReceiveApplicationMenuRequest(), "applicationMenuRequest");
    // A zero length completes with no snapshot.
    ASSERT_TRUE(
        Envelope(CorvaneCompleteApplicationMenuRequest(invoke.c_str(), 1, "", nullptr, 0)).ok());
    EXPECT_TRUE(invoked.get().ok());
    // The first invocation used up the menu session, so repeating it with the same ids is refused.
    // This call runs on the test thread because no host answer is needed.
    EXPECT_EQ(Envelope(CorvaneInvokeApplicationMenu(session.c_str(), "open", pin_.c_str())).error(),
              "the application menu changed; open it again");
}

TEST_F(ShareExports, AnEmptyPinAndAnIdleHostAreRefused) {
    // A session filed under the empty pin still never passes the pin check.
    {
        std::lock_guard lock(state().mutex);
        // Indexing creates the entry. The session in it is live, so the refusals below come from
        // the pin and not from a missing session.
        state().clients[""].client = session_;
    }
    EXPECT_EQ(Envelope(CorvaneFetchClipboard("")).error(),
              "The clipboard computer changed. Try again.");
    EXPECT_EQ(Envelope(CorvaneFetchApplicationMenu("")).error(),
              "The menu computer changed. Open its menu again.");
    EXPECT_EQ(Envelope(CorvaneInvokeApplicationMenu(newRequestID().c_str(), "open", "")).error(),
              "The menu computer changed. Open its menu again.");
    {
        std::lock_guard lock(state().mutex);
        // TearDown stops just the session under `pin_`, so this extra entry has to be removed
        // here.
        state().clients.erase("");
    }

    for (auto receive : {&CorvaneReceiveClipboardRequest, &CorvaneReceiveApplicationMenuRequest}) {
        auto received = std::async(std::launch::async, [&] { return Envelope(receive()); });
        // The receive call times out on the host's test clock, which moves only when advanced.
        // Stepping it repeatedly also covers a thread that has not begun waiting yet; a 30 s wait,
        // for example, would pass in about 30 rounds, or some 300 ms of real time.
        while (received.wait_for(10ms) != std::future_status::ready)
            hostClock_.advance(1s);
        Envelope idle = received.get();
        EXPECT_EQ(idle.errorCode(), "receive-idle");
        EXPECT_EQ(idle.error(), "No pending request");
    }

    {
        std::lock_guard lock(state().mutex);
        state().host.reset();
    }
    // The whole list is evaluated before the loop body runs, on this thread, so every call has to
    // return without waiting. With no host registered, even the receive calls do.
    for (char* result : {CorvaneSetClipboardAvailable(1), CorvaneReceiveClipboardRequest(),
                         CorvaneCompleteClipboardRequest("x", 1, nullptr, 0, nullptr),
                         CorvaneReceiveApplicationMenuRequest(),
                         CorvaneCompleteApplicationMenuRequest("x", 1, "", nullptr, 0)})
        EXPECT_EQ(Envelope(result).error(), "The Corvane host session is not running");
}

}  // namespace
}  // namespace corvane::transport
