/*
 * Keeps presentation files in a folder under the SHA-256 digest of their content and fetches the
 * ones a presentation needs. Operations on the folder are run through the actor's strand.
 * Preparation lists the assets and rendered files of a manifest, downloads what the cache lacks,
 * and hands each file to the cache, which checks its digest before storing it. Keys that could not
 * be supplied are gathered and reported in one error at the end, while cancellation ends the work
 * with a system error of its own.
 */
#include "corvane/core/presentation_asset_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/core/sentences.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {
namespace {

std::string preparationMissingMessage(const std::vector<std::string>& keys) {
    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) joined += ", ";
        joined += keys[i];
    }
    // One key has a sentence without a count; the other takes the number of keys and then the
    // joined list, in that order.
    if (keys.size() == 1) return localized(sentences::table, sentences::assetNotPrepared, joined);
    return localized(sentences::table, sentences::assetsNotPrepared,
                     static_cast<std::int64_t>(keys.size()), joined);
}

[[noreturn]] void throwCancelled() {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

bool isCancellation(const std::system_error& error) {
    // Compares the whole error code, category included, so another error with the same number is
    // not taken for a cancellation.
    return error.code() == asio::error::make_error_code(asio::error::operation_aborted);
}

asio::awaitable<bool> preparationCancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Whether an asset path names a file of the deck folder: relative, with no empty component and
// none that leads up.
bool isInsideDeckFolder(std::string_view path) {
    // "img/a.png" passes; "/a.png", "../a.png", "img//a.png" and "img/" do not, the last because
    // its final component is empty.
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // For the last component slash is npos, and the oversized length is cut by substr to what
        // remains.
        std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

PresentationPreparationError::PresentationPreparationError(Kind kind, std::vector<std::string> keys,
                                                           std::string message)
    : std::runtime_error(std::move(message)), kind_(kind), keys_(std::move(keys)) {}

PresentationPreparationError PresentationPreparationError::missing(std::vector<std::string> keys) {
    // The message is made before the keys are moved into the error; the other order would leave it
    // with an empty list.
    std::string message = preparationMissingMessage(keys);
    return {Kind::missing, std::move(keys), std::move(message)};
}

PresentationPreparationError PresentationPreparationError::corrupt() {
    return {Kind::corrupt, {}, localized(sentences::table, sentences::assetHashMismatch)};
}

PresentationAssetCache::PresentationAssetCache(const asio::any_io_executor& executor,
                                               std::filesystem::path folder)
    : Actor(executor), folder_(std::move(folder)) {}

bool PresentationAssetCache::isCacheable(std::string_view sha256) {
    // A digest becomes a file name, so this test also keeps separators and dots out of the path.
    // Capital letters are refused, which gives one content one name.
    if (sha256.size() != 64) return false;
    for (char c : sha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Says where a file would be, not whether it is there. It reads folder_ alone, and prepare calls
// it directly without passing through the strand.
std::optional<std::filesystem::path> PresentationAssetCache::url(std::string_view sha256) const {
    if (!isCacheable(sha256)) return std::nullopt;
    return folder_ / std::string(sha256);
}

asio::awaitable<bool> PresentationAssetCache::contains(std::string sha256) {
    // Public operations come in pairs: this one wraps the OnStrand body, which should not be
    // called directly from elsewhere. Arguments are taken by value because the body may run after
    // the caller's own strings are gone.
    return onStrand(containsOnStrand(std::move(sha256)));
}

asio::awaitable<bool> PresentationAssetCache::containsOnStrand(std::string sha256) {
    std::optional<std::filesystem::path> location = url(sha256);
    co_return location&& files::exists(*location);
}

asio::awaitable<void> PresentationAssetCache::insert(std::filesystem::path file,
                                                     std::string sha256) {
    return onStrand(insertOnStrand(std::move(file), std::move(sha256)));
}

// Takes over the file: it is moved into the cache, or removed when its digest is wrong or the
// content is already there. Callers must not use the path after a successful insert.
asio::awaitable<void> PresentationAssetCache::insertOnStrand(std::filesystem::path file,
                                                             std::string sha256) {
    std::string actual = SHA256Hex::file(file);
    std::optional<std::filesystem::path> target = url(sha256);
    // The digest is computed from the file itself, so what gets stored under a name has that
    // content. An invalid digest has no target and ends the same way as a mismatch.
    if (actual != sha256 || !target) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw PresentationPreparationError::corrupt();
    }
    files::createFolders(folder_);
    // The name stands for the content, so an existing file needs no replacing and the new copy can
    // go.
    if (files::exists(*target)) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        co_return;
    }
    try {
        // Moving without replacing closes the gap between the test above and this line, in which
        // the target may have appeared.
        files::moveNoReplace(file, *target);
    } catch (const files::FileError& error) {
        // Another insert of the same content got there first: keep the cached file.
        if (error.kind() != files::FileErrorKind::exists) throw;
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    co_return;
}

asio::awaitable<void> PresentationAssetCache::retain(std::set<std::string> names) {
    return onStrand(retainOnStrand(std::move(names)));
}

// Removes entries whose names are not in the given set; an empty set therefore clears the folder.
// Failures are passed over, so this is a best-effort cleanup.
asio::awaitable<void> PresentationAssetCache::retainOnStrand(std::set<std::string> names) {
    // The folder itself is opened without following a link; entries are removed as names in it,
    // so a link inside is removed, never its target.
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that does not exist yet, or is itself a link, ends the call without an error.
    if (fd < 0) co_return;
    // From here on the listing owns the descriptor and closedir closes it; the explicit close is
    // for the case where fdopendir fails. The descriptor stays usable for unlinkat until then.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        co_return;
    }
    // Names are collected first and removed afterwards, because readdir need not give a reliable
    // listing of a folder that changes while it is read.
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!names.contains(name)) doomed.push_back(std::move(name));
    }
    for (const std::string& name : doomed) {
        // Linux answers EISDIR when a directory is unlinked as a file. The second call removes it
        // if it is empty; one with content stays.
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR) {
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        }
    }
    ::closedir(listing);
    co_return;
}

