#include "kit/symbol_icon.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <mutex>
#include <set>

#include "corvane/platform/log.hpp"

namespace corvane::host::ui::kit {

namespace {

constexpr std::string_view fallbackSymbol = "questionmark.square.dashed";

const log::Logger& symbolLog() {
    static const log::Logger logger("net.halberk.corvane.host", "symbols");
    return logger;
}

QString symbolPath(std::string_view name) {
    return QStringLiteral(":/resources/symbols/") + QString::fromUtf8(name.data(), name.size()) +
           QStringLiteral(".svg");
}

// Logs a missing symbol the first time it is asked for.
void noteMissingSymbol(std::string_view name) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    std::lock_guard lock(mutex);
    if (logged.insert(std::string(name)).second)
        symbolLog().error("no drawing for symbol {}", name);
}

// The drawings are black ink on clear, with marks drawn in white over the ink. Tinted, only the
// ink is kept: a pixel's ink is its coverage less its whiteness (in premultiplied grey both are
// 0-255), so a white mark becomes a cut-out through which the window shows, its soft edges
// included.
void tintInk(QImage& image, const QColor& tint) {
    const QRgb colour = tint.rgba();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int ink = std::max(0, qAlpha(line[x]) - qGreen(line[x]));
            const int alpha = ink * qAlpha(colour) / 255;
            line[x] = qPremultiply(qRgba(qRed(colour), qGreen(colour), qBlue(colour), alpha));
        }
    }
}

QPixmap renderSvg(const QString& path, int side, qreal ratio, const QColor* tint) {
    QSvgRenderer renderer(path);
    const int pixels = std::max(1, qRound(side * ratio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    if (tint) tintInk(image, *tint);
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

bool hasSymbol(std::string_view name) {
    return QFile::exists(symbolPath(name));
}

QPixmap symbolPixmap(std::string_view name, int side, const QColor& color, qreal ratio) {
    std::string_view drawn = name;
    if (!hasSymbol(name)) {
        noteMissingSymbol(name);
        drawn = fallbackSymbol;
    }
    return renderSvg(symbolPath(drawn), side, ratio, &color);
}

QPixmap appIconPixmap(int side, qreal ratio) {
    return renderSvg(QStringLiteral(":/resources/corvane.svg"), side, ratio, nullptr);
}

SymbolIcon::SymbolIcon(std::string name, int side, QColor color, QWidget* parent)
    : QLabel(parent), name_(std::move(name)), side_(side), color_(color) {
    setFixedSize(side_, side_);
    setAlignment(Qt::AlignCenter);
    redraw();
}

void SymbolIcon::setSymbol(std::string name, QColor color) {
    if (name == name_ && color == color_) return;
    name_ = std::move(name);
    color_ = color;
    redraw();
}

void SymbolIcon::redraw() {
    setPixmap(symbolPixmap(name_, side_, color_, devicePixelRatioF()));
}

}  // namespace corvane::host::ui::kit
