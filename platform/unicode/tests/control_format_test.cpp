#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::utf8 {
namespace {

// The table of control and format characters agrees with ICU's character data on every scalar.
TEST(ControlOrFormat, AgreesWithIcuOnEveryScalar) {
    int disagreements = 0;
    for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        const auto category = u_charType(static_cast<UChar32>(scalar));
        const bool expected = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
        if (isControlOrFormat(scalar) != expected && ++disagreements <= 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(scalar);
    }
    EXPECT_EQ(disagreements, 0);
}

// The table of White_Space characters agrees with ICU's character data on every scalar.
TEST(WhiteSpace, AgreesWithIcuOnEveryScalar) {
    int disagreements = 0;
    for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        const bool expected = u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
        if (unicode::isWhiteSpaceScalar(scalar) != expected && ++disagreements <= 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(scalar);
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace corvane::utf8
