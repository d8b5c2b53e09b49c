// The uninstall flow in a window-modal dialog on the window that asked for it: the question while
// confirming, progress while a step runs and after the last one, and the problems when it failed.
// The owner cannot close the dialog while a step runs or after the last (the app's quit that
// follows the last step closes it); otherwise closing it counts as "Cancel" (the question) or
// "Done" (the problems).
#pragma once

#include <QDialog>
#include <QPointer>

#include "corvane/host/app_uninstaller.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::host::ui {

class UninstallSheet : public QDialog {
  public:
    static constexpr int sheetWidth = 440;

    UninstallSheet(AppUninstaller& uninstaller, QWidget* parent);

    // Draws the uninstaller's phase.
    void render();

    // The parts tests look at.
    QLabel* heading() const noexcept { return heading_; }
    const QList<QPushButton*>& buttons() const noexcept { return buttons_; }
    QPushButton* button(const QString& title) const;
    QStringList texts() const;

    // Escape and the window's close: "Cancel" or "Done", refused while a step runs.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Whether the owner may close the sheet now, and what closing it means.
    bool closable() const;
    void closedByOwner();
    void clear();
    void fitHeight();
    QPushButton* addButton(const QString& title, std::function<void()> action);

    AppUninstaller& uninstaller_;
    QLabel* heading_;
    QVBoxLayout* body_;
    QWidget* content_ = nullptr;
    QList<QPushButton*> buttons_;
    std::optional<AppUninstaller::Phase> drawn_;
};

// Shows the uninstall sheet on `window` while the flow belongs to `host` and is not idle, and
// closes it otherwise. Made a child of `window`.
void attachUninstallFlow(AppUninstaller& uninstaller, AppUninstaller::Host host, QWidget& window);
// The sheet shown on `window` now, or null.
UninstallSheet* uninstallSheetOf(QWidget& window);

}  // namespace corvane::host::ui
