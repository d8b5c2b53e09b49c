// The connecting side's clipboard, menus, input and diagnostics through the controller, answered
// by the host through it, on the library's real host and client on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "corvane/platform/uuid.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "fake_exports.hpp"
#include "phone_watching_host.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// Plays both ends on one controller. The phone's call runs on a second thread because it returns
// only after the host has completed the request, which the test's own thread does; made in
// sequence, the two would wait on each other.
class PhoneClipboard : public testing::PhoneWatchingHost {
  protected:
    // Sends `update` from the phone and has the host take it; returns what the host received.
    RemoteClipboardRequest sentToTheHost(const RemoteClipboardUpdate& update) {
        // Capturing by reference is sound because get() below ends the call before this function
        // returns.
        auto sending = std::async(std::launch::async, [&] {
            return failureOf(bridge().sendClipboardUpdate(update, pin_));
        });
        // The host learns the request's id here and must complete it under that id, which is what
        // lets the phone's send return.
        RemoteClipboardRequest request = runOnController(bridge().receiveClipboardRequest());
        runOnController(
            bridge().completeClipboardRequest(request.requestID, true, std::nullopt, std::nullopt));
        EXPECT_EQ(sending.get(), "no error");
        return request;
    }

    // Fetches the Mac's clipboard, which the host answers with `update`.
    std::optional<RemoteClipboardUpdate> fetchedAnswering(
        const std::optional<RemoteClipboardUpdate>& update) {
        auto fetching = std::async(
            std::launch::async, [this] { return runOnController(bridge().fetchClipboard(pin_)); });
        const RemoteClipboardRequest request = runOnController(bridge().receiveClipboardRequest());
        EXPECT_EQ(request.action, RemoteClipboardRequest::Action::fetch);
        // An absent `update` is still a successful answer: the phone then gets an empty optional,
        // not an error.
        runOnController(
            bridge().completeClipboardRequest(request.requestID, true, update, std::nullopt));
        return fetching.get();
    }
};

TEST_F(PhoneClipboard, TextAndFileUpdatesAndFetchesMakeTheRoundTrip) {
    runOnController(bridge().setClipboardAvailable(true));
    const RemoteClipboardUpdate text{"phone-1", toBytes("hello from the phone"), std::nullopt};
    const RemoteClipboardUpdate files{
        "phone-2",
        {},
        std::vector<RemoteClipboardFile>{{"a.txt", toBytes("one")}, {"b.bin", Bytes(5000, 9)}}};
    // One update carries text and no file list, the other a file list and empty text. Comparing
    // the whole struct shows that each form arrives without gaining the other's members.
    for (const RemoteClipboardUpdate& update : {text, files}) {
        const RemoteClipboardRequest request = sentToTheHost(update);
        EXPECT_EQ(request.action, RemoteClipboardRequest::Action::update);
        EXPECT_EQ(request.update, update) << update.id;
    }
    const RemoteClipboardUpdate computerText{"mac-1", toBytes("hello from the computer"),
                                             std::nullopt};
    EXPECT_EQ(fetchedAnswering(computerText), computerText);
    // Asked after a fetch that did return text, so an earlier answer must not show up again.
    EXPECT_EQ(fetchedAnswering(std::nullopt), std::nullopt);
}

