// Careful file operations for recordings and upload staging: private folders, the volume's free
// space, size and digest of regular files without following symbolic links, and crash-safe writes
// of small record files. Folders are 0700 and files 0600.
//
// Failures of their own are the bare cases of RecordingFiles::Failure, which carry no sentence
// for the user; the caller chooses one. Every other failure is the file layer's error (or the JSON
// reader's), passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

class RecordingFiles {
  public:
    RecordingFiles() = delete;

    class Failure : public std::exception {
      public:
        enum class Case {
            invalid,   // not a folder, not a regular file, a symbolic link, a record too large
            full,      // free space unknown or too small
            mismatch,  // stored data differs from what was declared
            missing,   // expected data is absent
        };
        explicit Failure(Case which) noexcept : case_(which) {}
        Case which() const noexcept { return case_; }
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const noexcept { return case_ == other.case_; }

      private:
        Case case_;
    };

    // The largest record file read() accepts, and the size of one read while hashing.
    static constexpr std::size_t maximumRecordBytes = 262'144;
    static constexpr std::size_t hashChunkBytes = 262'144;

    // Creates the folder and its missing parents (0700) and sets the folder itself to 0700. A
    // symbolic link or anything but a folder there is `invalid`. There is no backup flag on this
    // system, so `excludeFromBackup` changes nothing.
    static void prepareDirectory(const std::filesystem::path& folder, bool excludeFromBackup);
    // Bytes free for this user on the volume holding `location`; `full` when it cannot be told.
    static std::int64_t availableBytes(const std::filesystem::path& location);
    // The size of a regular file that is not a symbolic link; anything else is `invalid`.
    static std::int64_t size(const std::filesystem::path& file);
    // SHA-256 of the file as 64 lower-case hexadecimal digits, read in chunks of hashChunkBytes.
    // A stop request ends it before the next chunk with std::system_error(operation_aborted).
    static std::string hash(const std::filesystem::path& file, std::stop_token stop = {});
    // Flushes the folder itself to storage; a link or non-folder is `invalid`.
    static void synchronizeDirectory(const std::filesystem::path& folder);
    // Replaces the file atomically with `contents`, created 0600, and flushes it and its folder.
    // An existing folder or symbolic link at the path is `invalid` and left unchanged.
    static void writeData(ByteView contents, const std::filesystem::path& file);

    // Reads one JSON record of at most maximumRecordBytes bytes (`invalid` beyond).
    template <class Record>
    static Record read(const std::filesystem::path& file) {
        return json::decode<Record>(asText(readBoundedRecordFile(file)));
    }
    // Writes the record as compact JSON with writeData, "/" written as "\/" as the phone's
    // encoder writes it.
    template <class Record>
    static void write(const Record& record, const std::filesystem::path& file) {
        json::EncodeOptions options;
        options.escapeSlash = true;
        const std::string text = json::encode(record, options);
        writeData(asBytes(text), file);
    }

    // Replaces how free space is measured, for tests that need an exact or unknown figure
    // (nullopt from the source reads as unknown). An empty function restores the volume's own.
    using AvailableBytesSource =
        std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;
    static void setAvailableBytesSource(AvailableBytesSource source);

  private:
    static Bytes readBoundedRecordFile(const std::filesystem::path& file);
};

}  // namespace corvane::core
