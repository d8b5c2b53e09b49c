// The watch's courier through the phone's relay to a real sync endpoint, all in process on a
// TestExecutor; the frames between courier and relay can be watched and altered.
#include <asio/co_spawn.hpp>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "corvane/todos/watch_courier.hpp"
#include "corvane/todos/watch_relay.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

// The end of one exchange, recorded on the test executor.
struct CourierOutcome {
    bool done = false;
    std::optional<Bytes> reply;
    std::optional<WatchMessageError> error;
};

class WatchMessageCourierTest : public ::testing::Test {
  protected:
    TestExecutor test;
    std::optional<Bytes> hostBytes;
    TodoStore host{"Mac", std::nullopt, [this] { return hostBytes; },
                   [this](ByteView written) { hostBytes = Bytes(written.begin(), written.end()); }};
    TodoSyncEndpoint endpoint{host};
    bool authorized = true;
    int forwards = 0;
    // Replaces the endpoint's reply when set.
    std::optional<Bytes> hostReply;
    std::vector<WatchMessageFrame> answers;  // every frame the relay answered with
    // Changes a frame on its way to the relay; may throw as a failing send.
    std::function<void(std::string&)> alterSent;

    WatchMessageRelay relay{WatchMessageDomain::todos, [this] { return authorized; },
                            [this](std::string, Bytes request) -> asio::awaitable<Bytes> {
                                ++forwards;
                                if (hostReply) co_return *hostReply;
                                const std::optional<std::string> reply = co_await answerTodoRequest(
                                    endpoint, std::string(asText(request)));
                                co_return reply ? Bytes(reply->begin(), reply->end()) : Bytes{};
                            }};

    WatchMessageCourier::Send send() {
        return [this](std::string frame) -> asio::awaitable<std::string> {
            if (alterSent) alterSent(frame);
            std::string answer = co_await relay.receive(std::move(frame));
            answers.push_back(WatchMessageFrame::decode(answer));
            co_return answer;
        };
    }

    std::shared_ptr<CourierOutcome> start(WatchMessageCourier& courier, Bytes request) {
        auto outcome = std::make_shared<CourierOutcome>();
        asio::co_spawn(test.executor(), courier.exchange(std::move(request), "host-pin"),
                       [outcome](std::exception_ptr error, Bytes reply) {
                           outcome->done = true;
                           if (!error) {
                               outcome->reply = std::move(reply);
                               return;
                           }
                           try {
                               std::rethrow_exception(error);
                           } catch (const WatchMessageFailure& failure) {
                               outcome->error = failure.code();
                           } catch (...) {
                           }
                       });
        return outcome;
    }

    std::size_t answersOf(WatchMessageFrame::Kind kind) const {
        return static_cast<std::size_t>(
            std::count_if(answers.begin(), answers.end(),
                          [kind](const WatchMessageFrame& frame) { return frame.kind == kind; }));
    }
};

Bytes courierSummary(std::size_t size) {
    std::string text = R"({"action":"summary"})";
    text.resize(size, ' ');
    return Bytes(text.begin(), text.end());
}

