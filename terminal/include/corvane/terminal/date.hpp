// A point in time as the terminal records write it: seconds since 2001-01-01 00:00:00 UTC, with
// a fraction, as one JSON number.
#pragma once

#include <chrono>
#include <cmath>
#include <compare>

#include "corvane/platform/json.hpp"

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
    double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }

    auto operator<=>(const ReferenceDate&) const = default;

    // A finite JSON number; anything else fails to decode.
    static ReferenceDate fromJson(json::Value value) {
        double seconds = value.asDouble();
        if (!std::isfinite(seconds)) throw json::DecodeError("date is not a finite number");
        return {seconds};
    }
    void toJson(json::Writer& writer) const { writer.floating(secondsSinceReference); }
};

}  // namespace corvane::terminal
