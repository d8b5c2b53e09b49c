// Slides outside any window: the check that finds slides taller than their canvas and diagrams
// whose labels come out too small, the PDF of a deck (one page per slide, drawings kept as
// vectors) and the PNG of one slide.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_issue.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_assets.hpp"

namespace corvane::presentations {

inline constexpr std::int64_t everyStep = std::numeric_limits<std::int64_t>::max();

// One page of an exported PDF.
struct SlidePage {
    core::PresentationSlide slide;
    core::PresentationTheme theme;
    core::PresentationAspect aspect = core::PresentationAspect::wide;
    std::int64_t step = everyStep;
    SlideAssets assets;
    core::PresentationShowValues values;
};

namespace SlideRendering {

// The widest PNG made: wider ones would cost gigabytes of pixels.
inline constexpr double maximumPngWidth = 16384;

// For each slide in order, "overflow" when its content at unit 1 and every step, laid out in the
// canvas as the export lays it out, is more than a point taller than the canvas, then
// "diagram-small" when a drawing's smallest label lands below 13.5 points there. Slides are
// measured, never rasterised.
std::vector<core::PresentationIssue> overflow(const core::PresentationDeck& deck,
                                              const core::PresentationTheme& theme,
                                              const SlideAssets& assets);
// For each slide in order, "unreadable-asset" for every picture or drawing it names that the
// assets left out (AssetProblem), in the order the slide names them: the export shows these
// as missing.
std::vector<core::PresentationIssue> refusedFiles(const core::PresentationDeck& deck,
                                                  const SlideAssets& assets);
// The issues of one slide whose content measured `height` points on a canvas `canvasHeight`
// high, with the label sizes (base-slide points) its drawings came out at.
std::vector<core::PresentationIssue> issues(const core::PresentationSlide& slide, double height,
                                            double canvasHeight,
                                            const std::vector<double>& labelSizes);

// Every slide at its last step; none for a deck without slides.
std::optional<Bytes> pdf(const core::PresentationDeck& deck, const core::PresentationTheme& theme,
                         const SlideAssets& assets);
// One page per entry, each the size of the first page's (half its canvas); none without pages.
std::optional<Bytes> pdf(const std::vector<SlidePage>& pages);

// The slide `width` pixels wide at one pixel per point, as high as its aspect makes it (rounded
// up); none for a width that is not finite, at most 0 or above the maximum.
std::optional<Bytes> png(const core::PresentationSlide& slide, const core::PresentationTheme& theme,
                         core::PresentationAspect aspect, std::int64_t step,
                         const SlideAssets& assets, double width);

}  // namespace SlideRendering
}  // namespace corvane::presentations
