// Remote input: the event and acknowledgement rules, and the "CVI1" stream between the real host
// and a phone session over QUIC on 127.0.0.1, with the host's 2 s and 6 s rules on a manual clock.
#include "corvane/transport/input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::within;

// NaN compares false with any bound, so a check written as "past the limit" would let it through.
// The rows below hold the rules to refusing it in a delta and in a scroll.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

// The time follows the sequence, so it is nonzero even for sequence 0 (1000 + 0). The "sequence 0"
// row is therefore refused for its sequence and not for its time.
InputEvent pointerEvent(std::uint64_t sequence, PointerInput pointer, std::string sourceID = {}) {
    InputEvent event;
    event.sourceID = std::move(sourceID);
    event.sequence = sequence;
    event.clientMonotonicTimeNS = 1000 + sequence;
    event.pointer = std::move(pointer);
    return event;
}

// The pointer part is valid as it stands: a small delta, no button, no scroll, no clicks. When the
// host refuses such an event, the reason lies in its sequence, its source or the state of the
// host.
InputEvent moveEvent(std::uint64_t sequence, std::string sourceID = {}) {
    return pointerEvent(sequence, {"move", 3, -4, "", 0, 0, 0}, std::move(sourceID));
}

// The event names no source, so the tests can see which source the host puts in the
// acknowledgement. The time is fixed but nonzero, as zero is refused.
InputEvent keyboardEvent(std::uint64_t sequence, KeyboardInput keyboard) {
    InputEvent event;
    event.sequence = sequence;
    event.clientMonotonicTimeNS = 77;
    event.keyboard = std::move(keyboard);
    return event;
}

TEST(InputRules, EventsAreCheckedPartByPart) {
    const auto pointer = [](std::string action, double dx, double dy, std::string button, double sx,
                            double sy, std::uint32_t clicks) {
        return pointerEvent(1, {std::move(action), dx, dy, std::move(button), sx, sy, clicks});
    };
    // A key press gives a usage and leaves the text empty; typed text gives usage 0 with `pressed`
    // true. The rows mix the two forms to show that they exclude each other.
    const auto key = [](std::uint32_t usage, bool pressed, std::string text = {}) {
        return keyboardEvent(1, {usage, pressed, std::move(text)});
    };
    // An event carries exactly one part. This one has a pointer and a keyboard part, and `noPart`
    // below has neither.
    InputEvent twoParts = moveEvent(1);
    twoParts.keyboard = KeyboardInput{4, true, ""};
    // The base for the window and system rows: the pointer part goes first, so that each copy ends
    // up with a single part and is judged by its action name alone.
    InputEvent noPart = moveEvent(1);
    noPart.pointer.reset();
    InputEvent window = noPart;
    window.window = InputAction{"bring-forward"};
    InputEvent unknownWindow = noPart;
    unknownWindow.window = InputAction{"minimize"};
    InputEvent system = noPart;
    system.system = InputAction{"wake"};
    InputEvent zeroTime = moveEvent(1);
    zeroTime.clientMonotonicTimeNS = 0;

    // The limits are inclusive: a delta of 2048 passes and 2048.5 fails, a scroll of -8192 passes
    // and 8193 fails, 256 bytes of text pass and 257 fail. Fields that an action does not use must
    // still be in order, hence the refused scroll values on "down" and "center". Digits and the
    // space are refused as keys but accepted inside text. U+0085 is the two bytes C2 85 in UTF-8,
    // so a test for bytes below 0x20 would miss it; a lone C3 starts a two-byte character that
    // never ends.
    struct Case {
        std::string name;
        InputEvent event;
        bool valid;
    } cases[] = {
        {"move at the limits", pointer("move", 2048, -2048, "", 0, 0, 0), true},
        {"move past the limit", pointer("move", 2048.5, 0, "", 0, 0, 0), false},
        {"move without delta", pointer("move", 0, 0, "", 0, 0, 0), false},
        {"move with a button", pointer("move", 1, 0, "left", 0, 0, 0), false},
        {"NaN delta", pointer("move", notANumber, 1, "", 0, 0, 0), false},
        {"infinite scroll on a click", pointer("down", 0, 0, "left", infinite, 0, 1), false},
        {"NaN scroll on center", pointer("center", 0, 0, "", 0, notANumber, 0), false},
        {"down with three clicks", pointer("down", 0, 0, "left", 0, 0, 3), false},
        {"down without a button", pointer("down", 0, 0, "", 0, 0, 1), false},
        {"up left double", pointer("up", 0, 0, "left", 0, 0, 2), true},
        {"down with an unknown button", pointer("down", 0, 0, "back", 0, 0, 1), false},
        {"scroll at the limit", pointer("scroll", 0, 0, "", -8192, 0, 0), true},
        {"scroll past the limit", pointer("scroll", 0, 0, "", 0, 8193, 0), false},
        {"scroll of nothing", pointer("scroll", 0, 0, "", 0, 0, 0), false},
        {"center", pointer("center", 0, 0, "", 0, 0, 0), true},
        {"release-all from the phone", pointer("release-all", 0, 0, "", 0, 0, 0), false},
        {"text", key(0, true, "héllo 1!"), true},
        {"text with a usage", key(4, true, "a"), false},
        {"text of 256 bytes", key(0, true, std::string(256, 'x')), true},
        {"text of 257 bytes", key(0, true, std::string(257, 'x')), false},
        {"text with a tab", key(0, true, "a\tb"), false},
        {"text with a C1 control", key(0, true, "a\u0085b"), false},
        {"text released", key(0, false, "a"), false},
        {"text of broken UTF-8", key(0, true, "\xc3"), false},
        {"letter z", key(0x1D, true), true},
        {"digit 1 as a key", key(0x1E, true), false},
        {"space as a key", key(0x2C, true), false},
        {"Command released", key(0xE3, false), true},
        {"Up Arrow", key(0x52, true), true},
        {"forward delete", key(0x4C, true), false},
        {"two parts", twoParts, false},
        {"no part", noPart, false},
        {"window action", window, true},
        {"unknown window action", unknownWindow, false},
        {"system action", system, true},
        {"sequence 0", moveEvent(0), false},
        {"time 0", zeroTime, false},
        {"source id", moveEvent(1, "display-1"), true},
        {"source id with a trailing space", moveEvent(1, "display-1 "), false},
        {"source id of 129 bytes", moveEvent(1, std::string(129, 's')), false},
    };
    // A failed EXPECT does not stop the loop, so the remaining rows are still checked, and the
    // name tells which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(validInputEvent(c.event), c.valid) << c.name;
}

