// Inline images on the view: strips of a QImage attached to buffer lines, and the pieces of a
// hyperlink payload.
#pragma once

#include <QImage>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/termloom/kitty_graphics.hpp"

namespace corvane::termloom::view {

// One text row's strip of an image; Kitty fields set while a Kitty placement is made.
class ViewImage final : public KittyPlacementImage {
  public:
    QImage image;
};

// Limits on images sized from program output: wider strips, or more rows, are not inserted.
inline constexpr double maximumImageStripPixels = 16'384;
inline constexpr std::int64_t maximumImageRows = 10'000;

// An OSC 8 payload "params;URI" as (URI, parameters): the URI is the piece after the first
// ";" up to the next; the parameters are the "key=value" pieces of the part before it, split
// at ":". None without a ";".
std::optional<std::pair<std::string, std::map<std::string, std::string>>> urlAndParamsFrom(
    std::string_view payload);

// The image of straight RGBA bytes, `width` × `height`, premultiplied; a null image when the
// byte count is not width × height × 4.
QImage imageFromRgba(const Bytes& bytes, int width, int height);

}  // namespace corvane::termloom::view
