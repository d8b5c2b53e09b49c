#include "corvane/termloom/view/terminal_view.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"
#include "corvane/termloom/view/metrics.hpp"

namespace corvane::termloom::view {

void TerminalViewDelegate::bell(TerminalView&) {
    QApplication::beep();
}

// The engine's delegate, held by the terminal weakly; it answers for the view.
class TerminalView::EngineDelegate final : public TerminalDelegate {
  public:
    explicit EngineDelegate(TerminalView& view) : view_(view) {}
    void send(Terminal&, ByteView data) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->send(view_, data);
    }
    void setTerminalTitle(Terminal&, std::string_view title) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->setTerminalTitle(view_, title);
    }
    void hostCurrentDirectoryUpdated(Terminal& source) override {
        if (auto owner = view_.terminalDelegate_.lock()) {
            owner->hostCurrentDirectoryUpdate(view_, source.hostCurrentDirectoryPath());
        }
    }
    void bell(Terminal&) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->bell(view_);
    }
    void clipboardCopy(Terminal&, ByteView content) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->clipboardCopy(view_, content);
    }
    std::optional<Bytes> clipboardRead(Terminal&) override {
        if (auto owner = view_.terminalDelegate_.lock()) return owner->clipboardRead(view_);
        return std::nullopt;
    }
    void iTermContent(Terminal&, ByteView content) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->iTermContent(view_, content);
    }
    // The cell in device pixels, for size reports and image placement.
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override {
        const double scale = view_.backingScaleFactor();
        return CellPixelSize{std::lround(view_.cellDimension_.width() * scale),
                             std::lround(view_.cellDimension_.height() * scale)};
    }
    void setForegroundColor(Terminal& source, Color color) override {
        TerminalDelegate::setForegroundColor(source, color);
        view_.colors_.nativeForeground = toQColor(color);
        view_.colors_.colorsChanged();
        view_.update();
    }
    void setBackgroundColor(Terminal& source, Color color) override {
        TerminalDelegate::setBackgroundColor(source, color);
        view_.colors_.nativeBackground = toQColor(color);
        view_.colors_.colorsChanged();
        view_.update();
    }
    void colorChanged(Terminal&, std::optional<int> index) override {
        view_.colors_.paletteChanged(index);
        view_.update();
    }
    void synchronizedOutputChanged(Terminal&, bool active) override {
        if (!active) view_.queuePendingDisplay();
    }

  private:
    TerminalView& view_;
};

TerminalView::TerminalView(FontSet fontSet, std::shared_ptr<TerminalScheduler> scheduler,
                           const TerminalOptions& options, QWidget* parent)
    : QWidget(parent), scheduler_(std::move(scheduler)), fontSet_(std::move(fontSet)) {
    // Every pixel is painted by paintEvent.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const QPalette& systemColors = palette();
    colors_.nativeForeground = systemColors.color(QPalette::Text);
    colors_.nativeBackground = systemColors.color(QPalette::Base);
    cellDimension_ =
        computeFontDimensions(fontSet_.normal->metrics(), lineSpacing_, backingScaleFactor());
    delegate_ = std::make_shared<EngineDelegate>(*this);
    terminal_ = std::make_unique<Terminal>(delegate_, options, scheduler_);
    selection_ = TerminalSelection::create(*terminal_);
}

void TerminalView::setRowSettings(RowSettings settings) {
    rowSettings_ = std::move(settings);
    terminal_->updateFullScreen();
    queuePendingDisplay();
}

void TerminalView::setTextBlinkVisible(bool visible) {
    textBlinkVisible_ = visible;
    terminal_->updateFullScreen();
    queuePendingDisplay();
}

TerminalView::~TerminalView() {
    if (cancelPendingDisplay_) cancelPendingDisplay_();
}

void TerminalView::feed(std::string_view text) {
    terminal_->feed(text);
    queuePendingDisplay();
}

void TerminalView::queuePendingDisplay() {
    if (terminal_->synchronizedOutputActive() || pendingDisplay_) return;
    pendingDisplay_ = true;
    // The view cancels the refresh when it goes first.
    cancelPendingDisplay_ = scheduler_->scheduleAfter(refreshDelay, [this] {
        cancelPendingDisplay_ = nullptr;
        updateDisplay();
        pendingDisplay_ = false;
    });
}

