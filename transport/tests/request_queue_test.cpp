/*
 * Checks the queue that hands a request from a waiting requester to the app side and brings the
 * reply back by its id. An exchange builds a request around a fresh id, waits for a receive to
 * take it within the take limit, then waits for a completion within the answer limit. The timing
 * tests use a manual clock with the requester on its own thread, so they must see its timer
 * scheduled before they move the clock. The race test runs on real time instead, and slots and
 * bare offers are tested apart from exchanges.
 */
#include "corvane/transport/request_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using Request = HostRequest<json::RawValue>;
using Queue = HostRequestQueue<Request, json::RawValue>;

// Polls in real time, independent of any manual clock, and gives up with false after 5000 sleeps
// of 1 ms, so after at least 5 s. The condition runs on the calling thread while others work, so
// what it reads must be synchronized.
template <class Condition>
bool queueEventually(Condition condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Files a reply as the app side's complete call does; true when it was accepted.
bool accepted(Queue& queue, const std::string& id, std::string reply) {
    // An empty optional from complete means the reply was accepted; otherwise it holds the error.
    return !queue.complete(id, json::RawValue{std::move(reply)}).has_value();
}

// A queue whose timers follow a manual clock, and a requester that runs one exchange on its own
// thread with the queue's take and answer limits.
struct ManualQueue {
    explicit ManualQueue(const RequestQueueLimits& limits = terminalQueueLimits) : queue(limits) {}

    // The task uses this fixture through its pointer, so the fixture must outlive the future.
    // Declaring the future after the fixture ensures that, because the destructor of a future from
    // std::async waits for the task.
    std::future<Queue::Exchanged> request(const Context& end, std::string command) {
        return std::async(std::launch::async, [this, end, command] {
            return queue.exchange(end, queue.limits().takeLimit, queue.limits().answerLimit,
                                  [&](const std::string& id) {
                                      return Request{id, "client-1", json::RawValue{command}};
                                  });
        });
    }

    // Takes the next request, as the app side does.
    Request take() {
        // The background context sets no deadline here, so this blocks until a request is offered.
        // A failed receive is reported and yields an empty request.
        Received<Request> received = queue.receive(Context::background());
        EXPECT_TRUE(received.ok());
        return received.ok() ? std::move(*received.value) : Request{};
    }

    // Waits until the requester is waiting for its answer (its answer timer is scheduled).
    bool waitingForAnswer() {
        // Comparing the exact due time tells the answer timer from the earlier take timer. A
        // request taken at 4 s with a 25 s answer limit must show a timer due at 29 s. The clock
        // must not move between the take and this call, or the expected time would be wrong.
        const MonotonicTime due = clock.monotonicNow() + queue.limits().answerLimit;
        return queueEventually([&] { return clock.nextTimer() == due; });
    }

    // The order of these members matters: root is built on the clock, so the clock has to be
    // constructed first and destroyed last.
    ManualClock clock;
    Context root = Context::background(clock);
    Queue queue;
};

TEST(RequestQueue, RequestIsHandedOverAndAnsweredOnceByItsId) {
    ManualQueue fixture;
    auto first = fixture.request(fixture.root, R"({"action":"list"})");
    Request taken = fixture.take();
    EXPECT_EQ(taken.controllerID, "client-1");
    EXPECT_EQ(taken.command.text, R"({"action":"list"})");
    // An id is 16 bytes in unpadded base64url: 128 bits at 6 bits a character need 22 characters.
    ASSERT_EQ(taken.requestID.size(), 22u);
    ASSERT_TRUE(base64UrlDecode(taken.requestID).has_value());
    EXPECT_EQ(base64UrlDecode(taken.requestID)->size(), 16u);

    EXPECT_TRUE(accepted(fixture.queue, taken.requestID, R"({"ok":1})"));
    Queue::Exchanged result = first.get();
    EXPECT_TRUE(result.taken);
    EXPECT_TRUE(result.answered);
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(result.reply->text, R"({"ok":1})");

    EXPECT_EQ(json::encode(taken),
              R"({"requestID":")" + taken.requestID +
                  R"(","controllerID":"client-1","command":{"action":"list"}})");

    // A second completion of the same id, and an id that never existed, are refused, and the
    // refused reply stays with the caller.
    for (const std::string& id : {taken.requestID, std::string("AAAAAAAAAAAAAAAAAAAAAA")}) {
        json::RawValue late{"late"};
        std::optional<Error> refused = fixture.queue.complete(id, std::move(late));
        ASSERT_TRUE(refused) << id;
        EXPECT_STREQ(refused->what(), "terminal request expired");
        EXPECT_EQ(late.text, "late");
    }

    // The next request gets an id of its own.
    auto second = fixture.request(fixture.root, "2");
    Request next = fixture.take();
    EXPECT_NE(next.requestID, taken.requestID);
    EXPECT_TRUE(accepted(fixture.queue, next.requestID, "3"));
    EXPECT_EQ(second.get().reply->text, "3");
    EXPECT_EQ(fixture.queue.pendingCount(), 0u);
}

