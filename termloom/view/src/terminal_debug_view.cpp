/*
 * Paints a text dump of a terminal's line ring for debugging, together with a one-line status
 * label. refresh() renews the label at once and schedules a repaint; the paint then calls
 * rowTexts(), which reads the buffer afresh, so no row text is kept between paints. All reads go
 * through the TerminalView given at construction, which must therefore outlive this widget's use
 * of it.
 */
#include "corvane/termloom/view/terminal_debug_view.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

// Writes one entry per terminal column, whatever the line's own capacity: columns past the last
// cell repeat that cell. With 80 columns and 60 cells, columns 60 to 79 read cell 59. Code 0
// becomes a space, so empty cells keep their place.
QString debugLineText(const Terminal& terminal, const BufferLine& line) {
    std::u32string text;
    const std::int64_t cells = std::max<std::int64_t>(1, line.capacity());
    for (std::int64_t col = 0; col < terminal.cols(); ++col) {
        const std::int32_t code = line[std::min(col, cells - 1)].code;
        text += code == 0 ? U" " : terminal.character(code);
    }
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TerminalDebugView::TerminalDebugView(QWidget* parent, TerminalView& terminalView)
    : QWidget(parent), terminalView_(terminalView) {
    font_.setFamilies({"Lucida Sans Typewriter", "Courier"});
    font_.setStyleHint(QFont::TypeWriter);
    font_.setPointSizeF(8);
    dbg_ = new QLabel("WAITING", this);
    dbg_->setTextFormat(Qt::PlainText);
    dbg_->setFont(font_);
    dbg_->setGeometry(0, 8, width(), 14);
    height_ = QFontMetricsF(font_).boundingRect("W").height();
    // Registered last, once the label and font that refresh() and painting use are set up.
    terminalView_.setDebugView(this);
}

QString TerminalDebugView::statusText() const {
    Terminal& terminal = terminalView_.getTerminal();
    const Buffer& buffer = terminal.buffer();
    return QString("x: %1 y: %2 yDisp: %3 yBase: %4 clc: %5 startIndex: %6")
        .arg(buffer.x())
        .arg(buffer.y())
        .arg(buffer.yDisp())
        .arg(buffer.yBase())
        .arg(buffer.lines().maxLength())
        .arg(buffer.lines().startIndex());
}

void TerminalDebugView::refresh() {
    dbg_->setText(statusText());
    dbg_->resize(width(), 14);
    update();
}

std::vector<QString> TerminalDebugView::rowTexts() const {
    Terminal& terminal = terminalView_.getTerminal();
    Buffer& buffer = terminal.buffer();
    CircularBufferLineList& lines = buffer.lines();
    const std::int64_t slotCount = lines.maxLength();
    const std::int64_t start = lines.startIndex();
    std::vector<QString> rows;
    for (std::int64_t i = 0; i < slotCount; ++i) {
        const QString markers =
            QString(i == buffer.yDisp() ? "D" : " ") + QString(i == buffer.yBase() ? "B" : " ");
        // Storage slot i holds the logical line (i - start) mod slotCount.
        const BufferLinePtr& stored = lines.peek(((i - start) % slotCount + slotCount) % slotCount);
        // The first number is slot i, the second the slot where logical line i lives. With 5 slots
        // and start 2, row 0 prints [000:002] beside the text of logical line (0 - 2) mod 5 = 3.
        QString text = QString("[%1:%2]")
                           .arg(i, 3, 10, QChar('0'))
                           .arg((i + start) % slotCount, 3, 10, QChar('0')) +
                       markers + (stored ? debugLineText(terminal, *stored) : "<empty>");
        // Only lines the ring holds are read: a read past its count would make one.
        if (i < lines.count()) {
            text += QString("[%1]").arg(i, 3, 10, QChar('0')) + markers +
                    debugLineText(terminal, lines[i]);
        }
        rows.push_back(std::move(text));
    }
    return rows;
}

void TerminalDebugView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(Qt::black);
    painter.setFont(font_);
    const std::vector<QString> rows = rowTexts();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // drawText() takes a baseline, so row 0 sits two glyph heights down: with a height of 9,
        // rows 0 and 1 get baselines 18 and 27.
        const double baseline = height_ * (static_cast<double>(i) + 2);
        painter.drawText(QPointF(0, baseline), rows[i]);
    }
}

}  // namespace corvane::termloom::view
