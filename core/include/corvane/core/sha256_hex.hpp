// SHA-256 digests written as text: 64 lower-case hexadecimal characters, two per digest byte,
// high nibble first, with no prefix, separator or line end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"

namespace corvane::core {

struct SHA256Hex {
    // The text of a finished digest.
    static std::string digest(const Sha256Digest& digest);
    // The digest text of a buffer.
    static std::string data(ByteView bytes);
    // The digest text of a string's bytes exactly as stored (no normalisation, no terminator).
    static std::string text(std::string_view text);
    // The digest text of a file's contents, read in order in pieces of 256 KiB. A failure to open
    // or read throws std::system_error with the system's error number.
    static std::string file(const std::filesystem::path& path);

    // Bytes read from a file at a time.
    static constexpr std::size_t filePieceBytes = 262144;
};

}  // namespace corvane::core
