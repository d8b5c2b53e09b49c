// What the widget tests share: the light and dark palettes, screenshots into build/screenshots,
// key presses, and reading the colours of a grabbed picture.
#pragma once

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPalette>
#include <QWidget>
#include <set>
#include <string>

namespace corvane::host::ui::testing {

enum class Appearance { light, dark };

inline QPalette paletteFor(Appearance appearance) {
    QPalette palette;
    if (appearance == Appearance::light) {
        palette.setColor(QPalette::Window, QColor(236, 236, 236));
        palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
        palette.setColor(QPalette::Base, QColor(255, 255, 255));
        palette.setColor(QPalette::Text, QColor(0, 0, 0));
        palette.setColor(QPalette::Button, QColor(246, 246, 246));
        palette.setColor(QPalette::ButtonText, QColor(0, 0, 0));
        palette.setColor(QPalette::Highlight, QColor(0, 122, 255));
        palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        palette.setColor(QPalette::Mid, QColor(200, 200, 200));
    } else {
        palette.setColor(QPalette::Window, QColor(30, 30, 30));
        palette.setColor(QPalette::WindowText, QColor(255, 255, 255));
        palette.setColor(QPalette::Base, QColor(40, 40, 40));
        palette.setColor(QPalette::Text, QColor(255, 255, 255));
        palette.setColor(QPalette::Button, QColor(60, 60, 60));
        palette.setColor(QPalette::ButtonText, QColor(255, 255, 255));
        palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
        palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        palette.setColor(QPalette::Mid, QColor(70, 70, 70));
    }
    return palette;
}

// Sets the application's palette for the life of the object; widgets made after it read it.
class ScopedAppearance {
  public:
    explicit ScopedAppearance(Appearance appearance) : saved_(QApplication::palette()) {
        QApplication::setPalette(paletteFor(appearance));
    }
    ~ScopedAppearance() { QApplication::setPalette(saved_); }

  private:
    QPalette saved_;
};

inline const char* appearanceName(Appearance appearance) {
    return appearance == Appearance::light ? "light" : "dark";
}

// Lays the widget out (at its own size unless the test sized it) and paints it into an image, and
// keeps a copy as build/screenshots/NAME.png for a person to look at.
QImage screenshot(QWidget& widget, const std::string& name);

// The distinct colours of `image` inside `rect`.
std::set<QRgb> colorsIn(const QImage& image, const QRect& rect);

// Sends a key press and release to the focus widget of `window` (or to the window).
void pressKey(QWidget& window, int key);

// Runs the posted events until none is left.
void drainEvents();

}  // namespace corvane::host::ui::testing
