// Packs a local folder into one zip archive file: every file below the folder (empty folders as
// folder entries), with paths relative to it; symbolic links are neither followed nor stored.
#pragma once

#include <filesystem>

namespace corvane::core {

struct LocalDataArchive {
    LocalDataArchive() = delete;

    // Writes the archive to a temporary file beside `to` and moves it there without replacing:
    // an existing item at `to` fails the call (files::FileError, exists) and stays as it was. A
    // missing folder fails before anything is created. No temporary file is left on failure.
    static void zip(const std::filesystem::path& directory, const std::filesystem::path& to);
};

}  // namespace corvane::core
