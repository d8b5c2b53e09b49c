// The pictures a drawing embeds, held to the picture budget of slides. A raster picture (an icon
// of a diagram, or one an SVG names) is checked from its header as a slide picture is and refused
// past it; one larger than it is drawn at is decoded at that size and embedded smaller. An SVG
// (an icon, or a deck's SVG picture) is read with libxml2 as librsvg reads it, its entities
// replaced and nothing loaded from outside, and written back with each picture it names checked,
// scaled and embedded as a data URL, and with its document type, XInclude elements and every
// other reference to outside it dropped: what converts it then finds nothing it was not given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"

namespace corvane::files {
class ConfinedFolder;
}

namespace corvane::diagram {

// The longest edge, in pixels, a picture is embedded at, however large it is drawn.
inline constexpr int largestPictureEdge = 2048;
// The largest picture file or data URL read, and the largest SVG picture, in bytes.
inline constexpr std::size_t pictureFileLimit = 64 * 1024 * 1024;
// How deep SVGs that name SVGs are followed.
inline constexpr int svgNesting = 4;

// A picture as it is embedded (its media type and bytes), or the end of the sentence that says
// why it is not ("… takes more memory to decode than a slide allows; save it smaller.").
struct Embeddable {
    std::string type;
    Bytes bytes;
    std::optional<std::string> refusal;
};

// `bytes` of the media type `type` ("image/png"), to be drawn with its longest edge at most
// `edge` pixels: checked, scaled and, for an SVG, with the pictures it names prepared, those of
// files only inside `folder` (none: no file is read). The pictures of an SVG are drawn at most
// twice its own size (its width and height, or view box), and at most `edge`.
Embeddable embeddable(Bytes bytes, std::string type, int edge, const files::ConfinedFolder* folder,
                      int depth = 0);

// The bytes of a regular file of the folder (never a FIFO or device, which is not waited on), at
// most `limit` + 1 of them; none when it cannot be read.
std::optional<Bytes> readFolderFile(const files::ConfinedFolder& folder, const std::string& path,
                                    std::size_t limit);

// "data:" + type + ";base64," + the bytes.
std::string dataUrl(const Embeddable& picture);

// The media type and bytes of a data URL's text after "data:" (base64, or percent-encoded);
// none when it is malformed or larger than pictureFileLimit.
struct DataUrl {
    std::string type;
    Bytes bytes;
};
std::optional<DataUrl> decodeDataUrl(std::string_view opaque);

}  // namespace corvane::diagram
