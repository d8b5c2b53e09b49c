// The Add Todo window: "On this Mac", the editor ("Todo") over the capture model's draft, the
// remote-access note, the problem message, "Open Corvane", and Close (Escape) beside "Save as New
// Todo" and Save or "Retry Save" (Ctrl+Return). A confirmed save closes the window; closing keeps
// the draft in the model.
#pragma once

#include <QWidget>
#include <functional>

#include "corvane/host/background_service_manager.hpp"
#include "todo/todo_capture.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace corvane::host::ui::kit {
class BusyIndicator;
}

namespace corvane::host::ui {

class TodoCaptureWindow : public QWidget {
  public:
    static constexpr int defaultWidth = 460;
    static constexpr int defaultHeight = 300;

    // `main` runs the saves; `openMain` opens the app's main window.
    TodoCaptureWindow(TodoCapture& model, BackgroundServiceManager& manager,
                      asio::any_io_executor main, std::function<void()> openMain,
                      QWidget* parent = nullptr);

    QPlainTextEdit* editor() const noexcept { return editor_; }
    QLabel* remoteAccessNote() const noexcept { return remoteNote_; }
    QLabel* problemMessage() const noexcept { return problemText_; }
    QPushButton* openCorvaneButton() const noexcept { return openCorvane_; }
    QPushButton* closeButton() const noexcept { return close_; }
    QPushButton* saveAsNewButton() const noexcept { return saveAsNew_; }
    QPushButton* saveButton() const noexcept { return save_; }
    QWidget* progress() const noexcept;
    // The texts of the problem message.
    static QString messageFor(TodoCapture::Problem problem);

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Escape closes, Ctrl+Return saves when Save is enabled; false for other keys.
    bool handleKey(const QKeyEvent& event);
    void apply();
    void startSave(bool asNew);

    TodoCapture& model_;
    BackgroundServiceManager& manager_;
    asio::any_io_executor main_;
    std::function<void()> openMain_;
    QPlainTextEdit* editor_;
    QLabel* remoteNote_;
    QLabel* problemText_;
    QPushButton* openCorvane_;
    QPushButton* close_;
    kit::BusyIndicator* busy_;
    QPushButton* saveAsNew_;
    QPushButton* save_;
    Published<std::string>::Subscription textWatch_;
    Published<bool>::Subscription savingWatch_;
    Published<std::optional<TodoCapture::Problem>>::Subscription problemWatch_;
    Published<BackgroundServiceManager::State>::Subscription stateWatch_;
};

}  // namespace corvane::host::ui
