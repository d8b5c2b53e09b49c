#include "corvane/presentations/slide_assets.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include <cctype>
#include "corvane/platform/image.hpp"

namespace corvane::presentations {
namespace {

bool isPdf(ByteView bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "%PDF", 4) == 0;
}

bool namesTable(const std::string& path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with(".csv") || lower.ends_with(".json");
}

// The picture as a Cairo image surface; none when it does not decode.
std::shared_ptr<const SlideImage> decodedImage(ByteView bytes) {
    try {
        const image::Picture picture =
            image::decode(bytes, image::Orientation::asStored, image::VectorDocuments::refused);
        const image::PremultipliedImage pixels = image::premultipliedARGB32(picture);
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_surface_flush(surface);
        unsigned char* target = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const std::size_t row = static_cast<std::size_t>(pixels.width) * 4;
        for (int y = 0; y < pixels.height; ++y) {
            std::memcpy(target + static_cast<std::size_t>(y) * stride,
                        pixels.data.data() + static_cast<std::size_t>(y) * pixels.stride, row);
        }
        cairo_surface_mark_dirty(surface);
        return std::make_shared<const SlideImage>(surface);
    } catch (const image::ImageError&) {
        return nullptr;
    }
}

}  // namespace

SlideAssets::SlideAssets(
    std::map<std::string, std::shared_ptr<const SlideImage>> images_,
    std::map<std::string, std::shared_ptr<const core::PresentationTableData>> tables_,
    std::map<std::string, std::shared_ptr<const SlideDrawing>> drawings_)
    : images(std::move(images_)), tables(std::move(tables_)), drawings(std::move(drawings_)) {}

SlideAssets SlideAssets::fromFiles(const std::map<std::string, Bytes>& files,
                                   const std::map<std::string, std::int64_t>& smallestText) {
    SlideAssets assets;
    for (const auto& [path, bytes] : files) {
        if (isPdf(bytes)) {
            std::optional<std::int64_t> smallest;
            if (auto found = smallestText.find(path); found != smallestText.end()) {
                smallest = found->second;
            }
            if (auto drawing = SlideDrawing::open(bytes, smallest)) assets.drawings[path] = drawing;
        } else if (namesTable(path)) {
            if (auto table = core::PresentationTableData::parse(bytes, path)) {
                assets.tables[path] =
                    std::make_shared<const core::PresentationTableData>(std::move(*table));
            }
        } else if (auto picture = decodedImage(bytes)) {
            assets.images[path] = std::move(picture);
        }
    }
    return assets;
}

SlideAssets SlideAssets::fromManifest(const core::PresentationManifest& manifest,
                                      const FileReader& file) {
    std::map<std::string, Bytes> files;
    std::map<std::string, std::int64_t> smallestText;
    for (const auto& asset : manifest.assets) {
        if (auto bytes = file(asset.path)) {
            files[asset.path] = std::move(*bytes);
        } else {
            files.erase(asset.path);
        }
    }
    if (manifest.rendered) {
        for (const auto& rendered : *manifest.rendered) {
            // Rendered drawings are read by the key slides look them up under.
            if (auto bytes = file(rendered.key)) files[rendered.key] = std::move(*bytes);
            if (rendered.smallestText) {
                smallestText[rendered.key] = *rendered.smallestText;
            } else {
                smallestText.erase(rendered.key);
            }
        }
    }
    return fromFiles(files, smallestText);
}

}  // namespace corvane::presentations
