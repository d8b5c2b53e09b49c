// Texts in widgets. Outside text (phone names, fingerprints, summaries, addresses, errors) must
// never be read as markup or as a mnemonic: labels are plain text, tooltips are escaped rich
// text, and "&" is doubled in button and menu titles.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "kit/theme.hpp"

class QLabel;
class QWidget;
class QAbstractButton;
class QAction;

namespace corvane::host::ui::kit {

QString toQString(std::string_view text);
// A text of the app's own, in this system's words (host::hostText).
QString hostQString(std::string_view english);

// A label that shows `text` literally, in `style`.
QLabel* plainLabel(const QString& text, TextStyle style = TextStyle::body,
                   QFont::Weight weight = QFont::Normal, QColor color = QColor(),
                   QWidget* parent = nullptr);
// Makes an existing label plain text and sets its text.
void setPlainText(QLabel& label, const QString& text);

// The tooltip of `text` shown literally; an empty text shows none.
void setPlainToolTip(QWidget& widget, const QString& text);
QString plainToolTip(const QString& text);

// A title with every "&" doubled, so that a button or menu shows it and takes no mnemonic.
QString withoutMnemonic(const QString& title);
void setButtonTitle(QAbstractButton& button, const QString& title);
void setActionTitle(QAction& action, const QString& title);

}  // namespace corvane::host::ui::kit
