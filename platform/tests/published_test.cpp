/*
 * Tests a value that tells its subscribers about each change. Setting it runs the callbacks first
 * and stores afterwards, and a subscription lasts as long as its token, which may be cancelled,
 * reset or destroyed, even from inside a callback.
 */
#include "corvane/platform/published.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(Published, ObserversSeeEachNewValueBeforeItIsStored) {
    Published<std::string> name{"first"};
    std::vector<std::string> told;
    auto token = name.subscribe(
        [&](const std::string& next) { told.push_back(next + " replacing " + name.value()); });
    EXPECT_TRUE(told.empty());  // the current value is not delivered
    name.set("second");
    name.set("third");
    EXPECT_EQ(told, (std::vector<std::string>{"second replacing first", "third replacing second"}));
    EXPECT_EQ(name.value(), "third");
}

TEST(Published, SubscriptionEndsWithItsToken) {
    Published<int> count{0};
    int first = 0;
    int second = 0;
    std::optional<Published<int>::Subscription> secondToken;
    auto firstToken = count.subscribe([&](const int&) {
        ++first;
        secondToken.reset();  // ends another subscription while the change is being told
    });
    secondToken = count.subscribe([&](const int&) { ++second; });
    count.set(1);
    EXPECT_EQ(first, 1);
    // The first callback runs first and drops the second subscription, which must then be skipped
    // although the same change is still being delivered.
    EXPECT_EQ(second, 0);

    firstToken.cancel();
    count.set(2);
    EXPECT_EQ(first, 1);
    {
        auto scoped = count.subscribe([&](const int&) { ++second; });
        count.set(3);
    }
    count.set(4);
    // Only `set(3)` fell within the scoped token's life; `set(4)` came after it.
    EXPECT_EQ(second, 1);
    // A token that outlives its value is harmless.
    auto survivor = std::make_unique<Published<int>>(0)->subscribe([](const int&) {});
    survivor.cancel();
}

}  // namespace
}  // namespace corvane
