#include "widget_support.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QLayout>
#include <QTest>
#include <filesystem>

namespace corvane::host::ui::testing {

QImage screenshot(QWidget& widget, const std::string& name) {
    widget.ensurePolished();
    if (widget.layout()) widget.layout()->activate();
    // A widget the test sized keeps its size; others take theirs, wrapped text as tall as its
    // width makes it.
    if (!widget.testAttribute(Qt::WA_Resized)) {
        widget.adjustSize();
        if (widget.hasHeightForWidth())
            widget.resize(widget.width(), widget.heightForWidth(widget.width()));
    }
    drainEvents();
    const QImage image = widget.grab().toImage();
    std::filesystem::create_directories(CORVANE_UI_SCREENSHOTS);
    image.save(QString::fromStdString(std::string(CORVANE_UI_SCREENSHOTS) + "/" + name + ".png"));
    return image;
}

std::set<QRgb> colorsIn(const QImage& image, const QRect& rect) {
    std::set<QRgb> colors;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            colors.insert(rgb.pixel(x, y));
    return colors;
}

void pressKey(QWidget& window, int key) {
    // QTest offers the key to the window's shortcuts first, as a key from the window system is.
    QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
    QTest::keyClick(target, static_cast<Qt::Key>(key));
}

void drainEvents() {
    for (int round = 0; round < 10; ++round)
        QCoreApplication::processEvents();
}

}  // namespace corvane::host::ui::testing