// Updates the bridge refuses before encoding, and the largest one it passes on.
TEST(PhoneClipboardLimits, InvalidAndOversizedUpdatesMakeNoLibraryCall) {
    FakeTransportExports fake;
    // Static because the table entry is a lambda without captures; reset on the next line so that
    // a repeated run starts from 0.
    static std::atomic<int> sends{0};
    sends = 0;
    fake.table.sendClipboardUpdate = [](const uint8_t*, int32_t, const char*) {
        ++sends;
        // Answered here without forwarding, so the test needs neither a host nor a session.
        return FakeTransportExports::result(R"({"ok":true})");
    };
    auto withFileBytes = [](std::size_t size) {
        return RemoteClipboardUpdate{
            "big", {}, std::vector<RemoteClipboardFile>{{"a.bin", Bytes(size, 1)}}};
    };
    // Nine files of one byte each, f0 to f8: far below the size limit, so it is their number that
    // gets them refused.
    RemoteClipboardUpdate nineFiles{"nine", {}, std::vector<RemoteClipboardFile>{}};
    for (int i = 0; i < 9; ++i)
        nineFiles.files->push_back({"f" + std::to_string(i), toBytes("x")});
    // `sends` tells a refusal made by the bridge from one made further on. The last row fits
    // exactly: 22,020,096 bytes are 7,340,032 groups of three, which take 4 characters each, so
    // 29,360,128 in all. One more byte opens another group of four.
    const struct {
        RemoteClipboardUpdate update;
        std::string outcome;
        int sends;
    } cases[] = {
        {nineFiles, "The clipboard content is invalid or exceeds the transfer limit.", 0},
        {RemoteClipboardUpdate{"", toBytes("text"), std::nullopt},
         "The clipboard content is invalid or exceeds the transfer limit.", 0},
        // 22,020,097 bytes take 29,360,132 in base64, beyond the 29,360,128 the library takes.
        {withFileBytes(22020097), "The clipboard update is too large", 0},
        {withFileBytes(22020096), "no error", 1},
    };
    for (const auto& row : cases) {
        // The count is per row, so the one accepted update does not carry over into another row.
        sends = 0;
        EXPECT_EQ(failureOf(TransportController::shared().sendClipboardUpdate(row.update, "pin")),
                  row.outcome)
            << row.update.id;
        EXPECT_EQ(sends, row.sends) << row.update.id;
    }
}

class PhoneMenusAndInput : public testing::PhoneWatchingHost {};

TEST_F(PhoneMenusAndInput, AMenuFetchAndInvokeMakeTheRoundTrip) {
    watchDisplay();
    runOnController(bridge().setInputAvailable(true));  // menus are served with input
    // On a second thread for the same reason as the clipboard calls: the fetch returns once the
    // host has completed it below.
    auto fetching = std::async(std::launch::async, [this] {
        return runOnController(bridge().fetchApplicationMenu(pin_));
    });
    const RemoteApplicationMenuRequest request =
        runOnController(bridge().receiveApplicationMenuRequest());
    EXPECT_EQ(request.action, RemoteApplicationMenuRequest::Action::snapshot);
    RemoteApplicationMenuItem save;
    save.id = "save";
    save.kind = RemoteApplicationMenuItem::Kind::command;
    save.title = "Save";
    save.enabled = true;
    // The top-level entry holds only a title and children; the id that an invocation names belongs
    // to the command inside it.
    RemoteApplicationMenuItem file;
    file.title = "File";
    file.enabled = true;
    file.children = std::vector{save};
    // The snapshot carries the session id of the request it answers. The phone hands that id back
    // when it invokes an item, which ties the choice to this menu.
    const RemoteApplicationMenuSnapshot snapshot{request.menuSessionID, "Editor", {file}, false};
    runOnController(bridge().completeApplicationMenuRequest(request.requestID, true, "", snapshot));
    EXPECT_EQ(fetching.get(), snapshot);

    // `snapshot` is captured by reference and stays in scope until get() has returned.
    auto invoking = std::async(std::launch::async, [&] {
        return failureOf(bridge().invokeApplicationMenu(snapshot.sessionID, "save", pin_));
    });
    const RemoteApplicationMenuRequest invoke =
        runOnController(bridge().receiveApplicationMenuRequest());
    EXPECT_EQ(invoke.action, RemoteApplicationMenuRequest::Action::invoke);
    EXPECT_EQ(invoke.menuSessionID, snapshot.sessionID);
    EXPECT_EQ(invoke.itemID, "save");
    // An invocation is completed without a snapshot; success alone is the answer.
    runOnController(
        bridge().completeApplicationMenuRequest(invoke.requestID, true, "", std::nullopt));
    EXPECT_EQ(invoking.get(), "no error");
}

