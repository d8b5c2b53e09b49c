// Decoding of the library's result envelope into a record or one bridge error.
#include "corvane/transport-bridge/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/breadcrumb.hpp"
#include "fake_exports.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::FakeTransportExports;

// What decoding one text ended in.
struct DecodeOutcome {
    // Empty unless decoding returned a record; a throw leaves it unset because the assignment is
    // then never reached.
    std::optional<TransportOperationResponse> response;
    // Holds a copy of the thrown error, so a test can compare it after the handler has ended.
    std::optional<TransportBridgeError> error;
    bool cancelled = false;
};

// Turns the ways a decode can end into plain fields, so the table below can check many texts
// without a try block for each. One call sets exactly one of the three fields; an exception of
// another type is not caught here and fails the test through gtest.
DecodeOutcome decodeText(std::string_view text) {
    DecodeOutcome outcome;
    try {
        outcome.response = decodeOperation(FakeTransportExports::result(text));
    } catch (const TransportBridgeError& error) {
        outcome.error = error;
    } catch (const TransportCancellation&) {
        outcome.cancelled = true;
    }
    return outcome;
}

// Checks after the body of each test using it that the texts handed out and released balance, so a
// leak on an error path fails even a test that looks only at the error.
class ResultDecoding : public ::testing::Test {
  protected:
    void TearDown() override {
        // The hook is static and outlives the test, while the panic test installs a lambda that
        // refers to a local vector. Without this reset a later panic would write to a vector that
        // is gone.
        TransportCrashBreadcrumb::setRecoveredPanic({});
        EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut())
            << "every text is released exactly once";
    }
    FakeTransportExports fake_;
};

// A null result holds no text, so there is nothing to give back: the release count has to stay at
// 0 although the decode throws.
TEST_F(ResultDecoding, NullIsAnAllocationFailureAndIsNotReleased) {
    try {
        decodeOperation(nullptr);
        // Reached only when the decode returned normally; without it a missing throw would let the
        // test pass.
        FAIL() << "no error";
    } catch (const TransportBridgeError& error) {
        EXPECT_EQ(error, TransportBridgeError::allocationFailed());
        EXPECT_STREQ(error.what(), "The transport could not allocate a response.");
    }
    EXPECT_EQ(FakeTransportExports::released(), 0);
}

