/*
 * Builds responses through the envelope functions and compares the exact JSON text that comes
 * back, so member order, omission and spacing all count. Most results pass through take, which
 * copies and frees them. The test for raw bytes frees its results itself, because it also inspects
 * the pointer and the source buffer after the call.
 */
#include "corvane/transport/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/transport/corvane_transport.h"

namespace corvane::transport {
namespace {

// Takes a result text, frees it and returns its contents.
std::string take(char* result) {
    // An ASSERT macro needs a function returning void, so the null check is recorded here and
    // repeated below to leave before the pointer is used.
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    std::string text(result, static_cast<std::size_t>(CorvaneResultLength(result)));
    CorvaneFreeResult(result);
    return text;
}

TEST(Envelope, MembersInDeclarationOrderAndEmptyOnesLeftOut) {
    // The raw reply must keep its inner spaces, so it is passed through and not re-encoded. A flag
    // set to false still appears, while a zero attempt, an empty level and an empty datagram
    // disappear.
    const std::vector<std::pair<std::function<void(OperationResponse&)>, std::string>> cases = {
        {[](OperationResponse&) {}, R"({"ok":true})"},
        {[](OperationResponse& r) { r.terminalReply = json::RawValue{R"({"a": [1, 2]})"}; },
         R"({"terminalReply":{"a": [1, 2]},"ok":true})"},
        {[](OperationResponse& r) { r.host = json::RawValue{R"({"running":true})"}; },
         R"({"ok":true,"host":{"running":true}})"},
        {[](OperationResponse& r) { r.appUpdateReady = false; },
         R"({"appUpdateReady":false,"ok":true})"},
        {[](OperationResponse& r) { r.identity = toBytes("{}"); },
         R"({"ok":true,"identity":"e30="})"},
        {[](OperationResponse& r) { r.attempt = 18446744073709551615u; },
         R"({"ok":true,"attempt":18446744073709551615})"},
        {[](OperationResponse& r) {
             r.attempt = 0;
             r.notificationLevel = "";
             r.motionDatagram = {};
         },
         R"({"ok":true})"},
    };
    for (const auto& [fill, expected] : cases) {
        OperationResponse response;
        fill(response);
        EXPECT_EQ(take(responseOK(std::move(response))), expected);
    }
}

TEST(Envelope, Failures) {
    EXPECT_EQ(take(responseError("The request is invalid")),
              R"({"ok":false,"error":"The request is invalid"})");
    EXPECT_EQ(take(responseErrorCode("receive-idle", "No pending request")),
              R"({"ok":false,"error":"No pending request","errorCode":"receive-idle"})");
    // An expired wait becomes the fixed idle answer and drops the given sentence; a cancelled one
    // keeps the sentence and carries no code.
    EXPECT_EQ(take(receiveErrorResponse(ContextError::expired, "terminal requests stopped")),
              R"({"ok":false,"error":"No pending request","errorCode":"receive-idle"})");
    EXPECT_EQ(take(receiveErrorResponse(ContextError::cancelled, "terminal requests stopped")),
              R"({"ok":false,"error":"terminal requests stopped"})");
}

TEST(Envelope, EncodingFailuresFallBackStepByStep) {
    // The byte FF never occurs in UTF-8, so this text cannot be encoded as JSON.
    const std::string invalid = "bad \xFF text";
    OperationResponse response;
    response.notificationLevel = invalid;
    EXPECT_EQ(take(responseOK(std::move(response))),
              R"({"ok":false,"error":"Transport response encoding failed"})");
    EXPECT_EQ(take(responseErrorCode(invalid, "Readable sentence")),
              R"({"ok":false,"error":"Readable sentence"})");
    std::string fallback = take(responseError(invalid));
    EXPECT_EQ(fallback, R"({"ok":false,"error":"Transport operation failed"})");
    EXPECT_EQ(fallback.size(), 49u);
}

TEST(Envelope, BytesResultCopiesThenZeroesTheLibrarysBytes) {
    Bytes secret = toBytes("identity json");
    char* result = bytesResult(secret);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "identity json");
    // The source keeps its length of 13, but every byte is now zero.
    EXPECT_EQ(secret, Bytes(13, 0));
    CorvaneFreeResult(result);

    // Empty input still gives a non-null result that must be freed.
    Bytes none;
    char* empty = bytesResult(none);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CorvaneResultLength(empty), 0);
    CorvaneFreeResult(empty);
}

}  // namespace
}  // namespace corvane::transport