TEST_F(PhoneMenusAndInput, AnInputEventIsPostedAndAcknowledged) {
    watchDisplay();
    runOnController(bridge().setInputAvailable(true));
    RemoteInputEvent event;
    event.sequence = 1;
    event.clientMonotonicTimeNS = 9;
    event.keyboard = RemoteInputEvent::Keyboard{0, true, "hi"};
    // Needs no second thread, unlike a menu call: the send returns before the host has taken the
    // event, and the outcome comes later through a receive of its own.
    runOnController(bridge().sendInputEvent(event, pin_));
    const RemoteInputRequest request = runOnController(bridge().receiveInputEvent());
    EXPECT_EQ(request.event, event);
    runOnController(bridge().completeInputEvent(request.requestID, true, ""));
    // The acknowledgement is tied to the event by its sequence number, 1 here, and not by the
    // host's request id.
    const RemoteInputAck ack = runOnController(bridge().receiveInputAck(pin_));
    EXPECT_EQ(ack.sequence, 1u);
    EXPECT_TRUE(ack.posted);
    // The empty error text given on completion reaches the phone as an absent code.
    EXPECT_EQ(ack.errorCode, std::nullopt);
}

// Sits between the bridge and the real library, so a test can check both the JSON that was handed
// over and how the host judged it.
class PhoneDiagnostics : public testing::PhoneWatchingHost {
  protected:
    // Keeps each request the bridge hands the library, then passes it on.
    PhoneDiagnostics() {
        // The list is static and outlives each test, so it is emptied before the entry is
        // replaced.
        sent().clear();
        fake_.table.sendDiagnostics = [](const uint8_t* request, int32_t length) {
            // Parsed from pointer and length into a value of its own, which stays usable after the
            // call's buffer is gone.
            sent().push_back(nlohmann::json::parse(request, request + length));
            return libraryExports().sendDiagnostics(request, length);
        };
    }
    static std::vector<nlohmann::json>& sent() {
        static std::vector<nlohmann::json> requests;
        return requests;
    }
    // A set ignores the order of the members, so the comparison is about which keys are present
    // and nothing else.
    static std::set<std::string> keysOf(const nlohmann::json& object) {
        std::set<std::string> keys;
        for (const auto& [key, value] : object.items())
            keys.insert(key);
        return keys;
    }

    FakeTransportExports fake_;
};

TEST_F(PhoneDiagnostics, TheReportIsSentOnlyWhenGivenAndAMalformedOneIsRejected) {
    // The recovery members stay unset, as on a phone that has never recovered a stream.
    RemoteClientTelemetry telemetry;
    telemetry.route = "local-network";
    runOnController(bridge().sendDiagnostics(telemetry, pin_));
    // The Mac takes each report id once.
    const RemoteProblemReport report(Uuid::random().text(), 1765000000000, "video froze",
                                     RemoteClientTelemetry());
    runOnController(bridge().sendDiagnostics(telemetry, pin_, report));
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(sent().size(), 2u);
    // Without a report the key is left out entirely, not sent as null.
    EXPECT_EQ(keysOf(sent()[0]), (std::set<std::string>{"expectedHostPin", "telemetry"}));
    EXPECT_EQ(keysOf(sent()[1]), (std::set<std::string>{"expectedHostPin", "report", "telemetry"}));

    // What the library read: the phone's figures, the unset members as their defaults.
    transport::ClientTelemetry expected;
    expected.route = "local-network";
    // The three ages are expected as -1 when unset, so that they differ from a true age of 0 ms.
    expected.videoAgeMS = expected.exactAgeMS = expected.inputAckAgeMS = -1;
    EXPECT_EQ(json::decode<transport::ClientTelemetry>(sent()[0]["telemetry"].dump()), expected);
    // The report carries telemetry of its own, built from defaults, so its route is "unknown"
    // although the telemetry beside it says "local-network".
    expected.route = "unknown";
    EXPECT_EQ(json::decode<transport::ClientTelemetry>(sent()[1]["report"]["telemetry"].dump()),
              expected);

    // Differs from the accepted report in its id alone, so the rejection can be put down to that.
    RemoteProblemReport malformed = report;
    malformed.id = "not-a-uuid";
    try {
        runOnController(bridge().sendDiagnostics(telemetry, pin_, malformed));
        FAIL() << "the report was accepted";
    } catch (const TransportBridgeError& error) {
        EXPECT_TRUE(error.isDiagnosticRejection()) << error.what();
    }
}

}  // namespace
}  // namespace corvane::transport_bridge
