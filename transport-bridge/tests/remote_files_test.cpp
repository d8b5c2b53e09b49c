// The bridge's remote file calls and its file-upload operations, against a fake export table
// (named so) that counts the calls made.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>

#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

struct Counts {
    std::atomic<int> commands{0};
    std::atomic<int> begins{0};
    std::atomic<int> cancels{0};
    std::atomic<int> cancelsSeenByBody{-1};
};
Counts& counts() {
    static Counts shared;
    return shared;
}
// Stopped by the fake registration, to stop a task between registration and body.
std::stop_source& stopAtBegin() {
    static std::stop_source source;
    return source;
}

// A fake table: commands answer a refusal as the Mac gave it, registrations succeed.
struct FakeRemoteFileExports : FakeTransportExports {
    FakeRemoteFileExports() {
        counts().commands = 0;
        counts().begins = 0;
        counts().cancels = 0;
        counts().cancelsSeenByBody = -1;
        table.remoteFileCommand = [](const uint8_t*, int32_t, const char*) {
            ++counts().commands;
            return result(
                R"({"ok":true,"remoteFileReply":{"accepted":false,"code":"missing","error":"gone"}})");
        };
        table.beginFileUploadOperation = [](const char*, const char*, const char*) {
            ++counts().begins;
            stopAtBegin().request_stop();
            return result(R"({"ok":true})");
        };
        table.cancelFileUploadOperation = [](const char*) { ++counts().cancels; };
    }
};

TEST(RemoteFileCalls, CommandsPassTheirRefusalsAndOversizedOnesMakeNoCall) {
    FakeRemoteFileExports fake;
    TransportController& bridge = TransportController::shared();
    core::RemoteFileCommand command(core::RemoteFileCommand::Action::info, "/a");
    const core::RemoteFileReply reply = runOnController(bridge.remoteFileCommand(command, "pin"));
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.code, "missing");
    EXPECT_EQ(reply.error, "gone");
    EXPECT_EQ(counts().commands, 1);

    command.path = "";
    command.path = std::string(1'048'577 - json::encode(command).size(), 'p');
    ASSERT_EQ(json::encode(command).size(), 1'048'577u);
    EXPECT_EQ(failureOf(bridge.remoteFileCommand(command, "pin")),
              TransportBridgeError::invalidResponse().what());
    EXPECT_EQ(counts().commands, 1);
}

TEST(RemoteFileCalls, FileUploadOperationsHonourTheirTask) {
    FakeRemoteFileExports fake;
    TransportController& bridge = TransportController::shared();
    auto body = [](const char*) { counts().cancelsSeenByBody = counts().cancels.load(); };

    // Stopped before: no registration, no body.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(failureOf(bridge.fileUploadOperation("upload", "pin", body, stopped.get_token())),
              TransportCancellation().what());
    EXPECT_EQ(counts().begins, 0);
    EXPECT_EQ(counts().cancelsSeenByBody, -1);

    // Stopped between registration and body: the library is told at once, before the body
    // runs, and the result is the cancellation.
    stopAtBegin() = std::stop_source();
    EXPECT_EQ(
        failureOf(bridge.fileUploadOperation("upload", "pin", body, stopAtBegin().get_token())),
        TransportCancellation().what());
    EXPECT_EQ(counts().begins, 1);
    EXPECT_EQ(counts().cancelsSeenByBody, 1);

    // A receive keeps the result of a body that ran, though its task stopped meanwhile.
    stopAtBegin() = std::stop_source();
    EXPECT_EQ(failureOf(bridge.fileUploadOperation("receive", "", body, stopAtBegin().get_token())),
              "no error");
    EXPECT_EQ(counts().cancels, 2);
}

}  // namespace
}  // namespace corvane::transport_bridge
