// The one reader of ISO 8601 date-times that outside programs write into their records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::iso8601 {

// A point in time as whole seconds since 1970-01-01 00:00:00 UTC and the nanoseconds after them.
struct Instant {
    std::int64_t unixSeconds = 0;
    std::int32_t nanoseconds = 0;  // 0 to 999,999,999
    auto operator<=>(const Instant&) const = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of seconds of any length (kept to the
// nanosecond, further digits dropped), and the zone: "Z", "+HHMM" or "-HHMM", and leniently
// "+HH:MM" or "-HH:MM". Anything else, a field out of range included, is none.
std::optional<Instant> parse(std::string_view text);

// The strict internet form: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length, and the
// zone "Z", "+HH:MM" or "-HH:MM", read as whole milliseconds since 1970-01-01 00:00:00 UTC. The
// exact instant times 1,000 is cut toward zero, so digits past the millisecond never round.
// Anything else is none.
std::optional<std::int64_t> parseMilliseconds(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since 1970 (a year outside 0 to 9999 is written
// with as many digits as it needs, after a "-" when negative).
std::string formatMilliseconds(std::int64_t unixMilliseconds);

// The milliseconds since 1970 of a count of seconds since `referenceUnixSeconds`, read from the
// shortest decimal text that gives back the same double, so that 0.512 is 512 ms and not 511;
// cut toward the past, held within the 64-bit range. `seconds` must be finite.
std::int64_t millisecondsOfSeconds(double seconds, std::int64_t referenceUnixSeconds);

}  // namespace corvane::iso8601
