/*
 * Draws the terminal's cursor as a child widget of the view: a filled block, underline or bar, or
 * a hollow box without focus. setText caches what the cell under the caret holds, and paintEvent
 * redraws it in the caret text color on top of a block. The blink is an animation that writes
 * opacity_ and requests a repaint at each step. It starts only in updateCursorStyle, so a change
 * of style or focus takes effect on the blink once that runs.
 */
#include "corvane/termloom/view/caret.hpp"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/unicode.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"
#include "corvane/termloom/view/metrics.hpp"
#include "corvane/termloom/view/rows.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

bool isBlinking(CursorStyle style) {
    return style == CursorStyle::blinkBlock || style == CursorStyle::blinkUnderline ||
           style == CursorStyle::blinkBar;
}

bool isBlock(CursorStyle style) {
    return style == CursorStyle::blinkBlock || style == CursorStyle::steadyBlock;
}

}  // namespace

CaretView::CaretView(TerminalView& terminal, CursorStyle style)
    : QWidget(&terminal), style(style), terminal_(terminal) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    caretColor = palette().color(QPalette::Highlight);
    // Opacity from 1 to 0 and back, eased in.
    animation_.setStartValue(1.0);
    animation_.setKeyValueAt(0.5, 0.0);
    animation_.setEndValue(1.0);
    // One loop covers both fades. The easing applies to the whole loop, not to each half, so
    // opacity reaches 0 where t * t = 0.5, about 71% of the way through, and returns faster than
    // it left.
    animation_.setDuration(2 * blinkMilliseconds);
    animation_.setEasingCurve(QEasingCurve::InQuad);
    animation_.setLoopCount(-1);
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) {
                         opacity_ = value.toDouble();
                         update();
                     });
}

// With tracksFocus off, the caret keeps its filled shape and may blink whether or not the terminal
// has focus.
bool CaretView::drawFocused() const {
    return !tracksFocus || terminal_.hasFocus();
}

// Stops and resets to full opacity first, so a caret that no longer blinks is not left half faded.
void CaretView::updateCursorStyle() {
    animation_.stop();
    opacity_ = 1;
    // A caret hidden on purpose does not blink: each step of the blink would wake the GUI.
    const bool hidden = testAttribute(Qt::WA_WState_ExplicitShowHide) && isHidden();
    // isHidden() is also true for a child that was never shown, so the explicit show/hide flag is
    // needed to tell a deliberate hide apart.
    if (isBlinking(style) && drawFocused() && !hidden) animation_.start();
    update();
}

void CaretView::showEvent(QShowEvent*) {
    updateCursorStyle();
}

void CaretView::hideEvent(QHideEvent*) {
    animation_.stop();
    opacity_ = 1;
}

void CaretView::setText(const CharData& cell) {
    glyphColumnWidth_ = std::max<int>(1, cell.width);
    const Attribute& attribute = terminal_.getTerminal().buffer().attributes()[cell.attributeId];
    // In the off phase of blinking text the cell counts as blank. The powerline code must be
    // cleared too, since paintEvent tests it before text_.
    if (!terminal_.textBlinkVisible() && attribute.style.contains(CharacterStyle::blink)) {
        text_ = U" ";
        powerlineCodePoint_.reset();
    } else {
        const char32_t code = static_cast<char32_t>(cell.code);
        powerlineCodePoint_ = isPowerlineGlyph(code) ? std::optional(code) : std::nullopt;
        text_ = cell.code == 0 ? U" " : terminal_.getTerminal().character(cell.code);
        if (text_.empty()) text_ = U" ";
    }
    // U+FE0E is the variation selector that asks for the text form instead of the emoji form.
    if (UnicodeUtil::prefersTextPresentation(text_)) text_.push_back(U'\uFE0E');
    attributes_ = terminal_.colors().getAttributedValue(terminal_.colorSource(), attribute,
                                                        terminal_.effectiveCaretColor(),
                                                        terminal_.effectiveCaretTextColor());
    update();
}

void CaretView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(opacity_);
    const QRectF bounds = rect();
    const QColor color = terminal_.effectiveCaretColor();
    // The hollow box replaces every style, so an unfocused bar or underline also shows as a box.
    if (!drawFocused()) {
        // A hollow box: a 3-point line stroked along the bounds, whose inner half shows.
        painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.drawRect(bounds);
        return;
    }
    switch (style) {
        case CursorStyle::blinkUnderline:
        case CursorStyle::steadyUnderline:
            painter.fillRect(QRectF(0, bounds.height() - 2, bounds.width(), 2), color);
            return;
        case CursorStyle::blinkBar:
        case CursorStyle::steadyBar:
            painter.fillRect(QRectF(0, 0, 2, bounds.height()), color);
            return;
        default:
            painter.fillRect(bounds, color);
            break;
    }
    if (!isBlock(style)) return;
    const QColor textColor = terminal_.effectiveCaretTextColor();
    if (powerlineCodePoint_ && terminal_.rowSettings().customBlockGlyphs) {
        drawPowerlineGlyph(painter, *powerlineCodePoint_, QPointF(0, 0), bounds.size(),
                           terminal_.backingScaleFactor(), textColor);
        return;
    }
    // A blank cell needs no glyph, which saves the font lookup and shaping.
    if (text_ == U" ") return;
    const std::shared_ptr<FontFace> face = resolvedFont(text_, terminal_.fontFor(attributes_.face));
    const std::u16string units = toUtf16(text_);
    std::vector<ShapedGlyph> glyphs = face->shape(units);
    const double baseline = bounds.height() - terminal_.baselineOffset();
    const QSizeF cell = terminal_.cellDimension();
    double pen = 0;
    for (const ShapedGlyph& glyph : glyphs) {
        GlyphSlotFit fit;
        // A wide cell fits each glyph to its column slot and leaves pen at 0. A narrow one
        // advances pen: after a glyph with advance 8, the next starts at x = 8.
        if (glyphColumnWidth_ > 1) {
            fit = glyphSlotFit(*face, glyph.glyph, glyphColumnWidth_, cell,
                               terminal_.fontSet().normal->metrics());
        }
        drawShapedGlyphs(painter, *face, {glyph.glyph},
                         {QPointF(pen + fit.dx + glyph.xOffset, baseline - fit.dy - glyph.yOffset)},
                         textColor, fit.scale);
        if (glyphColumnWidth_ <= 1) pen += glyph.xAdvance;
    }
}

}  // namespace corvane::termloom::view
