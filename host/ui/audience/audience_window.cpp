/*
 * Paints the presented slide and turns key presses into commands for the model. A new frame marks
 * the cached image stale and queues a repaint; the paint event then has the slide redrawn through
 * Cairo, so several changes before one paint cost one drawing. The two loops start when the window
 * is shown and stop on close or destruction, in both cases before a held show is handed back.
 * Showing the window again after a close starts them anew.
 */
#include "audience/audience_window.hpp"

#include <cairo.h>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <cmath>

#include "corvane/presentations/slide_content.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"

namespace corvane::host::ui {
namespace {

constexpr int audienceNoteInset = 8;

// The presenter command a key stands for.
std::optional<core::PresentationCommand> presenterCommand(int key, bool blanked) {
    switch (key) {
        case Qt::Key_Right:
        case Qt::Key_Down:
        case Qt::Key_Space:
        case Qt::Key_PageDown:
            return core::PresentationCommand::next();
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_PageUp:
            return core::PresentationCommand::back();
        case Qt::Key_B:
        case Qt::Key_Period:
            // These keys toggle: a blanked show gets blank(false), otherwise blank(true). With no
            // show held here, blanked arrives as false.
            return core::PresentationCommand::blank(!blanked);
        default:
            return std::nullopt;
    }
}

}  // namespace

AudienceWindow::AudienceWindow(AudienceModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setWindowTitle(QStringLiteral("Corvane Audience"));
    setMinimumSize(minimumWidth, minimumHeight);
    setFocusPolicy(Qt::StrongFocus);
    // Qt then skips erasing the background, so paintEvent has to cover the whole rectangle itself,
    // which its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Observers hear of a value before it is stored: the repaint reads it later.
    frameWatch_ = model_.frame().subscribe([this](const auto&) {
        slideCurrent_ = false;
        update();
    });
    // The cached slide does not depend on the note, so it stays current here.
    noteWatch_ = model_.note().subscribe([this](const auto&) { update(); });
}

// Deleting the window without closing it does not run closeEvent, so the same two steps are taken
// here.
AudienceWindow::~AudienceWindow() {
    stopLoops();
    model_.handBack();
}

QImage AudienceWindow::drawSlide(const AudienceModel::Frame& frame, QSize size, qreal ratio) {
    const QSize pixels(static_cast<int>(std::ceil(size.width() * ratio)),
                       static_cast<int>(std::ceil(size.height() * ratio)));
    // Cairo's ARGB32 is premultiplied ARGB in native byte order, Qt's ARGB32_Premultiplied.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    image.fill(Qt::black);
    // The surface borrows the image's pixels and row stride instead of copying them, so the image
    // has to keep its buffer until the surface is destroyed below.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        image.bits(), CAIRO_FORMAT_ARGB32, pixels.width(), pixels.height(),
        static_cast<int>(image.bytesPerLine()));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, ratio, ratio);
    const presentations::Size points{static_cast<double>(size.width()),
                                     static_cast<double>(size.height())};
    const auto node = presentations::SlideView{frame.slide, frame.theme,  frame.aspect,
                                               frame.step,  frame.assets, frame.values}
                          .node(presentations::SlideEnvironment{});
    // The node works in points, which the scale above maps to pixels; it is measured first, then
    // placed, then painted.
    node->sizeThatFits(presentations::SlideProposal::of(points));
    node->place(presentations::Rect({0, 0}, points));
    node->paint(cr);
    cairo_destroy(cr);
    // Pending Cairo drawing has to reach the borrowed memory before Qt reads it.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    image.setDevicePixelRatio(ratio);
    return image;
}

void AudienceWindow::updateSlideImage() {
    const auto& frame = model_.frame().value();
    if (!frame) {
        slideImage_ = QImage();
        slideCurrent_ = true;
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // Rounded up exactly as in drawSlide, or the size comparison below could fail on each paint: a
    // width of 481 at ratio 1.5 gives 721.5, so 722 pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)),
                       static_cast<int>(std::ceil(height() * ratio)));
    if (slideCurrent_ && slideImage_.size() == pixels && slideImage_.devicePixelRatio() == ratio)
        return;
    slideImage_ = drawSlide(*frame, size(), ratio);
    slideCurrent_ = true;
}

void AudienceWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    updateSlideImage();
    if (!slideImage_.isNull()) {
        painter.drawImage(QPoint(0, 0), slideImage_);
        return;
    }
    const auto& note = model_.note().value();
    if (!note) return;
    painter.setFont(kit::textFont(kit::TextStyle::caption));
    painter.setPen(QColor(Qt::gray));
    painter.drawText(rect().adjusted(audienceNoteInset, audienceNoteInset, -audienceNoteInset,
                                     -audienceNoteInset),
                     Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine, kit::toQString(*note));
}

void AudienceWindow::resizeEvent(QResizeEvent* event) {
    slideCurrent_ = false;
    QWidget::resizeEvent(event);
}

void AudienceWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
    startLoops();  // once: showing again after minimising finds them running
}

void AudienceWindow::closeEvent(QCloseEvent* event) {
    stopLoops();
    model_.handBack();
    QWidget::closeEvent(event);
}

void AudienceWindow::keyPressEvent(QKeyEvent* event) {
    // Each key repeat is one more command.
    const auto command = presenterCommand(event->key(), model_.ownedShowBlanked());
    // A key that maps to a command still passes on when the model answers ignored.
    if (command && model_.ownerApply(*command) == AudienceModel::KeyResult::handled) {
        event->accept();
        return;
    }
    event->ignore();
}

void AudienceWindow::startLoops() {
    // follow_ stands for both tasks, since they are set and reset together.
    if (follow_) return;
    follow_ = Task<void>::spawn(model_.executor(), model_.follow());
    own_ = Task<void>::spawn(model_.executor(), model_.own());
}

void AudienceWindow::stopLoops() {
    if (follow_) follow_->cancel();
    if (own_) own_->cancel();
    follow_.reset();
    own_.reset();
}

}  // namespace corvane::host::ui
