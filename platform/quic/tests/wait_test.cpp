// When a waiter spins before it sleeps: the history of its last waits, fed with the durations a
// wait took, so that every rule is shown without real waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../src/wait.hpp"

namespace corvane::quic::detail {
namespace {

enum class Wait { shortOne, longOne, lostCore };

struct Case {
    const char* name;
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
        {"a new waiter", {}, true},
        {"one wait outlasting the spin", {longOne}, true},
        {"an idle waiter, after two waits outlasting the spin", {longOne, longOne}, false},
        {"an idle waiter, after a thousand", repeated({longOne}, 1000), false},
        {"a busy waiter, one wait in four outlasting the spin",
         repeated({shortOne, shortOne, shortOne, longOne}, 50), true},
        {"a waiter whose waits outlast the spin as often as not", repeated({shortOne, longOne}, 50),
         false},
        {"a spin that lost its core", {shortOne, shortOne, lostCore}, false},
        {"a lost core, then one short wait", {lostCore, shortOne}, false},
        // A busy waiter under load loses its core now and then; it spins again once its waits
        // are short again, however many times that happened.
        {"a lost core, then five short waits", joined({lostCore}, repeated({shortOne}, 5)), true},
        {"many lost cores, then five short waits",
         joined(repeated({lostCore, shortOne}, 100), repeated({shortOne}, 5)), true},
        {"a long idle time, then five short waits",
         joined(repeated({longOne}, 1000), repeated({shortOne}, 5)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinHistory history;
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
