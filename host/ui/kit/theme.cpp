/*
 * Derives colours from a palette and fonts from the application font, and applies both to widgets.
 * A Theme is a plain snapshot: one taken earlier does not follow a later palette change. The
 * animation switch is the only state kept here, shared by the whole process.
 */
#include "kit/theme.hpp"

#include <QApplication>
#include <QWidget>
#include <atomic>

namespace corvane::host::ui::kit {

namespace {

// Atomic, so it can be read and switched from different threads without a lock.
std::atomic<bool> animationsOn{true};

}  // namespace

Theme Theme::from(const QPalette& palette) {
    Theme theme;
    theme.accent = palette.color(QPalette::Highlight);
    theme.label = palette.color(QPalette::WindowText);
    theme.secondaryLabel = withOpacity(theme.label, 0.50);
    theme.tertiaryLabel = withOpacity(theme.label, 0.26);
    theme.quaternaryLabel = withOpacity(theme.label, 0.10);
    theme.windowBackground = palette.color(QPalette::Window);
    // The system's green, orange and red, a shade lighter on a dark window.
    const bool dark = theme.windowBackground.lightness() < 128;
    // A window lightness of 127 still counts as dark, 128 as light.
    theme.green = dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    theme.orange = dark ? QColor(255, 159, 10) : QColor(230, 126, 0);
    theme.red = dark ? QColor(255, 69, 58) : QColor(215, 38, 45);
    return theme;
}

Theme Theme::current() {
    return from(QApplication::palette());
}

int pointSize(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle:
            return 26;
        case TextStyle::title2:
            return 17;
        case TextStyle::title3:
            return 15;
        case TextStyle::headline:
            return 13;
        case TextStyle::body:
            return 13;
        case TextStyle::callout:
            return 12;
        case TextStyle::subheadline:
            return 11;
        case TextStyle::footnote:
            return 10;
        case TextStyle::caption:
            return 10;
        case TextStyle::caption2:
            return 10;
    }
    // Reached only by a value outside the enum, which then gets the body size.
    return 13;
}

QFont textFont(TextStyle style, QFont::Weight weight) {
    QFont font = QApplication::font();
    // Pixels rather than points: Qt scales point sizes by the screen's DPI, while these sizes are
    // meant as device-independent pixels.
    font.setPixelSize(pointSize(style));
    // Headline asked for at Normal, the default weight, comes out DemiBold; another weight is
    // taken as given.
    font.setWeight(style == TextStyle::headline && weight == QFont::Normal ? QFont::DemiBold
                                                                           : weight);
    return font;
}

QColor withOpacity(QColor color, double opacity) {
    // Multiplies instead of replacing: a colour already at 0.5 alpha, given 0.5, ends at 0.25.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

void applyTextStyle(QWidget& widget, TextStyle style, QFont::Weight weight, QColor color) {
    widget.setFont(textFont(style, weight));
    // An invalid colour leaves the palette alone, so a colour set by an earlier call stays.
    if (color.isValid()) {
        QPalette palette = widget.palette();
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        widget.setPalette(palette);
    }
}

void setAnimationsEnabled(bool enabled) {
    animationsOn = enabled;
}

bool animationsEnabled() {
    return animationsOn;
}

std::chrono::milliseconds animationLength(std::chrono::milliseconds length) {
    return animationsOn ? length : std::chrono::milliseconds{0};
}

}  // namespace corvane::host::ui::kit
