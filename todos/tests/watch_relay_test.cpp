// The phone's relay between the watch's frames and a real sync endpoint in process, on a
// TestExecutor. The test plays the watch's side frame by frame.
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "corvane/todos/watch_relay.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

// The answer of one receive, recorded on the test executor.
struct RelayAnswer {
    bool done = false;
    std::optional<WatchMessageFrame> frame;
    WatchMessageFrame get() const {
        EXPECT_TRUE(done);
        return frame.value_or(WatchMessageFrame{});
    }
};

class WatchMessageRelayTest : public ::testing::Test {
  protected:
    TestExecutor test;
    std::optional<Bytes> hostBytes;
    TodoStore host{"Mac", std::nullopt, [this] { return hostBytes; },
                   [this](ByteView written) { hostBytes = Bytes(written.begin(), written.end()); }};
    TodoSyncEndpoint endpoint{host};
    bool authorized = true;
    std::vector<Bytes> forwarded;
    // While set, forwards wait for it and return its bytes instead of asking the endpoint.
    std::optional<Gate<Bytes>> parked;

    WatchMessageRelay relay{WatchMessageDomain::todos, [this] { return authorized; },
                            [this](std::string, Bytes request) -> asio::awaitable<Bytes> {
                                forwarded.push_back(request);
                                if (parked) co_return co_await awaitGate(*parked);
                                const std::optional<std::string> reply = co_await answerTodoRequest(
                                    endpoint, std::string(asText(request)));
                                co_return reply ? Bytes(reply->begin(), reply->end()) : Bytes{};
                            }};

    std::shared_ptr<RelayAnswer> send(const WatchMessageFrame& frame) {
        auto answer = std::make_shared<RelayAnswer>();
        asio::co_spawn(test.executor(), relay.receive(frame.encode()),
                       [answer](std::exception_ptr error, std::string bytes) {
                           answer->done = true;
                           if (!error) answer->frame = WatchMessageFrame::decode(bytes);
                       });
        test.runReady();
        return answer;
    }

    // The upload frame of `request` at `offset`, cut at `chunkBytes`.
    static WatchMessageFrame uploadFrame(const std::string& requestID, const Bytes& request,
                                         std::int64_t offset, std::int64_t chunkBytes) {
        WatchMessageFrame frame;
        frame.kind = WatchMessageFrame::Kind::upload;
        frame.requestID = requestID;
        frame.hostPin = "host-pin";
        frame.offset = offset;
        frame.total = static_cast<std::int64_t>(request.size());
        frame.digest = sha256Hex(request);
        frame.chunkBytes = chunkBytes;
        const auto end = std::min<std::int64_t>(offset + chunkBytes, frame.total);
        frame.data.assign(request.begin() + offset, request.begin() + end);
        return frame;
    }
    static WatchMessageFrame downloadFrame(const WatchMessageFrame& reply, std::int64_t offset) {
        WatchMessageFrame frame = reply;
        frame.kind = WatchMessageFrame::Kind::download;
        frame.offset = offset;
        frame.data.clear();
        return frame;
    }
};

// A summary command padded with white space to `size` bytes.
Bytes paddedSummary(std::size_t size) {
    std::string text = R"({"action":"summary"})";
    text.resize(size, ' ');
    return Bytes(text.begin(), text.end());
}

