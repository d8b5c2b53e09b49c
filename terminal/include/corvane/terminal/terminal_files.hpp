// The terminal service's files: private folders and atomically replaced private files, read
// back within a size limit, holding JSON records such as each terminal's "session.json".
//
// A symbolic link, a file where a folder belongs, anything but a regular file where a file
// belongs, and a file over the reader's limit are refused with TerminalFailure::storage; other
// system errors pass on as files::FileError, and records that do not decode as json::DecodeError.
#pragma once

#include <cstddef>
#include <filesystem>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::terminal {

struct TerminalFiles {
    TerminalFiles() = delete;

    // Creates the folder and its parents with mode 0700 and requires a real folder of mode 0700.
    static void directory(const std::filesystem::path& folder);
    // Replaces the file atomically with mode 0600, creating its folder first.
    static void writeData(ByteView data, const std::filesystem::path& file);
    static Bytes readData(const std::filesystem::path& file, std::size_t limit);

    template <class T>
    static T read(const std::filesystem::path& file, std::size_t limit) {
        Bytes data = readData(file, limit);
        return json::decode<T>(asText(data));
    }

    template <class T>
    static void write(const T& value, const std::filesystem::path& file) {
        writeData(asBytes(json::encode(value)), file);
    }
};

}  // namespace corvane::terminal
