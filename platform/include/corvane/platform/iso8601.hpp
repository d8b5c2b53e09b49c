// The one reader of ISO 8601 date-times that outside programs write into their records.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace corvane::iso8601
