// Terminal follows on the host: the test phone sends "follow" commands over real QUIC and reads the
// length-framed records; the test plays the host app through the exports.
#include <future>
#include <vector>

#include "channel_test_client.hpp"

namespace corvane::transport::channel_test {
namespace {

// What a phone reads from a follow stream: the records in order, and whether the stream then
// ended cleanly.
struct FollowReader {
    explicit FollowReader(SentCommand sent) : sent_(std::move(sent)) {}

    // The next record; none at the clean end of the stream or on a failure.
    std::optional<std::string> next() {
        std::uint8_t header[4];
        if (!readExactly(header, 4)) return std::nullopt;
        const std::uint32_t length = std::uint32_t(header[0]) << 24 |
                                     std::uint32_t(header[1]) << 16 |
                                     std::uint32_t(header[2]) << 8 | header[3];
        std::string record(length, '\0');
        if (!readExactly(reinterpret_cast<std::uint8_t*>(record.data()), length))
            return std::nullopt;
        return record;
    }
    // Whether the host ended the stream cleanly with nothing more.
    bool endedCleanly() {
        std::uint8_t byte;
        auto read = sent_.stream->read(within(20s), {&byte, 1});
        return read && read.value() == 0;
    }

  private:
    bool readExactly(std::uint8_t* out, std::size_t size) {
        std::size_t filled = 0;
        while (filled < size) {
            auto read = sent_.stream->read(within(20s), {out + filled, size - filled});
            if (!read || read.value() == 0) return false;
            filled += read.value();
        }
        return true;
    }
    SentCommand sent_;
};

Envelope sendRecord(const std::string& id, std::string_view record) {
    return Envelope(CorvaneSendTerminalFollowRecord(id.c_str(),
                                                    reinterpret_cast<const uint8_t*>(record.data()),
                                                    static_cast<int32_t>(record.size())));
}

class TerminalFollowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_.pair(phone_);
        connection_ = host_.connect(phone_);
        ASSERT_TRUE(connection_);
        ASSERT_TRUE(Envelope(CorvaneSetTerminalsAvailable(1)).ok());
    }

    // Starts a follow and takes it as the host app; its follow id.
    std::string follow(std::optional<FollowReader>& reader) {
        const std::string command = R"({"action":"follow","id":")" + std::string(sessionID) +
                                    R"(","position":12,"followVersion":2})";
        reader.emplace(ChannelHost::send(*connection_, "CVT1", command));
        Envelope received(CorvaneReceiveTerminalRequest());
        EXPECT_TRUE(received.ok()) << received.text();
        EXPECT_EQ(received.insideString("terminalRequest", "controllerID"), phone_.clientID);
        EXPECT_EQ(json::Document::parse(received.inside("terminalRequest", "command"))
                      .root()
                      .find("action")
                      ->asString(),
                  "follow");
        return received.insideString("terminalRequest", "requestID");
    }

    ChannelHost host_;
    TestPhone phone_;
    std::shared_ptr<quic::Connection> connection_;
};

TEST_F(TerminalFollowTest, RecordsArriveInOrderUntilTheHostAppFinishes) {
    std::optional<FollowReader> reader;
    const std::string id = follow(reader);
    ASSERT_EQ(id.size(), 22u);
    // A follow is not a pending request, and it holds no terminal slot once taken.
    EXPECT_EQ(complete(CorvaneCompleteTerminalRequest, id, "{}").error(),
              "terminal request expired");
    EXPECT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 1; }));
    // The follow gives its slot back just after the host app took it: all 16 come free.
    EXPECT_TRUE(eventually([&] {
        std::vector<InFlightSlot> slots;
        for (int i = 0; i < 16; ++i) {
            auto slot = host_.channels().terminalRequests.takeSlot();
            if (!slot) return false;
            slots.push_back(std::move(*slot));
        }
        return true;
    }));

    const std::vector<std::string> records{"a", std::string(70'000, 'b'),
                                           std::string(1'048'576, 'c'), "d"};
    auto sender = std::async(std::launch::async, [&] {
        for (const std::string& record : records) {
            Envelope sent = sendRecord(id, record);
            if (!sent.ok()) return sent.text();
        }
        return std::string("sent");
    });
    for (const std::string& record : records) {
        std::optional<std::string> read = reader->next();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), record.size());
        EXPECT_EQ(*read, record);
    }
    EXPECT_EQ(sender.get(), "sent");

    EXPECT_TRUE(Envelope(CorvaneFinishTerminalFollow(id.c_str())).ok());
    EXPECT_TRUE(reader->endedCleanly());
    EXPECT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 0; }));
    Envelope late = sendRecord(id, "late");
    EXPECT_EQ(late.errorCode(), "ended");
    EXPECT_EQ(late.error(), "terminal follow ended");
    // Finishing again, or an unknown id, is harmless.
    EXPECT_TRUE(Envelope(CorvaneFinishTerminalFollow(id.c_str())).ok());
    EXPECT_TRUE(Envelope(CorvaneFinishTerminalFollow("unknown")).ok());
}

