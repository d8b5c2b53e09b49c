// Sizing, slicing and attaching of inline images for a view, without its drawing toolkit.
#include "corvane/termloom/image_strips.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

// Turns a size request into a length. With a cell of 8 and a frame of 800, 10 cells give 80 and 50
// percent gives 400; an automatic request returns the fallback passed in.
double requested(ImageSizeRequest request, double cell, double frame, double automatic) {
    switch (request.kind) {
        case ImageSizeRequest::Kind::cells:
            return request.value * cell;
        case ImageSizeRequest::Kind::pixels:
            return request.value;
        case ImageSizeRequest::Kind::percent:
            return request.value * 0.01 * frame;
        case ImageSizeRequest::Kind::automatic:
            break;
    }
    return automatic;
}

// Cells a length covers, rounded up; lengths beyond any screen saturate.
std::int64_t cellsFor(double length, double cell) {
    // A partly covered cell counts as whole: a length of 101 over cells of 10 gives 11.
    const double count = std::ceil(length / cell);
    // Written as a negation so that a NaN, as from 0 divided by 0, also ends up as 0 cells.
    if (!(count > 0)) return 0;
    // Converting a double too large for the integer type is undefined, so the limit is tested
    // before the cast. A positive length over a zero cell size is infinite and saturates too.
    return count < 1.0e15 ? static_cast<std::int64_t>(count) : std::int64_t{1'000'000'000'000'000};
}

}  // namespace

// Works out the size of the placement and the cells it covers, without touching the terminal.
// insertImageStrips takes the result.
ImageStripLayout layoutImageStrips(const ImageStripSource& source, ImageSizeRequest width,
                                   ImageSizeRequest height, bool preserveAspectRatio,
                                   const ImageStripGeometry& geometry, bool hasKittyContext) {
    // A zero or negative scale would spoil the divisions below, so it counts as 1.
    const double scale = geometry.backingScale > 0 ? geometry.backingScale : 1;
    double autoWidth = source.width;
    double autoHeight = source.height;
    if (hasKittyContext && source.pixelSize) {
        autoWidth = static_cast<double>(source.pixelSize->first);
        autoHeight = static_cast<double>(source.pixelSize->second);
    }
    ImageStripLayout layout;
    double w = requested(width, geometry.cellWidth, geometry.frameWidth, autoWidth / scale);
    double h = requested(height, geometry.cellHeight, geometry.frameHeight, autoHeight / scale);
    const bool autoW = width.kind == ImageSizeRequest::Kind::automatic;
    const bool autoH = height.kind == ImageSizeRequest::Kind::automatic;
    if (preserveAspectRatio && source.width > 0 && source.height > 0) {
        if (autoH && !autoW) {
            // One given side determines the other. A 200 by 100 image asked to be 80 wide becomes
            // 40 high, which takes 3 rows of height 16.
            h = w * source.height / source.width;
        } else if (autoW && !autoH) {
            w = h * source.width / source.height;
        } else if (!autoW && !autoH) {
            // With both sides given, the box keeps the requested size and the image is fitted
            // inside it. For a 200 by 100 image in a 100 by 100 box, scaledTo becomes 100 by 50
            // while the layout stays 100 by 100.
            const auto fit = kittyAspectFitRect(source.width, source.height, {0, 0, w, h});
            layout.scaledTo = std::pair{fit.width, fit.height};
        }
    }
    layout.width = w;
    layout.height = h;
    layout.cols = cellsFor(w, geometry.cellWidth);
    layout.rows = cellsFor(h, geometry.cellHeight);
    return layout;
}

