#include "corvane/core/keyboard_routing_policy.hpp"

#include <cmath>

#include "corvane/platform/unicode.hpp"

namespace corvane::core {

using geometry::Point;
using geometry::Rect;
using geometry::Size;

namespace {

bool isFinitePositiveSize(Size size) {
    return std::isfinite(size.width) && std::isfinite(size.height) && size.width > 0 &&
           size.height > 0;
}

bool isFinitePoint(Point point) {
    return std::isfinite(point.x) && std::isfinite(point.y);
}

bool isFinitePositiveFrame(const Rect& frame) {
    return isFinitePoint(frame.origin) && isFinitePositiveSize(frame.size);
}

}  // namespace

void SpotlightKeyboardRoutingPolicy::begin(std::string controllerID, std::string sourceID) {
    owner = Owner{std::move(controllerID), std::move(sourceID)};
}

SpotlightKeyboardRoutingPolicy::Destination SpotlightKeyboardRoutingPolicy::destination(
    std::string_view controllerID, std::string_view sourceID) {
    if (!owner || !unicode::canonicallyEqual(owner->controllerID, controllerID))
        return Destination::selectedSource;
    if (unicode::canonicallyEqual(owner->sourceID, sourceID)) return Destination::focusedSession;
    owner.reset();
    return Destination::selectedSource;
}

void SpotlightKeyboardRoutingPolicy::recordKeyPosted(std::uint32_t hidUsage, bool pressed,
                                                     std::string_view controllerID,
                                                     std::string_view sourceID) {
    if (!owner || pressed) return;
    if (hidUsage != keyboardReturnUsage && hidUsage != keyboardEscapeUsage) return;
    if (unicode::canonicallyEqual(owner->controllerID, controllerID) &&
        unicode::canonicallyEqual(owner->sourceID, sourceID))
        owner.reset();
}

void SpotlightKeyboardRoutingPolicy::cancel(std::string_view controllerID) {
    if (owner && unicode::canonicallyEqual(owner->controllerID, controllerID)) owner.reset();
}

std::optional<KeyboardViewportAnchor> KeyboardViewportFramingPolicy::captureAnchor(
    Size viewportSize, Point contentOffset, std::optional<Rect> contentFrame) {
    if (!isFinitePositiveSize(viewportSize) || !isFinitePoint(contentOffset)) return std::nullopt;
    KeyboardViewportAnchor anchor{viewportSize, contentOffset, std::nullopt};
    if (!contentFrame || !isFinitePositiveFrame(*contentFrame)) return anchor;
    const Rect visible(contentOffset, viewportSize);
    const double topGap = contentFrame->minY() - visible.minY();
    const double bottomGap = visible.maxY() - contentFrame->maxY();
    if (topGap >= -1 && bottomGap >= -1 && std::fabs(topGap - bottomGap) <= 1)
        anchor.verticallyCenteredContentFrame = contentFrame;
    return anchor;
}

std::optional<Point> KeyboardViewportFramingPolicy::targetContentOffset(
    const KeyboardViewportAnchor& anchor, Size viewportSize) {
    if (!isFinitePositiveSize(anchor.viewportSize) || !isFinitePoint(anchor.contentOffset) ||
        !isFinitePositiveSize(viewportSize))
        return std::nullopt;
    const auto& frame = anchor.verticallyCenteredContentFrame;
    if (frame && isFinitePositiveFrame(*frame) && frame->height() <= viewportSize.height + 1)
        return Point{anchor.contentOffset.x, frame->midY() - viewportSize.height * 0.5};
    return Point{anchor.contentOffset.x,
                 anchor.contentOffset.y + anchor.viewportSize.height - viewportSize.height};
}

}  // namespace corvane::core
