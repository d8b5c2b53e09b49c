/*
 * Checks the JSON form of the delivery directive and feedback records and of the two enumerations
 * they use. Each record is decoded from a fixed text and encoded again, and the output must equal
 * that text exactly, so key order and number formatting count as well as values. The same texts
 * are then edited one key at a time to show which input the decoder refuses. The enumeration test
 * maps raw texts in both directions without a record around them.
 */
#include "corvane/transport-bridge/delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

using json_edit::removed;
using json_edit::replaced;

// The keys stand in the order the encoder writes them, so moving one breaks the comparison. The
// bit rate is the largest unsigned 32-bit value.
constexpr std::string_view directiveText =
    R"({"requestID":"BBBBBBBBBBBBBBBBBBBBBB","revision":3,"viewportGeneration":1,)"
    R"("sourceEpoch":9,"mode":"lossless-tiles","targetFramesPerSecond":120,)"
    R"("targetVideoBitsPerSecond":4294967295,"requiredLosslessContentGeneration":1,)"
    R"("cause":"receiver-feedback"})";

// The frame number is the largest unsigned 64-bit value. A decoder that went through a double
// would round it to 18446744073709551616 and fail the round trip.
constexpr std::string_view feedbackText =
    R"({"requestID":"BBBBBBBBBBBBBBBBBBBBBB","viewportGeneration":1,)"
    R"("appliedDirectiveRevision":7,"newestDecodedFrame":18446744073709551615,)"
    R"("newestPresentedContentGeneration":3,"observedLossPartsPerMillion":1000000,)"
    R"("roundTripTimeUS":18000,"decodeQueueDepth":64,"incompleteFrameCount":0})";

// Only the keys listed here are tested for being required, so a new required field has to be added
// both to the text and to this list.
const std::vector<std::string_view> directiveKeys = {"requestID",
                                                     "revision",
                                                     "viewportGeneration",
                                                     "sourceEpoch",
                                                     "mode",
                                                     "targetFramesPerSecond",
                                                     "targetVideoBitsPerSecond",
                                                     "requiredLosslessContentGeneration",
                                                     "cause"};
const std::vector<std::string_view> feedbackKeys = {"requestID",
                                                    "viewportGeneration",
                                                    "appliedDirectiveRevision",
                                                    "newestDecodedFrame",
                                                    "newestPresentedContentGeneration",
                                                    "observedLossPartsPerMillion",
                                                    "roundTripTimeUS",
                                                    "decodeQueueDepth",
                                                    "incompleteFrameCount"};

// Edits one key at a time, for example "/mode", first removing it and then setting it to null.
// Both must fail, so null does not count as a missing optional or as a default.
template <class T>
void expectEveryKeyRequired(std::string_view text, const std::vector<std::string_view>& keys) {
    for (std::string_view key : keys) {
        std::string pointer = "/" + std::string(key);
        EXPECT_THROW(json::decode<T>(removed(text, pointer)), json::DecodeError) << key;
        EXPECT_THROW(json::decode<T>(replaced(text, pointer, "null")), json::DecodeError) << key;
    }
}

TEST(RemoteMediaDeliveryDirective, RoundTripsInFieldOrderWithEveryKeyRequired) {
    RemoteMediaDeliveryDirective directive =
        json::decode<RemoteMediaDeliveryDirective>(directiveText);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(directive,
              (RemoteMediaDeliveryDirective{
                  "BBBBBBBBBBBBBBBBBBBBBB", 3, 1, 9, RemoteMediaDeliveryMode::losslessTiles, 120,
                  4294967295u, 1, RemoteMediaDeliveryCause::receiverFeedback}));
    EXPECT_EQ(json::encode(directive), directiveText);
    expectEveryKeyRequired<RemoteMediaDeliveryDirective>(directiveText, directiveKeys);

    // Each entry is a near miss: wrong letter case, the C++ enumerator's spelling, an underscore
    // for a hyphen, one past the 32-bit and 64-bit maximums, a negative number and a fraction.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"/mode", R"("HEVC-MOTION")"},    {"/mode", R"("hevcMotion")"},
        {"/cause", R"("remote_input")"},  {"/targetVideoBitsPerSecond", "4294967296"},
        {"/targetFramesPerSecond", "-1"}, {"/revision", "18446744073709551616"},
        {"/sourceEpoch", "9.5"},
    };
    for (const auto& [pointer, value] : refused) {
        std::string text = replaced(directiveText, pointer, value);
        EXPECT_THROW(json::decode<RemoteMediaDeliveryDirective>(text), json::DecodeError) << text;
    }
}

TEST(RemoteMediaDeliveryFeedback, RoundTripsInFieldOrderWithEveryKeyRequired) {
    RemoteMediaDeliveryFeedback feedback = json::decode<RemoteMediaDeliveryFeedback>(feedbackText);
    EXPECT_EQ(feedback.newestDecodedFrame, 18446744073709551615u);
    EXPECT_EQ(json::encode(feedback), feedbackText);
    expectEveryKeyRequired<RemoteMediaDeliveryFeedback>(feedbackText, feedbackKeys);

    // 4294967296 is one more than an unsigned 32-bit field can hold. It must be refused, since
    // wrapping would silently turn it into 0.
    for (std::string_view key :
         {"observedLossPartsPerMillion", "decodeQueueDepth", "incompleteFrameCount"}) {
        std::string text = replaced(feedbackText, "/" + std::string(key), "4294967296");
        EXPECT_THROW(json::decode<RemoteMediaDeliveryFeedback>(text), json::DecodeError) << key;
    }
    // The revision is unsigned, so -1 has to fail instead of becoming a huge number.
    EXPECT_THROW(json::decode<RemoteMediaDeliveryFeedback>(
                     replaced(feedbackText, "/appliedDirectiveRevision", "-1")),
                 json::DecodeError);
}

TEST(RemoteMediaDeliveryEnumerations, RawTextsMatchExactly) {
    using M = RemoteMediaDeliveryMode;
    using C = RemoteMediaDeliveryCause;
    // Each pair is checked both ways, so a text changed on only one side of the mapping is caught.
    for (auto [mode, text] :
         {std::pair{M::hevcMotion, "hevc-motion"}, std::pair{M::losslessTiles, "lossless-tiles"},
          std::pair{M::hybrid, "hybrid"}}) {
        EXPECT_EQ(json::rawText(mode), text);
        EXPECT_EQ(json::fromRawText<M>(text), mode);
    }
    for (auto [cause, text] : {std::pair{C::initial, "initial"},
                               std::pair{C::localContentChange, "local-content-change"},
                               std::pair{C::contentSettled, "content-settled"},
                               std::pair{C::senderBackpressure, "sender-backpressure"},
                               std::pair{C::receiverFeedback, "receiver-feedback"},
                               std::pair{C::remoteInput, "remote-input"}}) {
        EXPECT_EQ(json::rawText(cause), text);
        EXPECT_EQ(json::fromRawText<C>(text), cause);
    }
    // Matching does no trimming or case folding: a trailing space, an empty text or an underscore
    // gives an empty result, not an exception.
    for (std::string_view text : {"Hybrid", "hybrid ", "", "lossless_tiles"})
        EXPECT_FALSE(json::fromRawText<M>(text).has_value()) << text;
    EXPECT_FALSE(json::fromRawText<C>("Initial").has_value());
}

}  // namespace
}  // namespace corvane::transport_bridge
