// A point in time as the terminal records write it: seconds since 2001-01-01 00:00:00 UTC, with
// a fraction, as one JSON number or a property-list date.
#pragma once

#include <chrono>
#include <cmath>
#include <compare>

#include "corvane/platform/json.hpp"
#include "corvane/platform/plist.hpp"

namespace corvane::terminal {

struct ReferenceDate {
    // 2001-01-01 00:00:00 UTC in Unix seconds.
    static constexpr double referenceUnixSeconds = 978'307'200;

    double secondsSinceReference = 0;

    static ReferenceDate fromSystemTime(std::chrono::system_clock::time_point time) {
        std::chrono::duration<double> unix = time.time_since_epoch();
        return {unix.count() - referenceUnixSeconds};
    }
    static ReferenceDate now() { return fromSystemTime(std::chrono::system_clock::now()); }
    // 0001-01-01 00:00:00 UTC: earlier than any time a record holds.
    static constexpr ReferenceDate distantPast() { return {-63'114'076'800}; }
    double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }

    auto operator<=>(const ReferenceDate&) const = default;

    // A finite JSON number; anything else fails to decode.
    static ReferenceDate fromJson(json::Value value) {
        double seconds = value.asDouble();
        if (!std::isfinite(seconds)) throw json::DecodeError("date is not a finite number");
        return {seconds};
    }
    void toJson(json::Writer& writer) const { writer.floating(secondsSinceReference); }

    // In a property list, a date; anything else fails to decode.
    static ReferenceDate fromPlist(const plist::Value& value) {
        if (value.kind() != plist::Value::Kind::date) throw plist::DecodeError("expected a date");
        double seconds = value.asDate().secondsSinceReferenceDate;
        if (!std::isfinite(seconds)) throw plist::DecodeError("date is not a finite number");
        return {seconds};
    }
    plist::Value toPlist() const { return plist::Value::date({secondsSinceReference}); }
};

}  // namespace corvane::terminal