// Cuts the image into strips one text row high and attaches each to the line under the cursor,
// feeding a line after each. Where the image began has to be noted before the loop, because the
// line feeds move the cursor and may scroll.
void insertImageStrips(Terminal& terminal, const ImageStripSource& source,
                       const ImageStripLayout& layout, const ImageStripGeometry& geometry,
                       const ImageStripFactory& makeStrip) {
    Buffer& buffer = terminal.buffer();
    const auto& context = terminal.kittyPlacementContext;
    const std::int64_t x0 = buffer.x();
    // Counted from the start of the buffer rather than the screen, so the number stays meaningful
    // when yBase changes.
    const std::int64_t line0 = buffer.yBase() + buffer.y();
    if (context && context->imageId && context->placementId) {
        KittyPlacementRecord record;
        record.imageId = *context->imageId;
        record.placementId = *context->placementId;
        record.parentImageId = context->parentImageId;
        record.parentPlacementId = context->parentPlacementId;
        record.parentOffsetH = context->parentOffsetH;
        record.parentOffsetV = context->parentOffsetV;
        record.pixelOffsetX = context->pixelOffsetX;
        record.pixelOffsetY = context->pixelOffsetY;
        record.col = x0;
        record.row = line0;
        record.cols = layout.cols;
        record.rows = layout.rows;
        record.zIndex = context->zIndex;
        record.isVirtual = false;
        record.isAlternateBuffer = terminal.isCurrentBufferAlternate();
        // The key is the pair of ids, so placing the same pair again replaces the earlier record.
        terminal.kittyGraphicsState.placementsByKey[{record.imageId, record.placementId}] = record;
    }
    const double imageHeight = layout.scaledTo ? layout.scaledTo->second : source.height;
    const double imageWidth = layout.scaledTo ? layout.scaledTo->first : source.width;
    // Height of one text row measured in image units. An image 100 high shown at a height of 50
    // with cells of 16 gives slices of 32.
    const double sliceHeight =
        layout.height > 0 ? imageHeight / layout.height * geometry.cellHeight : 0;
    // Strips beyond the ring's length would scroll out of it again: a taller placement costs
    // no more line feeds than the ring holds rows.
    const std::int64_t strips = std::min(layout.rows, buffer.lines().maxLength());
    bool scrolled = false;
    for (std::int64_t i = 0; i < strips; ++i) {
        Buffer& current = terminal.buffer();
        // The vertical offset counts from the image's bottom edge, so the top strip has the
        // largest. With height 100 and slices of 32 the offsets are 68, 36, 4 and -28; the last
        // strip reaches below the image because its row is only partly covered.
        ImageStripRequest request{i,
                                  0,
                                  imageHeight - static_cast<double>(i + 1) * sliceHeight,
                                  imageWidth,
                                  sliceHeight,
                                  layout.width,
                                  geometry.cellHeight};
        // The factory may return nothing for a row. The line feed below still happens, so later
        // strips keep their places.
        if (auto strip = makeStrip(request)) {
            strip->pixelWidth = static_cast<std::int64_t>(layout.width);
            strip->pixelHeight = static_cast<std::int64_t>(geometry.cellHeight);
            strip->col = current.x();
            if (context) {
                if (auto* slice = strip->asKittyPlacement()) {
                    slice->kittyIsKitty = true;
                    slice->kittyImageId = context->imageId;
                    slice->kittyImageNumber = context->imageNumber;
                    slice->kittyPlacementId = context->placementId;
                    slice->kittyZIndex = context->zIndex;
                    slice->kittyCol = x0;
                    slice->kittyRow = line0;
                    slice->kittyCols = layout.cols;
                    slice->kittyRows = layout.rows;
                    slice->kittyPixelOffsetX = context->pixelOffsetX;
                    slice->kittyPixelOffsetY = context->pixelOffsetY;
                    if (context->imageId)
                        slice->kittyImageUse =
                            KittyImageUse(terminal.kittyGraphicsState.uses, *context->imageId);
                }
            }
            // Ownership passes to the buffer here, so the fields of the strip have to be filled in
            // before.
            current.attachImage(std::move(strip), current.yBase() + current.y());
            terminal.updateRange(current.y(), false);
        }
        const std::int64_t x = current.x();
        const std::int64_t yBase = current.yBase();
        const std::int64_t linesTop = current.linesTop;
        terminal.cmdLineFeedBasic();
        Buffer& afterFeed = terminal.buffer();
        // A change in either value shows that the feed moved the contents and not just the cursor.
        if (afterFeed.yBase() != yBase || afterFeed.linesTop != linesTop) scrolled = true;
        // Puts the column back, so every strip starts at the same one.
        afterFeed.setX(x);
    }
    // Rows reported inside the loop have moved since, so the whole screen is marked instead.
    if (scrolled) terminal.updateFullScreen();
    if (context && context->cursorPolicy == 0 && !context->isRelative) {
        Buffer& after = terminal.buffer();
        const std::int64_t col = x0 + std::max<std::int64_t>(1, layout.cols);
        // Goes from a buffer line back to a screen row using the current yBase. With line0 at 105,
        // 3 rows and yBase at 100 the cursor lands on row 8, just below the image rows 5 to 7.
        const std::int64_t row = line0 + std::max<std::int64_t>(1, layout.rows) - after.yBase();
        if (col >= 0) after.setX(col);
        if (row >= 0) after.setY(row);
        terminal.restrictCursor(true);
    }
}

// A placement context brings its own requests. Otherwise a bitmap wider than the frame is shrunk
// to the full frame width, its height following by aspect ratio, and a narrower one keeps its own
// size.
ImageStripRequests bitmapStripRequests(const Terminal& terminal, std::int64_t bitmapWidth,
                                       const ImageStripGeometry& geometry) {
    if (const auto& context = terminal.kittyPlacementContext)
        return {context->widthRequest, context->heightRequest, context->preserveAspectRatio};
    const bool wider = geometry.frameWidth < static_cast<double>(bitmapWidth);
    return {wider ? ImageSizeRequest::percent(100) : ImageSizeRequest::automatic(),
            ImageSizeRequest::automatic(), true};
}

// Scales by the smaller of the two ratios, so the image fits both ways, and centres it. An image
// of 200 by 100 in a 100 by 100 box at the origin is scaled by 0.5 and lands at y 25 with size 100
// by 50.
ImageStripRect kittyAspectFitRect(double imageWidth, double imageHeight, ImageStripRect rect) {
    // Sizes that are zero, negative or NaN would make the ratios meaningless, so the box is
    // returned as it is.
    if (!(imageWidth > 0 && imageHeight > 0 && rect.width > 0 && rect.height > 0)) return rect;
    const double k = std::min(rect.height / imageHeight, rect.width / imageWidth);
    const double width = imageWidth * k;
    const double height = imageHeight * k;
    return {rect.x + (rect.width - width) * 0.5, rect.y + (rect.height - height) * 0.5, width,
            height};
}

}  // namespace corvane::termloom
