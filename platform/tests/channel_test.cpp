/*
 * Exercises a typed channel between threads, and firstOf, which waits on several channel or
 * context cases and completes one of them. Calls that cannot block are made on the test thread;
 * blocking ones mostly run in std::async or a thread while the test supplies the other side. One
 * rule runs through the tests: a value leaves its sender only if the send succeeds, so the source
 * variable is inspected after a refused, expired or cancelled send. Since a test cannot see when a
 * peer has parked, it retries through eventually, or sleeps briefly where either order gives the
 * same result.
 */
#include "corvane/platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end promptly; only there so a fault fails instead of hanging.
constexpr auto sanityBound = 10s;

// Spins until `condition` holds, failing after the sanity bound.
template <typename Condition>
bool eventually(Condition condition) {
    // The condition may act as well as test, such as a trySend that is repeated until it succeeds.
    // It is not called again once it has returned true.
    const auto giveUp = std::chrono::steady_clock::now() + sanityBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Channel, BufferedChannelKeepsOrderAndCapacity) {
    Channel<int> channel(3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(channel.trySend(int{i}), ChannelStatus::ok);
    int extra = 4;
    EXPECT_EQ(channel.trySend(std::move(extra)), ChannelStatus::wouldBlock);
    EXPECT_EQ(extra, 4);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(channel.tryReceive().value, i);
    // Empty but still open, which is reported differently from closed.
    EXPECT_EQ(channel.tryReceive().status, ChannelStatus::wouldBlock);
}

TEST(Channel, SendDroppingOldestNeverBlocksAndKeepsTheNewest) {
    Channel<int> channel(2);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(channel.sendDroppingOldest(int{i}), ChannelStatus::ok);
    // Five sends into two places push out 1, 2 and 3.
    EXPECT_EQ(channel.tryReceive().value, 4);
    EXPECT_EQ(channel.tryReceive().value, 5);
    EXPECT_EQ(channel.tryReceive().status, ChannelStatus::wouldBlock);

    // A waiting receiver is handed the value directly.
    auto received = std::async(std::launch::async, [&] {
        // The temporary returned by withTimeout lives until the end of this full expression, so
        // the context's owner is still there throughout the receive.
        return channel.receive(withTimeout(Context::background(), sanityBound).context).value;
    });
    // The receiver may not be waiting yet, so 7 is sent repeatedly. Whether it is handed over or
    // picked up from the buffer, the receiver gets the same value.
    ASSERT_TRUE(eventually([&] {
        if (received.wait_for(0ms) == std::future_status::ready) return true;
        channel.sendDroppingOldest(7);
        return false;
    }));
    EXPECT_EQ(received.get(), 7);

    // A 7 left over from the loop may still be buffered; a send must report closed all the same.
    channel.close();
    EXPECT_EQ(channel.sendDroppingOldest(8), ChannelStatus::closed);
}

TEST(Channel, ReceiveEndsWithItsContextWithoutReturningEarly) {
    Channel<std::string> channel(1);
    // Read before the deadline is set, so a receive that does not end early must measure at least
    // 100 ms.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    Received<std::string> received = channel.receive(ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received.status, ChannelStatus::expired);
    EXPECT_FALSE(received.value);
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, sanityBound);

    auto [cancelled, cancelNow] = withCancel(Context::background());
    // The init-capture gives the thread a reference to the structured binding, so the thread has
    // to be joined before cancelNow goes out of scope.
    std::thread canceller([&cancelNow = cancelNow] {
        std::this_thread::sleep_for(20ms);
        cancelNow();
    });
    EXPECT_EQ(channel.receive(cancelled).status, ChannelStatus::cancelled);
    canceller.join();
}

TEST(Channel, EndedContextDoesNothingEvenWhenReady) {
    Channel<int> channel(1);
    ASSERT_EQ(channel.trySend(1), ChannelStatus::ok);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // A value is ready, so this would succeed if the context were not checked first.
    EXPECT_EQ(channel.receive(ctx).status, ChannelStatus::cancelled);
    EXPECT_EQ(channel.send(ctx, 2), ChannelStatus::cancelled);
    EXPECT_EQ(channel.tryReceive().value, 1);  // still there
}

