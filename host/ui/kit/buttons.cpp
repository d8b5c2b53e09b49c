/*
 * Gives a push button its look through a style sheet assembled in one place. The constructor
 * derives font and minimum height from the size; later changes of style or inset store the value
 * and rebuild the sheet, while an unchanged value returns early and spares Qt the restyling.
 */
#include "kit/buttons.hpp"

#include <QApplication>

#include "kit/text.hpp"
#include "kit/theme.hpp"

namespace corvane::host::ui::kit {

namespace {

int controlHeight(ControlSize size) {
    switch (size) {
        case ControlSize::small:
            return 20;
        case ControlSize::regular:
            return 24;
        case ControlSize::large:
            return 30;
    }
    return 24;
}

}  // namespace

StyledButton::StyledButton(const QString& title, ButtonStyle style, ControlSize size,
                           QWidget* parent)
    : QPushButton(parent), style_(style), size_(size) {
    // Inside a dialog Qt makes push buttons auto-default, so a focused one would take over Return;
    // this turns that off.
    setAutoDefault(false);
    setFont(textFont(size == ControlSize::small ? TextStyle::callout : TextStyle::body));
    setMinimumHeight(controlHeight(size));
    setTitle(title);
    restyle();
}

void StyledButton::setTitle(const QString& title) {
    title_ = title;
    setButtonTitle(*this, title);
}

void StyledButton::setButtonStyle(ButtonStyle style) {
    if (style == style_) return;
    style_ = style;
    restyle();
}

void StyledButton::setLabelInset(int inset) {
    if (inset == labelInset_) return;
    labelInset_ = inset;
    restyle();
}

void StyledButton::restyle() {
    // Colours are read at this moment and written into the sheet as fixed values.
    const Theme theme = Theme::current();
    // The inset widens both sides: a labelInset_ of 4 gives 2px above and below and 12px left and
    // right.
    const QString padding = QStringLiteral("padding: 2px %1px;").arg(8 + labelInset_);
    switch (style_) {
        case ButtonStyle::bordered:
            setFlat(false);
            setStyleSheet(QStringLiteral("QPushButton { %1 }").arg(padding));
            break;
        case ButtonStyle::borderedProminent:
            setFlat(false);
            // A plain name() leaves out alpha, so the disabled colour is written as HexArgb to
            // keep its 0.4 opacity.
            setStyleSheet(
                QStringLiteral("QPushButton { %1 background: %2; color: %3; border: 1px "
                               "solid %2; border-radius: 5px; }"
                               "QPushButton:disabled { background: %4; border-color: %4; }")
                    .arg(padding, theme.accent.name(),
                         QApplication::palette().color(QPalette::HighlightedText).name(),
                         withOpacity(theme.accent, 0.4).name(QColor::HexArgb)));
            break;
        case ButtonStyle::borderless:
            setFlat(true);
            setStyleSheet(QStringLiteral("QPushButton { %1 border: none; }").arg(padding));
            break;
        case ButtonStyle::link:
            setFlat(true);
            setCursor(Qt::PointingHandCursor);
            // With zero padding here, labelInset_ has no effect on this style.
            setStyleSheet(QStringLiteral("QPushButton { padding: 0px; border: none; color: %1; }")
                              .arg(theme.accent.name()));
            break;
    }
}

}  // namespace corvane::host::ui::kit