TEST_F(WatchMessageRelayTest, ARequestInChunksIsForwardedAndItsReplyHandedOutInChunks) {
    const Bytes request = paddedSummary(300'000);
    const std::string id = Uuid::random().text();
    constexpr std::int64_t chunk = 65'536;
    for (std::int64_t offset = 0; offset < 4 * chunk; offset += chunk) {
        const WatchMessageFrame answer = send(uploadFrame(id, request, offset, chunk))->get();
        EXPECT_EQ(answer.kind, WatchMessageFrame::Kind::acknowledgement);
        EXPECT_EQ(answer.offset, offset + chunk);
    }
    // The last chunk completes the request: the answer is the whole (short) reply.
    const WatchMessageFrame whole = send(uploadFrame(id, request, 4 * chunk, chunk))->get();
    ASSERT_EQ(whole.kind, WatchMessageFrame::Kind::reply);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0], request);
    EXPECT_EQ(whole.total, static_cast<std::int64_t>(whole.data.size()));
    const auto decoded = TodoWire::decode<TodoSyncReply>(asText(whole.data));
    EXPECT_EQ(decoded.generation, endpoint.generation());
    EXPECT_EQ(decoded.listID, host.listID());
    EXPECT_EQ(send(downloadFrame(whole, 0))->get().error, WatchMessageError::invalid);

    // At 32 bytes a chunk, the reply is downloaded piece by piece.
    const std::string small = Uuid::random().text();
    const Bytes shortRequest = paddedSummary(60);
    EXPECT_EQ(send(uploadFrame(small, shortRequest, 0, 32))->get().offset, 32);
    const WatchMessageFrame first = send(uploadFrame(small, shortRequest, 32, 32))->get();
    ASSERT_EQ(first.kind, WatchMessageFrame::Kind::reply);
    EXPECT_EQ(first.data.size(), 32u);
    Bytes reply = first.data;
    while (static_cast<std::int64_t>(reply.size()) < first.total) {
        const WatchMessageFrame next =
            send(downloadFrame(first, static_cast<std::int64_t>(reply.size())))->get();
        ASSERT_EQ(next.kind, WatchMessageFrame::Kind::reply);
        reply.insert(reply.end(), next.data.begin(), next.data.end());
    }
    EXPECT_EQ(sha256Hex(reply), first.digest);
    EXPECT_EQ(TodoWire::decode<TodoSyncReply>(asText(reply)).listID, host.listID());
    // The exchange is over: a download for it is refused.
    EXPECT_EQ(send(downloadFrame(first, 0))->get().error, WatchMessageError::invalid);
}

TEST_F(WatchMessageRelayTest, RefusalsAndWhatTheyDrop) {
    const Bytes request = paddedSummary(100);
    const std::string id = Uuid::random().text();

    // A corrupted chunk: refused after the last chunk, nothing forwarded.
    WatchMessageFrame corrupted = uploadFrame(id, request, 0, 100);
    corrupted.data[50] ^= 1;
    EXPECT_EQ(send(corrupted)->get().error, WatchMessageError::invalid);
    EXPECT_TRUE(forwarded.empty());

    // The same chunk above offset 0 twice drops the exchange.
    EXPECT_EQ(send(uploadFrame(id, request, 0, 40))->get().kind,
              WatchMessageFrame::Kind::acknowledgement);
    EXPECT_EQ(send(uploadFrame(id, request, 40, 40))->get().offset, 80);
    EXPECT_EQ(send(uploadFrame(id, request, 40, 40))->get().error, WatchMessageError::invalid);
    EXPECT_EQ(send(uploadFrame(id, request, 80, 40))->get().error, WatchMessageError::invalid);

    // A frame of another domain mid-exchange is refused and the exchange goes on.
    EXPECT_EQ(send(uploadFrame(id, request, 0, 40))->get().offset, 40);
    WatchMessageFrame questions = uploadFrame(id, request, 40, 40);
    questions.domain = WatchMessageDomain::questions;
    EXPECT_EQ(send(questions)->get().error, WatchMessageError::invalid);
    EXPECT_EQ(send(uploadFrame(id, request, 40, 40))->get().offset, 80);

    // Not authorized: locked, and the exchange is gone.
    authorized = false;
    EXPECT_EQ(send(uploadFrame(id, request, 80, 40))->get().error, WatchMessageError::locked);
    authorized = true;
    EXPECT_EQ(send(uploadFrame(id, request, 80, 40))->get().error, WatchMessageError::invalid);

    // An empty reply: one frame of total 0, and the exchange is forgotten.
    parked = Gate<Bytes>();
    auto whole = send(uploadFrame(id, request, 0, 100));
    EXPECT_FALSE(whole->done);
    parked->complete(Bytes{});
    test.runReady();
    const WatchMessageFrame empty = whole->get();
    EXPECT_EQ(empty.kind, WatchMessageFrame::Kind::reply);
    EXPECT_EQ(empty.total, 0);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(send(downloadFrame(empty, 0))->get().error, WatchMessageError::invalid);

    // A reply over 1 MiB.
    parked = Gate<Bytes>();
    auto large = send(uploadFrame(id, request, 0, 100));
    parked->complete(Bytes(1'048'577, 1));
    test.runReady();
    EXPECT_EQ(large->get().error, WatchMessageError::payloadTooLarge);
}

