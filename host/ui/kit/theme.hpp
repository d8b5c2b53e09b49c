// The colours and text styles of the host app's windows, taken from the application's palette so
// that light and dark desktops both read well, and the switch that makes animations instant.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <chrono>

class QWidget;

namespace corvane::host::ui::kit {

// The named text styles; sizes in points (one point is one device-independent pixel).
enum class TextStyle {
    largeTitle,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

struct Theme {
    QColor accent;
    QColor label;
    QColor secondaryLabel;
    QColor tertiaryLabel;
    QColor quaternaryLabel;
    QColor windowBackground;
    QColor green;
    QColor orange;
    QColor red;

    // Accent is the palette's Highlight; the secondary to quaternary labels are WindowText at
    // 0.50, 0.26 and 0.10 opacity.
    static Theme from(const QPalette& palette);
    // The theme of the application's current palette.
    static Theme current();
};

// The font of `style` at `weight`, monospaced digits where the font has them.
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);
int pointSize(TextStyle style);
// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, double opacity);
// Sets the widget's font and, when valid, its text colour.
void applyTextStyle(QWidget& widget, TextStyle style, QFont::Weight weight = QFont::Normal,
                    QColor color = QColor());

// Animations run for their length unless tests turn them off, which makes every one instant.
void setAnimationsEnabled(bool enabled);
bool animationsEnabled();
// `length`, or zero while animations are off.
std::chrono::milliseconds animationLength(std::chrono::milliseconds length);

}  // namespace corvane::host::ui::kit