TEST(RequestQueue, RequestNotTakenInTimeIsWithdrawn) {
    ManualQueue fixture;
    auto stale = fixture.request(fixture.root, "stale");
    // The requester's timer must exist before the clock moves. If it were scheduled after the
    // advance, it would count from the new time and the exchange would not expire.
    ASSERT_TRUE(queueEventually([&] { return fixture.clock.nextTimer().has_value(); }));
    fixture.clock.advance(5s);
    Queue::Exchanged result = stale.get();
    EXPECT_FALSE(result.taken);
    EXPECT_FALSE(result.answered);
    ASSERT_TRUE(result.withdrawn);  // handed back for the caller to wipe
    EXPECT_EQ(result.withdrawn->command.text, "stale");
    EXPECT_EQ(fixture.queue.pendingCount(), 0u);

    // A receive that starts afterwards sees only the next request.
    std::promise<Request> received;
    // The receiver may start before or after the fresh request is offered; both orders must give
    // the fresh one, since the stale one was withdrawn.
    std::thread receiver([&] { received.set_value(fixture.take()); });
    auto fresh = fixture.request(fixture.root, "fresh");
    Request taken = received.get_future().get();
    receiver.join();
    EXPECT_EQ(taken.command.text, "fresh");
    EXPECT_TRUE(accepted(fixture.queue, taken.requestID, "0"));
    EXPECT_TRUE(fresh.get().answered);
}

TEST(RequestQueue, EndSignalStopsBothWaits) {
    ManualQueue fixture;
    {
        auto [end, close] = withCancel(fixture.root);
        auto waiting = fixture.request(end, "a");
        ASSERT_TRUE(queueEventually([&] { return fixture.clock.nextTimer().has_value(); }));
        // Nobody has taken the request yet, so this ends the wait for a taker.
        close();
        Queue::Exchanged result = waiting.get();
        EXPECT_FALSE(result.taken);
        EXPECT_FALSE(result.answered);
    }
    {
        auto [end, close] = withCancel(fixture.root);
        auto waiting = fixture.request(end, "b");
        Request taken = fixture.take();
        // Makes sure the requester has moved on to the answer wait, so that the cancellation below
        // hits that wait and not the one for a taker.
        ASSERT_TRUE(fixture.waitingForAnswer());
        close();
        Queue::Exchanged result = waiting.get();
        EXPECT_TRUE(result.taken);
        EXPECT_FALSE(result.answered);
        // The requester has already returned, so its id is no longer pending and a reply that
        // comes now is refused.
        std::optional<Error> refused = fixture.queue.complete(taken.requestID, json::RawValue{"1"});
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), "terminal request expired");
    }
    EXPECT_EQ(fixture.queue.pendingCount(), 0u);
}

