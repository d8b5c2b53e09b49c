/*
 * Checks NameCollator, which orders, matches and searches names by the rules of a locale, against
 * small sets of names with known answers. Ordering is tested through compare, used as a sort
 * predicate, and through sortKey, whose keys must order as compare does. Matching has two
 * strengths: same and contains ignore case but keep accents, while containsIgnoringDiacritics
 * drops both. Each test builds its own collator, so no state passes between them.
 */
#include "corvane/platform/collation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::unicode {
namespace {

TEST(NameCollatorTest, OrdersNamesAsAFileBrowser) {
    const NameCollator collator("en_US");
    std::vector<std::string> names = {"build 10", "Beta",  "build 9", "alpha", "Alpha 2",
                                      "alpha 10", "Émile", "Zeta",    "eve"};
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return collator.compare(a, b) < 0;
    });
    // Digit runs order by value, so 9 precedes 10. Accents weigh less than letters: Émile precedes
    // eve because m comes before v.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha 2", "alpha 10", "Beta", "build 9",
                                               "build 10", "Émile", "eve", "Zeta"}));
    EXPECT_EQ(collator.compare("Work", "work"), std::weak_ordering::equivalent);
    // Accents still count at this strength.
    EXPECT_NE(collator.compare("resume", "résumé"), std::weak_ordering::equivalent);
}

TEST(NameCollatorTest, SameNameIgnoresCaseOnly) {
    const NameCollator collator("en");
    EXPECT_TRUE(collator.same("Work", "work"));
    EXPECT_TRUE(collator.same("ÉCOLE", "école"));
    EXPECT_FALSE(collator.same("ecole", "école"));
    // Equal numeric value is not enough to be the same name, and neither is a difference of one
    // trailing space.
    EXPECT_FALSE(collator.same("Folder 2", "Folder 02"));
    EXPECT_FALSE(collator.same("Work", "Work "));
}

TEST(NameCollatorTest, ContainsIgnoresCase) {
    const NameCollator collator("en");
    EXPECT_TRUE(collator.contains("Claude", "laud"));
    EXPECT_TRUE(collator.contains("~/Projects/API", "projects/api"));
    EXPECT_TRUE(collator.contains("CAFÉ bar", "café"));
    EXPECT_FALSE(collator.contains("cafe bar", "café"));
    EXPECT_FALSE(collator.contains("Claude", "claudes"));
    // An empty needle matches nothing here, unlike std::string::find, which would report position
    // 0.
    EXPECT_FALSE(collator.contains("Claude", ""));
    EXPECT_FALSE(collator.contains("", "a"));
}

TEST(NameCollatorTest, PrimaryContainmentIgnoresDiacriticsToo) {
    const NameCollator collator("en");
    EXPECT_TRUE(collator.containsIgnoringDiacritics("Resume.pdf", "résumé"));
    EXPECT_TRUE(collator.containsIgnoringDiacritics("cafe bar", "CAFÉ"));
    EXPECT_FALSE(collator.containsIgnoringDiacritics("Resume.pdf", "resumes"));
    EXPECT_FALSE(collator.containsIgnoringDiacritics("Resume.pdf", ""));
}

TEST(NameCollatorTest, SortKeysOrderAsCompareDoes) {
    const NameCollator collator("en");
    const std::vector<std::string> names = {"File 2", "file 10", "Éclair", "eclair", "b", "A"};
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            // Since <=> binds tighter than <, this compares the two "less than" answers. The loops
            // visit each pair both ways round, so a wrong tie shows up too.
            EXPECT_EQ(collator.sortKey(a) <=> collator.sortKey(b) < 0, collator.compare(a, b) < 0)
                << a << " / " << b;
        }
    }
}

TEST(NameCollatorTest, LocaleComesFromTheEnvironmentOrFallsBack) {
    // An unknown locale still orders and compares.
    const NameCollator fallback("xx_YY.UTF-8@mod");
    EXPECT_TRUE(fallback.compare("file 2", "File 10") < 0);
    // The value depends on the machine running the test, so only its presence is checked.
    EXPECT_FALSE(currentCollationLocale().empty());
}

}  // namespace
}  // namespace corvane::unicode
