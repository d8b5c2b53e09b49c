/*
 * Turns ISO 8601 date-times into counts of time since 1970 in UTC and back, by integer arithmetic
 * on days and digits. Both parsing functions share one strict reader, which yields whole seconds
 * and a view of the fraction's digits; they differ in the precision they keep and the zones they
 * take. Formatting runs the other way, splitting a count with floored divisions before the day
 * number becomes a date. Rounding differs by entry point: parsed milliseconds are cut toward zero,
 * those from a double toward the past.
 */
#include "corvane/platform/iso8601.hpp"

#include <fmt/core.h>

#include <charconv>
#include <limits>

namespace corvane::iso8601 {

namespace {

// Reads exactly `count` decimal digits at `at`.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // On failure `at` and `value` may be left part way, so a caller must give up rather than try
    // another form from there.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t end = at + count; at < end; ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool literal(std::string_view text, std::size_t& at, char expected) {
    if (at >= text.size() || text[at] != expected) return false;
    ++at;
    return true;
}

bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must already be within 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, so that a leap day falls at the end of its year; January
    // and February belong to the year before.
    year -= month <= 2;
    // Division truncates, so 399 is taken off first to round negative years down: year -1 gives
    // era -1 and year 399 of it.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61 for
    // March, April and May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the era is 4 and the day of the era 135,080: 584,388 + 135,080 - 719,468 = 0.
    return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

// The parts of one date-time text: the whole seconds since 1970 in UTC, the fraction's digits
// and whether the zone was written in the internet form ("Z" or with a colon).
struct DateTimeText {
    std::int64_t unixSeconds = 0;
    // Views the text given to read, so it must not outlive that text; empty when no fraction was
    // written.
    std::string_view fraction;
    bool internetZone = false;
};

std::optional<DateTimeText> read(std::string_view text) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') ||
        !digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) ||
        !literal(text, at, ':') || !digits(text, at, 2, second))
        return std::nullopt;
    // The month is checked before daysInMonth uses it. A leap second (:60) and hour 24 are
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;

    DateTimeText result;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first) return std::nullopt;
        result.fraction = text.substr(first, at - first);
    }

    std::int64_t offsetSeconds = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
        result.internetZone = true;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '+' ? 1 : -1;
        ++at;
        int offsetHours = 0, offsetMinutes = 0;
        if (!digits(text, at, 2, offsetHours)) return std::nullopt;
        // The colon is optional here: "+0100" is read too, but leaves internetZone false, which
        // parseMilliseconds refuses.
        if (at < text.size() && text[at] == ':') {
            ++at;
            result.internetZone = true;
        }
        if (!digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    // Anything left after the zone, even a space, makes the whole text invalid.
    if (at != text.size()) return std::nullopt;

    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted because local time east of UTC runs ahead:
    // 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
    result.unixSeconds = days * 86'400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return result;
}

// The first `count` digits of a fraction as a number, padded with zeros.
std::int64_t leadingDigits(std::string_view fraction, std::size_t count) {
    // "5" with a count of 3 gives 500, and "1239" gives 123: further digits are dropped, not
    // rounded.
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return value;
}

bool anyNonZeroAfter(std::string_view fraction, std::size_t count) {
    return fraction.size() > count &&
           fraction.substr(count).find_first_not_of('0') != std::string_view::npos;
}

// Milliseconds since 1970 of whole seconds, the first three digits of a fraction and whether
// digits after them are not all zero: the exact value cut toward zero.
std::int64_t millisecondsTowardZero(std::int64_t unixSeconds, std::int64_t milliseconds,
                                    bool finerRest) {
    // For 1969-12-31T23:59:59.9985Z this is -1000 + 998 = -2, while the exact value is -1.5; cut
    // toward zero it becomes -1.
    const std::int64_t whole = unixSeconds * 1000 + milliseconds;
    // Below zero, a finer rest makes the exact value lie between `whole` and `whole` + 1.
    return whole < 0 && finerRest ? whole + 1 : whole;
}