TEST(InputRules, AcknowledgementsAndRecords) {
    // `posted` decides what else may be set. A posted event has no code and may have a position,
    // which needs a source and lies within 0 to 1 on both axes, ends included. A refusal needs a
    // code, at most 64 bytes without control characters such as a line feed, and has no position.
    struct AckCase {
        std::string name;
        InputAck ack;
        bool valid;
    } acks[] = {
        {"posted at the corner", {4, true, "", "w1", PointerPosition{1.0, 0.0}}, true},
        {"position off the source", {4, true, "", "w1", PointerPosition{-0.1, 0.5}}, false},
        {"position without a source", {4, true, "", "", PointerPosition{0.5, 0.5}}, false},
        {"position on a refusal", {4, false, "host-timeout", "w1", PointerPosition{0, 0}}, false},
        {"refusal", {4, false, "source-changed", "w2", std::nullopt}, true},
        {"refusal without a code", {4, false, "", "", std::nullopt}, false},
        {"posted with a code", {4, true, "x", "", std::nullopt}, false},
        {"code of 65 bytes", {4, false, std::string(65, 'c'), "", std::nullopt}, false},
        {"code with a line feed", {4, false, "a\nb", "", std::nullopt}, false},
        {"sequence 0", {0, true, "", "", std::nullopt}, false},
        {"source with a leading space", {4, true, "", " w1", std::nullopt}, false},
    };
    for (const AckCase& c : acks)
        EXPECT_EQ(validInputAck(c.ack), c.valid) << c.name;

    using Header = std::array<std::uint8_t, inputRecordHeaderBytes>;
    // The length is big-endian: {0, 0, 4, 0} is 4 * 256 = 1024, the largest body accepted.
    EXPECT_EQ(inputRecordBodyLength(Header{0, 0, 4, 0}), 1024u);
    EXPECT_EQ(inputRecordBodyLength(Header{0, 0, 0, 1}), 1u);
    // These are 0, 1025 and 16777217. The last has a low byte of 1, so a reader that dropped the
    // top byte would take it for a valid length.
    for (Header refused : {Header{0, 0, 0, 0}, Header{0, 0, 4, 1}, Header{1, 0, 0, 1}})
        EXPECT_EQ(failureOf([&] { inputRecordBodyLength(refused); }),
                  "input record length is invalid");

    // A record is the length, then the JSON with one newline, "<" and "&" left as they are.
    const InputEvent typed = keyboardEvent(9, {0, true, "<a&b>"});
    // The quoted markup characters matter here: an encoder that escaped them would still decode to
    // the same event, so only a look at the raw text shows the difference.
    const SecureBuffer record = encodeInputRecord(typed);
    const std::string text(asText(record.view()).substr(inputRecordHeaderBytes));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("<a&b>"), std::string::npos);
    // The length covers the JSON and its newline but not the header itself. A reader that left the
    // newline unread would start the next record one byte early.
    EXPECT_EQ(inputRecordBodyLength(
                  Header{record.data()[0], record.data()[1], record.data()[2], record.data()[3]}),
              text.size());
    // The decoder takes the body with its closing newline, just as it comes off the stream, and
    // returns an event equal to the one encoded.
    EXPECT_EQ(decodeInputEvent(record.view().subspan(inputRecordHeaderBytes)), typed);
    // Well-formed JSON is not enough: an event without a part gives an empty result, by the same
    // rule as in the table above.
    EXPECT_FALSE(decodeInputEvent(asBytes(R"({"sequence":1,"clientMonotonicTimeNS":1})")));
    // An unknown member such as "future" is skipped and not refused, so a phone may send members
    // that this host does not know.
    EXPECT_EQ(decodeInputEvent(asBytes(R"({"sequence":2,"clientMonotonicTimeNS":3,"future":1,)"
                                       R"("system":{"action":"spotlight-search"}})"))
                  ->system->action,
              "spotlight-search");

    // The source id alone is longer than the 1024 bytes a body may have. Encoding throws, so no
    // record with a length that readers refuse comes out.
    InputEvent oversized = moveEvent(1, std::string(1100, 's'));
    EXPECT_EQ(failureOf([&] { encodeInputRecord(oversized); }), "input record encoding failed");
}

