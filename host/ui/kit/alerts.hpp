// Alerts and confirmations over a window: opened with `open()`, never run in a nested event loop,
// with buttons in roles; the pressed button's action runs, then `onClosed` (also when the alert
// is dismissed without a button). Title and message show literally.
#pragma once

#include <QMessageBox>
#include <functional>
#include <vector>

namespace corvane::host::ui::kit {

enum class AlertRole { none, destructive, cancel };

struct AlertButton {
    QString title;
    AlertRole role = AlertRole::none;
    std::function<void()> action;
};

struct AlertSpec {
    QString title;
    QString message;
    std::vector<AlertButton> buttons;
};

// Opens the alert window-modal over `window`; it deletes itself once closed.
QMessageBox* openAlert(QWidget& window, AlertSpec spec, std::function<void()> onClosed);

}  // namespace corvane::host::ui::kit
