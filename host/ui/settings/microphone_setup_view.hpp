// The "Remote Mic" section of the Settings window's General tab, over its model: whether the
// virtual microphone is installed (and why it cannot run when it does not), the button that
// installs it, and the alert when that failed.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "settings/microphone_setup_model.hpp"

class QLabel;

class QPushButton;

namespace corvane::host::ui {

class LabeledValue;

class MicrophoneSetupView : public QWidget {
  public:
    explicit MicrophoneSetupView(MicrophoneSetupModel& model, QWidget* parent = nullptr);

    // Draws the model's values and opens or closes the alert.
    void render();

    LabeledValue* row() const noexcept { return row_; }
    QPushButton* button() const noexcept { return button_; }
    QLabel* administratorCaption() const noexcept { return administratorCaption_; }
    QLabel* reloadCaption() const noexcept { return reloadCaption_; }
    // Why the installed microphone cannot run; hidden while it runs.
    QLabel* cannotRunCaption() const noexcept { return cannotRunCaption_; }
    // That the phone starts it from a screen view, which this build does not serve.
    QLabel* unservedCaption() const noexcept { return unservedCaption_; }
    QMessageBox* alert() const { return alert_; }

  private:
    MicrophoneSetupModel& model_;
    LabeledValue* row_;
    QPushButton* button_;
    QLabel* administratorCaption_;
    QLabel* reloadCaption_;
    QLabel* unservedCaption_;
    QLabel* cannotRunCaption_;
    QPointer<QMessageBox> alert_;
};

}  // namespace corvane::host::ui
