// The frames between watch and phone: their JSON form and the limits every frame is read
// against.
#include <functional>

#include "corvane/platform/uuid.hpp"
#include "corvane/todos/watch_frames.hpp"

#include <gtest/gtest.h>

namespace corvane::todos {
namespace {

// Builds the valid upload that the tests below vary: its 3 bytes of data fill both total and
// chunkBytes, so one changed field is enough to cross a limit. The digest only has the right shape
// and is not computed from the data; decode accepts it all the same.
WatchMessageFrame sampleFrame() {
    WatchMessageFrame frame;
    frame.kind = WatchMessageFrame::Kind::upload;
    frame.requestID = Uuid::random().text();
    // The slash and the plus show which characters the JSON form escapes: "/" is written as "\/",
    // while "+" stays as it is.
    frame.hostPin = "pin/with+slash";
    frame.offset = 0;
    frame.total = 3;
    frame.digest = std::string(64, 'a');
    frame.chunkBytes = 3;
    frame.data = Bytes{0xfb, 0xff, 0xfe};  // Base64 "+//+"
    return frame;
}

// The failure reading `text` ends with: a WatchMessageError text, "decoding", or "read".
std::string frameReadFailure(std::string_view text) {
    // Only these two failure types become a text. Another exception leaves the function and fails
    // the calling test.
    try {
        WatchMessageFrame::decode(text);
        return "read";
    } catch (const WatchMessageFailure& failure) {
        return std::string(json::rawText(failure.code()));
    } catch (const json::DecodeError&) {
        return "decoding";
    }
}

TEST(WatchMessageFrameTest, WritesTheDefaultFormAndReadsItBack) {
    const WatchMessageFrame frame = sampleFrame();
    const std::string text = frame.encode();
    // An exact comparison, so the member order, the escaping and the absence of an error member
    // while none is set are all pinned.
    EXPECT_EQ(text, R"({"domain":"todos","kind":"upload","requestID":")" + frame.requestID +
                        R"(","hostPin":"pin\/with+slash","offset":0,"total":3,"digest":")" +
                        frame.digest + R"(","chunkBytes":3,"data":"+\/\/+"})");
    EXPECT_EQ(WatchMessageFrame::decode(text), frame);

    WatchMessageFrame failure = frame;
    failure.kind = WatchMessageFrame::Kind::failure;
    failure.data.clear();
    failure.error = WatchMessageError::replyTimedOut;
    EXPECT_EQ(WatchMessageFrame::decode(failure.encode()).error, WatchMessageError::replyTimedOut);

    WatchMessageFrame huge = frame;
    // Base64 turns each 3 bytes into 4 characters, so 1,600,000 bytes become 2,133,336. The data
    // also exceeds chunkBytes, yet the size is what encode reports.
    huge.data = Bytes(1'600'000, 0);
    EXPECT_THROW(
        {
            try {
                huge.encode();
            } catch (const WatchMessageFailure& failure) {
                EXPECT_EQ(failure.code(), WatchMessageError::payloadTooLarge);
                // Thrown again so that EXPECT_THROW still sees the failure after its code was
                // checked.
                throw;
            }
        },
        WatchMessageFailure);
}

TEST(WatchMessageFrameTest, ReadsWithinTheLimitsOnly) {
    // A frame padded with an ignored member to exactly the limit, and one byte more.
    const std::string text = sampleFrame().encode();
    // Drops the closing brace and leaves a string value open. The 2 subtracted below makes room
    // for the quote and brace that close it.
    const std::string head = text.substr(0, text.size() - 1) + R"(,"pad":")";
    const std::string exact = head + std::string(watchFrameLimit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), watchFrameLimit);
    EXPECT_EQ(frameReadFailure(exact), "read");
    // Swaps the last two characters for three. The text is still well-formed JSON, so only its
    // length can make it "invalid".
    EXPECT_EQ(frameReadFailure(exact.substr(0, exact.size() - 2) + "x\"}"), "invalid");

    using Change = std::function<void(WatchMessageFrame&)>;
    struct Case {
        const char* name;
        Change change;
        const char* outcome;
    };
    const Case cases[] = {
        {"chunkBytes 0",
         [](auto& f) {
             f.chunkBytes = 0;
             // The sample's 3 bytes would exceed a chunkBytes of 0 and be refused for that reason
             // instead.
             f.data.clear();
         },
         "invalid"},
        {"chunkBytes above 1 MiB", [](auto& f) { f.chunkBytes = 1'048'577; }, "invalid"},
        {"chunkBytes 1 MiB", [](auto& f) { f.chunkBytes = 1'048'576; }, "read"},
        {"total -1", [](auto& f) { f.total = -1; }, "invalid"},
        {"total above 1 MiB", [](auto& f) { f.total = 1'048'577; }, "invalid"},
        {"offset above total", [](auto& f) { f.offset = 4; }, "invalid"},
        {"offset below 0", [](auto& f) { f.offset = -1; }, "invalid"},
        {"offset at total", [](auto& f) { f.offset = 3; }, "read"},
        {"no host pin", [](auto& f) { f.hostPin.clear(); }, "invalid"},
        {"a host pin of 257 bytes", [](auto& f) { f.hostPin = std::string(257, 'p'); }, "invalid"},
        {"a host pin of 256 bytes", [](auto& f) { f.hostPin = std::string(256, 'p'); }, "read"},
        {"a request id that is no UUID", [](auto& f) { f.requestID = "request-1"; }, "invalid"},
        {"data over chunkBytes", [](auto& f) { f.chunkBytes = 2; }, "invalid"},
        // Past the total is for the relay to refuse.
        {"data past the total", [](auto& f) { f.offset = 2; }, "read"},
    };
    for (const Case& c : cases) {
        // A fresh frame for each case, so changes don't add up.
        WatchMessageFrame frame = sampleFrame();
        c.change(frame);
        // The frame is encoded before frameReadFailure is entered, so the outcome can come only
        // from decode.
        EXPECT_EQ(frameReadFailure(json::encode(frame)), c.outcome) << c.name;
    }

    const std::string unknownKind = [&] {
        std::string changed = text;
        // The first "upload" in the text is the value of kind. Values the frame's types cannot
        // hold end as "decoding", whereas limits end as "invalid".
        changed.replace(changed.find("upload"), 6, "delete");
        return changed;
    }();
    EXPECT_EQ(frameReadFailure(unknownKind), "decoding");
    std::string fraction = text;
    fraction.replace(fraction.find(R"("offset":0)"), 10, R"("offset":0.5)");
    EXPECT_EQ(frameReadFailure(fraction), "decoding");
    std::string noDigest = text;
    // The renamed member is ignored like the pad above, so what fails is the missing digest.
    noDigest.replace(noDigest.find(R"("digest")"), 8, R"("digests")");
    EXPECT_EQ(frameReadFailure(noDigest), "decoding");
}

}  // namespace
}  // namespace corvane::todos
