/*
 * Checks how localized() fills the placeholders of an English key, comparing whole results so that
 * text around the placeholders must survive too.
 */
#include "corvane/platform/localization.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Localization, GivesTheEnglishKeyWithItsPlaceholdersFilledInOrder) {
    EXPECT_EQ(localized("CorvaneCore", "A value is required."), "A value is required.");
    EXPECT_EQ(localized("CorvaneCore", "Enter at least %lld characters.", {2}),
              "Enter at least 2 characters.");
    EXPECT_EQ(localized("CorvaneCore", "Use at least %@.", {"1,000"}), "Use at least 1,000.");
    // Values are used up from left to right: 3, then "ten", then -30. The doubled %% takes no
    // value and comes out as one percent sign.
    EXPECT_EQ(localized("CorvaneCore", "%lld of %@ (%lld%%)", {3, "ten", -30}), "3 of ten (-30%)");
    std::int64_t length = 1000;
    EXPECT_EQ(localized("CorvaneCore", "Use at most %lld characters, %@.", length, "please"),
              "Use at most 1000 characters, please.");
    // A placeholder left without a value stays as written; a lone percent sign is kept.
    EXPECT_EQ(localized("CorvaneCore", "%lld and %@", {7}), "7 and %@");
    EXPECT_EQ(localized("CorvaneCore", "100% sure"), "100% sure");
}

}  // namespace
}  // namespace corvane
