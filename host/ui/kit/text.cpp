/*
 * Converts UTF-8 to Qt strings and puts texts into widgets so that they show literally. Each kind
 * of widget has its own way: a fixed format for labels, escaping for tooltips, doubled ampersands
 * for buttons and actions.
 */
#include "kit/text.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>

#include "corvane/host/host_words.hpp"

namespace corvane::host::ui::kit {

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString hostQString(std::string_view english) {
    return toQString(host::hostText(english));
}

QLabel* plainLabel(const QString& text, TextStyle style, QFont::Weight weight, QColor color,
                   QWidget* parent) {
    auto* label = new QLabel(parent);
    setPlainText(*label, text);
    applyTextStyle(*label, style, weight, color);
    return label;
}

void setPlainText(QLabel& label, const QString& text) {
    // Set before the text, so that a label still guessing its format never treats the new text as
    // markup.
    label.setTextFormat(Qt::PlainText);
    label.setText(text);
}

QString plainToolTip(const QString& text) {
    // Wrapping an empty text would give a non-empty string, and an empty tooltip would pop up.
    if (text.isEmpty()) return {};
    // Qt guesses whether a tooltip is rich text; an escaped paragraph is always rich and shows
    // the text literally, keeping its line breaks.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

void setPlainToolTip(QWidget& widget, const QString& text) {
    widget.setToolTip(plainToolTip(text));
}

QString withoutMnemonic(const QString& title) {
    QString doubled = title;
    // "A & B" becomes "A && B", which Qt draws as "A & B". Pass raw titles only: a second pass
    // would double again and show two ampersands.
    doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return doubled;
}

void setButtonTitle(QAbstractButton& button, const QString& title) {
    button.setText(withoutMnemonic(title));
}

void setActionTitle(QAction& action, const QString& title) {
    action.setText(withoutMnemonic(title));
}

}  // namespace corvane::host::ui::kit