TEST_F(WatchMessageCourierTest, AnExchangeCarriesTheRequestAndReturnsTheEndpointsReply) {
    WatchMessageCourier courier(WatchMessageDomain::todos, 65'536, send());
    const auto outcome = start(courier, courierSummary(300'000));
    test.runReady();
    ASSERT_TRUE(outcome->reply);
    EXPECT_EQ(answersOf(WatchMessageFrame::Kind::acknowledgement), 4u);
    const auto reply = TodoWire::decode<TodoSyncReply>(asText(*outcome->reply));
    EXPECT_EQ(reply.generation, endpoint.generation());
    EXPECT_EQ(reply.listID, host.listID());

    // A reply longer than a chunk comes back in several reply frames.
    WatchMessageCourier small(WatchMessageDomain::todos, 16, send());
    answers.clear();
    const auto pieces = start(small, courierSummary(40));
    test.runReady();
    ASSERT_TRUE(pieces->reply);
    EXPECT_GT(answersOf(WatchMessageFrame::Kind::reply), 2u);
    EXPECT_EQ(TodoWire::decode<TodoSyncReply>(asText(*pieces->reply)).listID, host.listID());

    // An empty reply is one reply frame of total 0.
    hostReply = Bytes{};
    answers.clear();
    const auto empty = start(courier, courierSummary(10));
    test.runReady();
    ASSERT_TRUE(empty->reply);
    EXPECT_TRUE(empty->reply->empty());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].total, 0);
}

TEST_F(WatchMessageCourierTest, ChunkSizesAndWhatHalvesThem) {
    EXPECT_EQ(WatchMessageCourier(WatchMessageDomain::todos, 0, send()).chunkBytes(), 1);
    EXPECT_EQ(WatchMessageCourier(WatchMessageDomain::todos, -5, send()).chunkBytes(), 1);
    EXPECT_EQ(WatchMessageCourier(WatchMessageDomain::todos, 5'000'000, send()).chunkBytes(),
              1'048'576);

    // A send that refuses frames over 20,000 bytes: halved until frames fit, then done.
    WatchMessageCourier courier(WatchMessageDomain::todos, 65'536, send());
    alterSent = [](std::string& frame) {
        if (frame.size() > 20'000) throw WatchMessageFailure(WatchMessageError::payloadTooLarge);
    };
    const auto halved = start(courier, courierSummary(50'000));
    test.runReady();
    EXPECT_TRUE(halved->reply);
    EXPECT_EQ(courier.chunkBytes(), 8'192);
    alterSent = nullptr;

    // The phone's verdicts fail at once and keep the chunk size: locked, and a Mac reply over
    // 1 MiB.
    authorized = false;
    const auto locked = start(courier, courierSummary(10));
    test.runReady();
    EXPECT_EQ(locked->error, WatchMessageError::locked);
    authorized = true;
    hostReply = Bytes(1'048'577, 'x');
    forwards = 0;
    const auto large = start(courier, courierSummary(10));
    test.runReady();
    EXPECT_EQ(large->error, WatchMessageError::payloadTooLarge);
    EXPECT_EQ(forwards, 1);
    EXPECT_EQ(courier.chunkBytes(), 8'192);

    // Nothing is sent for an empty request or one over 1 MiB.
    answers.clear();
    const auto none = start(courier, Bytes{});
    const auto over = start(courier, Bytes(1'048'577, 'x'));
    test.runReady();
    EXPECT_EQ(none->error, WatchMessageError::payloadTooLarge);
    EXPECT_EQ(over->error, WatchMessageError::payloadTooLarge);
    EXPECT_TRUE(answers.empty());
}

TEST_F(WatchMessageCourierTest, ACorruptedChunkIsRefusedAndTwoExchangesTakeTurns) {
    WatchMessageCourier courier(WatchMessageDomain::todos, 64, send());
    alterSent = [](std::string& frame) {
        WatchMessageFrame decoded = WatchMessageFrame::decode(frame);
        if (decoded.kind == WatchMessageFrame::Kind::upload && decoded.offset == 64) {
            decoded.data[3] ^= 1;
            frame = decoded.encode();
        }
    };
    const auto corrupted = start(courier, courierSummary(200));
    test.runReady();
    EXPECT_EQ(corrupted->error, WatchMessageError::invalid);
    EXPECT_EQ(forwards, 0);
    alterSent = nullptr;

    // Started together: the relay holds one exchange, so they run one after the other.
    const auto first = start(courier, courierSummary(300));
    const auto second = start(courier, courierSummary(200));
    test.runReady();
    EXPECT_TRUE(first->reply);
    EXPECT_TRUE(second->reply);
    EXPECT_EQ(forwards, 2);
}

}  // namespace
}  // namespace corvane::todos
