// The connecting side's sources, previews and motion through the controller, against the
// library's real host and client on 127.0.0.1; the phone's feedback read back on the host.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "corvane/transport/process_state.hpp"
#include "fake_exports.hpp"
#include "phone_watching_host.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// A tile batch of `size` bytes for the motion's `epoch` and viewport generation `viewport`,
// the first of its content (generation 1 on nothing).
Bytes tileBatchOf(std::size_t size, std::uint64_t epoch, std::uint64_t viewport) {
    // Size must be at least 36, because the writes below fill bytes 0 to 35 without a check: 4 of
    // magic, then four words of 8 bytes each. What remains keeps the 0x5a filler.
    Bytes batch(size, 0x5a);
    const char magic[] = {'C', 'V', 'T', '1'};
    std::copy(magic, magic + 4, batch.begin());
    auto writeWord = [&](std::size_t at, std::uint64_t word) {
        // Most significant byte first. For epoch 5, i = 0 shifts by 56 and stores 0, and so on
        // until i = 7 shifts by 0 and stores 5, so the word at 4 ends with a 5 at index 11.
        for (int i = 0; i < 8; ++i)
            batch[at + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(word >> (56 - 8 * i));
    };
    writeWord(4, epoch);
    writeWord(12, viewport);
    writeWord(20, 1);
    writeWord(28, 0);
    return batch;
}

class ClientMedia : public testing::PhoneWatchingHost {};

// The four fractions are distinct and exact in binary, so they can be compared for equality and a
// swapped pair would show. The viewport generation is above 32 bits on purpose: cut to 32 bits it
// would come back as 7.
TEST_F(ClientMedia, AMotionStartsWithItsViewportUnchangedAndStops) {
    watchDisplay();
    const RemoteSourceCatalog catalog = runOnController(bridge().sourceCatalog(pin_, 2500ms));
    // An assertion rather than an expectation, since the next line indexes the list and has to be
    // skipped when it is empty.
    ASSERT_EQ(catalog.sources.size(), 1u);
    EXPECT_EQ(catalog.sources[0].id, display);

    const RemoteViewport viewport{0.25, 0.125, 0.5, 0.75, 1170, 2532, (1ull << 32) + 7};
    const RemoteMotionStream stream = startedMotion(viewport);
    const HostTransportStatus status = runOnController(bridge().hostStatus());
    ASSERT_EQ(status.motionRequests.size(), 1u);
    EXPECT_EQ(status.motionRequests[0].requestID, stream.requestID);
    EXPECT_EQ(status.motionRequests[0].viewport, viewport);
    // No rate is passed in this test; the 30 is what the startedMotion helper asks for.
    EXPECT_EQ(status.motionRequests[0].maximumFramesPerSecond, 30u);

    runOnController(bridge().stopMotion(stream.requestID, pin_));
    // The stop was made on the phone's side, so its effect is looked for in the host's status,
    // which has to come to list no motion at all.
    hostStatusOnce([](const HostTransportStatus& s) { return s.motionRequests.empty(); });
}

TEST_F(ClientMedia, ACatalogWithItsOptionalMembersUnsetReachesThePhoneWithTheirValues) {
    // The published descriptor leaves its foreground flag unset and the catalog its versions.
    publishDisplay();
    const RemoteSourceCatalog catalog = runOnController(bridge().sourceCatalog(pin_, 2500ms));
    ASSERT_EQ(catalog.sources.size(), 1u);
    // Compared with a set optional instead of tested for falsehood: an unset flag is unequal to
    // optional(false), so this shows that the value was really filled in on the way.
    EXPECT_EQ(catalog.sources[0].isForeground, std::optional<bool>(false));
    EXPECT_EQ(catalog.audioVersion, std::optional<std::int64_t>(1));
    EXPECT_EQ(catalog.microphoneVersion, std::optional<std::int64_t>(1));
    EXPECT_EQ(runOnController(bridge().selectSource(display, pin_)).isForeground,
              std::optional<bool>(false));
}

// One motion carries three kinds of payload from host to phone: a directive, a datagram and a tile
// batch. Each is compared whole with what was sent, so a changed field or byte fails the test.
TEST_F(ClientMedia, WhatTheHostSendsForAMotionArrivesUnchanged) {
    watchDisplay();
    const RemoteViewport viewport = RemoteViewport::full(1170, 2532);
    const RemoteMotionStream stream = startedMotion(viewport);

    // The viewport generation and the 5 given here are repeated in the header of the tile batch
    // further down, so the batch belongs to the motion state that this directive announces.
    const RemoteMediaDeliveryDirective directive{stream.requestID,
                                                 1,
                                                 viewport.generation,
                                                 5,
                                                 RemoteMediaDeliveryMode::hevcMotion,
                                                 24,
                                                 3000000,
                                                 0,
                                                 RemoteMediaDeliveryCause::initial};
    // The send finishes before the receive begins, so the directive has to be kept for the phone
    // until it asks. The datagram below is handled in the same order.
    runOnController(bridge().sendMediaDirective(directive));
    EXPECT_EQ(runOnController(bridge().receiveMediaDirective(pin_)), directive);

    Bytes datagram = toBytes("CVM1");
    // Resizing keeps the four magic bytes and fills the other 596 with 0x42.
    datagram.resize(600, 0x42);
    runOnController(bridge().sendMotionDatagram(stream.requestID, datagram));
    EXPECT_EQ(runOnController(bridge().receiveMotionDatagram(pin_)), datagram);

    const Bytes batch = tileBatchOf(70000, 5, viewport.generation);
    // The 70000 bytes are sent from a second thread while this one receives, so a send that has to
    // wait for its reader cannot stall the test. The lambda refers to the local stream and batch,
    // which outlive the future.
    auto sent = std::async(std::launch::async, [&] {
        runOnController(bridge().sendLosslessTileBatch(stream.requestID, batch));
    });
    EXPECT_EQ(runOnController(bridge().receiveLosslessTileBatch(pin_)), batch);
    // Waits for the sender and rethrows anything it threw, which would otherwise be lost with the
    // future.
    sent.get();
}

TEST_F(ClientMedia, ThePhonesFeedbackIsWhatTheHostReads) {
    watchDisplay();
    const RemoteMotionStream stream = startedMotion();
    // Nothing has been reported yet, so a running motion reads as none, just as the unknown
    // request id on the next line does. Neither is an error.
    EXPECT_EQ(TransportController::motionFeedback(stream.requestID), std::nullopt);
    EXPECT_EQ(TransportController::motionFeedback("AAAAAAAAAAAAAAAAAAAAAA"), std::nullopt);

    const RemoteMediaDeliveryFeedback feedback{stream.requestID, 1, 0, 12, 0, 2500, 18000, 2, 1};
    runOnController(bridge().sendMediaFeedback(feedback, pin_));
    std::optional<RemoteMediaDeliveryFeedback> read;
    // Feedback reaches the host some time after the phone's send returns, so the host is asked
    // repeatedly. It reads first and waits only when there is nothing, with 600 waits of 100 ms,
    // about a minute in total.
    for (int tries = 0; tries < 600 && !read; ++tries) {
        read = TransportController::motionFeedback(stream.requestID);
        if (!read) runOnController(bridge().waitForHostStatusChange(100ms));
    }
    // If the loop ran out, the optional is still empty and unequal to the feedback, so a timeout
    // fails here.
    EXPECT_EQ(read, feedback);
}

TEST_F(ClientMedia, AnotherMacsPinIsRefusedBySelectionPreviewAndMotion) {
    // The phone's session filed under another pin as well: it does not answer for that Mac.
    const std::string otherPin = "other-mac";
    {
        // The lock covers only this block. It is released before the controller calls below, which
        // may need the same mutex.
        std::lock_guard lock(transport::state().mutex);
        // Both pins now lead to the same client, so the refusals below cannot come from a missing
        // session; they come from the pin not being the one the session answers for.
        transport::state().clients[otherPin].client = transport::state().clients[pin_].client;
    }
    watchDisplay();
    EXPECT_EQ(failureOf(bridge().selectSource(display, otherPin)),
              "The input computer changed. Try again.");
    EXPECT_EQ(failureOf(bridge().sourcePreview(512, otherPin)),
              "The viewing computer changed. Try again.");
    EXPECT_EQ(failureOf(bridge().startMotion(RemoteViewport::full(1170, 2532), 30, otherPin)),
              "The viewing computer changed. Try again.");
    // The client table belongs to the whole process, so the extra entry is removed before the next
    // test. Failed expectations above do not return early, so this is still reached.
    std::lock_guard lock(transport::state().mutex);
    transport::state().clients.erase(otherPin);
}

TEST_F(ClientMedia, APreviewTheHostCompletesArrives) {
    watchDisplay();
    // The preview call stays open until the host completes it, so it runs on its own thread while
    // this one plays the host.
    auto previewing = std::async(
        std::launch::async, [this] { return runOnController(bridge().sourcePreview(512, pin_)); });
    // The id is copied out of the status, and the host needs exactly this id to answer the waiting
    // call.
    const std::string requestID =
        hostStatusOnce([](const HostTransportStatus& s) { return !s.previewRequests.empty(); })
            .previewRequests.at(0)
            .requestID;
    // The image bytes are filler; only the 64 by 40 size is checked at the other end.
    runOnController(bridge().completeSourcePreview(requestID, Bytes(100, 7), 64, 40));
    const RemoteSourcePreview preview = previewing.get();
    EXPECT_EQ(preview.pixelWidth, 64u);
    EXPECT_EQ(preview.pixelHeight, 40u);
}

// Answers the library never gives: a success without the member the call needs, and an empty
// tile batch.
TEST(ClientMediaAnswers, ASuccessWithoutTheNeededMemberIsInvalidAndAnEmptyBatchIsNone) {
    FakeTransportExports fake;
    // Static because the table holds plain function pointers, so the lambdas cannot capture a
    // local. Atomic because the controller may call them on another thread.
    static std::atomic<int32_t> waitedMilliseconds{0};
    fake.table.sourceCatalog = [](const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.sourceCatalogWithin = [](const char*, int32_t milliseconds) {
        waitedMilliseconds = milliseconds;
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.selectSource = [](const char*, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.sourcePreview = [](int32_t, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.startMotion = [](int32_t, int32_t, uint64_t, int32_t, const char*, double, double,
                                double,
                                double) { return FakeTransportExports::result(R"({"ok":true})"); };
    // Has to succeed so that the receive gets as far as the tile batch entry below.
    fake.table.beginClientReceive = [](const char*, const char*, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.receiveLosslessTileBatch = [](const char*, const char*) {
        return FakeTransportExports::result(R"({"ok":true,"losslessTiles":""})");
    };
    TransportController& bridge = TransportController::shared();
    const std::string invalid = TransportBridgeError::invalidResponse().what();
    EXPECT_EQ(failureOf(bridge.sourceCatalog("pin")), invalid);
    EXPECT_EQ(failureOf(bridge.sourceCatalog("pin", 2500ms)), invalid);
    // Shows that the given wait reached the library call in whole milliseconds, through the entry
    // that takes a limit.
    EXPECT_EQ(waitedMilliseconds, 2500);
    EXPECT_EQ(failureOf(bridge.selectSource("display-1", "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.sourcePreview(512, "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.startMotion(RemoteViewport::full(1, 1), 30, "pin")), invalid);
    EXPECT_EQ(runOnController(bridge.receiveLosslessTileBatch("pin")), std::nullopt);
    // Each result the fake handed out must have been released, including those whose answers ended
    // in an error.
    EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
}

}  // namespace
}  // namespace corvane::transport_bridge
