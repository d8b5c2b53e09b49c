/*
 * Turns images sent to the terminal into strips of pixels, and paints those strips as well as the
 * pictures that placeholder cells refer to. An encoded image whose sides can be read beforehand is
 * decoded to about the size it is shown at; insertImage then cuts it up through the callback it
 * gives to insertImageStrips. Placeholders take another path: placeholderSources drops outdated
 * pictures and gathers the placements, drawPlaceholders paints cell by cell from pictures kept by
 * image id, and keepShownPlaceholderPictures limits the memory held for images that are off
 * screen.
 */
#include "corvane/termloom/view/images.hpp"

#include <QPainter>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

// The pieces are views into `text` and must not outlive it. With keepEmpty, "a;;b" gives "a", ""
// and "b", and an empty text gives one empty piece; without it they give "a" and "b", and nothing.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

const log::Logger& imageLog() {
    static const log::Logger logger("net.halberk.corvane", "terminal-view");
    return logger;
}

// Whether strips of `layout` may be made; when not, says why.
bool layoutFits(const ImageStripLayout& layout, double scale) {
    // Written as a negated `<=` so that a NaN width is refused too; a plain `>` would be false for
    // NaN and let it through.
    if (!(layout.width * scale <= maximumImageStripPixels)) {
        imageLog().notice("An image wider than 16384 pixels was not shown.");
        return false;
    }
    if (layout.rows > maximumImageRows || layout.rows < 0) {
        imageLog().notice("An image of more than 10000 rows was not shown.");
        return false;
    }
    return true;
}

}  // namespace

// The payload is read as "key=value:key=value;url". "id=7:x=1;target;rest" gives "target" with id
// 7 and x 1: what follows a second semicolon is dropped. Without any semicolon there is no result,
// while an empty parameter part is fine and gives an empty map.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> urlAndParamsFrom(
    std::string_view payload) {
    const auto pieces = split(payload, ';', true);
    if (pieces.size() < 2) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::string_view parameter : split(pieces[0], ':', false)) {
        const auto parts = split(parameter, '=', false);
        // Only a parameter that splits into exactly two non-empty parts counts, so "id=" and
        // "a=b=c" are passed over. When a key is repeated, its last value stays.
        if (parts.size() == 2) params[std::string(parts[0])] = std::string(parts[1]);
    }
    return std::pair{std::string(pieces[1]), std::move(params)};
}

