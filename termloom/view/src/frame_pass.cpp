/*
 * Gathers what one frame of a terminal view shows and hands it to GL. drawFrame runs
 * buildDrawDataPass inside the retry loop of buildDrawData, so a pass can run several times for a
 * single frame, and only the last result is encoded. In a pass the visible rows go through
 * rowCache_, which gets a signature, an identity per row and a callback that builds a row, and the
 * cursor is worked out afresh after them.
 */
#include "corvane/termloom/view/bidi.hpp"
#include "corvane/termloom/view/cursor_draw_data.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/row_draw_data.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <set>
#include <utility>

namespace corvane::termloom::view {
namespace {

// The active screen's virtual placements, the ones placeholder cells show.
VirtualPlacements virtualPlacementsOf(const Terminal& terminal) {
    VirtualPlacements placements;
    const bool alternate = terminal.isCurrentBufferAlternate();
    for (const auto& [key, record] : terminal.kittyGraphicsState.placementsByKey)
        if (record.isVirtual && record.isAlternateBuffer == alternate)
            placements[record.imageId].push_back(record);
    return placements;
}

}  // namespace

DrawData MetalTerminalRenderer::buildDrawDataPass(TerminalView& view, double scale,
                                                  bool cursorBlinkOn) {
    Terminal& terminal = view.getTerminal();
    // Done before the rows are built, since they draw on the same texture cache through `sources`.
    imageTextures_.prune(&terminal.kittyGraphicsState);
    Buffer& buffer = terminal.buffer();
    const QSizeF cell = view.cellDimension();
    const FontMetrics& normal = view.fontSet().normal->metrics();
    const auto visible = visibleRowRange(buffer.lines().count(), buffer.yDisp(), buffer.rows());
    DrawData data;
    // With no visible rows or no cell size the data stays empty, and encodeFrame then does nothing
    // but clear to the background colour.
    if (!visible || cell.width() <= 0 || cell.height() <= 0) return data;

    // Holds the inputs that all rows share, such as scale, cell size, font and scroll position.
    // What belongs to a single row goes into its RowIdentity instead. A new setting that alters
    // how rows are built has to be reflected in one of the two, so that the cache can tell old
    // rows from current ones.
    CacheSignature signature;
    signature.scale = scale;
    signature.cellWidth = cell.width();
    signature.cellHeight = cell.height();
    signature.viewWidth = view.width();
    signature.viewHeight = view.height();
    signature.yDisp = buffer.yDisp();
    signature.rows = buffer.rows();
    signature.cols = buffer.cols();
    signature.fontName = view.fontSet().normal->postscriptName();
    signature.fontSize = view.fontSet().normal->size();
    signature.isAltBuffer = terminal.isCurrentBufferAlternate();
    signature.kittyStamp = KittyCacheStamp::of(terminal.kittyGraphicsState);
    signature.bidiHostPolicy = view.rowSettings().bidiHostPolicy;

    const VirtualPlacements placements = virtualPlacementsOf(terminal);
    // A backing scale of zero or less is replaced by 1.
    const double backing = view.backingScaleFactor();
    const RowImageSources sources{imageTextures_, terminal.kittyGraphicsState, placements,
                                  backing > 0 ? backing : 1};
    const RowGeometry geometry = rowGeometryOf(view, scale);
    const std::int64_t maximumRows = terminal.options().maximumBidiParagraphRows;

    rowCache_.build(
        data, *visible, view.metalBufferingMode, signature, view.takeMetalDirtyRange(),
        [&](std::int64_t row) {
            const BufferLinePtr& line = buffer.lines().row(row);
            // The layout revision is part of the identity because a row's bidi layout can depend
            // on other rows of its paragraph, not just on its own line. Rows without a revision
            // get -1.
            const auto revision = TerminalBidi::layoutRevision(row, buffer, maximumRows);
            return RowIdentity{line, line->generation(),
                               revision ? static_cast<std::int64_t>(*revision) : -1};
        },
        [&](std::int64_t row) {
            BufferLine& line = buffer.lines()[row];
            const ViewLineInfo info = view.buildAttributedString(row, line, buffer.cols());
            // The shared geometry is copied for each row built, since the row number and render
            // mode differ between rows.
            RowGeometry rowGeometry = geometry;
            rowGeometry.row = row;
            rowGeometry.renderMode = line.renderMode;
            return buildRowDrawData(info, rowGeometry, shaperCache_, *glyphCache_, sources);
        });

    // Kitty textures no row of this frame shows go, but for a few recently shown.
    std::set<GLuint> shownTextures;
    // The images are in data.rows or in data.frame depending on the buffering, so both are
    // searched.
    for (const RowDrawBuffers& row : data.rows)
        for (const ImageDrawBuffer& image : row.placeholderImages)
            shownTextures.insert(image.texture);
    if (data.frame)
        for (const ImageDraw& image : data.frame->placeholderImageDraws)
            shownTextures.insert(image.texture);
    imageTextures_.keepShownKittyTextures(shownTextures);

    const std::int64_t cursorRow = buffer.yBase() + buffer.y();
    CursorInputs cursor;
    cursor.hidden = terminal.cursorHidden;
    cursor.style = terminal.options().cursorStyle;
    cursor.tracksFocus = view.caretView().tracksFocus;
    cursor.hasFocus = view.hasFocus();
    cursor.blinkOn = cursorBlinkOn;
    cursor.row = cursorRow;
    cursor.x = buffer.x();
    cursor.cols = buffer.cols();
    cursor.lineCount = buffer.lines().count();
    cursor.yDisp = buffer.yDisp();
    cursor.firstRow = visible->first;
    cursor.lastRow = visible->last;
    // The line is set just for a row that exists. The pointer is borrowed from the buffer and is
    // used within this pass.
    if (cursorRow >= 0 && cursorRow < buffer.lines().count())
        cursor.line = &buffer.lines()[cursorRow];
    // Finds the font and blink flag of the cell under the cursor. It captures locals by reference,
    // so it must not outlive this call.
    cursor.look = [&](const CharData& cellData) {
        const Attribute& attribute = buffer.attributes()[cellData.attributeId];
        const TextAttributes attributes = view.colors().getAttributedValue(
            view.colorSource(), attribute, view.effectiveCaretColor(),
            view.effectiveCaretTextColor());
        return CursorCellLook{view.fontFor(attributes.face),
                              attribute.style.contains(CharacterStyle::blink)};
    };
    cursor.scale = scale;
    cursor.cellWidth = cell.width();
    cursor.cellHeight = cell.height();
    cursor.boundsHeight = view.height();
    cursor.normalMetrics = normal;
    cursor.caretColor = colorToSIMD(view.effectiveCaretColor());
    cursor.caretTextColor = colorToSIMD(view.effectiveCaretTextColor());
    cursor.textBlinkVisible = view.textBlinkVisible();
    cursor.customBlockGlyphs = view.rowSettings().customBlockGlyphs;
    // The cursor's glyphs go through the same glyph cache as the rows and can also grow or reset
    // an atlas. That is why they are built inside the pass, where a change leads to a retry.
    CursorDrawData shapes = buildCursorDrawData(cursor, *glyphCache_);
    data.cursorColorVertices = std::move(shapes.colorVertices);
    data.cursorGlyphVerticesGray = std::move(shapes.glyphVerticesGray);
    data.cursorGlyphVerticesColor = std::move(shapes.glyphVerticesColor);
    return data;
}

void MetalTerminalRenderer::drawFrame(TerminalView& view, double scale, bool cursorBlinkOn) {
    DrawData data;
    {
        // The scope ends this interval before the encoding starts, so the two are timed apart.
        const ProfileInterval interval("Metal.BuildDrawData");
        data = buildDrawData(
            *grayscaleAtlas_, *colorAtlas_, atlasInvalidatedDuringBuild_,
            [&] { return buildDrawDataPass(view, scale, cursorBlinkOn); },
            [&] { rowCache_.clear(); });
    }
    const ProfileInterval interval("Metal.Encode");
    // In device pixels: a view 800 wide at scale 2 gives 1600.
    const Float2 viewport{static_cast<float>(scale * view.width()),
                          static_cast<float>(scale * view.height())};
    // The texture names are read after the build has ended, because growing an atlas replaces its
    // texture.
    encodeFrame(gl_, *programs_, bufferPool_, data,
                {grayscaleAtlas_->texture(), colorAtlas_->texture()}, viewport,
                colorToSIMD(view.effectiveNativeBackgroundColor()));
}

}  // namespace corvane::termloom::view