void TerminalView::updateDisplay() {
    const auto range = terminal_->getUpdateRange();
    terminal_->clearUpdateRange();
    if (!range) {
        lastDisplayRect_ = QRect();
        return;
    }
    const double rowHeight = cellDimension_.height();
    const auto [first, last] = *range;
    if (auto owner = terminalDelegate_.lock()) owner->rangeChanged(*this, first, last);
    const int top = static_cast<int>(std::floor(first * rowHeight));
    // A range that reaches the last row repaints to the bottom edge (the part below the last
    // whole row); otherwise one row more, for glyphs that reach below their own row.
    const int bottom = last >= terminal_->rows() - 1
                           ? height()
                           : static_cast<int>(std::ceil((last + 2) * rowHeight));
    lastDisplayRect_ = QRect(0, top, width(), std::max(0, bottom - top));
    update(lastDisplayRect_);
}

void TerminalView::setLineSpacing(double lineSpacing) {
    lineSpacing_ = lineSpacing;
    resetFont();
}

double TerminalView::backingScaleFactor() const {
    if (const QWindow* window = windowHandle()) return window->devicePixelRatio();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->devicePixelRatio();
    return 1;
}

ViewColors::Source TerminalView::colorSource() const {
    return {&terminal_->ansiColors(), terminal_->reverseColors};
}

double TerminalView::baselineOffset() const {
    const FontMetrics& metrics = fontSet_.normal->metrics();
    return std::ceil(metrics.descent + metrics.leading);
}

void TerminalView::resetFont() {
    colors_.resetCaches();
    cellDimension_ =
        computeFontDimensions(fontSet_.normal->metrics(), lineSpacing_, backingScaleFactor());
    if (width() > 0 && height() > 0) {
        auto [cols, rows] = terminalSizeFor(width(), height(), cellDimension_, 0);
        // A soft reset would clear a running program's modes and margins: only when the size
        // in cells really changed.
        if (cols != terminal_->cols() || rows != terminal_->rows()) {
            terminal_->resize(cols, rows);
            terminal_->softReset();
        }
    }
    update();
}

bool TerminalView::processSizeChange(QSizeF size) {
    if (size.width() == 0 && size.height() == 0) return false;
    auto [cols, rows] = terminalSizeFor(size.width(), size.height(), cellDimension_, 0);
    if (cols == terminal_->cols() && rows == terminal_->rows()) return false;
    terminal_->resize(cols, rows);
    if (auto owner = terminalDelegate_.lock()) owner->sizeChanged(*this, cols, rows);
    return true;
}

void TerminalView::resizeEvent(QResizeEvent*) {
    processSizeChange(QSizeF(size()));
}

const std::shared_ptr<FontFace>& TerminalView::faceFor(FaceStyle style) const {
    switch (style) {
        case FaceStyle::bold:
            return fontSet_.bold;
        case FaceStyle::italic:
            return fontSet_.italic;
        case FaceStyle::boldItalic:
            return fontSet_.boldItalic;
        case FaceStyle::normal:
            break;
    }
    return fontSet_.normal;
}

void TerminalView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const bool reverse = terminal_->reverseColors;
    painter.fillRect(event->rect(), reverse ? colors_.nativeForeground : colors_.nativeBackground);
    const double rowHeight = cellDimension_.height();
    const auto first = static_cast<std::int64_t>(event->rect().top() / rowHeight);
    const auto last = std::min<std::int64_t>(
        terminal_->rows() - 1, static_cast<std::int64_t>(event->rect().bottom() / rowHeight));
    for (std::int64_t row = std::max<std::int64_t>(first, 0); row <= last; ++row) {
        drawRow(painter, row);
    }
    drawCursor(painter);
}