QImage imageFromRgba(const Bytes& bytes, int width, int height) {
    // The byte count must be exactly four per pixel, since QImage reads the buffer without knowing
    // its length. The product is taken in size_t because two large int sides would overflow an
    // int.
    if (width <= 0 || height <= 0 ||
        bytes.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return {};
    }
    // This image only borrows `bytes`. The conversion to another format makes pixels of its own,
    // so the result may outlive the buffer.
    const QImage straight(bytes.data(), width, height, width * 4, QImage::Format_RGBA8888);
    return straight.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

// Takes the sides from the data before decoding, so that the layout is known first and a large PNG
// is decoded only as large as it will be shown. Data without usable sides goes to Qt's own loader
// at full size instead.
void TerminalView::insertEncodedImage(ByteView data, ImageSizeRequest width,
                                      ImageSizeRequest height, bool preserveAspectRatio) {
    const std::optional<std::pair<std::int64_t, std::int64_t>> sides = kittyPngSides(data);
    if (!sides || sides->first <= 0 || sides->second <= 0 || sides->first > INT_MAX ||
        sides->second > INT_MAX) {
        // QImage::fromData is given an int length here; longer data is dropped rather than passed
        // with a length changed by the cast.
        if (data.size() > static_cast<std::size_t>(INT_MAX)) return;
        // Data that Qt cannot decode becomes a null image, which insertImage ignores.
        return insertImage(QImage::fromData(data.data(), static_cast<int>(data.size())), width,
                           height, preserveAspectRatio);
    }
    const QSize imageSize(static_cast<int>(sides->first), static_cast<int>(sides->second));
    const double scale = backingScaleFactor();
    // This layout serves to refuse an oversized image before decoding and to learn the size to
    // decode to. insertImage works the layout out again, so both calls must use the same sides and
    // the same cell and view geometry.
    const ImageStripLayout layout = layoutImageStrips(
        {static_cast<double>(imageSize.width()), static_cast<double>(imageSize.height()), *sides},
        width, height, preserveAspectRatio,
        {cellDimension_.width(), cellDimension_.height(), static_cast<double>(this->width()),
         static_cast<double>(this->height()), scale},
        terminal_->kittyPlacementContext.has_value());
    if (!layoutFits(layout, scale)) return;
    const auto pixels = [&](double points) {
        // Rounded up so that the decoded picture does not fall short of the area: 100.2 points at
        // scale 2 are 200.4, so 201 pixels. The bounds keep at least one pixel and keep the cast
        // within range.
        return static_cast<std::int64_t>(std::clamp(std::ceil(points * scale), 1.0, 1.0e9));
    };
    const std::optional<KittyRgbaPayload> shrunk =
        decodeKittyPngWithin(data, pixels(layout.width), pixels(layout.height));
    if (!shrunk) {
        imageLog().notice("A PNG image that does not decode was not shown.");
        return;
    }
    // Straight alpha, as decoded: each strip is made premultiplied from its own rows, with no
    // premultiplied copy of the whole image.
    const QImage straight(shrunk->bytes.data(), static_cast<int>(shrunk->width),
                          static_cast<int>(shrunk->height),
                          static_cast<qsizetype>(shrunk->width) * 4, QImage::Format_RGBA8888);
    // `straight` borrows the bytes of `shrunk`, which lives until this call returns. Passing the
    // full imageSize makes the image take up as many cells as it would unshrunk.
    insertImage(straight, width, height, preserveAspectRatio, imageSize);
}

// Lays the image out and supplies the pixels of each strip on request. `imageSize` is the real
// size when `image` holds a shrunk copy; left out, the size of `image` itself counts.
void TerminalView::insertImage(const QImage& image, ImageSizeRequest width, ImageSizeRequest height,
                               bool preserveAspectRatio, std::optional<QSize> imageSize) {
    if (image.isNull()) return;
    const double scale = backingScaleFactor();
    const ImageStripGeometry geometry{cellDimension_.width(), cellDimension_.height(),
                                      static_cast<double>(this->width()),
                                      static_cast<double>(this->height()), scale};
    // The image's size in points is its size in pixels, as for a bitmap of that many points;
    // `image` may hold it shrunk.
    const QSize sides = imageSize.value_or(image.size());
    const ImageStripSource source{
        static_cast<double>(sides.width()), static_cast<double>(sides.height()),
        std::pair<std::int64_t, std::int64_t>{sides.width(), sides.height()}};
    const ImageStripLayout layout =
        layoutImageStrips(source, width, height, preserveAspectRatio, geometry,
                          terminal_->kittyPlacementContext.has_value());
    if (!layoutFits(layout, scale)) return;
    // Both sizes given with the proportions kept: the image fitted into them first.
    QImage sourceImage = image;
    double sourceWidth = source.width;
    double sourceHeight = source.height;
    if (layout.scaledTo) {
        sourceWidth = layout.scaledTo->first;
        sourceHeight = layout.scaledTo->second;
        // At least one pixel per side, since scaling to an empty size would give a null image.
        sourceImage = image.scaled(std::max(1, static_cast<int>(std::lround(sourceWidth * scale))),
                                   std::max(1, static_cast<int>(std::lround(sourceHeight * scale))),
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Pixels of sourceImage per unit of the source. An image 1000 wide that is held shrunk to 500
    // has kx 0.5, so a request starting at sourceX 200 reads from pixel 100. The lower bound
    // prevents a division by zero.
    const double kx = sourceImage.width() / std::max(sourceWidth, 1e-9);
    const double ky = sourceImage.height() / std::max(sourceHeight, 1e-9);
    // The callback refers to locals of this method, so it may be used only while this call runs.
    // It turns each request's vertical position over: in a source 100 high, a slice with sourceY
    // 80 and sourceHeight 20 gets top 0, the upper edge of the image.
    insertImageStrips(
        *terminal_, source, layout, geometry,
        [&](const ImageStripRequest& request) -> std::shared_ptr<TerminalImage> {
            // A fraction of a pixel gets a whole one: 10.25 points at scale 1.5 are 15.375, so 16
            // pixels.
            const int pixelWidth = static_cast<int>(std::ceil(request.width * scale));
            const int pixelHeight = static_cast<int>(std::ceil(request.height * scale));
            if (pixelWidth <= 0 || pixelHeight <= 0) return nullptr;
            auto strip = std::make_shared<ViewImage>();
            strip->image = QImage(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
            if (strip->image.isNull()) return nullptr;
            // A new QImage has undefined contents. The fill is also all that a strip shows when
            // its slice lies outside the image.
            strip->image.fill(Qt::transparent);
            // The request's slice has its origin at the bottom left.
            QRectF slice(request.sourceX * kx,
                         (sourceHeight - request.sourceY - request.sourceHeight) * ky,
                         request.sourceWidth * kx, request.sourceHeight * ky);
            // Only the slice's rows (and one beside each edge, for the smoothing) are read, so
            // that a conversion of the source's format costs one strip, not the whole image.
            const int top =
                std::clamp(static_cast<int>(std::floor(slice.top())) - 1, 0, sourceImage.height());
            // `top` as the lower bound keeps the range from turning negative. In an image of 200
            // rows, a slice from 40 to 60 reads rows 39 to 60, and one from 0 to 20 reads rows 0
            // to 20.
            const int bottom = std::clamp(static_cast<int>(std::ceil(slice.bottom())) + 1, top,
                                          sourceImage.height());
            if (bottom <= top) return strip;
            // Borrows the rows from sourceImage without copying, so sourceImage must stay
            // unchanged and alive until the drawing is done. The stride is passed on because rows
            // may be padded.
            QImage rows(sourceImage.constBits() + sourceImage.bytesPerLine() * top,
                        sourceImage.width(), bottom - top,
                        static_cast<qsizetype>(sourceImage.bytesPerLine()), sourceImage.format());
            // An image made around existing pixels has no colour table of its own, and indexed
            // pixels would have no colours without it.
            if (!sourceImage.colorTable().isEmpty()) rows.setColorTable(sourceImage.colorTable());
            // `rows` begins at row `top` of the source, so the slice has to be counted from there.
            slice.translate(0, -top);
            QPainter painter(&strip->image);
            // Writes the slice's pixels with their alpha as they are, instead of blending them
            // onto the strip.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(0, 0, pixelWidth, pixelHeight), rows, slice);
            // Set after the drawing: a painter begun on an image with this ratio would work in
            // points, while the target rectangle above is in pixels.
            strip->image.setDevicePixelRatio(scale);
            return strip;
        });
    queuePendingDisplay();
}

// Paints those of the given images that belong to `layer`, all at the same `top`. Images that are
// not a ViewImage are skipped. Covering text correctly depends on the caller painting the layers
// in the right order around it.
void TerminalView::drawImages(QPainter& painter,
                              const std::vector<std::shared_ptr<TerminalImage>>& images, double top,
                              ImageLayer layer) {
    std::vector<const ViewImage*> chosen;
    for (const auto& image : images) {
        const auto* strip = dynamic_cast<const ViewImage*>(image.get());
        if (!strip) continue;
        const bool kitty = strip->kittyIsKitty;
        // A Kitty image with a negative z-index goes below the text, one with zero or more above
        // it; images of other origin appear only in the remaining layer.
        const bool wanted = layer == ImageLayer::belowText   ? kitty && strip->kittyZIndex < 0
                            : layer == ImageLayer::aboveText ? kitty && strip->kittyZIndex >= 0
                                                             : !kitty;
        if (wanted) chosen.push_back(strip);
    }
    if (layer != ImageLayer::others) {
        // Lower z-indexes are painted first, so that higher ones cover them, then lower image ids,
        // with a missing id counting as 0. The stable sort leaves strips equal in both in the
        // order of the list.
        std::stable_sort(chosen.begin(), chosen.end(), [](const ViewImage* a, const ViewImage* b) {
            if (a->kittyZIndex != b->kittyZIndex) return a->kittyZIndex < b->kittyZIndex;
            return a->kittyImageId.value_or(0) < b->kittyImageId.value_or(0);
        });
    }
    const double scale = backingScaleFactor();
    const double cellWidth = cellDimension_.width();
    for (const ViewImage* strip : chosen) {
        QRectF target(cellWidth * static_cast<double>(strip->col), top,
                      static_cast<double>(strip->pixelWidth),
                      static_cast<double>(strip->pixelHeight));
        // The protocol's pixel offsets move right and down.
        if (strip->kittyIsKitty) {
            // The offsets are device pixels while the target is in the view's units: an offset of
            // 6 at scale 2 moves the strip by 3.
            target.translate(static_cast<double>(strip->kittyPixelOffsetX) / scale,
                             static_cast<double>(strip->kittyPixelOffsetY) / scale);
        }
        painter.drawImage(target, strip->image);
    }
}

// Prepares one round of placeholder drawing. First it drops pictures whose image is gone or was
// stored again under another serial; then it copies the virtual placements of the screen now
// shown, grouped by image id.
TerminalView::PlaceholderSources TerminalView::placeholderSources() {
    const auto& images = terminal_->kittyGraphicsState.imagesById;
    std::erase_if(placeholderPictures_, [&](const auto& entry) {
        const auto stored = images.find(entry.first);
        return stored == images.end() || stored->second.storeSerial != entry.second.storeSerial;
    });
    PlaceholderSources sources;
    const bool alternate = terminal_->isCurrentBufferAlternate();
    for (const auto& [key, record] : terminal_->kittyGraphicsState.placementsByKey) {
        if (record.isVirtual && record.isAlternateBuffer == alternate) {
            sources.placements[record.imageId].push_back(record);
        }
    }
    // One order for each image's placements: by placement id.
    for (auto& [id, records] : sources.placements) {
        // The order matters to a cell that names no placement: drawPlaceholders takes the first
        // one with room for it, so the lowest placement id wins.
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return a.placementId < b.placementId; });
    }
    return sources;
}

// Counts shown and off-screen pictures alike, whereas the limit in keepShownPlaceholderPictures
// applies to the off-screen ones alone.
qsizetype TerminalView::placeholderPictureBytes() const {
    qsizetype bytes = 0;
    for (const auto& [id, picture] : placeholderPictures_)
        bytes += picture.image.sizeInBytes();
    return bytes;
}

// Counts one paint, stamps the pictures found in placeholderImagesByRow_ with it and trims the
// others. The rows must be up to date before the call, or a picture on screen is taken for one
// that is not.
void TerminalView::keepShownPlaceholderPictures() {
    ++placeholderPaints_;
    std::set<std::uint32_t> shown;
    for (const auto& row : placeholderImagesByRow_)
        shown.insert(row.begin(), row.end());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> offScreen;  // last shown, image id
    for (auto& [id, picture] : placeholderPictures_) {
        if (shown.contains(id)) {
            picture.lastShownPaint = placeholderPaints_;
        } else {
            offScreen.emplace_back(picture.lastShownPaint, id);
        }
    }
    // The most recently shown first; from the first that does not fit on, all go.
    std::sort(offScreen.begin(), offScreen.end(), std::greater<>());
    qsizetype kept = 0;
    bool full = false;
    for (const auto& [lastShown, id] : offScreen) {
        const qsizetype bytes = placeholderPictures_.at(id).image.sizeInBytes();
        // With a limit of 100 and sizes 60, 50 and 30, newest first, the 60 stays, the 50 does not
        // fit, and the 30 goes too although it would fit. Erasing is possible here because the
        // loop runs over offScreen and not over the map.
        full = full || kept + bytes > offScreenPlaceholderBytes;
        if (full) {
            placeholderPictures_.erase(id);
        } else {
            kept += bytes;
        }
    }
}

// Gives the picture of an image at a size good enough for `box`, decoding it only when the kept
// one is missing, outdated or too small. The result is null for an image that is not stored or
// does not decode. The pointer leads into placeholderPictures_, so it must not be held across
// changes to that map.
const TerminalView::PlaceholderPicture* TerminalView::kittyPlaceholderPicture(std::uint32_t imageId,
                                                                              QSize box) {
    const auto& images = terminal_->kittyGraphicsState.imagesById;
    const auto stored = images.find(imageId);
    if (stored == images.end()) return nullptr;
    if (auto found = placeholderPictures_.find(imageId);
        found != placeholderPictures_.end() &&
        found->second.storeSerial == stored->second.storeSerial) {
        const PlaceholderPicture& picture = found->second;
        if (picture.image.isNull()) return nullptr;
        // A kept picture at least as large as wanted is used again and scaled down by the painter.
        // One of 400 by 200 serves a wish for 200 by 100, but 800 by 400 means decoding anew, so
        // placements of different sizes settle on the largest.
        const auto wanted = kittySidesWithin(picture.imageSize.width(), picture.imageSize.height(),
                                             box.width(), box.height());
        if (picture.image.width() >= wanted.first && picture.image.height() >= wanted.second)
            return &picture;
    }
    // Decoded straight to the size drawn: a large image never takes its whole size here.
    std::optional<KittyRgbaPayload> shrunk;
    // The full size is kept next to the shrunk picture, since both the check above and the fitting
    // in drawPlaceholders go by the image's own proportions.
    QSize imageSize;
    if (const auto* rgba = std::get_if<KittyRgbaPayload>(&stored->second.payload)) {
        imageSize = QSize(static_cast<int>(rgba->width), static_cast<int>(rgba->height));
        shrunk = kittyRgbaWithin(*rgba, box.width(), box.height());
    } else if (const auto* png = std::get_if<KittyPngPayload>(&stored->second.payload)) {
        if (auto sides = kittyPngSides(png->bytes))
            imageSize = QSize(static_cast<int>(sides->first), static_cast<int>(sides->second));
        shrunk = decodeKittyPngWithin(png->bytes, box.width(), box.height());
    }
    QImage made;
    if (shrunk && shrunk->width <= INT_MAX && shrunk->height <= INT_MAX)
        made = imageFromRgba(shrunk->bytes, static_cast<int>(shrunk->width),
                             static_cast<int>(shrunk->height));
    ++placeholderDecodes_;
    // An image that does not decode is remembered as such, not decoded again on every paint.
    PlaceholderPicture& picture = placeholderPictures_[imageId];
    // Replaces an outdated or smaller picture as a whole. The new serial is what lets the next
    // call recognise it.
    picture = {stored->second.storeSerial, std::move(made), imageSize, placeholderPaints_};
    return picture.image.isNull() ? nullptr : &picture;
}

// Paints each placeholder cell by drawing the whole placement, clipped to that one cell. Cells
// without a matching placement or picture are left as they are.
void TerminalView::drawPlaceholders(QPainter& painter, const ViewLineInfo& info, double top,
                                    PlaceholderSources& sources) {
    const double scale = backingScaleFactor();
    const double cw = cellDimension_.width();
    const double ch = cellDimension_.height();
    for (const KittyPlaceholderCell& cell : info.kittyPlaceholders) {
        const auto placements = sources.placements.find(cell.imageId);
        if (placements == sources.placements.end()) continue;
        const KittyPlacementRecord* placement = nullptr;
        // A placement id of 0 in the cell accepts any placement of the image. The cell's position
        // must also lie within the placement's columns and rows, so a cell beyond its edge draws
        // nothing.
        for (const KittyPlacementRecord& record : placements->second) {
            if ((cell.placementId == 0 || record.placementId == cell.placementId) &&
                record.cols >= 1 && record.rows >= 1 && cell.placeholderCol < record.cols &&
                cell.placeholderRow < record.rows) {
                placement = &record;
                break;
            }
        }
        if (!placement) continue;
        // The picture is kept at the size the placement draws the image at (no image is larger
        // than the largest side stored).
        const auto pixels = [&](double points, std::int64_t cells) {
            // Cells 8.5 points wide, 3 columns and scale 2 give 51 pixels. The upper bound keeps
            // the cast to int within range.
            return static_cast<int>(
                std::clamp(std::ceil(points * static_cast<double>(cells) * scale), 1.0,
                           static_cast<double>(KittyGraphicsState::maxImageSide)));
        };
        const PlaceholderPicture* picture = kittyPlaceholderPicture(
            cell.imageId, QSize(pixels(cw, placement->cols), pixels(ch, placement->rows)));
        if (picture == nullptr) continue;
        // The whole placement, its top-left cell placeholderRow rows up and placeholderCol
        // columns left of this cell; the pixel offsets move right and down.
        const ImageStripRect whole{static_cast<double>(placement->pixelOffsetX) / scale +
                                       static_cast<double>(cell.col - cell.placeholderCol) * cw,
                                   static_cast<double>(placement->pixelOffsetY) / scale + top -
                                       ch * static_cast<double>(cell.placeholderRow),
                                   cw * static_cast<double>(placement->cols),
                                   ch * static_cast<double>(placement->rows)};
        if (whole.width <= 0 || whole.height <= 0) continue;
        // Cells of one placement on the same grid arrive at the same rectangle, so their pieces
        // join up. With cells 8 wide and no offset, a cell at column 12 with placeholderCol 2 puts
        // the left edge at 80, and its neighbour at column 13 with placeholderCol 3 does as well.
        const ImageStripRect fitted =
            kittyAspectFitRect(picture->imageSize.width(), picture->imageSize.height(), whole);
        // Saved and restored for each cell, so that its clip does not cut off the next cell or
        // later drawing.
        painter.save();
        painter.setClipRect(QRectF(cw * static_cast<double>(cell.col), top, cw, ch));
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(fitted.x, fitted.y, fitted.width, fitted.height), picture->image);
        painter.restore();
    }
}

}  // namespace corvane::termloom::view
