// The relay on a TestExecutor: the test plays the phone, the agent side and the audience window,
// and moves the manual clock.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>

#include "corvane/core/presentation_relay.hpp"
#include "corvane/platform/test_executor.hpp"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using Relay = PresentationRelay;

// The end of one relay operation, filled in on the test executor.
template <class T>
struct Ending {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    // Rethrows the stored exception to learn its kind. Nothing comes back both while the operation
    // waits and after it succeeded, so compare with a kind to prove a failure. An exception of
    // another type escapes from here into the test.
    std::optional<PresentationRelayError::Kind> failure() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const PresentationRelayError& relayError) {
            return relayError.kind();
        }
    }
};

PresentationShowReport runningReport(std::uint64_t sequence, std::string showID = "show") {
    PresentationShowReport report;
    report.deck = "deck";
    report.showID = std::move(showID);
    report.sequence = sequence;
    report.revision = "r";
    report.position = {"A", 0};
    report.running = true;
    return report;
}

// The optional is dereferenced unchecked, which this route allows: start gives nothing for a route
// without slides, and this one has two.
PresentationShow startedShow() {
    return *PresentationShow::start("show", {"r", {{"A", 2, false}, {"B", 1, false}}},
                                    std::nullopt);
}

struct RelayFixture : ::testing::Test {
    // Declared before the relay, because members are initialised in order and the relay is created
    // on this executor.
    TestExecutor test;
    std::shared_ptr<Relay> relay = Relay::create(test.executor());

    // Spawns the operation and runs what is ready without moving the clock, so one that needs a
    // timeout or another call comes back unfinished. The ending is shared with the completion
    // handler, which may fill it in much later.
    template <class T>
    std::shared_ptr<Ending<T>> start(asio::awaitable<T> operation) {
        auto ending = std::make_shared<Ending<T>>();
        asio::co_spawn(test.executor(), std::move(operation),
                       [ending](std::exception_ptr error, T value) {
                           ending->done = true;
                           ending->error = error;
                           if (!error) ending->value = std::move(value);
                       });
        test.runReady();
        return ending;
    }
    // For operations that finish without the clock moving: the handler refers to a local, so it
    // may not outlive this call. ASSERT_TRUE leaves this helper alone; the calling test goes on.
    void run(asio::awaitable<void> operation) {
        bool done = false;
        asio::co_spawn(test.executor(), std::move(operation), [&done](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            done = true;
        });
        test.runReady();
        ASSERT_TRUE(done);
    }
    // Needs an operation that finishes at once, since the value is taken out right after.
    // ASSERT_TRUE cannot be used here, as it needs a function returning void.
    template <class T>
    T now(asio::awaitable<T> operation) {
        auto ending = start(std::move(operation));
        EXPECT_TRUE(ending->done);
        if (ending->error) std::rethrow_exception(ending->error);
        return std::move(*ending->value);
    }
    // Plays the phone checking in. With no known generation the watch returns at once, while the
    // tests that pass the current generation get one that waits.
    Relay::Watched watchNow(std::optional<PresentationShowReport> report,
                            std::vector<PresentationControlReceipt> receipts = {}) {
        return now(
            relay->watch("phone", std::nullopt, std::move(report), std::move(receipts), 20s));
    }
};

