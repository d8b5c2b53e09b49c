// Reads arbitrary bytes as an update feed: refused or read, never a crash, and a feed read has
// an https URL and an archive size within the limit.
#include <corvane/updates/update_feed.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto feed = corvane::updates::parseUpdateFeed(text);
        if (!feed.url.starts_with("https://") || feed.size == 0 ||
            feed.size > corvane::updates::maximumArchiveBytes || feed.sha256.size() != 64)
            std::abort();
        corvane::updates::isHigherBuild(feed.build, "1");
    } catch (const corvane::updates::UpdateFeedError&) {
    }
    return 0;
}
