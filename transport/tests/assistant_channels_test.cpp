// The presentation, recording and todo channels end to end over real QUIC on 127.0.0.1, with the
// test as the app side through the exports.
#include <future>

#include "channel_test_client.hpp"
#include "corvane/transport/host_channels.hpp"

namespace corvane::transport::channel_test {
namespace {

constexpr std::string_view recordingID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Builds an append command of a chosen size. Base64 grows in steps of four characters (5 data
// bytes become the 8 characters "BwcHBwc="), so the optional pad member is what sets the total
// length to the byte.
std::string appendCommand(std::size_t dataBytes, std::size_t padBytes = 0) {
    std::string command = R"({"action":"append","id":")" + std::string(recordingID) +
                          R"(","offset":0,"data":")" + base64Encode(Bytes(dataBytes, 7)) + "\"";
    if (padBytes > 0) command += R"(,"pad":")" + std::string(padBytes, 'p') + "\"";
    return command + "}";
}

// Gives the tests a paired, connected phone. A command travels from send() to the channel's
// Receive export, is answered through its Complete export under the requestID, and comes back as
// reply().
class AssistantChannelsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pairing comes first, so the phone is already known to the host when it connects.
        host_.pair(phone_);
        connection_ = host_.connect(phone_);
        ASSERT_TRUE(connection_);
    }

    SentCommand send(std::string_view magic, std::string_view body) {
        return ChannelHost::send(*connection_, magic, body);
    }

    ChannelHost host_;
    TestPhone phone_;
    std::shared_ptr<quic::Connection> connection_;
};

TEST_F(AssistantChannelsTest, PresentationCommandsNeedTerminalsAndPassThrough) {
    // With terminals off the phone is told so, unlike the recording channel, which answers with
    // nothing while it is disabled.
    EXPECT_EQ(send("CVP1", R"({"action":"decks"})").reply(), terminalsOffRefusal);
    ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
    const std::string command = R"({"action":"save","deck":"d-1","text":"# Title\n","base":3})";
    SentCommand sent = send("CVP1", command);
    Envelope received(CorvaneReceivePresentationRequest());
    ASSERT_TRUE(received.ok()) << received.text();
    EXPECT_EQ(received.insideString("presentationRequest", "controllerID"), phone_.clientID);
    // Both sides are dumps of parsed JSON, so the comparison is about content and not about
    // spacing.
    EXPECT_EQ(received.inside("presentationRequest", "command"),
              json::Document::parse(command).root().dump());
    const std::string id = received.insideString("presentationRequest", "requestID");
    // An empty reply is refused with the size sentence too. A refused reply does not use up the
    // request: the valid one below succeeds under the same id.
    EXPECT_EQ(complete(CorvaneCompletePresentationRequest, id, "").error(),
              "Presentation reply is too large");
    EXPECT_EQ(complete(CorvaneCompletePresentationRequest, id, "{,}").error(),
              "Presentation reply is invalid");
    EXPECT_TRUE(complete(CorvaneCompletePresentationRequest, id, R"({"saved":true})").ok());
    EXPECT_EQ(sent.reply(), R"({"saved":true})");
    // The accepted reply ended the request, so its id cannot be answered twice.
    EXPECT_EQ(complete(CorvaneCompletePresentationRequest, id, "{}").error(),
              "presentation request expired");
    // A command that fails its check reaches nobody.
    EXPECT_EQ(send("CVP1", R"({"action":"decks","deck":"x"})").reply(), "");
    // The request count confirms that the empty reply above was not a command still waiting for
    // the app.
    EXPECT_EQ(host_.channels().presentationRequests.pendingCount(), 0u);
}