TEST_F(TerminalFollowTest, NinthFollowOfOneClientEndsAtOnce) {
    std::vector<std::optional<FollowReader>> readers(8);
    std::vector<std::string> ids;
    for (auto& reader : readers)
        ids.push_back(follow(reader));
    ASSERT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 8; }));

    // Over a second connection of the same client too.
    auto second = host_.connect(phone_);
    const std::string command = R"({"action":"follow","id":")" + std::string(sessionID) + "\"}";
    FollowReader ninth(ChannelHost::send(*second, "CVT1", command));
    EXPECT_TRUE(ninth.endedCleanly());

    // The eight go on; after one ends, a new follow is accepted.
    ASSERT_TRUE(sendRecord(ids[3], "still here").ok());
    EXPECT_EQ(readers[3]->next(), "still here");
    EXPECT_TRUE(Envelope(CorvaneFinishTerminalFollow(ids[0].c_str())).ok());
    EXPECT_TRUE(readers[0]->endedCleanly());
    ASSERT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 7; }));
    std::optional<FollowReader> again;
    const std::string id = follow(again);
    ASSERT_TRUE(sendRecord(id, "new").ok());
    EXPECT_EQ(again->next(), "new");
}

TEST_F(TerminalFollowTest, SixtySecondsWithoutARecordEndTheFollow) {
    std::optional<FollowReader> reader;
    const std::string id = follow(reader);
    ASSERT_TRUE(host_.timerDueIn(terminalFollowIdleTimeout));
    host_.clock.advance(59s);
    // A record restarts the idle time.
    ASSERT_TRUE(sendRecord(id, "keep-alive").ok());
    EXPECT_EQ(reader->next(), "keep-alive");
    ASSERT_TRUE(host_.timerDueIn(terminalFollowIdleTimeout));
    host_.clock.advance(59s);
    EXPECT_EQ(host_.channels().followCount(phone_.clientID), 1u);
    host_.clock.advance(1s);
    EXPECT_TRUE(reader->endedCleanly());
    EXPECT_EQ(sendRecord(id, "x").error(), "terminal follow ended");
}

TEST_F(TerminalFollowTest, UntakenFollowEndsAfterFiveSeconds) {
    const std::string command = R"({"action":"follow","id":")" + std::string(sessionID) + "\"}";
    FollowReader reader(ChannelHost::send(*connection_, "CVT1", command));
    ASSERT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 1; }));
    ASSERT_TRUE(host_.timerDueIn(terminalFollowTakeLimit));
    host_.clock.advance(terminalFollowTakeLimit);
    EXPECT_TRUE(reader.endedCleanly());
    EXPECT_TRUE(eventually([&] { return host_.channels().followCount(phone_.clientID) == 0; }));
}

TEST_F(TerminalFollowTest, TurningTerminalsOffEndsTheFollowAtItsNextRecord) {
    std::optional<FollowReader> reader;
    const std::string id = follow(reader);
    EXPECT_TRUE(Envelope(CorvaneSetTerminalsAvailable(0)).ok());
    EXPECT_EQ(host_.channels().followCount(phone_.clientID), 1u);
    // The writer takes the record, then drops it and ends.
    EXPECT_TRUE(sendRecord(id, "dropped").ok());
    EXPECT_TRUE(reader->endedCleanly());
}

TEST_F(TerminalFollowTest, RecordSizesAreCheckedBeforeTheFollowIsLookedUp) {
    EXPECT_EQ(sendRecord("unknown", "").error(), "Terminal record is too large");
    EXPECT_EQ(sendRecord("unknown", std::string(1'048'577, 'x')).error(),
              "Terminal record is too large");
    Envelope unknown = sendRecord("unknown", std::string(1'048'576, 'x'));
    EXPECT_EQ(unknown.errorCode(), "ended");
    EXPECT_EQ(unknown.error(), "terminal follow ended");
    EXPECT_EQ(host_.channels().sendTerminalFollowRecord("unknown", {})->what(),
              std::string("terminal record size is invalid"));
}

TEST_F(TerminalFollowTest, SendWaitingForABusyWriterStallsAfterThirtySeconds) {
    std::optional<FollowReader> reader;
    const std::string id = follow(reader);
    // The phone reads nothing: the writer blocks once the stream's buffers are full, and a send
    // waiting behind it gives up.
    const std::string big(1'048'576, 'z');
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < 8; ++i) {
            Envelope sent = sendRecord(id, big);
            if (!sent.ok()) return sent.errorCode() + " " + sent.error();
        }
        return std::string("all taken");
    });
    // Each advance lets the limit of the send waiting at that moment pass.
    for (int i = 0; i < 100 && sender.wait_for(100ms) != std::future_status::ready; ++i)
        host_.clock.advance(terminalFollowSendTimeout);
    EXPECT_EQ(sender.get(), "ended terminal follow stalled");
    // The follow itself goes on.
    EXPECT_EQ(host_.channels().followCount(phone_.clientID), 1u);
}

}  // namespace
}  // namespace corvane::transport::channel_test
