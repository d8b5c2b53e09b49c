// The pages of a PDF document drawn one at a time into PNG bitmaps: the pages of an imported
// PDF and the first page of a drawn diagram. Each page is drawn as poppler draws a slide's
// drawing (its crop box upright with the corner at the origin), scaled, over an opaque colour
// or on transparency.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

class SlidePdfPages {
  public:
    // The largest bitmap side drawn, in pixels: Cairo's own limit.
    static constexpr double maximumPixels = 32767;

    // An opaque colour, each component from 0 to 1.
    struct Color {
        double red = 0;
        double green = 0;
        double blue = 0;
        bool operator==(const Color&) const = default;
    };

    // The document in the file or the bytes; none when it does not open or has no page.
    static std::unique_ptr<SlidePdfPages> openFile(const std::filesystem::path& file);
    static std::unique_ptr<SlidePdfPages> open(ByteView data);
    ~SlidePdfPages();
    SlidePdfPages(const SlidePdfPages&) = delete;
    SlidePdfPages& operator=(const SlidePdfPages&) = delete;

    int count() const;
    // Page `index` (from 0) in PDF points, upright (a page's /Rotate applied); none when the
    // document has no such page.
    std::optional<Size> size(int index) const;
    // Page `index` drawn at `scale` into a bitmap `width` × `height` pixels over `background`
    // (transparent without one), as PNG bytes. None when there is no such page or a side is
    // not a whole number from 1 to maximumPixels, or when the bitmap or its encoding fails.
    std::optional<Bytes> png(int index, double scale, double width, double height,
                             std::optional<Color> background) const;

    struct Document;

  private:
    explicit SlidePdfPages(std::unique_ptr<Document> document);
    std::unique_ptr<Document> document_;
};

}  // namespace corvane::presentations
