// The keys of a window's default actions: Return (and Enter) press the window's default button,
// Escape its cancel button. A key whose button is missing, hidden or disabled does nothing, so a
// sheet is never dismissed by Escape while its cancel button is disabled.
#pragma once

#include <QPointer>
#include <QPushButton>

class QShortcut;

namespace corvane::host::ui::kit {

class DefaultActionRouter {
  public:
    explicit DefaultActionRouter(QWidget& window);
    DefaultActionRouter(const DefaultActionRouter&) = delete;
    DefaultActionRouter& operator=(const DefaultActionRouter&) = delete;

    // The button Return presses; none when null.
    void setDefaultButton(QAbstractButton* button);
    void setCancelButton(QAbstractButton* button);
    QAbstractButton* defaultButton() const { return default_; }
    QAbstractButton* cancelButton() const { return cancel_; }

  private:
    static void press(QAbstractButton* button);

    QPointer<QAbstractButton> default_;
    QPointer<QAbstractButton> cancel_;
};

}  // namespace corvane::host::ui::kit
