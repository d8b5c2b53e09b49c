// Where a phone's keys go after it opened the host's system search, and how a scrolling view
// keeps its content framed when an on-screen keyboard changes the viewport's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/geometry.hpp"

namespace corvane::core {

// Begins on the "spotlight-search" system action; identifiers compare by canonical equivalence.
class SpotlightKeyboardRoutingPolicy {
  public:
    struct Owner {
        std::string controllerID;
        std::string sourceID;
        bool operator==(const Owner&) const = default;
    };
    enum class Destination { selectedSource, focusedSession };

    // HID keyboard-page usages that end the search when the owner releases them.
    static constexpr std::uint32_t keyboardReturnUsage = 0x28;
    static constexpr std::uint32_t keyboardEscapeUsage = 0x29;

    void begin(std::string controllerID, std::string sourceID);
    // The owner's keys on the owner's source go to the focused session; the owner on another
    // source ends the routing.
    Destination destination(std::string_view controllerID, std::string_view sourceID);
    // The owner's release of Return or Escape on its source ends the routing.
    void recordKeyPosted(std::uint32_t hidUsage, bool pressed, std::string_view controllerID,
                         std::string_view sourceID);
    void cancel(std::string_view controllerID);
    void cancelAll() { owner.reset(); }

    bool operator==(const SpotlightKeyboardRoutingPolicy&) const = default;

    std::optional<Owner> owner;
};

struct KeyboardViewportAnchor {
    geometry::Size viewportSize;
    geometry::Point contentOffset;
    // Present only when the content was vertically centred in the viewport.
    std::optional<geometry::Rect> verticallyCenteredContentFrame;
    bool operator==(const KeyboardViewportAnchor&) const = default;
};

namespace KeyboardViewportFramingPolicy {
std::optional<KeyboardViewportAnchor> captureAnchor(geometry::Size viewportSize,
                                                    geometry::Point contentOffset,
                                                    std::optional<geometry::Rect> contentFrame);
// Centres a centred frame in the new viewport when it fits (with 1 point to spare), else keeps
// the bottom edge of the visible area where it was.
std::optional<geometry::Point> targetContentOffset(const KeyboardViewportAnchor& anchor,
                                                   geometry::Size viewportSize);
}  // namespace KeyboardViewportFramingPolicy

}  // namespace corvane::core
