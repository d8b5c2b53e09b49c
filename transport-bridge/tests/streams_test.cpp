/*
 * Checks the JSON form of the records that describe streams: viewports, motion requests with
 * optional feedback, motion and audio streams, and audio and microphone requests. Valid texts are
 * decoded, encoded and compared, then broken one member at a time to provoke json::DecodeError.
 * Larger texts are put together from smaller ones, so a nested record is tested in each place that
 * carries it. Binary configuration travels as strict base64 and has to come back byte for byte.
 */
#include "corvane/transport-bridge/streams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

using json_edit::memberAt;
using json_edit::removed;
using json_edit::replaced;

// Describes a stream that has not started: inactive, both revisions zero and no feedback key. The
// viewport spans 0.5 + 0.5000005 = 1.0000005 horizontally, slightly past 1, and still has to
// decode, so reading the record does not enforce that bound.
constexpr std::string_view pendingMotionText = R"({
  "requestID": "BBBBBBBBBBBBBBBBBBBBBB", "sourceID": "display-1", "maximumDatagramBytes": 1200,
  "maximumFramesPerSecond": 5,
  "viewport": {"normalizedX": 0.5, "normalizedY": 0.25, "normalizedWidth": 0.5000005,
               "normalizedHeight": 0.75, "drawableWidth": 1170, "drawableHeight": 2532,
               "generation": 3},
  "active": false, "directiveRevision": 0, "sourceEpoch": 0
})";

// Written in the exact form of the encoder, without spaces, because it is spliced into texts that
// are later compared character by character.
constexpr std::string_view configurationText =
    R"({"streamID":7,"codec":"opus","sampleRate":48000,"channels":1,"framesPerPacket":960,)"
    R"("magicCookie":"T3B1cw=="})";

TEST(RemoteViewport, FullViewportAndNewGenerations) {
    RemoteViewport full = RemoteViewport::full(1170, 2532);
    EXPECT_EQ(json::encode(full),
              R"({"normalizedX":0,"normalizedY":0,"normalizedWidth":1,"normalizedHeight":1,)"
              R"("drawableWidth":1170,"drawableHeight":2532,"generation":1})");
    // withGeneration returns a changed copy, so full keeps generation 1. Going back to 1 below
    // gives a record equal to full, which shows that no other member was touched.
    RemoteViewport next = full.withGeneration(2);
    EXPECT_EQ(full.generation, 1u);
    EXPECT_EQ(next.generation, 2u);
    EXPECT_NE(next, full);
    EXPECT_EQ(next.withGeneration(1), full);
}

TEST(RemoteMotionRequest, ReadsAPendingStreamAndItsOptionalFeedback) {
    RemoteMotionRequest pending = json::decode<RemoteMotionRequest>(pendingMotionText);
    EXPECT_FALSE(pending.feedback.has_value());
    // The seventh decimal has to survive parsing. A reader with only single precision would miss
    // this value by far more than the comparison tolerates.
    EXPECT_DOUBLE_EQ(pending.viewport.normalizedWidth, 0.5000005);
    std::string written = json::encode(pending);
    EXPECT_EQ(memberAt(written, "/feedback"), "<absent>");
    EXPECT_EQ(json::decode<RemoteMotionRequest>(written), pending);

    std::string feedback =
        R"({"requestID":"BBBBBBBBBBBBBBBBBBBBBB","viewportGeneration":3,)"
        R"("appliedDirectiveRevision":1,"newestDecodedFrame":2,)"
        R"("newestPresentedContentGeneration":0,"observedLossPartsPerMillion":0,)"
        R"("roundTripTimeUS":9000,"decodeQueueDepth":1,"incompleteFrameCount":0})";
    // The fixture has no feedback, so the outer call adds the key, while the inner one turns the
    // pending request into an active one.
    std::string running =
        replaced(replaced(pendingMotionText, "/active", "true"), "/feedback", feedback);
    RemoteMotionRequest streaming = json::decode<RemoteMotionRequest>(running);
    ASSERT_TRUE(streaming.feedback.has_value());
    EXPECT_EQ(streaming.feedback->roundTripTimeUS, 9000u);
    // Both sides pass through memberAt, so the result does not depend on how that helper formats
    // the value it returns.
    EXPECT_EQ(memberAt(json::encode(streaming), "/feedback"), memberAt(feedback, ""));

    struct Case {
        std::string_view pointer;
        std::optional<std::string_view> value;  // no value: the key is removed
    };
    // Feedback may be missing, but once present it has to be a complete object: one with only a
    // requestID is refused, and so is a list. The viewport is required, so null does not pass for
    // it.
    const Case refused[] = {
        {"/directiveRevision", std::nullopt},
        {"/sourceEpoch", "-1"},
        {"/active", "0"},
        {"/maximumDatagramBytes", "1200.5"},
        {"/maximumFramesPerSecond", "4294967296"},
        {"/viewport", "null"},
        {"/viewport/drawableWidth", "-64"},
        {"/viewport/normalizedX", R"("0.5")"},
        {"/viewport/generation", std::nullopt},
        {"/feedback", R"({"requestID":"BBBBBBBBBBBBBBBBBBBBBB"})"},
        {"/feedback", "[]"},
    };
    for (const Case& c : refused) {
        std::string text = c.value ? replaced(pendingMotionText, c.pointer, *c.value)
                                   : removed(pendingMotionText, c.pointer);
        EXPECT_THROW(json::decode<RemoteMotionRequest>(text), json::DecodeError) << text;
    }
}