TEST_F(AssistantChannelsTest, RecordingsAreRefusedSilentlyUntilEnabled) {
    const std::string status = R"({"action":"status","id":")" + std::string(recordingID) + "\"}";
    EXPECT_EQ(send("CVR1", status).reply(), "");
    EXPECT_EQ(Envelope(CorvaneSetRecordingsAvailable(1)).text(), R"({"ok":true})");
    EXPECT_EQ(host_.server->recordingsVersion(), 1);

    SentCommand sent = send("CVR1", appendCommand(5));
    Envelope received(CorvaneReceiveRecordingRequest());
    ASSERT_TRUE(received.ok()) << received.text();
    const std::string expected = R"({"action":"append","id":")" + std::string(recordingID) +
                                 R"(","offset":0,"data":"BwcHBwc="})";
    EXPECT_EQ(received.inside("recordingRequest", "command"),
              json::Document::parse(expected).root().dump());
    const std::string id = received.insideString("recordingRequest", "requestID");
    // A bare string is valid JSON, yet it is refused because this channel's reply must be a
    // record.
    EXPECT_EQ(complete(CorvaneCompleteRecordingRequest, id, "\"plain\"").error(),
              "Recording reply is invalid");
    // Spaces alone are not JSON either, so getting the size sentence shows that the length is
    // checked before the content.
    EXPECT_EQ(complete(CorvaneCompleteRecordingRequest, id, std::string(65'537, ' ')).error(),
              "Recording reply is too large");
    // The reply is the typed record: other members are dropped, an empty error is left out.
    EXPECT_TRUE(complete(CorvaneCompleteRecordingRequest, id,
                         R"({"offset":5,"accepted":true,"x":1,"error":""})")
                    .ok());
    // The reply is written anew from the record, so accepted comes first although the app sent
    // offset first.
    EXPECT_EQ(sent.reply(), R"({"accepted":true,"offset":5})");

    // Switching off brings back the silent refusal, and the check below shows that nothing was
    // left queued.
    EXPECT_TRUE(Envelope(CorvaneSetRecordingsAvailable(0)).ok());
    EXPECT_EQ(send("CVR1", status).reply(), "");
    EXPECT_EQ(host_.channels().recordingRequests.pendingCount(), 0u);
}

TEST_F(AssistantChannelsTest, RecordingLimits) {
    ASSERT_TRUE(Envelope(CorvaneSetRecordingsAvailable(1)).ok());
    // A command of exactly 393,216 bytes is read; one byte more is dropped unread.
    const std::size_t base = appendCommand(262'144, 1).size() - 1;
    // base is the length with an empty pad, here 349,621 bytes, so 43,595 pad characters give
    // exactly 393,216 and one more goes over.
    SentCommand largest = send("CVR1", appendCommand(262'144, 393'216 - base));
    // Waits until the largest command is queued, so the receive below has it to take.
    ASSERT_TRUE(ChannelHost::pending(host_.channels().recordingRequests, 1));
    EXPECT_EQ(send("CVR1", appendCommand(262'144, 393'217 - base)).reply(), "");

    // The answer may take up to 80 s after the take.
    Envelope received(CorvaneReceiveRecordingRequest());
    // The timer must exist before the clock moves; one armed after the jump would count its 80 s
    // from the later time.
    ASSERT_TRUE(host_.timerDueIn(80s));
    host_.clock.advance(79s);
    EXPECT_TRUE(complete(CorvaneCompleteRecordingRequest,
                         received.insideString("recordingRequest", "requestID"),
                         R"({"accepted":true})")
                    .ok());
    EXPECT_EQ(largest.reply(), R"({"accepted":true})");

    SentCommand late = send("CVR1", appendCommand(1));
    Envelope taken(CorvaneReceiveRecordingRequest());
    ASSERT_TRUE(host_.timerDueIn(80s));
    // Exactly 80 s is already too late: the phone gets the refusal, and the app's answer then
    // finds the request expired.
    host_.clock.advance(80s);
    EXPECT_EQ(late.reply(),
              R"({"accepted":false,"error":"The computer is still working on this request. Ask )"
              R"(again in a moment."})");
    EXPECT_EQ(complete(CorvaneCompleteRecordingRequest,
                       taken.insideString("recordingRequest", "requestID"), R"({"accepted":true})")
                  .error(),
              "recording request expired");

    // Only two recording streams at a time.
    SentCommand first = send("CVR1", appendCommand(1));
    SentCommand second = send("CVR1", appendCommand(1));
    // Both streams must be occupied before the third command is sent, or it could take a free
    // place instead of the busy reply.
    ASSERT_TRUE(ChannelHost::pending(host_.channels().recordingRequests, 2));
    EXPECT_EQ(send("CVR1", appendCommand(1)).reply(), hostBusyReply);
    EXPECT_EQ(host_.channels().recordingRequests.pendingCount(), 2u);
}

TEST_F(AssistantChannelsTest, TodoReceiveIsIdleAfterFiveSecondsAndEndsWhenTheHostStops) {
    // The export blocks, so it runs on a thread of its own; a deferred launch would not start it
    // until get().
    const auto receiving = [] {
        return std::async(std::launch::async,
                          [] { return Envelope(CorvaneReceiveTodoRequest()).text(); });
    };
    // With no command on its way the receive gives up after its 5 s, as the other channels do.
    auto idle = receiving();
    // Not an assertion, because returning here with the receive still blocked would hang: the
    // future of std::async waits for its thread when destroyed.
    if (host_.timerDueIn(5s)) host_.clock.advance(5s);
    // A generous limit, only so that a receive without one fails the test instead of hanging it.
    const bool ended = idle.wait_for(30s) == std::future_status::ready;
    // Closing the server releases a stuck receive before the assertion below leaves the test, for
    // the same reason.
    if (!ended) host_.server->close();
    ASSERT_TRUE(ended) << "the todo receive waits without a limit";
    EXPECT_EQ(idle.get(),
              R"({"ok":false,"error":"No pending request","errorCode":"receive-idle"})");

    // No switch is needed; a waiting receive takes the command.
    auto receive = receiving();
    // The timer shows that the receive is already waiting when the command is sent.
    ASSERT_TRUE(host_.timerDueIn(5s));
    const std::string command =
        R"({"action":"merge","records":[{"id":"t1"}],"expectedListID":"L"})";
    SentCommand sent = send("CVD1", command);
    Envelope received(receive.get());
    ASSERT_TRUE(received.ok()) << received.text();
    EXPECT_EQ(received.inside("todoRequest", "command"),
              json::Document::parse(command).root().dump());
    const std::string id = received.insideString("todoRequest", "requestID");
    EXPECT_EQ(complete(CorvaneCompleteTodoRequest, id, "").error(), "Todo reply is too large");
    EXPECT_TRUE(complete(CorvaneCompleteTodoRequest, id, R"({"merged":1})").ok());
    EXPECT_EQ(sent.reply(), R"({"merged":1})");
    EXPECT_EQ(complete(CorvaneCompleteTodoRequest, id, "{}").error(), "todo request expired");

    auto waiting = receiving();
    ASSERT_TRUE(host_.timerDueIn(5s));
    host_.server->close();
    // Stopping the host ends the wait with an error that has no errorCode, which sets it apart
    // from "receive-idle".
    EXPECT_EQ(waiting.get(), R"({"ok":false,"error":"context canceled"})");
}

}  // namespace
}  // namespace corvane::transport::channel_test