// Works through the items one after another, so an item whose digest was already fetched for an
// earlier one is found in the cache and not downloaded again.
asio::awaitable<std::map<std::string, std::filesystem::path>> PresentationPreparation::prepare(
    PresentationManifest manifest, PresentationAssetCache& cache, Download download) {
    struct Item {
        std::string key;
        std::optional<std::string> source;
        std::string sha256;
    };
    // The deck folder is the deck file's path without its last component: empty for a file
    // named without a folder, so its assets are named relative to the same place.
    std::string deckFolder;
    // The slash is kept: "talks/deck.md" gives "talks/", so an asset "img/a.png" is asked for as
    // "talks/img/a.png".
    if (std::size_t slash = manifest.deckFile.rfind('/'); slash != std::string::npos)
        deckFolder = manifest.deckFile.substr(0, slash + 1);
    std::vector<Item> items;
    for (const PresentationManifest::Asset& asset : manifest.assets) {
        // A path that would name a file outside the deck folder has no source: never asked for.
        std::optional<std::string> source;
        if (isInsideDeckFolder(asset.path)) source = deckFolder + asset.path;
        items.push_back({asset.path, std::move(source), asset.sha256});
    }
    if (manifest.rendered) {
        // Rendered files carry their own key and source; the source is used as it stands, without
        // the deck folder in front.
        for (const PresentationManifest::Rendered& rendered : *manifest.rendered)
            items.push_back({rendered.key, std::optional(rendered.file), rendered.sha256});
    }

    std::map<std::string, std::filesystem::path> result;
    std::vector<std::string> missing;
    for (const Item& item : items) {
        if (co_await preparationCancelled()) throwCancelled();
        std::optional<std::filesystem::path> location = cache.url(item.sha256);
        // An item without a source counts as missing even if its digest is already in the cache.
        if (!location || !item.source) {
            // No digest the cache can hold, or no file of the deck: never downloaded.
            missing.push_back(item.key);
            continue;
        }
        if (!co_await cache.contains(item.sha256)) {
            bool stored = false;
            // Two attempts in all. A digest mismatch thrown by insert counts as a failed attempt,
            // so a damaged download is fetched once more.
            for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
                if (co_await preparationCancelled()) throwCancelled();
                bool failed = false;
                // The handlers only note the failure, since C++ does not allow co_await inside a
                // catch block; the check for cancellation follows below. The system_error handler
                // must come first, as the general one would catch it too.
                try {
                    std::filesystem::path file = co_await download(*item.source);
                    co_await cache.insert(std::move(file), item.sha256);
                    stored = true;
                } catch (const std::system_error& error) {
                    if (isCancellation(error)) throwCancelled();
                    failed = true;
                } catch (const std::exception&) {
                    failed = true;
                }
                // A download that fails because of a cancellation may report some other error, so
                // the state is asked again before the failure counts as an ordinary one.
                if (failed && co_await preparationCancelled()) throwCancelled();
            }
            if (!stored) missing.push_back(item.key);
        }
        // When two items share a key, the later one replaces the earlier in the result.
        if (co_await cache.contains(item.sha256)) result.insert_or_assign(item.key, *location);
    }
    if (co_await preparationCancelled()) throwCancelled();
    // Thrown after the whole list has been tried, so the error names the missing keys together.
    // Cancellation was tested just before and takes precedence.
    if (!missing.empty()) throw PresentationPreparationError::missing(std::move(missing));
    co_return result;
}

}  // namespace corvane::core