TEST(RemoteMotionStream, CarriesTheStreamConfigurationBytesUnchanged) {
    // The bytes include 0 and 255, so treating them as a C string or as UTF-8 text would damage
    // them. Six bytes make exactly eight base64 characters without padding. The last three, 0x31
    // 0x00 0xFF, become "MQD/".
    RemoteMotionStream stream{"BBBBBBBBBBBBBBBBBBBBBB", 1200, Bytes{'C', 'V', 'C', '1', 0, 255}};
    std::string text = json::encode(stream);
    EXPECT_EQ(memberAt(text, "/configuration"), R"("Q1ZDMQD/")");
    EXPECT_EQ(json::decode<RemoteMotionStream>(text), stream);
    // "_" stands for the same six bits as "/" in the URL-safe alphabet, but only the standard
    // alphabet is accepted.
    EXPECT_THROW(
        json::decode<RemoteMotionStream>(replaced(text, "/configuration", R"("Q1ZDMQD_")")),
        json::DecodeError);
    EXPECT_THROW(json::decode<RemoteMotionStream>(removed(text, "/maximumDatagramBytes")),
                 json::DecodeError);
}

TEST(AudioRecords, CarryTheirConfigurationAndRefuseABrokenOne) {
    const PixelAudioConfiguration configuration =
        json::decode<PixelAudioConfiguration>(configurationText);
    std::string stream = R"({"requestID":"CCCCCCCCCCCCCCCCCCCCCC","configuration":)" +
                         std::string(configurationText) + "}";
    EXPECT_EQ(json::decode<RemoteAudioStream>(stream),
              (RemoteAudioStream{"CCCCCCCCCCCCCCCCCCCCCC", configuration}));
    // The encoder has to reproduce the spliced text exactly, nested configuration included.
    EXPECT_EQ(json::encode(RemoteAudioStream{"CCCCCCCCCCCCCCCCCCCCCC", configuration}), stream);

    std::string microphone = R"({"requestID":"DDDDDDDDDDDDDDDDDDDDDD","sourceID":"display-1",)"
                             R"("configuration":)" +
                             std::string(configurationText) + R"(,"active":false})";
    EXPECT_EQ(json::decode<RemoteMicrophoneRequest>(microphone).configuration, configuration);

    // Removes first one member inside the configuration and then the whole object, in both records
    // that carry it. Neither may fall back to a default configuration.
    for (std::string_view pointer : {"/configuration/magicCookie", "/configuration"}) {
        EXPECT_THROW(json::decode<RemoteAudioStream>(removed(stream, pointer)), json::DecodeError)
            << pointer;
        EXPECT_THROW(json::decode<RemoteMicrophoneRequest>(removed(microphone, pointer)),
                     json::DecodeError)
            << pointer;
    }
    EXPECT_THROW(json::decode<RemoteMicrophoneRequest>(removed(microphone, "/active")),
                 json::DecodeError);

    constexpr std::string_view audioRequest =
        R"({"requestID":"CCCCCCCCCCCCCCCCCCCCCC","sourceID":"display-1","active":true,)"
        R"("sourceEpoch":7})";
    EXPECT_EQ(json::decode<RemoteAudioRequest>(audioRequest).sourceEpoch, 7u);
    EXPECT_EQ(json::encode(json::decode<RemoteAudioRequest>(audioRequest)), audioRequest);
    // The epoch is required and unsigned: a negative number, null and a number in quotes are all
    // refused.
    for (std::string_view value : {"-1", "null", R"("7")"})
        EXPECT_THROW(
            json::decode<RemoteAudioRequest>(replaced(audioRequest, "/sourceEpoch", value)),
            json::DecodeError)
            << value;
}

}  // namespace
}  // namespace corvane::transport_bridge