TEST_F(RelayFixture, ControlReachesThePhoneAndReturnsItsReceiptAndNewReport) {
    watchNow(runningReport(5));
    auto control = start(relay->control(PresentationCommand::next(), std::nullopt, std::nullopt,
                                        std::nullopt, "cmd", 15s));
    EXPECT_FALSE(control->done);
    // The phone's next watch collects the control. The sender gave neither show nor sequence, yet
    // it arrives addressed to the reported show and pinned to 5, the sequence last reported.
    const Relay::Watched taken = watchNow(runningReport(5));
    ASSERT_EQ(taken.controls.size(), 1u);
    EXPECT_EQ(taken.controls[0].expectedSequence, 5u);
    EXPECT_EQ(taken.controls[0].showID, "show");
    EXPECT_EQ(taken.controls[0].commandID, "cmd");
    EXPECT_FALSE(control->done);

    // The receipt travels in with the next watch and is matched by the id cmd; the sender then
    // gets it together with the report of sequence 6 from the same watch.
    const PresentationControlReceipt receipt{"cmd", PresentationControlOutcome::applied(), 6};
    watchNow(runningReport(6), {receipt});
    ASSERT_TRUE(control->done);
    ASSERT_TRUE(control->value) << "failed";
    EXPECT_EQ(control->value->receipt, receipt);
    EXPECT_EQ(control->value->report.sequence, 6u);

    // The stored receipt answers a repeat at once, queuing nothing.
    const auto repeat = now(relay->control(PresentationCommand::next(), std::nullopt, std::nullopt,
                                           std::nullopt, "cmd", 15s));
    EXPECT_EQ(repeat.receipt, receipt);
    EXPECT_TRUE(watchNow(std::nullopt).controls.empty());

    // A jump is not pinned to a sequence.
    auto jump = start(relay->control(PresentationCommand::jump("B"), std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, 15s));
    const Relay::Watched jumped = watchNow(std::nullopt);
    ASSERT_EQ(jumped.controls.size(), 1u);
    EXPECT_FALSE(jumped.controls[0].expectedSequence);
    EXPECT_EQ(jumped.controls[0].commandID.size(), 36u);
    // The phone took the jump but never sent a receipt, so the sender's own 15 s timeout ends it.
    test.advance(15s);
    EXPECT_EQ(jump->failure(), PresentationRelayError::Kind::unanswered);
}

// Expiry in the queue runs apart from the sender's timeout: both senders are ready to wait 30 s,
// but a control the phone has not fetched within 10 s is no longer handed out.
TEST_F(RelayFixture, QueuedControlsExpireAfterTenSeconds) {
    watchNow(runningReport(1));
    auto first = start(relay->control(PresentationCommand::end(), std::nullopt, std::nullopt,
                                      std::nullopt, "old", 30s));
    test.advance(100ms);
    auto second = start(relay->control(PresentationCommand::end(), std::nullopt, std::nullopt,
                                       std::nullopt, "young", 30s));
    test.advance(9900ms);  // "old" is 10.0 s old, "young" 9.9 s
    const Relay::Watched taken = watchNow(std::nullopt);
    ASSERT_EQ(taken.controls.size(), 1u);
    EXPECT_EQ(taken.controls[0].commandID, "young");
    test.advance(30s);
    EXPECT_EQ(first->failure(), PresentationRelayError::Kind::unanswered);
}

TEST_F(RelayFixture, NoShowAndTimeoutZero) {
    auto none = start(relay->control(PresentationCommand::next(), std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, 15s));
    EXPECT_EQ(none->failure(), PresentationRelayError::Kind::noShow);
    auto ended = runningReport(1);
    ended.running = false;
    watchNow(ended);
    EXPECT_FALSE(now(relay->show(std::nullopt)));

    // With a running show a zero timeout gives unanswered instead of noShow, and the next watch
    // shows that nothing stays queued behind it.
    watchNow(runningReport(1));
    auto zero = start(relay->control(PresentationCommand::next(), std::nullopt, std::nullopt,
                                     std::nullopt, "z", 0s));
    EXPECT_EQ(zero->failure(), PresentationRelayError::Kind::unanswered);
    EXPECT_TRUE(watchNow(std::nullopt).controls.empty());
}

