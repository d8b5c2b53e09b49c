/*
 * Checks that the feed parser takes a well-formed feed and throws for malformed or out-of-range
 * ones, and that builds are compared by number.
 */
#include "corvane/updates/update_feed.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

// `size` goes in without quotes, so "-1" or "0" reaches the parser as a JSON number, while the
// other values are strings.
std::string feedText(const std::string& build, const std::string& url, const std::string& size,
                     const std::string& digest) {
    return R"({"identifier":"net.halberk.corvane.host","build":")" + build + R"(","url":")" + url +
           R"(","size":)" + size + R"(,"sha256":")" + digest + R"("})";
}

// Exactly 64 lowercase digits; the refused list tries uppercase ones and 63 of them.
const std::string digest(64, 'c');

TEST(UpdateFeedTest, ReadsACompleteFeedAndRefusesEverythingElse) {
    const UpdateFeed feed =
        parseUpdateFeed(feedText("12", "https://updates.example/C.tar.gz", "100", digest));
    EXPECT_EQ(feed.identifier, "net.halberk.corvane.host");
    EXPECT_EQ(feed.build, "12");
    EXPECT_EQ(feed.url, "https://updates.example/C.tar.gz");
    EXPECT_EQ(feed.size, 100u);
    EXPECT_EQ(feed.sha256, digest);

    // Some entries sit just past a limit: 1073741825 is 1 GiB plus one byte, and the long build
    // has 19 digits. The second-last JSON object names `identifier` twice, which is refused
    // instead of letting one of them win.
    const std::string refused[] = {
        feedText("12", "http://updates.example/C.tar.gz", "100", digest),
        feedText("12", "https://updates.example/C tar.gz", "100", digest),
        feedText("12", "https://", "100", digest),
        feedText("1.2", "https://u/C", "100", digest),
        feedText("", "https://u/C", "100", digest),
        feedText("1234567890123456789", "https://u/C", "100", digest),
        feedText("12", "https://u/C", "0", digest),
        feedText("12", "https://u/C", "1073741825", digest),
        feedText("12", "https://u/C", "-1", digest),
        feedText("12", "https://u/C", "100", std::string(64, 'C')),
        feedText("12", "https://u/C", "100", std::string(63, 'c')),
        R"({"build":"12","url":"https://u/C","size":1,"sha256":")" + digest + R"("})",
        R"({"identifier":"a","identifier":"b","build":"12","url":"https://u/C","size":1,"sha256":")" +
            digest + R"("})",
        "[]",
        std::string(maximumFeedBytes + 1, ' '),
    };
    // The trace is cut because the last text is longer than maximumFeedBytes.
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_THROW(parseUpdateFeed(text), UpdateFeedError);
    }
}

// As text "10" would sort before "9". A current build that is no number loses to a valid
// candidate, but such a candidate never wins.
TEST(UpdateFeedTest, ComparesBuildNumbersAsNumbers) {
    const struct {
        const char* candidate;
        const char* current;
        bool higher;
    } cases[] = {
        {"10", "9", true},  {"9", "10", false},         {"8", "8", false},
        {"08", "8", false}, {"8", "not a build", true}, {"x", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHigherBuild(c.candidate, c.current), c.higher)
            << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace corvane::updates