void TerminalView::drawRow(QPainter& painter, std::int64_t screenRow) {
    Buffer& buffer = terminal_->buffer();
    const std::int64_t lineIndex = buffer.yDisp() + screenRow;
    if (lineIndex < 0 || lineIndex >= buffer.lines().count()) return;
    const ViewLineInfo info =
        buildAttributedString(lineIndex, buffer.lines()[lineIndex], terminal_->cols());
    const double top = screenRow * cellDimension_.height();
    const double baseline = top + cellDimension_.height() - baselineOffset();
    for (const ViewLineSegment& segment : info.segments) {
        drawSegment(painter, segment, top, baseline);
    }
    for (const BoxDrawingRenderItem& item : info.boxDrawings) {
        drawCustomGlyph(painter, item, top, nullptr);
    }
    for (const BlockElementRenderItem& item : info.blockElements) {
        drawCustomGlyph(painter, item, top, &item.rects);
    }
    for (const PowerlineRenderItem& item : info.powerlineGlyphs) {
        drawCustomGlyph(painter, item, top, nullptr);
    }
}

void TerminalView::drawSegment(QPainter& painter, const ViewLineSegment& segment, double top,
                               double baseline) {
    const double cellWidth = cellDimension_.width();
    const std::int64_t width = segment.columnWidth;
    auto columnOf = [&](std::size_t unit) {
        return segment.column + segment.utf16ToCellOrdinal[unit] * width;
    };
    for (const AttributedRun& run : segment.runs) {
        if (run.length == 0) continue;
        const TextAttributes& attributes = run.attributes.text;
        const std::int64_t first = columnOf(run.start);
        const std::int64_t end = columnOf(run.start + run.length - 1) + width;
        painter.fillRect(
            QRectF(first * cellWidth, top, (end - first) * cellWidth, cellDimension_.height()),
            attributes.selectionBackground.value_or(attributes.background));
        // Pieces of one face: the run's own, else per cell the styled face or a fallback that
        // has the cell's first character.
        const std::shared_ptr<FontFace>& styled =
            run.attributes.font ? run.attributes.font : faceFor(attributes.face);
        std::u16string text;
        std::vector<std::int64_t> unitColumns;
        std::shared_ptr<FontFace> pieceFace;
        auto drawPiece = [&] {
            if (pieceFace) drawRun(painter, text, unitColumns, *pieceFace, attributes, baseline);
            text.clear();
            unitColumns.clear();
        };
        for (std::size_t unit = run.start; unit < run.start + run.length;) {
            std::size_t next = unit + 1;
            while (next < run.start + run.length &&
                   segment.utf16ToCellOrdinal[next] == segment.utf16ToCellOrdinal[unit]) {
                ++next;
            }
            char32_t leading = segment.text[unit];
            if (leading >= 0xD800 && leading < 0xDC00 && unit + 1 < next) {
                leading = 0x10000 + ((leading - 0xD800) << 10) + (segment.text[unit + 1] - 0xDC00);
            }
            std::shared_ptr<FontFace> face =
                run.attributes.font ? styled : resolvedFont(leading, styled);
            if (face != pieceFace) {
                drawPiece();
                pieceFace = std::move(face);
            }
            text.append(segment.text, unit, next - unit);
            unitColumns.insert(unitColumns.end(), next - unit, columnOf(unit));
            unit = next;
        }
        drawPiece();
        drawDecorations(painter, first * cellWidth, end * cellWidth, baseline, attributes);
    }
}

void TerminalView::drawCustomGlyph(QPainter& painter, const DrawnGlyphItem& item, double top,
                                   const std::vector<BlockElementRect>* rects) {
    const QPointF origin(item.column * cellDimension_.width(), top);
    const QSizeF size(item.columnWidth * cellDimension_.width(), cellDimension_.height());
    const double scale = backingScaleFactor();
    const QColor& color = item.foregroundColor;
    if (isPowerlineGlyph(item.codePoint)) {
        drawPowerlineGlyph(painter, item.codePoint, origin, size, scale, color);
        return;
    }
    if (!rects) {
        const int base = std::max(
            1,
            static_cast<int>(std::lround(fontSet_.normal->metrics().underlineThickness * scale)));
        drawBoxDrawing(painter, item.codePoint, origin, size, scale, color, base);
        return;
    }
    for (const BlockElementRect& rect : *rects) {
        QColor shaded = color;
        shaded.setAlphaF(static_cast<float>(color.alphaF() * rect.alpha));
        const double eighthX = size.width() / 8;
        const double eighthY = size.height() / 8;
        painter.fillRect(QRectF(origin.x() + rect.x0 * eighthX, origin.y() + rect.y0 * eighthY,
                                (rect.x1 - rect.x0) * eighthX, (rect.y1 - rect.y0) * eighthY),
                         shaded);
    }
}