// A "CVI1" stream opened by hand on the phone's connection, for what the session itself never
// sends.
class RawInputStream {
  public:
    // The magic goes out before anything else, as it tells the host what kind of stream this is;
    // records may follow once the constructor returns. EXPECT is used because ASSERT returns from
    // the function and cannot be used in a constructor.
    explicit RawInputStream(ClientSession& session) {
        auto opened = session.connection().openStream(within(30s));
        EXPECT_TRUE(opened);
        stream_ = std::move(opened.value());
        const ByteView magic(reinterpret_cast<const std::uint8_t*>(inputStreamMagic.data()),
                             inputStreamMagic.size());
        // writeAll() returns an error value that is false on success, hence EXPECT_FALSE here and
        // in sendBody().
        EXPECT_FALSE(writeAll(within(30s), *stream_, magic));
    }

    // Goes around the session's own sequence check, so that a stale or repeated sequence reaches
    // the host and the host has to answer it.
    void send(const InputEvent& event) {
        writeInputRecord(within(30s), *stream_, encodeInputRecord(event));
    }
    // Frames any text as a record without encoding or checking it, for bodies that
    // encodeInputRecord() would not produce. The length goes into the last header byte alone, so
    // `json` may have at most 255 bytes; the 67-byte event used below gets the header 0, 0, 0, 67.
    void sendBody(std::string_view json) {
        Bytes record{0, 0, 0, static_cast<std::uint8_t>(json.size())};
        record.insert(record.end(), json.begin(), json.end());
        EXPECT_FALSE(writeAll(within(30s), *stream_, record));
    }
    // Waits up to 30 s of real time. A body that does not decode fails the test and yields a
    // default acknowledgement, so the caller's comparison fails as well instead of reading an
    // empty optional.
    InputAck ack() {
        SecureBuffer body = readInputRecord(within(30s), *stream_);
        auto ack = decodeInputAck(body.view());
        EXPECT_TRUE(ack);
        return ack.value_or(InputAck{});
    }
    // How the next read ends: "input record read failed" once the host reset the stream.
    std::string nextReadFailure() {
        return failureOf([&] { readInputRecord(within(30s), *stream_); });
    }