// Two groups are mixed here. Text that breaks the envelope's form gives the invalid-response
// error, while a well-formed "ok" false gives a plain failure, or a coded one when "errorCode" is
// present. A missing "error" is filled with the stock sentence, and "Canceled" with a capital
// stays an ordinary code because codes are matched by exact case.
TEST_F(ResultDecoding, FailuresBecomeTheirErrors) {
    const TransportBridgeError invalid = TransportBridgeError::invalidResponse();
    const struct {
        std::string text;
        TransportBridgeError expected;
    } cases[] = {
        {"", invalid},
        {"not json", invalid},
        {R"({"error":"Busy"})", invalid},
        {R"({"ok":"true"})", invalid},
        {R"({"ok":false})", TransportBridgeError::operationFailed("Transport operation failed")},
        {R"({"ok":false,"error":"The Corvane host session is not running"})",
         TransportBridgeError::operationFailed("The Corvane host session is not running")},
        {R"({"ok":false,"error":"Client operation is already registered","errorCode":"busy"})",
         TransportBridgeError::codedOperationFailed("busy",
                                                    "Client operation is already registered")},
        {R"({"ok":false,"errorCode":"Canceled"})",
         TransportBridgeError::codedOperationFailed("Canceled", "Transport operation failed")},
        // A malformed member spoils the whole text, whatever "ok" says.
        {R"({"ok":false,"error":"No pending request","errorCode":"receive-idle","host":7})",
         invalid},
        {R"({"ok":true,"attempt":-1})", invalid},
        {R"({"ok":true,"attempt":1.5})", invalid},
        {R"({"ok":true,"identity":"not base64!"})", invalid},
        {R"({"ok":true,"terminalReply":{"accepted":"yes"}})", invalid},
        {R"({"ok":true,"todoReply":[1,2]})", invalid},
        {R"({"ok":true,"urlOpen":"https://example.com"})", invalid},
        {R"({"ok":true,"contentDelivery":12})", invalid},
    };
    for (const auto& [text, expected] : cases) {
        DecodeOutcome outcome = decodeText(text);
        // Stops at the first text without an error, since the next lines dereference it; a
        // cancelled decode would also end here.
        ASSERT_TRUE(outcome.error.has_value()) << text;
        EXPECT_EQ(*outcome.error, expected) << text;
        // Compared apart from equality, so that the sentence shown for the error is checked too.
        EXPECT_EQ(outcome.error->errorDescription(), expected.errorDescription()) << text;
    }
}

TEST_F(ResultDecoding, SuccessKeepsItsMembers) {
    // An unknown member is skipped, not refused: the record equals one in which nothing but "ok"
    // was set.
    DecodeOutcome bare = decodeText(R"({"ok":true,"somethingNew":[1]})");
    ASSERT_TRUE(bare.response);
    TransportOperationResponse onlyOk;
    onlyOk.ok = true;
    EXPECT_EQ(*bare.response, onlyOk);

    DecodeOutcome full = decodeText(
        R"({"ok":true,"attempt":18446744073709551615,"identity":"aGVsbG8=","appUpdateReady":false,)"
        R"("tunnel":{"running":true,"handshakeCompleted":false,"receivedBytes":1,)"
        R"("transmittedBytes":2},"todoReply":{"items":[]},"notificationLevel":null,)"
        R"("terminalReply":{"accepted":true,"lease":"L1"},"errorCode":"busy"})");
    ASSERT_TRUE(full.response);
    const TransportOperationResponse& response = *full.response;
    // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so
    // the number has to be read as unsigned.
    EXPECT_EQ(response.attempt, 18446744073709551615ull);
    EXPECT_EQ(response.identity, toBytes("hello"));
    EXPECT_EQ(response.appUpdateReady, false);
    ASSERT_TRUE(response.tunnel);
    EXPECT_EQ(response.tunnel->transmittedBytes, 2u);
    ASSERT_TRUE(response.todoReply);
    // The reply is kept as JSON text, not taken apart; the failure table shows that an array in
    // its place, [1,2], is refused.
    EXPECT_EQ(response.todoReply->text, R"({"items":[]})");
    // An explicit null reads the same as a missing key.
    EXPECT_FALSE(response.notificationLevel);
    ASSERT_TRUE(response.terminalReply);
    EXPECT_EQ(response.terminalReply->lease, "L1");
    EXPECT_EQ(response.errorCode, "busy");  // beside "ok" true it is not looked at

    // The record writes the same keys back, absent members left out.
    TransportOperationResponse withAttempt;
    withAttempt.ok = true;
    withAttempt.attempt = 3;
    EXPECT_EQ(json::encode(withAttempt), R"({"ok":true,"attempt":3})");
}

TEST_F(ResultDecoding, CanceledEndsTheTaskAndPanicsReachTheHook) {
    // The code "canceled" raises the cancellation exception instead of a bridge error, so it shows
    // up in the flag and not in the error field.
    EXPECT_TRUE(
        decodeText(R"({"ok":false,"error":"The operation was cancelled","errorCode":"canceled"})")
            .cancelled);

    std::vector<std::string> reported;
    TransportCrashBreadcrumb::setRecoveredPanic(
        [&](const std::string& message) { reported.push_back(message); });
    // With no "error" member the hook receives an empty string, while the thrown error carries the
    // stock sentence.
    DecodeOutcome silent = decodeText(R"({"ok":false,"errorCode":"bridge-panic"})");
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(*silent.error, TransportBridgeError::codedOperationFailed(
                                 "bridge-panic", "Transport operation failed"));
    DecodeOutcome told = decodeText(
        R"({"ok":false,"errorCode":"bridge-panic","error":"CorvaneHostStatus failed inside the transport: x"})");
    ASSERT_TRUE(told.error);
    EXPECT_EQ(told.error->message(), "CorvaneHostStatus failed inside the transport: x");
    // Comparing the whole list fixes the order and shows one report per panic.
    EXPECT_EQ(reported,
              (std::vector<std::string>{"", "CorvaneHostStatus failed inside the transport: x"}));

    // Other codes leave the hook alone.
    decodeText(R"({"ok":false,"errorCode":"busy"})");
    EXPECT_EQ(reported.size(), 2u);
}

// Looks at the buffer from inside the release function, the last moment at which its memory may
// still be read.
TEST(ResultWipingTest, TheLibrarysTextIsWipedBeforeItIsReleased) {
    FakeTransportExports fake;
    // Static because the release function is a plain function pointer: a lambda with captures
    // would not convert to one, and a static local needs no capture.
    static bool wiped = false;
    fake.table.freeResult = [](char* text) {
        // Measured on the literal, not on the buffer. A wiped buffer starts with a zero byte, so
        // its own length would read as 0 and the check would pass over an empty range.
        const std::size_t length = std::strlen(R"({"ok":true,"identity":"c2VjcmV0"})");
        wiped = std::all_of(text, text + length, [](char c) { return c == 0; });
        // Replacing the table entry also replaces its bookkeeping, so the count and the free are
        // done here.
        ++FakeTransportExports::released();
        std::free(text);
    };
    const TransportOperationResponse response =
        decodeOperation(FakeTransportExports::result(R"({"ok":true,"identity":"c2VjcmV0"})"));
    // The decoded bytes must not depend on the buffer, which has been wiped and freed by now.
    EXPECT_EQ(response.identity, toBytes("secret"));
    EXPECT_TRUE(wiped);
    EXPECT_EQ(FakeTransportExports::released(), 1);
}

TEST(TransportBridgeErrorTest, PredicatesReadOnlyTheCodeOfACodedFailure) {
    using E = TransportBridgeError;
    EXPECT_TRUE(E::codedOperationFailed("connection-timeout", "x").isConnectionTimeout());
    EXPECT_TRUE(E::codedOperationFailed("superseded", "x").isSuperseded());
    EXPECT_TRUE(E::codedOperationFailed("receive-idle", "x").isIdleReceive());
    EXPECT_TRUE(E::codedOperationFailed("diagnostics-rejected", "x").isDiagnosticRejection());
    // The same word as the message of an uncoded failure does not count; the predicate needs it as
    // the code.
    EXPECT_FALSE(E::operationFailed("receive-idle").isIdleReceive());
    EXPECT_FALSE(E::codedOperationFailed("superseded", "x").isIdleReceive());
    EXPECT_FALSE(E::invalidResponse().isSuperseded());
    // Equality covers the message as well as the code, and the next line shows that a coded
    // failure differs from a plain one with the same message.
    EXPECT_NE(E::codedOperationFailed("busy", "x"), E::codedOperationFailed("busy", "y"));
    EXPECT_NE(E::codedOperationFailed("busy", "x"), E::operationFailed("x"));
}

TEST(RemoteLivenessTest, KeepsTheLatestSuccessPerPin) {
    ManualClock clock;
    // The record of successes is static and shared by the process, so a random pin keeps entries
    // from elsewhere out of the first check.
    const std::string pin = "liveness-pin-" + Uuid::random().text();
    EXPECT_FALSE(RemoteLiveness::lastSuccess(pin));
    RemoteLiveness::succeeded(pin, clock);
    // The manual clock stands still until moved, so reading it after the call gives the same
    // instant that was recorded.
    const BootTime first = clock.bootNow();
    EXPECT_EQ(RemoteLiveness::lastSuccess(pin), first);
    clock.suspend(std::chrono::hours(1));  // the boot clock counts the sleep
    RemoteLiveness::succeeded(pin, clock);
    EXPECT_EQ(RemoteLiveness::lastSuccess(pin), first + std::chrono::hours(1));

    // An empty pin is ignored: the call stores nothing that could be read back.
    RemoteLiveness::succeeded("", clock);
    EXPECT_FALSE(RemoteLiveness::lastSuccess(""));
}

}  // namespace
}  // namespace corvane::transport_bridge