// Year, month and day of a count of days since 1970-01-01 (the inverse of daysFromCivil).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    // Takes the leap days out before dividing by 365. Day 1460 is the leap day ending year 3:
    // (1460 - 1) / 365 = 3, where a plain division would give 4.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of daysFromCivil: day 31 of the March-based year gives (155 + 2) /
    // 153 = 1, April, and then day 1.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// Rounds down for a positive divisor, where plain division goes toward zero: -1 by 1000 gives -1,
// not 0. Remainders taken from it are therefore never negative.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) {
    const std::optional<DateTimeText> read = iso8601::read(text);
    if (!read) return std::nullopt;
    // Nine digits make at most 999,999,999, which fits 32 bits. The fraction counts forward from
    // the whole second before 1970 too: 23:59:59.5Z on 1969-12-31 gives -1 and 500,000,000.
    return Instant{read->unixSeconds, static_cast<std::int32_t>(leadingDigits(read->fraction, 9))};
}

std::optional<std::int64_t> parseMilliseconds(std::string_view text) {
    const std::optional<DateTimeText> read = iso8601::read(text);
    if (!read || !read->internetZone) return std::nullopt;
    return millisecondsTowardZero(read->unixSeconds, leadingDigits(read->fraction, 3),
                                  anyNonZeroAfter(read->fraction, 3));
}

// -1 becomes second -1 with 999 milliseconds, then day -1 with second 86,399:
// 1969-12-31T23:59:59.999Z.
std::string formatMilliseconds(std::int64_t unixMilliseconds) {
    const std::int64_t seconds = floorDivide(unixMilliseconds, 1000);
    const std::int64_t milliseconds = unixMilliseconds - seconds * 1000;
    const std::int64_t days = floorDivide(seconds, 86'400);
    const std::int64_t secondOfDay = seconds - days * 86'400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    // The sign is written apart so that the padding covers the year's digits alone: -5 becomes
    // "-0005". The parsers here take only unsigned four-digit years, so others do not read back.
    return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year < 0 ? "-" : "",
                       year < 0 ? -year : year, month, day, secondOfDay / 3600,
                       secondOfDay / 60 % 60, secondOfDay % 60, milliseconds);
}

std::int64_t millisecondsOfSeconds(double seconds, std::int64_t referenceUnixSeconds) {
    // The shortest decimal text of the double in plain notation: "-12.5", "789314607.512".
    char buffer[400];
    // Working on decimal digits avoids binary rounding: 1.005 * 1000 falls just below 1005 as a
    // double and would be cut to 1004. Fixed notation of a finite double stays under 400
    // characters.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);

    // Whole seconds beyond any 64-bit millisecond count are held at its ends.
    constexpr std::int64_t limitSeconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    std::int64_t wholeSeconds = 0;
    for (const char digit : whole) {
        wholeSeconds = wholeSeconds * 10 + (digit - '0');
        // Checked after each digit, so the next multiplication by ten cannot overflow. The
        // reference plays no part once this limit is passed.
        if (wholeSeconds > limitSeconds) {
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
    }
    // For -12.0005 this is 12,000; the nonzero digit after the third then makes the signed value
    // -12,001.
    const std::int64_t milliseconds = wholeSeconds * 1000 + leadingDigits(fraction, 3);
    // Toward the past: below zero a finer rest takes one more millisecond away.
    const std::int64_t signedMilliseconds =
        negative ? -milliseconds - (anyNonZeroAfter(fraction, 3) ? 1 : 0) : milliseconds;
    std::int64_t total = 0;
    // This sum can overflow only when both addends have the same sign, so the sign of one tells
    // which end to return.
    if (__builtin_add_overflow(signedMilliseconds, referenceUnixSeconds * 1000, &total))
        return signedMilliseconds < 0 ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
    return total;
}

}  // namespace corvane::iso8601