TEST_F(RelayFixture, NewerWatchOfAControllerEndsTheOlder) {
    const std::uint64_t generation = watchNow(runningReport(1)).generation;
    auto older = start(relay->watch("phone", generation, std::nullopt, {}, 20s));
    EXPECT_FALSE(older->done);
    // The same controller name replaces the waiting watch, which ends normally with no controls;
    // the control queued later goes to the newer one.
    auto newer = start(relay->watch("phone", generation, std::nullopt, {}, 20s));
    ASSERT_TRUE(older->done);
    EXPECT_TRUE(older->value->controls.empty());
    EXPECT_FALSE(newer->done);
    auto control = start(relay->control(PresentationCommand::back(), std::nullopt, std::nullopt,
                                        std::nullopt, "b", 15s));
    ASSERT_TRUE(newer->done);
    EXPECT_EQ(newer->value->controls.size(), 1u);

    // A quiet watch ends with its hold, a change ends it at once.
    auto quiet = start(relay->watch("phone", generation, std::nullopt, {}, 20s));
    test.advance(19s);
    EXPECT_FALSE(quiet->done);
    test.advance(1s);
    EXPECT_TRUE(quiet->done);
    auto changed = start(relay->watch("phone", generation, std::nullopt, {}, 20s));
    // Ends the watch without the clock moving. The generation is exactly one higher, so the
    // control and the watches in between have not raised it.
    run(relay->changed());
    ASSERT_TRUE(changed->done);
    EXPECT_EQ(changed->value->generation, generation + 1);
    test.advance(15s);
    EXPECT_TRUE(control->done);
}

TEST_F(RelayFixture, KeepsTheNewest256Receipts) {
    std::vector<PresentationControlReceipt> receipts;
    for (int i = 0; i < 257; ++i)
        receipts.push_back({"id" + std::to_string(i), PresentationControlOutcome::applied(), 1});
    watchNow(runningReport(1), {receipts.begin(), receipts.begin() + 256});
    watchNow(std::nullopt, {receipts[0]});  // stored again: evicts nothing
    // The 257th id pushes out id0, even though id0 was just sent again: a repeat does not renew
    // its age.
    watchNow(std::nullopt, {receipts[256]});
    // A sender using a stored id is answered at once, so a finished control means the receipt is
    // still kept.
    const auto answer = [&](const std::string& id) {
        return start(relay->control(PresentationCommand::end(), std::nullopt, std::nullopt,
                                    std::nullopt, id, 15s));
    };
    EXPECT_TRUE(answer("id1")->done);
    EXPECT_TRUE(answer("id256")->done);
    EXPECT_FALSE(answer("id0")->done);  // evicted: waits for a receipt again
}

TEST_F(RelayFixture, EventsEndAtChangesAndAtADeadlinePassedAsleep) {
    const Relay::Events start0 = now(relay->events(0, 0, 0s));
    auto waiting = start(relay->events(start0.generation, start0.reports, 25s));
    EXPECT_FALSE(waiting->done);
    watchNow(runningReport(1));
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->value->reports, 1u);

    auto asleep = start(relay->events(0, 1, 25s));
    // 30 s of sleep outlast the 25 s deadline; a timer on a clock that stops during sleep would
    // still be waiting.
    test.suspend(30s);  // the boot clock moves while the machine sleeps
    EXPECT_TRUE(asleep->done);

    auto closing = start(relay->events(0, 1, 25s));
    run(relay->close());
    EXPECT_TRUE(closing->done);
}

