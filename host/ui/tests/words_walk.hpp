// What the windows' word tests read: every text a widget and its children show or speak.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>

#include "kit/buttons.hpp"

namespace corvane::host::ui::testing {

// The texts of `root` and of every widget below it: labels, button and tab titles, combo-box
// items, message boxes, window titles, tooltips, accessible names and descriptions, and the
// titles of their actions.
inline QStringList visibleTexts(QWidget& root) {
    QStringList texts;
    const auto add = [&texts](const QString& text) {
        if (!text.isEmpty()) texts << text;
    };
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        add(widget->windowTitle());
        add(widget->toolTip());
        add(widget->accessibleName());
        add(widget->accessibleDescription());
        if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
        if (auto* styled = dynamic_cast<kit::StyledButton*>(widget)) add(styled->title());
        if (auto* combo = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < combo->count(); ++i)
                add(combo->itemText(i));
        if (auto* tabs = qobject_cast<QTabWidget*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                add(tabs->tabText(i));
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            add(box->text());
            add(box->informativeText());
        }
        for (QAction* action : widget->actions())
            add(action->text());
    }
    return texts;
}

// Whether `text` speaks of the platform this system stands in for.
inline bool speaksOfTheOriginalPlatform(const QString& text) {
    static const QRegularExpression words(QStringLiteral(
        "\\bMacs?\\b|\\bmacOS\\b|\\bFinder\\b|System Settings|Homebrew|brew |--cask"));
    return words.match(text).hasMatch();
}

}  // namespace corvane::host::ui::testing
