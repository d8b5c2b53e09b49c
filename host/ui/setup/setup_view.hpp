// The setup window: the welcome, steps and ready faces as pages of one stack, the toolbar, the
// pairing sheet and the alert and confirmations, all drawn from the window controller's specs
// after each recompute. Showing and hiding the window, minimising it and the application's state
// are reported to the controller as its appearance and scene phase.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <array>
#include <memory>

#include "corvane/qt/gui_executor.hpp"
#include "kit/default_action_router.hpp"
#include "setup/setup_row.hpp"
#include "setup/setup_window_controller.hpp"

class QStackedWidget;
class QToolBar;
class QWindow;

namespace corvane::host::ui {

class PairingSheet;
class ReadyView;
class SetupStepsView;
class WelcomeView;

// The clipboard port over the desktop's clipboard.
class QtSetupClipboard final : public SetupClipboard {
  public:
    void replaceWithPlainText(const std::string& text) override;
};

class SetupView : public QMainWindow {
  public:
    // `controller` must be made with `gui`'s executor as its main executor.
    SetupView(qt::GuiContext& gui, std::shared_ptr<SetupWindowController> controller,
              std::shared_ptr<SetupDesktop> desktop, PermissionDragSource::Locate locateDragSource,
              QWidget* parent = nullptr);
    ~SetupView() override;

    // Draws the controller's current specs.
    void render();

    // The parts tests look at.
    QStackedWidget* faces() const noexcept { return faces_; }
    WelcomeView* welcome() const noexcept { return welcome_; }
    SetupStepsView* steps() const noexcept { return steps_; }
    ReadyView* ready() const noexcept { return ready_; }
    QToolBar* toolbar() const noexcept { return toolbar_; }
    PairingSheet* sheet() const noexcept { return sheet_; }
    // The dialog open now for each of the alert and the three confirmations, or null.
    QMessageBox* openDialog(int index) const { return dialogs_[static_cast<std::size_t>(index)]; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void renderToolbar();
    void renderDialogs();
    void reportScenePhase();

    qt::GuiContext& gui_;
    std::shared_ptr<SetupWindowController> controller_;
    std::shared_ptr<SetupDesktop> desktop_;
    kit::DefaultActionRouter router_;
    QStackedWidget* faces_;
    WelcomeView* welcome_;
    SetupStepsView* steps_;
    ReadyView* ready_;
    QToolBar* toolbar_;
    std::vector<ToolbarItemSpec> toolbarSpec_;
    PairingSheet* sheet_;
    std::array<QPointer<QMessageBox>, 4> dialogs_;
    std::array<std::optional<DialogSpec>, 4> dialogSpecs_;
    QPointer<QWindow> watchedWindow_;
};

}  // namespace corvane::host::ui
