/*
 * Hashes the same bytes as text, as data and from a file, and compares all three with the system's
 * sha256sum.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "corvane/core/sha256_hex.hpp"
#include "sha256sum.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::core::SHA256Hex;
using corvane::core::testing::systemSha256;

TEST(SHA256Hex, TextDataAndFilesAgreeWithTheSystemTool) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "corvane-sha-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    // Empty, around one piece, an exact multiple of the piece size, and more.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, SHA256Hex::filePieceBytes - 1,
                             2 * SHA256Hex::filePieceBytes, 2 * SHA256Hex::filePieceBytes + 7}) {
        std::string bytes(size, '\0');
        // Gives bytes that repeat only every 251 positions, starting 7, 138, 18, so lost or
        // shifted bytes change the digest.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        const fs::path file = folder / ("f" + std::to_string(size));
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string expected = systemSha256(bytes);
        EXPECT_EQ(SHA256Hex::text(bytes), expected);
        EXPECT_EQ(SHA256Hex::data(corvane::asBytes(bytes)), expected);
        EXPECT_EQ(SHA256Hex::file(file), expected) << size;
        // Checks the tool's answer itself: it must be 64 lower-case hex digits.
        EXPECT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(expected.size(), 64u);
    }
    // Composed and decomposed spellings are different bytes.
    EXPECT_NE(SHA256Hex::text("\xC3\xA9"), SHA256Hex::text("e\xCC\x81"));
    try {
        SHA256Hex::file(folder / "absent");
        FAIL() << "hashed a missing file";
    } catch (const std::system_error& error) {
        // A missing file must surface as an exception with the system's error code, not as the
        // digest of empty input.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    fs::remove_all(folder);
}

}  // namespace