TEST(Channel, RendezvousSendCompletesOnlyWhenTaken) {
    // With unique_ptr, ownership is visible: a pointer that was moved from is null, one that
    // stayed with the sender is not.
    Channel<std::unique_ptr<int>> channel(0);
    // Nobody receives: the send expires and the value stays with the sender.
    auto value = std::make_unique<int>(7);
    auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
    // std::move only offers the value here; an expired send must not have taken it.
    EXPECT_EQ(channel.send(ctx, std::move(value)), ChannelStatus::expired);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    // Nothing was left behind for a later receiver.
    EXPECT_EQ(channel.tryReceive().status, ChannelStatus::wouldBlock);
    auto [shortWait, cancelWait] = withTimeout(Context::background(), 30ms);
    // The expired receive must leave no waiting receiver behind either, or the trySend below would
    // succeed.
    EXPECT_EQ(channel.receive(shortWait).status, ChannelStatus::expired);
    // A rendezvous channel buffers nothing.
    EXPECT_EQ(channel.trySend(std::make_unique<int>(8)), ChannelStatus::wouldBlock);

    // With a receiver waiting, the hand-over happens.
    auto receiver =
        std::async(std::launch::async, [&] { return channel.receive(Context::background()); });
    auto handed = std::make_unique<int>(9);
    // Fails until the receiver has parked. Each refused trySend leaves handed intact, which is
    // what allows the same pointer to be offered again.
    ASSERT_TRUE(
        eventually([&] { return channel.trySend(std::move(handed)) == ChannelStatus::ok; }));
    EXPECT_FALSE(handed);
    Received<std::unique_ptr<int>> received = receiver.get();
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(**received.value, 9);

    // A blocked sender is released by a receiver.
    auto sender = std::async(std::launch::async, [&] {
        return channel.send(Context::background(), std::make_unique<int>(10));
    });
    Received<std::unique_ptr<int>> taken;
    // The assignment keeps the successful result for the check below, since the value can be taken
    // only once.
    ASSERT_TRUE(eventually([&] { return (taken = channel.tryReceive()).ok(); }));
    EXPECT_EQ(**taken.value, 10);
    EXPECT_EQ(sender.get(), ChannelStatus::ok);
}

TEST(Channel, CloseWakesBlockedPartiesAndDrainsBeforeReportingClosed) {
    Channel<int> empty(0);
    auto receiver =
        std::async(std::launch::async, [&] { return empty.receive(Context::background()).status; });
    // Together with the empty channel this blocks one party on each side: a receive with nothing
    // to take and a send with no room.
    Channel<int> full(1);
    ASSERT_EQ(full.trySend(1), ChannelStatus::ok);
    auto sender = std::async(std::launch::async, [&] {
        int kept = 2;
        ChannelStatus status = full.send(Context::background(), std::move(kept));
        return std::make_pair(status, kept);
    });
    // Gives both threads time to block. If one is late, it finds its channel already closed and
    // ends with the same status.
    std::this_thread::sleep_for(20ms);
    empty.close();
    full.close();
    // Closing a second time must change nothing.
    full.close();
    EXPECT_EQ(receiver.get(), ChannelStatus::closed);
    EXPECT_EQ(sender.get(), std::make_pair(ChannelStatus::closed, 2));

    EXPECT_TRUE(full.closed());
    EXPECT_EQ(full.send(Context::background(), 3), ChannelStatus::closed);
    EXPECT_EQ(full.trySend(3), ChannelStatus::closed);
    // Only the 1 buffered before the close is there; the blocked 2 went back to its sender.
    EXPECT_EQ(full.receive(Context::background()).value, 1);  // drained first
    EXPECT_EQ(full.receive(Context::background()).status, ChannelStatus::closed);
    EXPECT_EQ(full.tryReceive().status, ChannelStatus::closed);
}

TEST(Channel, EveryValueArrivesExactlyOnceUnderLoad) {
    // Covers a direct hand-over, a single place that is full after one send, and a real buffer.
    for (std::size_t capacity : {0u, 1u, 16u}) {
        SCOPED_TRACE(capacity);
        constexpr int producers = 4;
        constexpr int consumers = 4;
        constexpr int perProducer = 2000;
        Channel<int> channel(capacity);
        std::vector<std::atomic<int>> seen(producers * perProducer);
        std::vector<std::thread> threads;
        // Only the last producer to finish closes the channel. An earlier close would make the
        // sends of the others return closed.
        std::atomic<int> producersLeft{producers};
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    // Gives every value its own slot in seen: producer 3 with i = 1999 sends 7999,
                    // the last of 8000.
                    EXPECT_EQ(channel.send(Context::background(), p * perProducer + i),
                              ChannelStatus::ok);
                }
                if (--producersLeft == 0) channel.close();
            });
        }
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&] {
                for (;;) {
                    Received<int> received = channel.receive(Context::background());
                    // Buffered values are delivered before closed is reported, so leaving the loop
                    // here loses none.
                    if (!received.ok()) break;
                    seen[*received.value]++;
                }
            });
        }
        // After the joins the counts are final: 0 would mean a lost value, 2 a duplicate.
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], 1) << i;
    }
}

TEST(FirstOf, TakesTheReadyCaseAndLeavesTheOthers) {
    Channel<int> quiet(1);
    Channel<int> busy(1);
    ASSERT_EQ(busy.trySend(5), ChannelStatus::ok);
    ReceiveCase fromQuiet(quiet);
    ReceiveCase fromBusy(busy);
    FirstOfResult first = firstOf(Context::background(), fromQuiet, fromBusy);
    EXPECT_EQ(first.error, ContextError::none);
    // The index is the position of the case in the argument list, counted from 0.
    EXPECT_EQ(first.index, 1u);
    EXPECT_EQ(fromBusy.value, 5);
    EXPECT_FALSE(fromQuiet.value);

    // A closed channel is a ready case.
    quiet.close();
    ReceiveCase again(quiet);
    ReceiveCase stillEmpty(busy);
    // busy was emptied by the first call, so the closed channel is the only case that can
    // complete.
    first = firstOf(Context::background(), stillEmpty, again);
    EXPECT_EQ(first.index, 1u);
    EXPECT_EQ(again.status, ChannelStatus::closed);
}

