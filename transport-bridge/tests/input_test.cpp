/*
 * Checks how input events, input requests and their acknowledgements are written as JSON and read
 * back. Values go through json::encode and json::decode, and the tests compare either the exact
 * text or the value after a round trip. Absent parts must stay distinct from empty ones, and
 * malformed text must throw instead of being read as a default. The tests need no host and share
 * no state, so their order doesn't matter.
 */
#include "corvane/transport-bridge/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane::transport_bridge {
namespace {

using Pointer = RemoteInputEvent::Pointer;
using Keyboard = RemoteInputEvent::Keyboard;

// Inserts the pointer text unchecked, so a case can be malformed. The sequence and time around it
// are valid, which leaves the pointer as the only possible cause of a failure.
std::string eventWithPointer(std::string_view pointer) {
    return R"({"sequence":3,"clientMonotonicTimeNS":9,"pointer":)" + std::string(pointer) + "}";
}

TEST(InputRecords, WritesOnlyThePartsThatArePresent) {
    RemoteInputEvent bare(1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt);
    // Absent parts are left out entirely, not written as null.
    EXPECT_EQ(json::encode(bare), R"({"sequence":1,"clientMonotonicTimeNS":1})");
    EXPECT_EQ(json::decode<RemoteInputEvent>(json::encode(bare)), bare);

    // An empty source stays present, and keys follow the declaration, not the argument order.
    RemoteInputEvent typed(2, 5, "", std::nullopt, Keyboard{0, true, ""}, std::nullopt,
                           std::nullopt);
    EXPECT_EQ(json::encode(typed), R"({"sourceID":"","sequence":2,"clientMonotonicTimeNS":5,)"
                                   R"("keyboard":{"hidUsage":0,"pressed":true,"text":""}})");
    // An empty source and no source are different values, so comparing events must tell them
    // apart.
    EXPECT_NE(typed, RemoteInputEvent(2, 5, std::nullopt, std::nullopt, Keyboard{0, true, ""},
                                      std::nullopt, std::nullopt));

    // The sequence is 2^64 - 1, the largest 64-bit value. Passing through a double would round it
    // to 2^64, and the round trip below would no longer be equal.
    RemoteInputEvent all(18446744073709551615u, 7, "display-1",
                         Pointer{Pointer::Action::down, 0, 0, Pointer::Button::right, 0, 0, 2},
                         Keyboard{0x2A, false, ""},
                         RemoteInputEvent::Window{RemoteInputEvent::Window::Action::bringForward},
                         RemoteInputEvent::System{RemoteInputEvent::System::Action::wake});
    std::string text = json::encode(all);
    EXPECT_NE(text.find(R"("button":"right")"), std::string::npos) << text;
    // The text form has a hyphen where the enumerator has a capital letter.
    EXPECT_NE(text.find(R"("window":{"action":"bring-forward"})"), std::string::npos) << text;
    EXPECT_EQ(json::decode<RemoteInputEvent>(text), all);
}

TEST(InputRecords, PointerDecodingIsStrict) {
    // The closing brace is left off so that each case can either close the object or add one more
    // member first.
    const std::string base =
        R"({"action":"move","deltaX":1,"deltaY":0,"scrollX":0,"scrollY":0,"clickCount":0)";
    struct Case {
        std::string pointer;
        bool decodes;
    };
    // A null button counts as absent, but an empty or differently capitalised one is an error. The
    // click count is required and must be a whole number from 0 up to the 32-bit limit: 4294967296
    // is 2^32, one too many. Numbers in quotes are refused, and action names must match exactly.
    // Unknown members are skipped however deeply they nest, so a sender may add new ones.
    const Case cases[] = {
        {base + "}", true},
        {base + R"(,"button":null})", true},
        {base + R"(,"button":"middle"})", true},
        {base + R"(,"button":""})", false},
        {base + R"(,"button":"Left"})", false},
        {R"({"action":"move","deltaX":1,"deltaY":0,"scrollX":0,"scrollY":0})", false},
        {R"({"action":"move","deltaX":1,"deltaY":0,"scrollX":0,"scrollY":0,"clickCount":-1})",
         false},
        {R"({"action":"move","deltaX":1,"deltaY":0,"scrollX":0,"scrollY":0,"clickCount":1.5})",
         false},
        {R"({"action":"up","deltaX":0,"deltaY":0,"scrollX":0,"scrollY":0,)"
         R"("clickCount":4294967296})",
         false},
        {R"({"action":"move","deltaX":"1","deltaY":0,"scrollX":0,"scrollY":0,"clickCount":0})",
         false},
        {R"({"action":"releaseAll","deltaX":0,"deltaY":0,"scrollX":0,"scrollY":0,)"
         R"("clickCount":0})",
         false},
        {R"({"action":"Release-all","deltaX":0,"deltaY":0,"scrollX":0,"scrollY":0,)"
         R"("clickCount":0})",
         false},
        {base + R"(,"extra":{"nested":[1,{"deeper":null}]}})", true},
    };
    for (const Case& c : cases) {
        std::string text = eventWithPointer(c.pointer);
        if (c.decodes) {
            EXPECT_NO_THROW(json::decode<RemoteInputEvent>(text)) << text;
        } else {
            EXPECT_THROW(json::decode<RemoteInputEvent>(text), json::DecodeError) << text;
        }
    }
    Pointer read = *json::decode<RemoteInputEvent>(eventWithPointer(base + "}")).pointer;
    EXPECT_FALSE(read.button.has_value());
    Pointer moved = *json::decode<RemoteInputEvent>(
                         eventWithPointer(R"({"action":"move","deltaX":2,"deltaY":-0.25,)"
                                          R"("scrollX":0,"scrollY":0,"clickCount":0})"))
                         .pointer;
    // Whole numbers are accepted for these fractional fields. Both values have an exact binary
    // form, so comparing without a tolerance is sound.
    EXPECT_EQ(moved.deltaX, 2.0);
    EXPECT_EQ(moved.deltaY, -0.25);
}

TEST(InputRecords, KeyboardNeedsItsTextKey) {
    RemoteInputEvent typed = json::decode<RemoteInputEvent>(
        R"({"sequence":1,"clientMonotonicTimeNS":1,"keyboard":{"hidUsage":0,"pressed":true,)"
        R"("text":"é "}})");
    // Text outside ASCII must arrive unchanged.
    EXPECT_EQ(typed.keyboard, (Keyboard{0, true, "é "}));
    EXPECT_NO_THROW(json::decode<RemoteInputEvent>(
        R"({"sequence":1,"clientMonotonicTimeNS":1,"keyboard":{"hidUsage":4,"pressed":false,)"
        R"("text":""}})"));
    // An empty text is fine, as the case above shows, but a missing key is not: the decoder
    // doesn't fill in a default.
    EXPECT_THROW(json::decode<RemoteInputEvent>(R"({"sequence":1,"clientMonotonicTimeNS":1,)"
                                                R"("keyboard":{"hidUsage":4,"pressed":false}})"),
                 json::DecodeError);
}

// The library's own release-all request, written the way the library writes it.
TEST(InputRecords, ReadsTheLibrarysReleaseAllRequest) {
    const std::string releaseAll =
        R"({"requestID":"","controllerID":"phone-1","sourceID":"","event":{"sequence":0,)"
        R"("clientMonotonicTimeNS":0,"pointer":{"action":"release-all","deltaX":0,"deltaY":0,)"
        R"("scrollX":0,"scrollY":0,"clickCount":0}}})";
    // The empty request identifier has to decode, because a release-all carries no identifier to
    // answer to.
    RemoteInputRequest request = json::decode<RemoteInputRequest>(releaseAll);
    EXPECT_EQ(request.requestID, "");
    EXPECT_EQ(request.controllerID, "phone-1");
    EXPECT_EQ(request.event.sequence, 0u);
    ASSERT_TRUE(request.event.pointer.has_value());
    EXPECT_EQ(request.event.pointer->action, Pointer::Action::releaseAll);
    // One check covers five optional parts. The request's own sourceID is present and empty, while
    // the event inside has none; they are separate fields.
    EXPECT_FALSE(request.event.sourceID || request.event.pointer->button ||
                 request.event.keyboard || request.event.window || request.event.system);
    EXPECT_EQ(json::decode<RemoteInputRequest>(json::encode(request)), request);

    // A bad raw text deep inside fails the whole request.
    std::string badAction = releaseAll;
    // 11 is the length of "release-all". The replacement is the enumerator's C++ name, which isn't
    // valid in the text.
    badAction.replace(badAction.find("release-all"), 11, "releaseAll");
    EXPECT_THROW(json::decode<RemoteInputRequest>(badAction), json::DecodeError);
    // The event is a required part of a request.
    EXPECT_THROW(json::decode<RemoteInputRequest>(R"({"requestID":"r","controllerID":"c",)"
                                                  R"("sourceID":"s"})"),
                 json::DecodeError);
}

TEST(InputRecords, AcknowledgementOptionalParts) {
    RemoteInputAck refused = json::decode<RemoteInputAck>(
        R"({"sequence":7,"posted":false,"errorCode":"stale-sequence"})");
    // A refusal carries neither a source nor a position, and both must read as absent.
    EXPECT_EQ(refused, (RemoteInputAck{7, false, "stale-sequence", std::nullopt, std::nullopt}));
    // A null position reads the same as a missing one.
    EXPECT_FALSE(json::decode<RemoteInputAck>(R"({"sequence":7,"posted":true,"sourceID":"d",)"
                                              R"("pointerPosition":null})")
                     .pointerPosition.has_value());
    RemoteInputAck placed = json::decode<RemoteInputAck>(
        R"({"sequence":8,"posted":true,"sourceID":"d","pointerPosition":{"x":0.5,"y":1}})");
    EXPECT_EQ(placed.pointerPosition, (RemotePointerPosition{0.5, 1.0}));
    // In turn: a position with only one coordinate, no "posted" at all, a negative sequence, and a
    // number where a boolean belongs.
    for (std::string_view text : {
             R"({"sequence":8,"posted":true,"pointerPosition":{"x":0.5}})",
             R"({"sequence":8})",
             R"({"sequence":-8,"posted":true})",
             R"({"sequence":8,"posted":1})",
         })
        EXPECT_THROW(json::decode<RemoteInputAck>(text), json::DecodeError) << text;
}

TEST(InputRecords, NonFiniteNumbersRefuseToEncode) {
    // JSON has no way to write these three values, so encoding has to throw.
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double value : bad) {
        // Puts the bad value into one field at a time while the others stay finite, so each field
        // is shown to be checked by itself: 3 values in 4 fields make 12 events.
        for (double Pointer::*member :
             {&Pointer::deltaX, &Pointer::deltaY, &Pointer::scrollX, &Pointer::scrollY}) {
            Pointer pointer{Pointer::Action::move, 1, 1, std::nullopt, 0, 0, 0};
            pointer.*member = value;
            RemoteInputEvent event(1, 1, std::nullopt, pointer, std::nullopt, std::nullopt,
                                   std::nullopt);
            EXPECT_THROW(json::encode(event), json::EncodeError);
        }
        // The same rule holds for the coordinates of an acknowledgement; x stays finite here, so y
        // causes the error.
        RemoteInputAck ack{1, true, std::nullopt, "d", RemotePointerPosition{0, value}};
        EXPECT_THROW(json::encode(ack), json::EncodeError);
    }
    Pointer nan{Pointer::Action::move, std::nan(""), 0, std::nullopt, 0, 0, 0};
    // NaN is unequal to itself, and comparing pointers follows that, so a pointer holding one
    // doesn't even equal its own copy.
    EXPECT_NE(nan, nan);
}

}  // namespace
}  // namespace corvane::transport_bridge
