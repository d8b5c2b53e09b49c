// The client's privacy cover: whether the root view is held behind it and why, the settle step
// a hold can owe, where the cover's mark sits, and detecting a turn of the device from a stream
// of direction samples.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "corvane/platform/geometry.hpp"

namespace corvane::core {

namespace RootCoverPolicy {
enum class Place { terminal, localProtected, other };
enum class Hold { privacy, unlock, terminalJoining };

struct Inputs {
    Place place = Place::other;
    bool unlocked = false;
    bool authenticating = false;
    bool authenticationFailed = false;
    bool terminalJoined = false;
    bool privacyRequested = false;
    bool operator==(const Inputs&) const = default;
};

std::optional<Hold> hold(const Inputs& inputs);
}  // namespace RootCoverPolicy

// A hold that begins while not locked owes a settle step.
struct CoverSettle {
    bool owed = false;
    void holdBegan(bool locked) {
        if (!locked) owed = true;
    }
    void locked() { owed = false; }
    void settled() { owed = false; }
    bool operator==(const CoverSettle&) const = default;
};

namespace CoverMarkGeometry {
inline constexpr double boxFraction = 0.5;
inline constexpr double rowsSpacing = 40;

// A square of half the screen's smaller side, centred on the screen.
geometry::Rect box(geometry::Size screen);
// The image fitted into the box with its aspect kept, centred on it; the box itself for an
// image without a positive width and height.
geometry::Rect mark(geometry::Size screen, geometry::Size image);
}  // namespace CoverMarkGeometry

class DeviceTurnDetector {
  public:
    using Vector = std::array<double, 3>;

    // A negative window counts as 0.
    DeviceTurnDetector(double degrees, std::int64_t window);

    // Smooths and stores the sample; true when it has turned more than `degrees` from the
    // sample `window` places back. The `window` samples after a reported turn report nothing.
    bool add(double x, double y, double z);
    void reset();

    // Degrees between two vectors; 0 when either is (nearly) of zero length.
    static double angle(const Vector& a, const Vector& b);

    double degrees() const { return degrees_; }
    std::int64_t window() const { return window_; }
    const std::deque<Vector>& recent() const { return recent_; }
    std::int64_t settling() const { return settling_; }

  private:
    double degrees_;
    std::int64_t window_;
    std::deque<Vector> recent_;
    std::int64_t settling_ = 0;
};

}  // namespace corvane::core