TEST(RequestQueue, AnswerLimitOfEachInstanceCountsFromTheTake) {
    struct Case {
        const RequestQueueLimits& limits;
        std::chrono::seconds answerLimit;
        const char* expired;
    };
    const Case cases[] = {
        {terminalQueueLimits, 25s, "terminal request expired"},
        {presentationQueueLimits, 25s, "presentation request expired"},
        {todoQueueLimits, 25s, "todo request expired"},
        {remoteFileQueueLimits, 25s, "remote file request expired"},
        {recordingQueueLimits, 80s, "recording request expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expired);
        ManualQueue fixture(c.limits);
        // Taken just before the take limit: the answer limit starts only then.
        auto inTime = fixture.request(fixture.root, "in time");
        ASSERT_TRUE(queueEventually([&] { return fixture.clock.nextTimer().has_value(); }));
        fixture.clock.advance(4s);
        Request first = fixture.take();
        ASSERT_TRUE(fixture.waitingForAnswer());
        // With a 25 s limit the clock now stands at 28.999 s after the request was made. An answer
        // limit that counted from the request, not from the take, would have run out already.
        fixture.clock.advance(c.answerLimit - 1ms);
        EXPECT_TRUE(accepted(fixture.queue, first.requestID, "1"));
        EXPECT_TRUE(inTime.get().answered);

        auto late = fixture.request(fixture.root, "late");
        Request second = fixture.take();
        ASSERT_TRUE(fixture.waitingForAnswer());
        // Reaching the limit exactly counts as expired, while 1 ms less was still in time above.
        fixture.clock.advance(c.answerLimit);
        // Getting the result first ensures that the requester has given up before the completion
        // is tried.
        Queue::Exchanged result = late.get();
        EXPECT_TRUE(result.taken);
        EXPECT_FALSE(result.answered);
        std::optional<Error> refused =
            fixture.queue.complete(second.requestID, json::RawValue{"1"});
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), c.expired);
    }
}

TEST(RequestQueue, SlotsArePerInstanceAndReleasedOnce) {
    const std::pair<const RequestQueueLimits&, std::size_t> cases[] = {
        {terminalQueueLimits, 16}, {remoteFileQueueLimits, 16}, {presentationQueueLimits, 8},
        {todoQueueLimits, 8},      {recordingQueueLimits, 2},
    };
    Queue terminals(terminalQueueLimits);
    for (const auto& [limits, slots] : cases) {
        SCOPED_TRACE(limits.name);
        Queue queue(limits);
        std::list<InFlightSlot> held;
        for (std::size_t i = 0; i < slots; ++i) {
            std::optional<InFlightSlot> slot = queue.takeSlot();
            ASSERT_TRUE(slot);
            // The moved-from slot is destroyed at the end of each round. If that freed a place,
            // the queue would still have room after the loop.
            held.push_back(std::move(*slot));
        }
        EXPECT_FALSE(queue.takeSlot());
        // Another instance still has room.
        EXPECT_TRUE(terminals.takeSlot());

        // Releasing twice, or destroying a released or moved-from slot, frees only one place.
        held.front().release();
        held.front().release();
        // With 16 places: all were held, the two releases freed one, leaving 15, and this takes it
        // back to 16. The next attempt must therefore fail, and so must the one after the released
        // slot is destroyed. Only the reset of this slot makes room again.
        std::optional<InFlightSlot> again = queue.takeSlot();
        ASSERT_TRUE(again);
        EXPECT_FALSE(queue.takeSlot());
        held.erase(held.begin());
        EXPECT_FALSE(queue.takeSlot());
        again.reset();
        EXPECT_TRUE(queue.takeSlot());
    }
}