  private:
    std::shared_ptr<quic::Stream> stream_;
};

class InputTest : public ClientFixture {
  protected:
    // Leaves each test with a signed-in phone that has "w1" selected and input switched on. The
    // order counts: the catalog must hold "w1" before the phone can select it, and both server
    // events are read here so that a test's first receiveServerEvent() gets an event of its own
    // making.
    void SetUp() override {
        startHost();
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        auto [session, result] = signIn(*pending, signedRequest(phone_, openInvitation()));
        phone_session_ = session;
        clientID_ = result.clientID;
        // Input is off until the host app switches it on, and the sign-in reply says so. The last
        // test signs in after the switch and sees the opposite.
        EXPECT_FALSE(result.inputAvailable);
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"w1", "window", 1280, 800, 2, "com.example.notes", "Notes", true, {}},
                           {"w2", "window", 1280, 800, 2, "com.example.mail", "Mail", false, {}}};
        server_->setSourceCatalog(catalog);
        EXPECT_EQ(phone_session_->receiveServerEvent(within(30s)).kind,
                  "capture-availability-changed");
        phone_session_->selectSource(within(30s), "w1");
        server_->setInputAvailable(true);
        ServerEvent switched = phone_session_->receiveServerEvent(within(30s));
        EXPECT_EQ(switched.kind, "input-availability-changed");
        EXPECT_TRUE(switched.inputAvailable);
    }

    // Moves the host's clock on a second at a time until `result` is there.
    template <class Result>
    void advanceUntilReady(std::future<Result>& result) {
        // The host's deadlines pass on the manual clock alone, while its threads need real time to
        // react; the 10 ms wait between ticks gives them that. `result` must come from
        // std::launch::async, since a deferred future never becomes ready and the loop would not
        // end.
        while (result.wait_for(10ms) != std::future_status::ready)
            hostClock_.advance(1s);
    }

    // On a timeout the test fails and the caller gets an empty request, so the checks that follow
    // can still run.
    InputRequest nextRequest() {
        auto request = server_->receiveInputEvent(within(30s));
        EXPECT_TRUE(request);
        return request.value_or(InputRequest{});
    }

    // What the host app receives within a short real-time wait: nothing, when all is well.
    std::optional<InputRequest> strayRequest() {
        // The 300 ms are real time, so the manual clock stands still meanwhile. A release-all
        // counts as a stray request too: take the expected ones with nextRequest() before calling
        // this.
        return server_->receiveInputEvent(withTimeout(Context::background(), 300ms).context);
    }

    // A release is made by the host itself, which shows in its fields: sequence 0 and the action
    // "release-all" are both refused in an event from a phone. With no request id there is nothing
    // to complete, and `controllerID` tells the host app whose input to let go.
    void expectReleaseAll(const InputRequest& request) {
        EXPECT_TRUE(request.requestID.empty());
        EXPECT_TRUE(request.sourceID.empty());
        EXPECT_EQ(request.controllerID, clientID_);
        // Guards the dereference below. ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(request.event.pointer);
        EXPECT_EQ(request.event.pointer->action, "release-all");
        EXPECT_EQ(request.event.sequence, 0u);
    }

    // Sends `event` on a raw stream, has the host app post it, and gives the acknowledgement.
    InputAck postedThrough(RawInputStream& stream, const InputEvent& event) {
        // The steps depend on each other: the host app cannot take the event before it is sent,
        // and a posted acknowledgement goes out only once the request is completed. Reading the
        // acknowledgement first would wait in vain.
        stream.send(event);
        const InputRequest request = nextRequest();
        EXPECT_EQ(request.event, event);
        server_->completeInputEvent(request.requestID, true, "", std::nullopt);
        return stream.ack();
    }

    std::shared_ptr<ClientSession> phone_session_;
    std::string clientID_;
};

