// The app's symbols: our own SVGs, one per symbol name, drawn in one colour at a size in points.
// A name without a drawing gets a dashed question-mark square, and the name is logged once.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <string>
#include <string_view>

namespace corvane::host::ui::kit {

// Whether the kit has a drawing for `name`.
bool hasSymbol(std::string_view name);
// The symbol `name` as a square of `side` points in `color`, at `devicePixelRatio`.
QPixmap symbolPixmap(std::string_view name, int side, const QColor& color,
                     qreal devicePixelRatio = 1.0);
// The app icon, `side` points square.
QPixmap appIconPixmap(int side, qreal devicePixelRatio = 1.0);

// A label showing one symbol; its accessible name is empty unless set.
class SymbolIcon : public QLabel {
  public:
    SymbolIcon(std::string name, int side, QColor color, QWidget* parent = nullptr);

    void setSymbol(std::string name, QColor color);
    const std::string& symbol() const noexcept { return name_; }
    const QColor& color() const noexcept { return color_; }

  private:
    void redraw();

    std::string name_;
    int side_;
    QColor color_;
};

}  // namespace corvane::host::ui::kit
