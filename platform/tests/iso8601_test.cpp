/*
 * Checks the conversions between ISO 8601 texts and instants against tables of exact values.
 * parse() gives whole Unix seconds with nanoseconds, or nothing for a refused text;
 * parseMilliseconds() takes a narrower form and gives one signed count. formatMilliseconds()
 * writes such a count in UTC, and its texts are read back to close the circle.
 * millisecondsOfSeconds() turns a double, counted from a reference second, into the same unit.
 * Values before 1970 need the most care, as reading a text cuts toward zero while the seconds of a
 * double go toward the past.
 */
#include "corvane/platform/iso8601.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::iso8601 {
namespace {

// The zone offset is subtracted to reach UTC: 13:25:30+0200 and 09:55:30-0130 both give 11:25:30Z.
// Fraction digits fill nine places, so .5 is 500'000'000, and digits past the ninth are dropped.
TEST(Iso8601Test, ReadsTheWrittenForms) {
    struct Case {
        const char* text;
        std::int64_t unixSeconds;
        std::int32_t nanoseconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2026-12-19T11:25:30Z", 1'797'679'530, 0},
        {"2026-12-19T11:25:30.5Z", 1'797'679'530, 500'000'000},
        {"2026-12-19T11:25:30.123Z", 1'797'679'530, 123'000'000},
        {"2026-12-19T11:25:30.123456789Z", 1'797'679'530, 123'456'789},
        {"2026-12-19T11:25:30.1234567891234Z", 1'797'679'530, 123'456'789},
        {"2026-12-19T13:25:30+0200", 1'797'679'530, 0},
        {"2026-12-19T13:25:30.25+02:00", 1'797'679'530, 250'000'000},
        {"2026-12-19T09:55:30-0130", 1'797'679'530, 0},
        {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
        {"1969-12-31T23:59:59Z", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Instant> instant = parse(c.text);
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(instant);
        EXPECT_EQ(instant->unixSeconds, c.unixSeconds);
        EXPECT_EQ(instant->nanoseconds, c.nanoseconds);
    }
}

TEST(Iso8601Test, RefusesEverythingElse) {
    // Near misses of the accepted forms: no zone, a space for the T, a point without digits, an
    // offset without minutes, with 60 minutes or with 24 hours, a day or time that does not exist.
    // 2023 has no 29 February, and second 60 is refused too.
    for (const char* text :
         {"", "2026-12-19", "2026-12-19T11:25:30", "2026-12-19 11:25:30Z", "2026-12-19T11:25:30.Z",
          "2026-12-19T11:25:30+02", "2026-12-19T11:25:30+0260", "2026-12-19T11:25:30+2400",
          "2026-13-19T11:25:30Z", "2023-02-29T11:25:30Z", "2026-12-19T24:00:00Z",
          "2026-12-19T11:60:30Z", "2026-12-19T11:25:60Z", "2026-12-19T11:25:30Zjunk",
          "2026-12-19T11:25:30+02:00:00", "+2026-12-19T11:25:30Z"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(Iso8601Test, LaterTextsAreLaterInstants) {
    // The earlier text has the larger nanoseconds, so comparing must look at the seconds first.
    EXPECT_LT(*parse("2026-12-19T11:25:30.999999999Z"), *parse("2026-12-19T11:25:31Z"));
    EXPECT_EQ(*parse("2026-12-19T12:25:30+01:00"), *parse("2026-12-19T11:25:30Z"));
}

TEST(Iso8601Test, ReadsTheInternetFormToWholeMilliseconds) {
    struct Case {
        const char* text;
        std::int64_t milliseconds;
    };
    // An offset of -02:30 adds 9000 seconds: 1'772'357'400 becomes 1'772'366'400. For
    // 23:59:58.0001 the exact value is -1999.9 ms, which is cut to -1999.
    const Case cases[] = {
        {"2026-03-01T09:30:00Z", 1'772'357'400'000},
        {"2026-03-01T09:30:00.250+01:00", 1'772'353'800'250},
        {"2026-03-01T09:30:00.2509999Z", 1'772'357'400'250},  // cut, never rounded
        {"2026-03-01T09:30:00.5-02:30", 1'772'366'400'500},
        {"1970-01-01T00:00:00.001Z", 1},
        // Before 1970 the exact value is cut toward zero as well.
        {"1969-12-31T23:59:59.999Z", -1},
        {"1969-12-31T23:59:59.9995Z", 0},
        {"1969-12-31T23:59:58.0001Z", -1999},
        {"0000-01-01T00:00:00Z", -62'167'219'200'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseMilliseconds(c.text), c.milliseconds);
    }
    // The compact zone, a missing zone and a date alone are not the internet form.
    for (const char* text : {"2026-03-01T09:30:00+0100", "2026-03-01T09:30:00", "2026-03-01",
                             "2026-03-01T09:30:00.Z", "2026-03-01T09:30:00+01:0"})
        EXPECT_FALSE(parseMilliseconds(text)) << text;
}

TEST(Iso8601Test, WritesMillisecondsInUtcAndReadsThemBack) {
    struct Case {
        std::int64_t milliseconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'772'353'800'250, "2026-03-01T08:30:00.250Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatMilliseconds(c.milliseconds), c.text);
        EXPECT_EQ(parseMilliseconds(c.text), c.milliseconds) << c.text;
    }
    // One millisecond beyond either end of the years 0000 to 9999 the year takes a fifth digit or
    // a sign; these two texts are checked in writing alone.
    EXPECT_EQ(formatMilliseconds(253'402'300'800'000), "10000-01-01T00:00:00.000Z");
    EXPECT_EQ(formatMilliseconds(-62'167'219'200'001), "-0001-12-31T23:59:59.999Z");
}

TEST(Iso8601Test, SecondsOfADoubleBecomeMillisecondsByTheirShortestText) {
    constexpr std::int64_t reference = 978'307'200;  // 2001-01-01
    struct Case {
        double seconds;
        std::int64_t milliseconds;
    };
    // The reference is added to the whole seconds: 978'307'200 + 789'314'607 = 1'767'621'807.
    // Cutting the held binary value would give 511 ms. Results beyond 64 bits stop at the end of
    // the range instead of overflowing.
    const Case cases[] = {
        // 789314607.512 is held as 789314607.51199996...: its shortest text keeps .512.
        {789'314'607.512, (reference + 789'314'607) * 1000 + 512},
        {0.0, reference * 1000},
        {1.0009, reference * 1000 + 1000},
        {-0.5, reference * 1000 - 500},
        {-0.0005, reference * 1000 - 1},  // toward the past
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(millisecondsOfSeconds(c.seconds, reference), c.milliseconds) << c.seconds;
    EXPECT_EQ(formatMilliseconds(millisecondsOfSeconds(789'314'607.512, reference)),
              "2026-01-05T14:03:27.512Z");
}

}  // namespace
}  // namespace corvane::iso8601
