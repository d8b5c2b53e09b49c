// A deck's files sorted once for its slides into pictures, data tables and drawings under the
// deck-relative path (or rendered key) by which the slides name them. A file that serves none of
// them is left out; a picture or drawing left out is named with its problem, for the checks. Every
// view of a slide holds the assets: they are shared, so a copy costs pointers, not a table of a
// million rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/core/presentation_data.hpp"
#include "corvane/core/presentation_library_records.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_drawing.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

// Why a picture or drawing was left out: it does not decode or open, it is over the pixel cap,
// its decoder would hold more than the picture layer allows at any size (a GIF's screen, a
// progressive JPEG), or it is of a kind this computer has no decoder for.
enum class AssetProblem { unreadable, tooLarge, tooLargeToDecode, kindNotReadable };

struct SlideAssets {
    std::map<std::string, std::shared_ptr<const SlideImage>> images;
    std::map<std::string, std::shared_ptr<const core::PresentationTableData>> tables;
    std::map<std::string, std::shared_ptr<const SlideDrawing>> drawings;
    std::map<std::string, AssetProblem> refused;

    SlideAssets() = default;
    SlideAssets(std::map<std::string, std::shared_ptr<const SlideImage>> images,
                std::map<std::string, std::shared_ptr<const core::PresentationTableData>> tables,
                std::map<std::string, std::shared_ptr<const SlideDrawing>> drawings);

    // Sorts each file by itself: bytes starting "%PDF" are a drawing (with the smallest text
    // given for that path), a name ending ".csv" or ".json" in any case a table, anything else
    // a picture (its first frame, as stored: no EXIF turn; only the kinds platform/image reads,
    // under its pixel cap), read through once and kept as bytes until it is drawn.
    static SlideAssets fromFiles(std::map<std::string, Bytes> files,
                                 const std::map<std::string, std::int64_t>& smallestText);

    // Reads a manifest's asset files and then its rendered drawings, by key, with `file`. An SVG
    // picture (a name ending ".svg" in any case) is not read as an asset: it is its rendered
    // drawing, or nothing when the service drew none.
    using FileReader = std::function<std::optional<Bytes>(const std::string&)>;
    static SlideAssets fromManifest(const core::PresentationManifest& manifest,
                                    const FileReader& file);
};

}  // namespace corvane::presentations
