#include "corvane/service/presentation_service.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using service_protocol::Protocol;

// A request that waits, asked to wait far beyond the callers' limit, and what it answers when
// nothing happened meanwhile.
struct HeldWait {
    Protocol protocol;
    std::string request;
    std::string answer;
};

// Each wait is held to 25 s on the service's clock: its deadline is 25 s away when it begins, it
// is still held a moment before, and it answers at 25 s with nothing changed.
TEST(PresentationServiceWaits, AWaitAskedBeyondTheCallersLimitIsHeldToTwentyFiveSeconds) {
    const std::vector<HeldWait> waits{
        {Protocol::serviceControl,
         R"({"action":"presentation-events","after":0,"reportsAfter":0,"waitMilliseconds":10000000})",
         R"({"generation":0,"reports":0})"},
        {Protocol::agentControl,
         R"({"action":"presentation-events","after":0,"waitMilliseconds":10000000})",
         R"({"generation":0,"reports":0})"},
        {Protocol::serviceControl,
         R"({"action":"presentation-mac-events","waitMilliseconds":10000000})",
         R"({"macControls":[],"takeback":false})"},
    };
    ASSERT_EQ(longestPresentationWait, 25s);
    for (const HeldWait& wait : waits) {
        SCOPED_TRACE(wait.request);
        const testing_support::TemporaryFolder folder;
        ManualClock clock;
        // Declared before the service, whose end (it stops the relay first) ends the wait even
        // when a check below fails and the clock is not moved to its deadline.
        std::future<std::string> answer;
        PresentationService presentations(folder / "Presentations", clock);
        answer = std::async(std::launch::async, [&] {
            return presentations.answerRequest(wait.protocol, wait.request, {});
        });
        // The wait has begun once its deadline is set on the clock (or has failed, if it answers
        // first).
        const auto given = std::chrono::steady_clock::now() + 60s;
        while (clock.pendingTimers() == 0 && answer.wait_for(1ms) == std::future_status::timeout &&
               std::chrono::steady_clock::now() < given) {
        }
        ASSERT_EQ(clock.untilNextTimer(), std::optional(longestPresentationWait));
        clock.advance(longestPresentationWait - 1ms);
        EXPECT_EQ(clock.untilNextTimer(), std::optional(1ms));
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
        clock.advance(1ms);
        // Only a safety net: the answer follows the advance at once.
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(answer.get(), wait.answer);
    }
}

}  // namespace
}  // namespace corvane::service
