// When a waiter spins before it sleeps: the history of its last waits, fed with the durations a
// wait took, so that every rule is shown without real waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../src/wait.hpp"

namespace corvane::quic::detail {
namespace {

enum class Wait { shortOne, longOne, lostCore };

using Waiter = SpinHistory::Waiter;

struct Case {
    const char* name;
    Waiter waiter;
    std::vector<Wait> waits;
    bool spinsNext;
};

// `count` times the waits `pattern` gives, in order.
std::vector<Wait> repeated(std::vector<Wait> pattern, int count) {
    std::vector<Wait> waits;
    for (int time = 0; time < count; ++time)
        waits.insert(waits.end(), pattern.begin(), pattern.end());
    return waits;
}

std::vector<Wait> joined(std::vector<Wait> first, const std::vector<Wait>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

TEST(SpinHistoryTest, AWaiterSpinsWhileItsWaitsAreShortAndSleepsWhileTheyAreNot) {
    using Wait::longOne, Wait::lostCore, Wait::shortOne;
    const std::vector<Case> cases = {
        {"a new loop", Waiter::loop, {}, true},
        {"a new caller", Waiter::caller, {}, true},
        {"a loop after one wait outlasting the spin", Waiter::loop, {longOne}, true},
        {"an idle loop, after two waits outlasting the spin",
         Waiter::loop,
         {longOne, longOne},
         false},
        {"an idle caller, after two", Waiter::caller, {longOne, longOne}, false},
        {"an idle loop, after a thousand", Waiter::loop, repeated({longOne}, 1000), false},
        {"a busy loop, one wait in four outlasting the spin", Waiter::loop,
         repeated({shortOne, shortOne, shortOne, longOne}, 50), true},
        {"a busy caller, one wait in four outlasting the spin", Waiter::caller,
         repeated({shortOne, shortOne, shortOne, longOne}, 50), true},
        {"a loop whose waits outlast the spin as often as not", Waiter::loop,
         repeated({shortOne, longOne}, 50), false},
        {"a loop whose spin lost its core", Waiter::loop, {shortOne, shortOne, lostCore}, false},
        {"a loop's lost core, then one short wait", Waiter::loop, {lostCore, shortOne}, false},
        // A busy loop under load loses its core now and then; it spins again once its waits are
        // short again, however many times that happened with its credit whole in between.
        {"a loop's lost core, then five short waits", Waiter::loop,
         joined({lostCore}, repeated({shortOne}, 5)), true},
        {"a loop's lost cores, each after its credit was whole again, then five short waits",
         Waiter::loop,
         joined(repeated(joined({lostCore}, repeated({shortOne}, 8)), 20),
                joined({lostCore}, repeated({shortOne}, 5))),
         true},
        {"a loop idle for long, then five short waits", Waiter::loop,
         joined(repeated({longOne}, 1000), repeated({shortOne}, 5)), true},
        // On cores that are always contended it loses its core again before its credit is
        // whole: each time, it sleeps for longer, up to as long as a caller.
        {"a loop's two lost cores in a row, then five short waits", Waiter::loop,
         joined({lostCore, shortOne, shortOne, shortOne, shortOne, shortOne, lostCore},
                repeated({shortOne}, 5)),
         false},
        {"a loop's two lost cores in a row, then nine short waits", Waiter::loop,
         joined({lostCore, shortOne, shortOne, shortOne, shortOne, shortOne, lostCore},
                repeated({shortOne}, 9)),
         true},
        {"a loop's many lost cores in a row, then twenty short waits", Waiter::loop,
         joined(repeated({lostCore, shortOne}, 100), repeated({shortOne}, 20)), false},
        {"a loop's many lost cores in a row, then forty short waits", Waiter::loop,
         joined(repeated({lostCore, shortOne}, 100), repeated({shortOne}, 40)), true},
        // A caller that lost its core leaves the cores to the loops for longer.
        {"a caller's lost core, then five short waits", Waiter::caller,
         joined({lostCore}, repeated({shortOne}, 5)), false},
        {"a caller's lost core, then forty short waits", Waiter::caller,
         joined({lostCore}, repeated({shortOne}, 40)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinHistory history(c.waiter);
        for (Wait wait : c.waits) {
            if (wait == lostCore) {
                history.contended();
            } else {
                history.record(wait == shortOne ? spinBudget / 2 : spinBudget * 3);
            }
        }
        EXPECT_EQ(history.worthSpinning(), c.spinsNext);
    }
}

}  // namespace
}  // namespace corvane::quic::detail