TEST_F(WatchMessageRelayTest, ANewFirstChunkDuringAForwardReplacesTheExchange) {
    const Bytes request = paddedSummary(100);
    parked = Gate<Bytes>();
    const Gate<Bytes> firstForward = *parked;
    auto older = send(uploadFrame(Uuid::random().text(), request, 0, 100));
    EXPECT_FALSE(older->done);

    // A new request: the older forward is cancelled and its receive answers invalid.
    parked.reset();
    const std::string id = Uuid::random().text();
    const WatchMessageFrame newer = send(uploadFrame(id, request, 0, 100))->get();
    EXPECT_EQ(older->get().kind, WatchMessageFrame::Kind::failure);
    EXPECT_EQ(newer.kind, WatchMessageFrame::Kind::reply);

    // The same first chunk again during its own forward starts it afresh, and the new
    // exchange completes although the old receive resumes with the same request id.
    parked = Gate<Bytes>();
    auto first = send(uploadFrame(id, request, 0, 100));
    EXPECT_FALSE(first->done);
    const Gate<Bytes> secondForward = Gate<Bytes>();
    parked = secondForward;
    auto again = send(uploadFrame(id, request, 0, 100));
    EXPECT_EQ(first->get().error, WatchMessageError::unavailable);  // its forward was cancelled
    EXPECT_FALSE(again->done);
    secondForward.complete(Bytes{'o', 'k'});
    test.runReady();
    const WatchMessageFrame replied = again->get();
    EXPECT_EQ(replied.kind, WatchMessageFrame::Kind::reply);
    EXPECT_EQ(replied.data, (Bytes{'o', 'k'}));
}

TEST_F(WatchMessageRelayTest, AForwardThatIgnoresCancellationCannotStoreAStaleReply) {
    const Bytes request = paddedSummary(100);
    const std::string id = Uuid::random().text();
    const Gate<Bytes> stale;
    const Gate<Bytes> fresh;
    int calls = 0;
    WatchMessageRelay stubborn{
        WatchMessageDomain::todos, [] { return true; },
        [&](std::string, Bytes) -> asio::awaitable<Bytes> {
            const Gate<Bytes> gate = calls++ == 0 ? stale : fresh;
            // This forward goes on when cancelled, as a forward of the phone app may.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            co_return co_await awaitGate(gate);
        }};
    auto receive = [&](const WatchMessageFrame& frame) {
        auto answer = std::make_shared<RelayAnswer>();
        asio::co_spawn(test.executor(), stubborn.receive(frame.encode()),
                       [answer](std::exception_ptr error, std::string bytes) {
                           answer->done = true;
                           if (!error) answer->frame = WatchMessageFrame::decode(bytes);
                       });
        test.runReady();
        return answer;
    };
    auto older = receive(uploadFrame(id, request, 0, 100));
    auto newer = receive(uploadFrame(id, request, 0, 100));  // the same request, afresh
    stale.complete(Bytes{'o', 'l', 'd'});
    test.runReady();
    EXPECT_EQ(older->get().error, WatchMessageError::invalid);
    EXPECT_FALSE(newer->done);
    fresh.complete(Bytes{'n', 'e', 'w'});
    test.runReady();
    EXPECT_EQ(newer->get().data, (Bytes{'n', 'e', 'w'}));
}

TEST(WatchMessageRelayStatics, DomainLastChunkAndTheUnavailableAnswer) {
    WatchMessageFrame frame;
    frame.kind = WatchMessageFrame::Kind::reply;
    frame.domain = WatchMessageDomain::questions;
    frame.requestID = Uuid::random().text();
    frame.hostPin = "pin";
    frame.offset = 10;
    frame.total = 15;
    frame.chunkBytes = 5;
    frame.data = Bytes(5, 0);
    EXPECT_EQ(WatchMessageRelay::domainOf(frame.encode()), WatchMessageDomain::questions);
    EXPECT_TRUE(WatchMessageRelay::finishesReply(frame.encode()));
    frame.kind = WatchMessageFrame::Kind::acknowledgement;
    EXPECT_FALSE(WatchMessageRelay::finishesReply(frame.encode()));
    const WatchMessageFrame unavailable =
        WatchMessageFrame::decode(WatchMessageRelay::unavailableReply(frame.encode()));
    EXPECT_EQ(unavailable.kind, WatchMessageFrame::Kind::failure);
    EXPECT_EQ(unavailable.error, WatchMessageError::unavailable);
    EXPECT_EQ(unavailable.requestID, frame.requestID);
    EXPECT_EQ(unavailable.total, 0);
}

}  // namespace
}  // namespace corvane::todos
