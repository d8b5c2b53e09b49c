/*
 * Checks random bytes and integers by length and spread, and the Uuid type by setting its
 * operations against one another. A random Uuid goes out as text and must come back equal through
 * parse, while a fixed array of sixteen bytes is the reference for the accepted spellings.
 * Ordering and hashing are then checked on values that parse made, so those results rest on parse
 * working.
 */
#include "corvane/platform/random.hpp"
#include "corvane/platform/uuid.hpp"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RandomTest, BytesHaveTheAskedLengthAndDiffer) {
    for (std::size_t size : {0u, 1u, 16u, 1000u, 70000u})
        EXPECT_EQ(randomBytes(size).size(), size);
    // Two fair draws of 32 bytes match with a chance of 1 in 2^256, so equality here means
    // repeated output.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    std::set<std::uint64_t> values;
    for (int i = 0; i < 64; ++i)
        values.insert(randomUInt64());
    EXPECT_EQ(values.size(), 64u);
    // Every bit position takes both values across a few thousand bytes.
    Bytes bytes = randomBytes(4096);
    std::uint8_t seenOne = 0, seenZero = 0;
    for (std::uint8_t byte : bytes) {
        seenOne |= byte;
        // The complement is worked out as an int, so the cast cuts it back to eight bits: 0x0f
        // gives 0xf0. A bit stuck at one would leave its place in seenZero clear.
        seenZero |= static_cast<std::uint8_t>(~byte);
    }
    EXPECT_EQ(seenOne, 0xff);
    EXPECT_EQ(seenZero, 0xff);
}

TEST(UuidTest, RandomIsVersionFourInUpperCaseText) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid uuid = Uuid::random();
        std::string text = uuid.text();
        ASSERT_EQ(text.size(), Uuid::textLength);
        EXPECT_EQ(text[14], '4') << text;
        // In E621E1F8-C36C-495A-93FC-0C247A3E6E5F, index 14 is the 4 and index 19 the 9. Version 4
        // fixes the first; the variant's top bits 10 leave 8, 9, A or B for the second.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        for (char c : text)
            EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseIsStrict) {
    const Uuid expected(std::array<std::uint8_t, 16>{0xe6, 0x21, 0xe1, 0xf8, 0xc3, 0x6c, 0x49, 0x5a,
                                                     0x93, 0xfc, 0x0c, 0x24, 0x7a, 0x3e, 0x6e,
                                                     0x5f});
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"e621E1f8-C36c-495a-93FC-0c247A3E6e5F", true},
        {"E621E1F8C36C495A93FC0C247A3E6E5F", false},       // no hyphens
        {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},   // hyphen one place early
        {"E621E1F8-C36C-495A-93FC0-C247A3E6E5F", false},   // hyphen one place late
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},    // too short
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", false},  // too long
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
        {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},  // not hexadecimal
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5 ", false},
        {"E621E1F8-C36C-495A-93FC+0C247A3E6E5F", false},
        {"E621E1F8-C36C-495A-93FC--C247A3E6E5F", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Uuid::parse(c.text), c.valid ? std::optional(expected) : std::nullopt);
    }
    EXPECT_EQ(expected.text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(UuidTest, OrderAndHashFollowTheBytes) {
    // The one nonzero byte is last in low and first in high. Comparing from the first byte, 0x00
    // against 0x01 puts low below high; comparing from the last would reverse them.
    Uuid low = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
    Uuid high = *Uuid::parse("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(Uuid(), low);
    EXPECT_LT(low, high);
    EXPECT_EQ(std::hash<Uuid>{}(low), std::hash<Uuid>{}(*Uuid::parse(low.text())));
    EXPECT_NE(std::hash<Uuid>{}(low), std::hash<Uuid>{}(high));
}

}  // namespace
}  // namespace corvane