TEST_F(InputTest, EventsReachTheHostAppAndAreAcknowledgedInOrder) {
    const InputEvent moved = moveEvent(1, "w1");
    phone_session_->sendInputEvent(within(30s), moved);
    const InputRequest request = nextRequest();
    EXPECT_FALSE(request.requestID.empty());
    EXPECT_EQ(request.controllerID, clientID_);
    EXPECT_EQ(request.sourceID, "w1");
    EXPECT_EQ(request.event, moved);

    // The completion's arguments are checked before the request is looked up.
    struct Refused {
        // None of these calls uses the request up: the completion after the loop still finds the
        // same id.
        std::string name, requestID;
        bool posted;
        std::string errorCode;
        std::optional<PointerPosition> position;
    } refusals[] = {
        {"no id", "", true, "", std::nullopt},
        {"position on a failure", request.requestID, false, "", PointerPosition{0.5, 0.5}},
        {"position off the source", request.requestID, true, "", PointerPosition{1.5, 0.5}},
        {"code with a carriage return", request.requestID, false, "a\rb", std::nullopt},
        {"code of 65 bytes", request.requestID, false, std::string(65, 'c'), std::nullopt},
    };
    for (const Refused& r : refusals)
        EXPECT_EQ(failureOf([&] {
                      server_->completeInputEvent(r.requestID, r.posted, r.errorCode, r.position);
                  }),
                  "input acknowledgement is invalid")
            << r.name;

    // A code given with a posted event is dropped.
    server_->completeInputEvent(request.requestID, true, "x", PointerPosition{1.0, 0.0});
    // The acknowledgement carries the phone's sequence and not the host's request id, so the phone
    // matches answers to events by sequence.
    EXPECT_EQ(phone_session_->receiveInputAck(within(30s)),
              (InputAck{1, true, "", "w1", PointerPosition{1.0, 0.0}}));
    // A request can be completed once. The first completion removes it, and a second one with the
    // same id finds nothing.
    EXPECT_EQ(
        failureOf([&] { server_->completeInputEvent(request.requestID, true, "", std::nullopt); }),
        "input request was not found");

    // A failure without a code is "post-failed"; the ack names the selected source even when the
    // event named none.
    const InputEvent typed = keyboardEvent(2, {0, true, "ok"});
    phone_session_->sendInputEvent(within(30s), typed);
    const InputRequest second = nextRequest();
    EXPECT_EQ(second.event, typed);
    server_->completeInputEvent(second.requestID, false, "", std::nullopt);
    EXPECT_EQ(phone_session_->receiveInputAck(within(30s)),
              (InputAck{2, false, "post-failed", "w1", std::nullopt}));

    // The phone's own checks come first.
    EXPECT_EQ(failureOf([&] { phone_session_->sendInputEvent(within(30s), moveEvent(2)); }),
              "input event sequence is stale");
    // Sequence 5 is newer than 2, so the stale check has no say here; the event fails because it
    // gives a usage and text together.
    EXPECT_EQ(failureOf([&] {
                  phone_session_->sendInputEvent(within(30s), keyboardEvent(5, {4, true, "a"}));
              }),
              "input event is invalid");
    // Both events have been answered, so nothing is due and a live context would wait its full
    // time. One that is already cancelled shows that the receive gives up at once and names the
    // cause.
    auto [ended, endWait] = withCancel(Context::background());
    endWait();
    // The init-capture makes `ended` an ordinary reference, as C++17 does not let a lambda capture
    // a structured binding directly.
    EXPECT_EQ(failureOf([&, &ended = ended] { phone_session_->receiveInputAck(ended); }),
              "input acknowledgement receive failed: context canceled");
}