TEST_F(RelayFixture, HandOffToTheMacAndBack) {
    watchNow(runningReport(3));
    PresentationHandoff handoff{"offer", "deck", startedShow()};
    auto offer = start(relay->offerHandoff(handoff, "phone", 15s));
    const Relay::HostWork work = now(relay->hostEvents(20s));
    ASSERT_TRUE(work.offer);
    EXPECT_EQ(*work.offer, handoff);
    // Accepting ends the offer with true and moves the show: the phone's side no longer has one,
    // and the host owner is the controller that made the offer.
    run(relay->answerHandoff("offer", true, runningReport(3)));
    ASSERT_TRUE(offer->done);
    EXPECT_TRUE(*offer->value);
    EXPECT_FALSE(now(relay->show(std::nullopt)));
    EXPECT_EQ(now(relay->hostOwner()), "phone");

    // Controls to the Mac take the same path in mirror image: hostEvents hands them out, and a
    // hostReport with a receipt for m1 ends the waiting sender. The report beside it becomes the
    // host show, now at sequence 4.
    const PresentationControl control{"m1", "show", std::nullopt, PresentationCommand::next()};
    auto hostControl = start(relay->hostControl(control, 15s));
    const Relay::HostWork controls = now(relay->hostEvents(20s));
    ASSERT_EQ(controls.controls.size(), 1u);
    EXPECT_EQ(controls.controls[0], control);
    const PresentationControlReceipt receipt{"m1", PresentationControlOutcome::applied(), 4};
    run(relay->hostReport(runningReport(4), {receipt}, std::nullopt));
    ASSERT_TRUE(hostControl->done);
    EXPECT_EQ(*hostControl->value, receipt);
    EXPECT_EQ(now(relay->hostShow())->sequence, 4u);

    // The request waits until the Mac, told by the takeback flag, sends its final show.
    auto takeBack = start(relay->takeBack(15s));
    EXPECT_TRUE(now(relay->hostEvents(20s)).takeback);
    // Moved on by one step, so that the equality below proves the relay returns the show in the
    // final report and not the one first offered.
    PresentationShow ended = startedShow();
    ended.apply({"m2", "show", std::nullopt, PresentationCommand::next()}, false);
    run(relay->hostReport(std::nullopt, {}, ended));
    ASSERT_TRUE(takeBack->done);
    EXPECT_EQ(takeBack->value, ended);
    EXPECT_FALSE(now(relay->hostOwner()));
    // With no owner left there is nothing to take back, which gives an empty result instead of an
    // error.
    EXPECT_FALSE(now(relay->takeBack(15s)));
}

TEST_F(RelayFixture, ANewerOfferReplacesTheFirst) {
    auto first = start(relay->offerHandoff({"one", "deck", startedShow()}, "phone", 15s));
    // Twice as long as the first, so it is still open when the first runs out at 15 s.
    auto second = start(relay->offerHandoff({"two", "deck", startedShow()}, "phone", 30s));
    run(relay->answerHandoff("one", true, std::nullopt));  // no longer open: ignored
    EXPECT_FALSE(now(relay->hostOwner()));
    test.advance(15s);
    ASSERT_TRUE(first->done);
    // An offer without an answer ends as false, not with an error as an unanswered control does.
    EXPECT_FALSE(*first->value);
    EXPECT_EQ(now(relay->hostWork()).offer->id, "two");
    run(relay->answerHandoff("two", false, std::nullopt));
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(*second->value);
    EXPECT_FALSE(now(relay->hostWork()).offer);
}

TEST_F(RelayFixture, MacReceiptsBeyond256DropTheOldestNeverTheNewOnes) {
    auto offer = start(relay->offerHandoff({"o", "deck", startedShow()}, "phone", 15s));
    run(relay->answerHandoff("o", true, std::nullopt));
    std::vector<PresentationControlReceipt> old;
    for (int i = 0; i < 256; ++i)
        old.push_back({"old" + std::to_string(i), PresentationControlOutcome::applied(), 1});
    run(relay->hostReport(std::nullopt, old, std::nullopt));

    auto waiting =
        start(relay->hostControl({"new", "show", std::nullopt, PresentationCommand::end()}, 15s));
    // The 257th receipt must both be kept and reach the sender waiting for it; trimming the wrong
    // end would drop it before the match.
    const PresentationControlReceipt fresh{"new", PresentationControlOutcome::applied(), 2};
    run(relay->hostReport(std::nullopt, {fresh}, std::nullopt));
    ASSERT_TRUE(waiting->done);
    ASSERT_TRUE(waiting->value) << "the Mac applied it, yet the sender was told nothing changed";
    EXPECT_EQ(*waiting->value, fresh);
    // The oldest made room: its sender now waits and times out.
    auto evicted =
        start(relay->hostControl({"old0", "show", std::nullopt, PresentationCommand::end()}, 1s));
    auto kept =
        start(relay->hostControl({"old1", "show", std::nullopt, PresentationCommand::end()}, 1s));
    EXPECT_TRUE(kept->done);
    test.advance(1s);
    EXPECT_EQ(evicted->failure(), PresentationRelayError::Kind::unanswered);
}

}  // namespace
}  // namespace corvane::core
