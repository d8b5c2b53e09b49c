// A content-addressed cache of deck files on devices other than the Mac, and the preparation of
// a deck: every file its manifest names is made present in the cache, downloading what is
// missing through a caller's operation and checking each download against its digest.
//
// The cache is one flat folder (0700); each file is named by the lower-case hexadecimal SHA-256
// of its contents. Only such 64-character names are cached: any other digest text (from a
// manifest, outside input) has no place in the folder, so it never becomes a file name.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/presentation_library_records.hpp"
#include "corvane/platform/actor.hpp"

namespace corvane::core {

// Why a preparation or an insert failed; `what()` is the sentence shown to the user.
class PresentationPreparationError : public std::runtime_error {
  public:
    enum class Kind { missing, corrupt };

    static PresentationPreparationError missing(std::vector<std::string> keys);
    static PresentationPreparationError corrupt();

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& keys() const noexcept { return keys_; }
    bool operator==(const PresentationPreparationError& other) const {
        return kind_ == other.kind_ && keys_ == other.keys_;
    }

  private:
    PresentationPreparationError(Kind kind, std::vector<std::string> keys, std::string message);
    Kind kind_;
    std::vector<std::string> keys_;
};

class PresentationAssetCache : public Actor {
  public:
    PresentationAssetCache(const asio::any_io_executor& executor, std::filesystem::path folder);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Whether a digest text is one the cache can hold: 64 lower-case hexadecimal characters.
    static bool isCacheable(std::string_view sha256);

    // Where the file of that digest lies (whether or not it exists); none for a digest that is
    // not cacheable.
    std::optional<std::filesystem::path> url(std::string_view sha256) const;
    asio::awaitable<bool> contains(std::string sha256);
    // Moves a downloaded file into the cache after checking its digest. A mismatch deletes the
    // file and throws the corrupt error; a file already cached is kept and the download deleted.
    asio::awaitable<void> insert(std::filesystem::path file, std::string sha256);
    // Deletes every entry of the folder whose name is not in `names`.
    asio::awaitable<void> retain(std::set<std::string> names);

  private:
    asio::awaitable<bool> containsOnStrand(std::string sha256);
    asio::awaitable<void> insertOnStrand(std::filesystem::path file, std::string sha256);
    asio::awaitable<void> retainOnStrand(std::set<std::string> names);

    std::filesystem::path folder_;
};

struct PresentationPreparation {
    // Fetches one Mac file to a new local file and returns its path. Ends with
    // std::system_error(asio::error::operation_aborted) when cancelled.
    using Download = std::function<asio::awaitable<std::filesystem::path>(const std::string&)>;

    // Makes every asset and rendered output of the manifest present in the cache, in order, with
    // at most two download attempts per file; returns each item key's cached file. Throws the
    // missing error naming the keys that could not be prepared, or
    // std::system_error(asio::error::operation_aborted) when cancelled.
    static asio::awaitable<std::map<std::string, std::filesystem::path>> prepare(
        PresentationManifest manifest, PresentationAssetCache& cache, Download download);
};

}  // namespace corvane::core
