/*
 * Turns slides into PDF or PNG bytes and reports slides that do not fit or that use refused
 * pictures. Both exports draw through drawSlide, which asks the node tree for its size, places it
 * and then paints it, while Cairo sends the encoded bytes back through appendTo. The overflow
 * check builds the same kind of tree but stops after placing it: it takes the height from the
 * layout and the label sizes from a probe, and leaves the judgement to issues. An export that
 * fails at any checked step gives nullopt, not the bytes gathered so far.
 */
#include "corvane/presentations/slide_rendering.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "corvane/platform/localization.hpp"
#include "corvane/presentations/sentences.hpp"
#include "corvane/presentations/slide_content.hpp"
#include "corvane/presentations/slide_drawing.hpp"

namespace corvane::presentations::SlideRendering {
namespace {

// Cairo delivers the encoded file in pieces, and each is added at the end. The closure has to
// point to a Bytes that lives until the surface is finished, because finishing a PDF still writes.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The slide view laid out in exactly `size` and drawn into `cr`.
void drawSlide(cairo_t* cr, const SlidePage& page, Size size) {
    const auto node =
        SlideView{page.slide, page.theme, page.aspect, page.step, page.assets, page.values}.node(
            SlideEnvironment{});
    // The answer is dropped on purpose of the layout: the slide is placed in the full page,
    // whatever size it would take. Placing has to come before painting, since nodes paint into the
    // frame that place stored.
    node->sizeThatFits(SlideProposal::of(size));
    node->place(Rect({0, 0}, size));
    node->paint(cr);
}

}  // namespace

std::vector<core::PresentationIssue> issues(const core::PresentationSlide& slide, double height,
                                            double canvasHeight,
                                            const std::vector<double>& labelSizes) {
    using core::PresentationIssue;
    std::vector<PresentationIssue> out;
    // One unit of excess is tolerated, so with a canvas height of 1080 a height of 1081 passes and
    // 1082 is reported.
    if (height > canvasHeight + 1) {
        // The excess in percent, rounded to the nearest whole number: 1188 on 1080 gives 10.
        const auto percent =
            static_cast<long long>(std::floor((height / canvasHeight - 1) * 100 + 0.5));
        out.push_back({PresentationIssue::Severity::error, "overflow",
                       localized(sentences::table, sentences::slideTooTall, percent), slide.id,
                       slide.line});
    }
    // The guard is needed because min_element of an empty list returns its end, which must not be
    // dereferenced. One warning covers the slide, however many labels are small.
    if (!labelSizes.empty()) {
        const double smallest = *std::min_element(labelSizes.begin(), labelSizes.end());
        // The limit matches the rounding in the message: 13.4 is reported as 13 against the wanted
        // 14, while 13.5 would itself round to 14 and passes.
        if (smallest < 13.5) {
            out.push_back({PresentationIssue::Severity::warning, "diagram-small",
                           localized(sentences::table, sentences::diagramLabelsTooSmall,
                                     static_cast<long long>(std::round(smallest)), 14),
                           slide.id, slide.line});
        }
    }
    return out;
}

std::vector<core::PresentationIssue> overflow(const core::PresentationDeck& deck,
                                              const core::PresentationTheme& theme,
                                              const SlideAssets& assets) {
    const auto canvas = core::presentationCanvas(deck.aspect());
    std::vector<core::PresentationIssue> out;
    for (const auto& slide : deck.slides) {
        // A fresh probe for each slide keeps the labels of one slide out of the next. It is
        // declared before the node, so it outlives the tree that was given its address.
        SlideDrawingProbe probe;
        SlideEnvironment environment;
        environment.drawingProbe = &probe;
        const auto node = SlideContent{slide, theme, everyStep, assets, 1, {}}.node(environment);
        // Laid out in the canvas as the export lays it out, so that pictures and drawings take
        // the room the rest leaves them, and placed, never painted: what does not fit makes the
        // content taller than the canvas, in whole points.
        const double height =
            std::ceil(layOut(*node, SlideProposal{canvas.width, canvas.height}).height);
        std::vector<double> labels;
        // Label sizes count as they appear on the slide, after scaling: a smallest text of 20 in a
        // drawing placed at scale 0.5 counts as 10. Placements without a drawing or without text
        // add nothing.
        for (const auto& placement : probe.placed) {
            if (placement.drawing && placement.drawing->smallestText())
                labels.push_back(placement.scale *
                                 static_cast<double>(*placement.drawing->smallestText()));
        }
        for (auto& issue : issues(slide, height, canvas.height, labels))
            out.push_back(std::move(issue));
    }
    return out;
}

std::vector<core::PresentationIssue> refusedFiles(const core::PresentationDeck& deck,
                                                  const SlideAssets& assets) {
    using core::PresentationIssue;
    std::vector<PresentationIssue> out;
    for (const auto& slide : deck.slides) {
        // Paths missing from the refused map are passed over, so the result is empty when no
        // referenced file was refused. Issues follow the order of the slides and, within one, of
        // its references.
        for (const std::string& path : slide.assetReferences()) {
            const auto found = assets.refused.find(path);
            if (found == assets.refused.end()) continue;
            std::string message;
            // There is no default case: a new kind of problem needs its own sentence here, or its
            // issue would carry an empty message.
            switch (found->second) {
                case AssetProblem::tooLarge:
                    message = localized(sentences::table, sentences::pictureTooManyPixels, {path});
                    break;
                case AssetProblem::tooLargeToDecode:
                    message =
                        localized(sentences::table, sentences::pictureTooLargeToDecode, {path});
                    break;
                case AssetProblem::kindNotReadable:
                    message = localized(sentences::table, sentences::pictureKindUnreadable, {path});
                    break;
                case AssetProblem::unreadable:
                    message = localized(sentences::table, sentences::pictureUnreadable, {path});
                    break;
            }
            out.push_back({PresentationIssue::Severity::error, "unreadable-asset",
                           std::move(message), slide.id, slide.line});
        }
    }
    return out;
}

// One page per slide with every step shown. An empty deck yields an empty page list, for which the
// other overload answers nullopt.
std::optional<Bytes> pdf(const core::PresentationDeck& deck, const core::PresentationTheme& theme,
                         const SlideAssets& assets) {
    std::vector<SlidePage> pages;
    for (const auto& slide : deck.slides)
        pages.push_back({slide, theme, deck.aspect(), everyStep, assets, {}});
    return pdf(pages);
}

std::optional<Bytes> pdf(const std::vector<SlidePage>& pages) {
    if (pages.empty()) return std::nullopt;
    // The first page decides the size of the whole document; a later page with another aspect is
    // still laid out in that size.
    const auto canvas = core::presentationCanvas(pages.front().aspect);
    // Cairo measures PDF surfaces in points, so a canvas 1920 wide becomes a page 960 points wide.
    const Size size{canvas.width / 2, canvas.height / 2};
    Bytes out;
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(appendTo, &out, size.width, size.height);
    // Cairo reports failure through an error surface instead of a null pointer, and that surface
    // still has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(surface);
    for (const auto& page : pages) {
        // Saving and restoring keeps colours, clips and transforms of one slide from reaching the
        // next.
        cairo_save(cr);
        drawSlide(cr, page, size);
        cairo_restore(cr);
        cairo_show_page(cr);
    }
    // A Cairo context keeps its first error, so one look after the loop covers all pages.
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    // Finishing writes the rest of the PDF through appendTo, so the surface's status is read after
    // it and out is complete only from here on.
    cairo_surface_finish(surface);
    const bool finished = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!drawn || !finished) return std::nullopt;
    return out;
}

std::optional<Bytes> png(const core::PresentationSlide& slide, const core::PresentationTheme& theme,
                         core::PresentationAspect aspect, std::int64_t step,
                         const SlideAssets& assets, double width) {
    // The finite test comes first because a NaN would pass both comparisons.
    if (!std::isfinite(width) || width <= 0 || width > maximumPngWidth) return std::nullopt;
    const double height = width / core::presentationAspectRatio(aspect);
    // Pixels are rounded up so that the slide fits: at a ratio of 16/9 a width of 1000 gives a
    // height of 562.5 and 563 rows, the last one half covered. The slide itself is laid out at the
    // unrounded size.
    const int pixelsWide = static_cast<int>(std::ceil(width));
    const int pixelsHigh = static_cast<int>(std::ceil(height));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(surface);
    drawSlide(cr, {slide, theme, aspect, step, assets, {}}, {width, height});
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    Bytes out;
    // The encoder runs only if drawing succeeded; a failed write discards whatever reached out.
    const bool written =
        drawn && cairo_surface_write_to_png_stream(surface, appendTo, &out) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!written) return std::nullopt;
    return out;
}

}  // namespace corvane::presentations::SlideRendering
