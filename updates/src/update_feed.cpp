/*
 * Turns the text of an update feed into a checked UpdateFeed, finds the feed URL that belongs to a
 * channel, and compares build numbers. A feed is refused as a whole: the size limit, the JSON
 * decoding and the field checks end in the same UpdateFeedError. The channel lookup goes from a
 * folder's bundle information to the list compiled in as CORVANE_UPDATE_FEEDS, and gives nullopt
 * when either step finds nothing. Parsing and comparison share one definition of a build number.
 */
#include "corvane/updates/update_feed.hpp"

#include <algorithm>
#include <cstdlib>

#include "corvane/platform/json.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/sentences.hpp"

#ifndef CORVANE_UPDATE_FEEDS
#define CORVANE_UPDATE_FEEDS ""
#endif

namespace corvane::updates {

namespace {

struct UpdateFeedRecord {
    std::string identifier;
    std::string build;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = UpdateFeedRecord;
        return std::tuple{json::field("identifier", &S::identifier),
                          json::field("build", &S::build), json::field("url", &S::url),
                          json::field("size", &S::size), json::field("sha256", &S::sha256)};
    }
};

// Eighteen digits at most keep std::stoull in isHigherBuild within range: the largest value,
// 999999999999999999, is far below the 64-bit limit of about 1.8e19.
constexpr std::size_t maximumBuildDigits = 18;
constexpr std::size_t maximumFeedURLLength = 2048;

bool isDecimalBuild(std::string_view build) {
    return !build.empty() && build.size() <= maximumBuildDigits &&
           std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isFeedDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An https URL without spaces or control characters.
bool isFeedURL(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && url.size() <= maximumFeedURLLength &&
           url.starts_with(scheme) && std::all_of(url.begin(), url.end(), [](char c) {
               // Through the cast, bytes from 0x80 up count as above 0x20 and pass; where char is
               // signed they would otherwise be negative and be refused.
               return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
           });
}

[[noreturn]] void refuseFeed() {
    throw UpdateFeedError(std::string(updateFeedInvalidSentence));
}

}  // namespace

UpdateFeed parseUpdateFeed(std::string_view text) {
    if (text.size() > maximumFeedBytes) refuseFeed();
    UpdateFeedRecord record;
    try {
        record = json::decode<UpdateFeedRecord>(text);
    } catch (const json::DecodeError&) {
        refuseFeed();
    }
    if (record.identifier.empty() || !isDecimalBuild(record.build) || !isFeedURL(record.url) ||
        record.size == 0 || record.size > maximumArchiveBytes || !isFeedDigest(record.sha256))
        refuseFeed();
    return {record.identifier, record.build, record.url, record.size, record.sha256};
}

std::optional<std::string> feedURLOf(std::string_view channel) {
#ifdef CORVANE_TEST_BUILD
    if (const char* url = std::getenv("CORVANE_UPDATER_FEED_URL")) return std::string(url);
#endif
    // With "a=U1;b=U2?k=v", channel b gives "U2?k=v": an entry is split at its first equals sign
    // only, so a URL may hold more of them, but no semicolon. The first matching entry wins, and
    // one without an equals sign is passed over.
    constexpr std::string_view feeds = CORVANE_UPDATE_FEEDS;
    for (std::size_t start = 0; start < feeds.size();) {
        std::size_t end = feeds.find(';', start);
        if (end == std::string_view::npos) end = feeds.size();
        const std::string_view entry = feeds.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && entry.substr(0, equals) == channel)
            return std::string(entry.substr(equals + 1));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> feedURLOfFolder(const std::filesystem::path& folder) {
    const std::optional<std::string> channel = bundleInfoValue(folder, "CorvaneUpdateChannel");
    if (!channel) return std::nullopt;
    return feedURLOf(*channel);
}

bool isHigherBuild(std::string_view candidate, std::string_view current) {
    // Both texts are checked before std::stoull, which throws on text without digits. A malformed
    // candidate is never higher, while a valid one beats a malformed current build. The comparison
    // is by number, so 10 is higher than 9.
    if (!isDecimalBuild(candidate)) return false;
    if (!isDecimalBuild(current)) return true;
    return std::stoull(std::string(candidate)) > std::stoull(std::string(current));
}

}  // namespace corvane::updates
