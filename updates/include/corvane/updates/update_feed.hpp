// The update feed: one small JSON record per channel naming the newest Corvane build and where
// its archive lies, signed with Ed25519 by the release key (the 64-byte signature is a file of
// its own beside the feed, at the feed's URL with ".sig" appended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::updates {

// A larger feed is not read.
inline constexpr std::size_t maximumFeedBytes = 1024 * 1024;
// A larger archive is refused before its download starts.
inline constexpr std::uint64_t maximumArchiveBytes = 1024ull * 1024 * 1024;

struct UpdateFeed {
    std::string identifier;  // "net.halberk.corvane.host"
    std::string build;       // the build number, decimal digits
    std::string url;         // the archive, https only
    std::uint64_t size = 0;  // the archive's size in bytes
    std::string sha256;      // the archive's SHA-256, lower-case hexadecimal
};

struct UpdateFeedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a feed's text; throws UpdateFeedError ("The update feed is not valid.") for anything but
// a record with every member, a build of 1 to 18 decimal digits, an "https://" URL of at most
// 2,048 characters, a size from 1 to maximumArchiveBytes and a 64-digit lower-case digest.
UpdateFeed parseUpdateFeed(std::string_view text);

// The feed URL of the update channel `channel` as the build sets it (CORVANE_UPDATE_FEEDS,
// "channel=url" entries; a test build takes CORVANE_UPDATER_FEED_URL from the environment first),
// or none: such a build cannot be updated.
std::optional<std::string> feedURLOf(std::string_view channel);
// The feed URL of the channel the Corvane folder `folder` follows ("CorvaneUpdateChannel" of its
// information file), or none.
std::optional<std::string> feedURLOfFolder(const std::filesystem::path& folder);

// Whether the build number `candidate` is higher than `current` (both decimal digits; a current
// build that is not a number counts as older than any).
bool isHigherBuild(std::string_view candidate, std::string_view current);

}  // namespace corvane::updates