TEST(FirstOf, EndsWithTheContextOrAnotherContextsEnd) {
    ManualClock clock;
    const Context root = Context::background(clock);
    Channel<int> channel(0);

    // Runs on the manual clock, so the 2 s pass only at the advance below.
    auto timer = withTimeout(root, 2s);
    auto waiting = std::async(std::launch::async, [&] {
        ReceiveCase receive(channel);
        DoneCase timeout(timer.context);
        return firstOf(root, receive, timeout);
    });
    ASSERT_TRUE(eventually([&] { return clock.nextTimer().has_value(); }));
    // Lets the waiter park. Should the advance still come first, the context has already ended and
    // the result is the same.
    std::this_thread::sleep_for(10ms);
    clock.advance(2s);
    FirstOfResult first = waiting.get();
    // The context that ended belongs to a DoneCase, not to the firstOf call itself, so it counts
    // as a completed case and not as an error.
    EXPECT_EQ(first.error, ContextError::none);
    EXPECT_EQ(first.index, 1u);

    auto [ctx, cancel] = withCancel(root);
    auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
        ReceiveCase receive(channel);
        return firstOf(ctx, receive);
    });
    std::this_thread::sleep_for(10ms);
    cancel();
    // Here the call's own context ends, and that is reported through error.
    EXPECT_EQ(cancelled.get().error, ContextError::cancelled);
    // Neither wait left anything parked: a send still finds no receiver.
    EXPECT_EQ(channel.trySend(1), ChannelStatus::wouldBlock);
}

TEST(FirstOf, AReceiveThatLosesConsumesNothing) {
    // One waiter receives from two rendezvous channels while two senders offer at once: exactly
    // one send is taken; the other, cancelled once the waiter is done, keeps its value.
    for (int round = 0; round < 200; ++round) {
        Channel<int> left(0);
        Channel<int> right(0);
        auto [senders, stopSenders] = withCancel(Context::background());
        // The task holds references to the context and the channel, so both futures must be
        // finished before the round's locals go away. The value is copied, and kept shows
        // afterwards whether the send took it.
        auto offer = [&senders = senders](Channel<int>& channel, int value) {
            return std::async(std::launch::async, [&senders, &channel, value] {
                int kept = value;
                ChannelStatus status = channel.send(senders, std::move(kept));
                return std::make_pair(status, kept);
            });
        };
        auto leftOffer = offer(left, 1);
        auto rightOffer = offer(right, 2);
        ReceiveCase fromLeft(left);
        ReceiveCase fromRight(right);
        FirstOfResult first = firstOf(Context::background(), fromLeft, fromRight);
        // Either sender may win a round, so the expectations below follow from the value received.
        const int received = first.index == 0 ? *fromLeft.value : *fromRight.value;
        // Frees the losing sender, which has no receiver and would otherwise block its get() below
        // for good. It must wait until firstOf has returned, or it could cancel both offers.
        stopSenders();
        const auto leftResult = leftOffer.get();
        const auto rightResult = rightOffer.get();
        const auto& winner = received == 1 ? leftResult : rightResult;
        const auto& loser = received == 1 ? rightResult : leftResult;
        ASSERT_EQ(winner.first, ChannelStatus::ok);
        ASSERT_EQ(loser.first, ChannelStatus::cancelled);
        // If 1 was received, the loser is the right-hand offer and must still hold 2.
        ASSERT_EQ(loser.second, received == 1 ? 2 : 1);
    }
}

TEST(FirstOf, SendCaseKeepsItsValueWhenItLoses) {
    Channel<std::string> full(1);
    ASSERT_EQ(full.trySend("first"), ChannelStatus::ok);
    Channel<std::string> source(1);
    ASSERT_EQ(source.trySend("ready"), ChannelStatus::ok);

    std::string offered = "second";
    SendCase send(full, offered);
    ReceiveCase receive(source);
    // full has no room and source has a value, so only the receive at index 1 can complete.
    FirstOfResult first = firstOf(Context::background(), send, receive);
    EXPECT_EQ(first.index, 1u);
    EXPECT_EQ(offered, "second");

    // Once room appears, the send case completes and moves the value in.
    EXPECT_EQ(full.tryReceive().value, "first");
    SendCase sendAgain(full, offered);
    // The slot freed above lets the same string go in, which shows that the lost attempt had not
    // taken it.
    EXPECT_EQ(firstOf(Context::background(), sendAgain).index, 0u);
    EXPECT_EQ(sendAgain.status, ChannelStatus::ok);
    EXPECT_EQ(full.tryReceive().value, "second");
}

}  // namespace
}  // namespace corvane
