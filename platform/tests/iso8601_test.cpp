#include "corvane/platform/iso8601.hpp"

#include <gtest/gtest.h>

namespace corvane::iso8601 {
namespace {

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
        ASSERT_TRUE(instant);
        EXPECT_EQ(instant->unixSeconds, c.unixSeconds);
        EXPECT_EQ(instant->nanoseconds, c.nanoseconds);
    }
}

TEST(Iso8601Test, RefusesEverythingElse) {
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
    EXPECT_LT(*parse("2026-12-19T11:25:30.999999999Z"), *parse("2026-12-19T11:25:31Z"));
    EXPECT_EQ(*parse("2026-12-19T12:25:30+01:00"), *parse("2026-12-19T11:25:30Z"));
}

}  // namespace
}  // namespace corvane::iso8601