TEST_F(InputTest, TheHostRefusesWithTheFirstMatchingCode) {
    // The raw stream is needed because the session refuses a stale sequence itself and such an
    // event would never reach the host.
    RawInputStream stream(*phone_session_);
    EXPECT_EQ(postedThrough(stream, moveEvent(5)), (InputAck{5, true, "", "w1", std::nullopt}));

    // A refusal repeats the source that the event named, and stays empty when it named none, while
    // a posted acknowledgement gives the selected source. So sequence 5 without a source is
    // answered with "", and sequence 4 naming "w1" with "w1".
    struct Refusal {
        std::string name;
        InputEvent event;
        InputAck ack;
    } refusals[] = {
        {"the same sequence", moveEvent(5), {5, false, "stale-sequence", "", std::nullopt}},
        {"an older sequence", moveEvent(4, "w1"), {4, false, "stale-sequence", "w1", {}}},
        {"another source", moveEvent(6, "w2"), {6, false, "source-changed", "w2", std::nullopt}},
    };
    // A refused event gets its answer straight from the host and is not handed to the host app.
    // The stream stays open, so the same one serves all rows.
    for (const Refusal& r : refusals) {
        stream.send(r.event);
        EXPECT_EQ(stream.ack(), r.ack) << r.name;
    }
    // A refused sequence is not used up.
    EXPECT_EQ(postedThrough(stream, moveEvent(6, "w1")).posted, true);

    server_->setInputAvailable(false);
    server_->setInputAvailable(false);
    // Sequence 7 is sent three times in this test: refused while input is off, refused again
    // without a usable source, and posted in the end. That works because a refusal leaves the
    // newest accepted sequence at 6.
    stream.send(moveEvent(7));
    EXPECT_EQ(stream.ack().errorCode, "input-disabled");
    server_->setInputAvailable(true);
    // One event per real change, and none for the repeated switch. Each event travels on a stream
    // of its own, so the two may arrive in either order; their revisions order them.
    ServerEvent off = phone_session_->receiveServerEvent(within(30s));
    ServerEvent on = phone_session_->receiveServerEvent(within(30s));
    if (on.revision < off.revision) std::swap(off, on);
    EXPECT_EQ(off.inputAvailable, false);
    EXPECT_EQ(on.inputAvailable, true);

    // The selected source leaves the catalog: its controller is released, and events are refused
    // until the phone selects again.
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = {{"w2", "window", 1280, 800, 2, "com.example.mail", "Mail", false, {}}};
    server_->setSourceCatalog(catalog);
    // The release has to be taken before the next postedThrough(), which expects its own event to
    // be the next request.
    expectReleaseAll(nextRequest());
    stream.send(moveEvent(7));
    EXPECT_EQ(stream.ack(), (InputAck{7, false, "source-unavailable", "", std::nullopt}));
    phone_session_->selectSource(within(30s), "w2");
    // The event names no source, so "w2" in the acknowledgement shows that the new selection is in
    // force.
    EXPECT_EQ(postedThrough(stream, moveEvent(7)).sourceID, "w2");
    EXPECT_FALSE(strayRequest());
}

TEST_F(InputTest, ANewStreamSupersedesTheOldAndReleasesItsControllerOnce) {
    RawInputStream first(*phone_session_);
    EXPECT_TRUE(postedThrough(first, moveEvent(1)).posted);

    RawInputStream second(*phone_session_);
    // One stream at a time holds the phone's input. The takeover resets the first stream, and the
    // release is handed out before event 2, so the host app lets go of what the old stream held
    // before it posts anything new.
    second.send(moveEvent(2));
    EXPECT_EQ(first.nextReadFailure(), "input record read failed");
    expectReleaseAll(nextRequest());
    const InputRequest event = nextRequest();
    EXPECT_EQ(event.event, moveEvent(2));
    server_->completeInputEvent(event.requestID, true, "", std::nullopt);
    EXPECT_TRUE(second.ack().posted);
    // The old stream's end and the takeover together bring one release, not two.
    EXPECT_FALSE(strayRequest());

    // A malformed event ends the stream and with it the lease.
    second.sendBody(R"({"sequence":3,"clientMonotonicTimeNS":1,"window":{"action":"wake"}})");
    EXPECT_EQ(second.nextReadFailure(), "input record read failed");
    expectReleaseAll(nextRequest());

    // So does a record of length 0; the session's own stream then works as before.
    RawInputStream third(*phone_session_);
    third.sendBody("");
    EXPECT_EQ(third.nextReadFailure(), "input record read failed");
    // The third stream never had an event posted, and its end still brings a release.
    expectReleaseAll(nextRequest());
    phone_session_->sendInputEvent(within(30s), moveEvent(4));
    const InputRequest after = nextRequest();
    EXPECT_EQ(after.event, moveEvent(4));
    server_->completeInputEvent(after.requestID, true, "", std::nullopt);
    EXPECT_TRUE(phone_session_->receiveInputAck(within(30s)).posted);
}

