/*
 * Sorts a deck's files into drawings, tables and pictures, each kept under its path, and notes why
 * a drawing or picture was refused. fromManifest gathers the bytes, listed assets first and
 * rendered drawings after them under their own keys, then hands them to fromFiles. That picks the
 * kind of each file: PDF bytes make a drawing, a table's file name makes a table, and whatever is
 * left is tried as a picture. A refusal is recorded under the same path and the loop goes on.
 */
#include "corvane/presentations/slide_assets.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "corvane/platform/image.hpp"

namespace corvane::presentations {
namespace {

// The length is tested first, so that memcmp never reads past the end of a file shorter than four
// bytes.
bool isPdf(ByteView bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "%PDF", 4) == 0;
}

bool namesTable(const std::string& path) {
    std::string lower(path);
    // tolower is defined only for the values of an unsigned char (and EOF), and a byte of a
    // non-ASCII name may be negative as a plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with(".csv") || lower.ends_with(".json");
}

// An SVG picture, which the service converts: it is drawn from its rendered PDF alone.
bool namesVectorPicture(const std::string& path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with(".svg");
}

AssetProblem problemOf(const image::ImageError& error) {
    switch (error.reason()) {
        case image::ImageError::Reason::tooLarge:
            return AssetProblem::tooLarge;
        case image::ImageError::Reason::tooLargeToDecode:
            return AssetProblem::tooLargeToDecode;
        case image::ImageError::Reason::kindNotReadable:
            return AssetProblem::kindNotReadable;
        case image::ImageError::Reason::unreadable:
            // This reason, like a value outside the list, reaches the return below the switch.
            break;
    }
    return AssetProblem::unreadable;
}

}  // namespace

SlideAssets::SlideAssets(
    std::map<std::string, std::shared_ptr<const SlideImage>> images_,
    std::map<std::string, std::shared_ptr<const core::PresentationTableData>> tables_,
    std::map<std::string, std::shared_ptr<const SlideDrawing>> drawings_)
    : images(std::move(images_)), tables(std::move(tables_)), drawings(std::move(drawings_)) {}

SlideAssets SlideAssets::fromFiles(std::map<std::string, Bytes> files,
                                   const std::map<std::string, std::int64_t>& smallestText) {
    SlideAssets assets;
    for (auto& [path, bytes] : files) {
        // Content goes before the name: PDF bytes under a path ending in .csv become a drawing,
        // not a table.
        if (isPdf(bytes)) {
            std::optional<std::int64_t> smallest;
            if (auto found = smallestText.find(path); found != smallestText.end()) {
                smallest = found->second;
            }
            if (auto drawing = SlideDrawing::open(bytes, smallest)) {
                assets.drawings[path] = drawing;
            } else {
                assets.refused[path] = AssetProblem::unreadable;
            }
        } else if (namesTable(path)) {
            if (auto table = core::PresentationTableData::parse(bytes, path)) {
                assets.tables[path] =
                    std::make_shared<const core::PresentationTableData>(std::move(*table));
            }
        } else {
            try {
                // The right side is evaluated before images[path], so a constructor that throws
                // leaves no null entry behind.
                assets.images[path] = std::make_shared<const SlideImage>(std::move(bytes));
            } catch (const image::ImageError& error) {
                assets.refused[path] = problemOf(error);
            }
        }
    }
    return assets;
}

SlideAssets SlideAssets::fromManifest(const core::PresentationManifest& manifest,
                                      const FileReader& file) {
    std::map<std::string, Bytes> files;
    std::map<std::string, std::int64_t> smallestText;
    for (const auto& asset : manifest.assets) {
        // Without a rendered PDF an SVG picture is left out: the manifest's own issue says why
        // it was not drawn, and its text is no picture to refuse.
        if (namesVectorPicture(asset.path)) continue;
        // The last entry for a path decides: one that cannot be read also removes the bytes an
        // earlier entry stored.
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
            // Here too a later entry without a value clears an earlier one's. A value whose key
            // has no bytes is never looked up by fromFiles.
            if (rendered.smallestText) {
                smallestText[rendered.key] = *rendered.smallestText;
            } else {
                smallestText.erase(rendered.key);
            }
        }
    }
    return fromFiles(std::move(files), smallestText);
}

}  // namespace corvane::presentations
