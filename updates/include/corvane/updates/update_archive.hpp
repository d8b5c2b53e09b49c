// The archive an update is downloaded as (a tar file, gzip or xz compressed), read entry by entry
// through libarchive with each entry checked before anything is done with it: only files,
// folders and symbolic links, every path relative and below the folder, links that stay inside
// it, no hard links, no set-user-ID or set-group-ID program, and at most so many entries and
// bytes. Each refusal is one fixed sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/platform/bytes.hpp"

struct archive_entry;

namespace corvane::updates {

// The unpacked folder's limits.
inline constexpr std::uint64_t maximumUnpackedBytes = 4ull * 1024 * 1024 * 1024;
inline constexpr std::size_t maximumArchiveEntries = 100'000;

class UpdateArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class UpdateArchiveReader {
  public:
    // Reads the archive in the file at `path` or in `data` (which must outlive the reader);
    // throws UpdateArchiveError "The update archive is not valid." when it does not open.
    static UpdateArchiveReader openFile(const std::filesystem::path& path);
    static UpdateArchiveReader openMemory(ByteView data);
    ~UpdateArchiveReader();
    UpdateArchiveReader(UpdateArchiveReader&&) noexcept;
    UpdateArchiveReader& operator=(UpdateArchiveReader&&) noexcept;

    // One checked entry. `path` is below the folder, without "./" prefixes or a trailing "/";
    // none for the folder itself. `header` is libarchive's, valid until the next call of next().
    struct Entry {
        std::optional<std::string> path;
        archive_entry* header = nullptr;
    };
    // The next entry, checked; none at the end of the archive. Throws UpdateArchiveError with the
    // sentence of the first rule it breaks.
    std::optional<Entry> next();
    // Hands the data of the entry next() returned to `write` block by block (its bytes and their
    // offset in the file); throws UpdateArchiveError "The update archive could not be unpacked."
    // when reading fails or `write` answers false.
    void readData(const std::function<bool(ByteView block, std::int64_t offset)>& write);

    struct Reader;

  private:
    explicit UpdateArchiveReader(std::unique_ptr<Reader> reader);
    std::unique_ptr<Reader> reader_;
};

// The path of an entry as stored, below the folder: "./" prefixes and trailing "/" dropped,
// none for the folder itself. Throws UpdateArchiveError for a missing path, an absolute one and
// one with empty, "." or ".." components.
std::optional<std::string> archiveEntryPath(const char* stored);

}  // namespace corvane::updates