void TerminalView::drawRun(QPainter& painter, const std::u16string& text,
                           const std::vector<std::int64_t>& unitColumns, const FontFace& face,
                           const TextAttributes& attributes, double baseline) {
    if (text.empty()) return;
    const std::vector<ShapedGlyph> glyphs = face.shape(text);
    std::vector<QPointF> positions;
    positions.reserve(glyphs.size());
    // Each glyph starts at its cell; marks of one cluster follow its base by their advances.
    std::size_t clusterStart = 0;
    double penInCluster = 0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        if (i == 0 || glyphs[i].cluster != glyphs[clusterStart].cluster) {
            clusterStart = i;
            penInCluster = 0;
        }
        const std::int64_t column =
            unitColumns[std::min<std::size_t>(glyphs[i].cluster, unitColumns.size() - 1)];
        positions.emplace_back(column * cellDimension_.width() + penInCluster + glyphs[i].xOffset,
                               baseline - glyphs[i].yOffset);
        penInCluster += glyphs[i].xAdvance;
    }
    drawShapedGlyphs(painter, face, glyphs, positions, attributes.foreground);
}

void TerminalView::drawDecorations(QPainter& painter, double left, double right, double baseline,
                                   const TextAttributes& attributes) {
    const FontMetrics& metrics = fontSet_.normal->metrics();
    const double thickness = std::max(1.0, std::round(metrics.underlineThickness));
    const UnderlineStyle style = resolveUnderlineStyle(attributes);
    if (style != UnderlineStyle::none && attributes.underlineColor) {
        const double y = std::round(baseline + std::max(1.0, metrics.underlinePosition));
        QPen pen(*attributes.underlineColor, thickness, Qt::SolidLine, Qt::FlatCap);
        if (style == UnderlineStyle::dotted) pen.setStyle(Qt::DotLine);
        if (style == UnderlineStyle::dashed) pen.setStyle(Qt::DashLine);
        painter.setPen(pen);
        const double centre = y + thickness / 2;
        painter.drawLine(QPointF(left, centre), QPointF(right, centre));
        if (style == UnderlineStyle::double_) {
            painter.drawLine(QPointF(left, centre + 2 * thickness),
                             QPointF(right, centre + 2 * thickness));
        }
    }
    if (attributes.strikethroughColor) {
        const double y = std::round(baseline - metrics.xHeight / 2);
        painter.fillRect(QRectF(left, y, right - left, thickness), *attributes.strikethroughColor);
    }
}

void TerminalView::drawCursor(QPainter& painter) {
    if (terminal_->cursorHidden) return;
    Buffer& buffer = terminal_->buffer();
    const std::int64_t screenRow = buffer.yBase() + buffer.y() - buffer.yDisp();
    if (screenRow < 0 || screenRow >= terminal_->rows()) return;
    const std::int64_t col = std::min(buffer.x(), terminal_->cols() - 1);
    const BufferLine& line = buffer.lines()[buffer.yBase() + buffer.y()];
    const CharData& cell =
        line.capacity() == 0 ? CharData::Null : line[std::min(col, line.capacity() - 1)];
    const std::int64_t width = std::max<std::int64_t>(cell.width, 1);
    const QRectF box(col * cellDimension_.width(), screenRow * cellDimension_.height(),
                     width * cellDimension_.width(), cellDimension_.height());
    // A block in the text colour with the cell's character in the background colour.
    const Attribute& attribute = buffer.attributes()[cell.attributeId];
    const TextAttributes attributes = colors_.getAttributedValue(
        colorSource(), attribute, colors_.nativeBackground, colors_.nativeForeground);
    painter.fillRect(box, attributes.background);
    if (cell.code != 0) {
        const std::u32string character = terminal_->character(cell.code);
        const std::shared_ptr<FontFace> face =
            resolvedFont(character.front(), faceFor(attributes.face));
        const std::u16string text = toUtf16(character);
        const std::vector<std::int64_t> columns(text.size(), col);
        drawRun(painter, text, columns, *face, attributes, box.bottom() - baselineOffset());
    }
}

}  // namespace corvane::termloom::view
