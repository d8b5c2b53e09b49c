/*
 * Builds a warning box from a spec and opens it without blocking the caller. Each button's action
 * is kept beside the button's pointer; one handler on the finished signal looks up the clicked
 * button in that list, runs its action and then calls onClosed. The box frees itself on closing,
 * so the returned pointer is good only until then.
 */
#include "kit/alerts.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "kit/text.hpp"

namespace corvane::host::ui::kit {

namespace {

QMessageBox::ButtonRole messageBoxRole(AlertRole role) {
    switch (role) {
        case AlertRole::none:
            return QMessageBox::AcceptRole;
        case AlertRole::destructive:
            return QMessageBox::DestructiveRole;
        case AlertRole::cancel:
            return QMessageBox::RejectRole;
    }
    return QMessageBox::AcceptRole;
}

}  // namespace

QMessageBox* openAlert(QWidget& window, AlertSpec spec, std::function<void()> onClosed) {
    auto* box = new QMessageBox(&window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(spec.title);
    // This call creates the informative label, so the lookup below has to follow it; an empty
    // message creates none, hence the null check.
    box->setInformativeText(spec.message);
    // The message box guesses the informative text's format on its own label.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setWindowTitle(spec.title);
    auto actions =
        std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (AlertButton& button : spec.buttons) {
        QPushButton* made =
            box->addButton(withoutMnemonic(button.title), messageBoxRole(button.role));
        // Escape and the window's close control then count as a click on this button, so its
        // action runs. With several cancel buttons the last one wins.
        if (button.role == AlertRole::cancel) box->setEscapeButton(made);
        actions->emplace_back(made, std::move(button.action));
    }
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, actions, onClosed = std::move(onClosed)](int) {
                         QAbstractButton* clicked = box->clickedButton();
                         for (auto& [button, action] : *actions)
                             if (button == clicked && action) action();
                         if (onClosed) onClosed();
                     });
    box->open();
    return box;
}

}  // namespace corvane::host::ui::kit
