/*
 * Checks the padded, unpadded and URL-alphabet base64 codecs and the hex codec in both directions.
 * Well-formed input must match fixed texts or survive a round trip, and malformed input must give
 * an empty optional.
 */
#include "corvane/platform/bytes.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Bytes, Base64MatchesTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), toBytes(plain)) << encoded;
        // Without padding find() returns npos and substr keeps the whole text; "Zg==" becomes
        // "Zg".
        const std::string_view unpadded = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(base64EncodeUnpadded(asBytes(plain)), unpadded);
        EXPECT_EQ(base64DecodeUnpadded(unpadded), toBytes(plain)) << unpadded;
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(all)), all);
    // The bits of fb ff split into 62, 63 and, after two zero bits are added, 60. The first two
    // are the digits in which the alphabets differ.
    EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
    EXPECT_EQ(base64EncodeUnpadded(Bytes{0xfb, 0xff}), "+/8");
    // Longer inputs are encoded several bytes at a time: every length and alignment of a run.
    EXPECT_EQ(base64Encode(asBytes(std::string_view("foobarfoobarfoobar!"))),
              "Zm9vYmFyZm9vYmFyZm9vYmFyIQ==");
    for (std::size_t start = 0; start < 3; ++start)
        for (std::size_t length = 0; length <= 40; ++length) {
            // The offset is at least 250 - 40 - 2 = 208, so it never goes below zero.
            const ByteView piece = ByteView(all).subspan(250 - length - start, length);
            const Bytes expected(piece.begin(), piece.end());
            EXPECT_EQ(base64Decode(base64Encode(piece)), expected) << start << " " << length;
            EXPECT_EQ(base64UrlDecode(base64UrlEncode(piece)), expected) << start << " " << length;
        }
}

TEST(Bytes, DecodersRefuseNonCanonicalText) {
    // "Zh==" differs from "Zg==" only in bits that the single decoded byte does not use; accepting
    // both would give one value two spellings.
    for (std::string_view text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n",
                                  "Zg==Zg==", "-_8=", "Zm9v====", "====", "Z"})
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
    for (std::string_view text : {"Zg==", "-_9", "+/8", "Z", "Zh"})
        EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
    for (std::string_view text : {"Zg==", "+/8=", "-_8", "Z", "Zh", "Zm 9"})
        EXPECT_FALSE(base64DecodeUnpadded(text).has_value()) << text;
    EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(hexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
    // Odd length, a non-digit, a sign and a space.
    for (std::string_view text : {"0", "0g", "-1", " 0"})
        EXPECT_FALSE(hexDecode(text).has_value()) << text;
}

}  // namespace
}  // namespace corvane
