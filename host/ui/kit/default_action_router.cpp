#include "kit/default_action_router.hpp"

#include <QShortcut>

namespace corvane::host::ui::kit {

DefaultActionRouter::DefaultActionRouter(QWidget& window) {
    // Window shortcuts are taken before the focused widget sees the key, and before a dialog's
    // own Escape handling, which would close it unasked.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, &window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, &window, [this] { press(default_); });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, &window, [this] { press(cancel_); });
}

void DefaultActionRouter::setDefaultButton(QAbstractButton* button) {
    if (auto* push = qobject_cast<QPushButton*>(default_.data())) push->setDefault(false);
    default_ = button;
    if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(true);
}

void DefaultActionRouter::setCancelButton(QAbstractButton* button) {
    cancel_ = button;
}

void DefaultActionRouter::press(QAbstractButton* button) {
    if (button && button->isVisible() && button->isEnabled()) button->click();
}

}  // namespace corvane::host::ui::kit
