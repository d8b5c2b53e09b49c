// Stages clipboard entries for an upload to the Mac, one actor per root folder. Everything it
// makes lies directly inside the root: "staging-<UUID>" folders for entries given as bytes (gone
// when the call ends) and one "<UUID>" upload folder per upload holding only "upload.gz" once it
// is prepared, kept until discard().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/core/upload_records.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"

namespace corvane::core {

struct ClipboardUploadItem {
    std::string name;
    Bytes data;
};

struct PreparedClipboardUpload {
    std::filesystem::path directory;  // root/<the upload's id>
    std::filesystem::path body;       // directory/"upload.gz"
    FileUploadManifest manifest;
};

class ClipboardUploadPreparation : public Actor {
  public:
    ClipboardUploadPreparation(const asio::any_io_executor& executor, std::filesystem::path root);

    // Writes the entries into a staging folder, then prepares them as files.
    asio::awaitable<PreparedClipboardUpload> prepare(std::vector<ClipboardUploadItem> items);
    // Takes the files over: each is moved (or copied) into the upload folder and removed once the
    // body is built. A repeated name i (0-based) becomes "<i + 1>-<name>". Throws
    // RecordingFiles::Failure (invalid for 0 or over 256 files, a link, a non-regular file, over
    // 2^40 bytes or a bad name), the file layer's error, or operation_aborted when cancelled; a
    // failure leaves no upload folder.
    asio::awaitable<PreparedClipboardUpload> prepare(std::vector<UploadSource> sources);
    // Removes the upload folder when it lies directly inside the root and is named by a UUID;
    // otherwise, and on any failure, nothing.
    asio::awaitable<void> discard(PreparedClipboardUpload upload);

  private:
    asio::awaitable<PreparedClipboardUpload> prepareItemsOnStrand(
        std::vector<ClipboardUploadItem> items);
    asio::awaitable<PreparedClipboardUpload> prepareSourcesOnStrand(
        std::vector<UploadSource> sources);
    asio::awaitable<void> discardOnStrand(PreparedClipboardUpload upload);

    std::filesystem::path root_;
};

}  // namespace corvane::core