TEST_F(InputTest, SilenceReleasesTheControllerOnce) {
    // One posted event makes the phone a controller, so that there is something to release when it
    // falls silent.
    phone_session_->sendInputEvent(within(30s), moveEvent(1));
    const InputRequest request = nextRequest();
    server_->completeInputEvent(request.requestID, true, "", std::nullopt);
    EXPECT_TRUE(phone_session_->receiveInputAck(within(30s)).posted);

    // The host app waits while nothing comes from the phone for over 6 s.
    auto [waiting, stopWaiting] = withCancel(Context::background());
    // The receive runs on its own thread because it blocks, and the clock has to move while it
    // waits.
    auto silence = std::async(std::launch::async, [&, &waiting = waiting] {
        return server_->receiveInputEvent(waiting);
    });
    advanceUntilReady(silence);
    auto released = silence.get();
    ASSERT_TRUE(released);
    expectReleaseAll(*released);

    // Further silent seconds bring no second release.
    auto more = std::async(std::launch::async,
                           [&, &waiting = waiting] { return server_->receiveInputEvent(waiting); });
    for (int second = 0; second < 5; ++second) {
        hostClock_.advance(1s);
        std::this_thread::sleep_for(20ms);  // lets the waiting receive see each tick
    }
    // Cancelling ends the second wait, which must come back empty: a repeated release would have
    // completed it with a request.
    stopWaiting();
    EXPECT_FALSE(more.get());

    // The next event clears the mark: it is handed out, and a new silence releases again.
    phone_session_->sendInputEvent(within(30s), moveEvent(2));
    const InputRequest next = nextRequest();
    EXPECT_EQ(next.event, moveEvent(2));
    server_->completeInputEvent(next.requestID, true, "", std::nullopt);
    EXPECT_TRUE(phone_session_->receiveInputAck(within(30s)).posted);
    auto again = std::async(std::launch::async, [&] { return nextRequest(); });
    advanceUntilReady(again);
    expectReleaseAll(again.get());
}

TEST_F(InputTest, UnansweredEventsExpireAfterTwoSeconds) {
    // Taken by the host app and never completed: the outcome is unknown.
    phone_session_->sendInputEvent(within(30s), moveEvent(1));
    const InputRequest taken = nextRequest();
    // A single step past the 2 s is enough here, since nextRequest() has shown that the host
    // already holds the event.
    hostClock_.advance(2500ms);
    // The host app may or may not have posted the event, so the code says that the outcome is
    // unknown and not that the event was refused.
    EXPECT_EQ(phone_session_->receiveInputAck(within(30s)),
              (InputAck{1, false, "input-outcome-unknown", "", std::nullopt}));
    // The expired request is gone, so a late completion cannot send a second acknowledgement for
    // sequence 1.
    EXPECT_EQ(
        failureOf([&] { server_->completeInputEvent(taken.requestID, true, "", std::nullopt); }),
        "input request was not found");

    // Never taken: the host timed out, and the stale event is never handed out afterwards.
    phone_session_->sendInputEvent(within(30s), moveEvent(2));
    auto ack = std::async(std::launch::async,
                          [&] { return phone_session_->receiveInputAck(within(30s)); });
    // Nothing shows when the event has reached the host, and a single step could come before its 2
    // s begin. The clock is therefore moved on until the acknowledgement arrives.
    advanceUntilReady(ack);
    EXPECT_EQ(ack.get(), (InputAck{2, false, "host-timeout", "", std::nullopt}));
    EXPECT_FALSE(strayRequest());
}

TEST_F(InputTest, TheAuthenticationReplyCarriesTheSwitches) {
    hostClock_.advance(1ms);  // the next nonce is fresh
    test::TestPhone other;
    auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
    auto [session, result] = signIn(*pending, signedRequest(other, openInvitation()));
    // SetUp() has switched input on before this sign-in, so the second phone learns it from the
    // reply and needs no event. Nothing here switches the clipboard on.
    EXPECT_TRUE(result.inputAvailable);
    EXPECT_FALSE(result.clipboardAvailable);
    session->close();
}

}  // namespace
}  // namespace corvane::transport