// A reply filed at the moment the requester gives up is either delivered or refused, never
// accepted and lost.
TEST(RequestQueue, CompletionRacingTheAnswerLimitIsDeliveredOrRefused) {
    Queue queue(terminalQueueLimits);
    std::mutex mutex;
    // Written by the app side under the mutex; the main thread reads it without the lock, but only
    // after joining that thread.
    std::map<std::string, bool> filedByID;
    std::atomic<bool> stop{false};
    std::thread appSide([&] {
        while (!stop) {
            // The short timeout lets an idle loop look at the stop flag again, so the join at the
            // end cannot hang on a receive.
            auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
            Received<Request> received = queue.receive(ctx);
            if (!received.ok()) continue;
            // The digit in the command sets the delay to the same length as the requester's answer
            // limit. For i = 13 it is '5', so both sides aim at 100 microseconds and collide
            // closely; the range is 0 to 140.
            const int delay = received.value->command.text[0] - '0';
            std::this_thread::sleep_for(std::chrono::microseconds(delay * 20));
            const bool filed = accepted(queue, received.value->requestID, "1");
            // A second reply must be refused whether the first was accepted or came too late.
            EXPECT_FALSE(accepted(queue, received.value->requestID, "2"));
            std::lock_guard lock(mutex);
            filedByID[received.value->requestID] = filed;
        }
    });
    std::map<std::string, bool> answeredByID;
    for (int i = 0; i < 2000; ++i) {
        std::string id;
        Queue::Exchanged result = queue.exchange(
            Context::background(), 1s, std::chrono::microseconds(i % 8 * 20),
            [&](const std::string& newID) {
                // Keeps the generated id, so that the requester's outcome can be matched with what
                // the app side filed under it.
                id = newID;
                return Request{newID, "c", json::RawValue{std::string(1, char('0' + i % 8))}};
            });
        ASSERT_TRUE(result.taken);
        if (result.answered) {
            EXPECT_EQ(result.reply->text, "1");
        }
        answeredByID[id] = result.answered;
    }
    stop = true;
    appSide.join();
    ASSERT_EQ(filedByID.size(), answeredByID.size());
    int mismatched = 0;
    // Accepted but unanswered means a lost reply; answered but refused means the app side was told
    // wrongly. The count is checked first because at would throw for a missing id.
    for (const auto& [id, answered] : answeredByID)
        mismatched += filedByID.count(id) == 0 || filedByID.at(id) != answered;
    EXPECT_EQ(mismatched, 0) << "completions accepted or refused against what the requester saw";
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(RequestQueue, OfferWithoutPendingEntryAndReceiveEnds) {
    ManualQueue fixture;
    Request follow{"follow-id", "client-1", json::RawValue{"{}"}};
    {
        auto [ctx, cancel] = withTimeout(fixture.root, 5s);
        std::thread timer([&] {
            ASSERT_TRUE(queueEventually([&] { return fixture.clock.nextTimer().has_value(); }));
            // A scheduled timer alone does not show that the offer has begun to wait; the pause
            // gives it time to do so before the clock moves.
            std::this_thread::sleep_for(5ms);
            fixture.clock.advance(5s);
        });
        EXPECT_FALSE(fixture.queue.offer(ctx, follow));
        timer.join();
        EXPECT_EQ(follow.requestID, "follow-id");  // not taken: still the caller's
    }
    auto taker = std::async(std::launch::async, [&] { return fixture.take(); });
    // No deadline applies here, so the offer waits as long as the taker thread needs to start
    // receiving.
    EXPECT_TRUE(fixture.queue.offer(fixture.root, follow));
    EXPECT_EQ(taker.get().requestID, "follow-id");
    EXPECT_EQ(fixture.queue.pendingCount(), 0u);
    EXPECT_FALSE(accepted(fixture.queue, "follow-id", "1"));  // a follow has no pending entry

    // An idle receive ends with its context's own reason.
    {
        auto [ctx, cancel] = withTimeout(fixture.root, 5s);
        // The deadline was fixed when the context was made, so it has already passed when the
        // receive starts. It must report expired, distinct from the cancelled status below.
        fixture.clock.advance(5s);
        EXPECT_EQ(fixture.queue.receive(ctx).status, ChannelStatus::expired);
    }
    {
        auto [ctx, cancel] = withCancel(fixture.root);
        cancel();
        EXPECT_EQ(fixture.queue.receive(ctx).status, ChannelStatus::cancelled);
    }
}

}  // namespace
}  // namespace corvane::transport
