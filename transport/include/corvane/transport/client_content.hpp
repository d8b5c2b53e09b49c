// Content on the phone: the check of a URL request, the phone's local actions on its saved
// content, and the clean-up of abandoned downloads and installs (the records of the content poll
// and of the URL request are content_polls.hpp's). The session's own content calls are
// ClientSession::nextContent, completeContent, contentProgress and takeURLOpen (client.hpp).
//
// A content root is a folder the app names. Nothing inside it is reached through a symbolic link:
// every look-up and open below the root is made under the root's descriptor without following
// links, and every removal takes a link itself, never what it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// What the phone's polls say about themselves: it takes the history and link deliveries.
inline constexpr std::int64_t contentPollVersion = 2;
// The longest ".history.json" read back: no longer than the reply it came in.
inline constexpr std::size_t maximumContentHistoryFileBytes = 2097152;
// A URL request's expiry may lie this far ahead of the phone's clock: the Mac's 120 s and 5 s
// for a phone clock that runs behind the Mac's.
inline constexpr std::int64_t maximumURLOpenLeadSeconds = 125;
inline constexpr std::size_t urlOpenIDLength = 32;

inline constexpr std::string_view contentHistoryFile = ".history.json";
inline constexpr std::string_view contentRequestsFolder = ".requests";
inline constexpr std::string_view contentDownloadPrefix = ".download-";

// Checks a "url-open-next" reply at `nowUnix`: none when nothing is pending, else the request.
// Throws Error "Invalid URL response" for a reply that does not decode or is of another type,
// "Invalid URL request" for a URL that fails validOpenURL, an id that is not 32 characters, or an
// expiry not after now or more than 125 s ahead.
std::optional<URLOpenRequest> checkedURLOpen(std::string_view reply, std::int64_t nowUnix);

// Runs the app's own action on the saved content of `root`, under the content store lock:
// "list" (the saved manifests, newest first, their file lists written as null), "send", "show"
// and "open" (that site's manifest), "delete" (the site's folder), "purge" (the whole root) and
// "history" (the last delivery history received). Throws Error "Invalid content ID", "Delivery
// history unavailable", "Unknown content action", the saved-content sentences and FileError.
ContentResult localContent(const std::filesystem::path& root, const ContentCommand& command);

// Removes, with everything inside, each ".download-" and ".install-" entry of `root` but the one
// named `keep` (may be empty). A root that cannot be listed, and removals that fail, are left.
// The caller holds the content store lock.
void cleanupContentStaging(const std::filesystem::path& root, std::string_view keep);

}  // namespace corvane::transport
