// The "Updates" section at the top of the Settings window's General tab: the automatic-update
// switch, the channel's explanation, the last status message, and "Check for Updates…" with
// "Update Now" (shown only while an update is available), both disabled while a check or an
// installation runs. It redraws when the update model publishes.
#pragma once

#include <QWidget>

#include "corvane/host/host_app_update_model.hpp"

class QLabel;
class QPushButton;

namespace corvane::host::ui {

class BoundSwitch;

class UpdateSettingsSection : public QWidget {
  public:
    explicit UpdateSettingsSection(HostAppUpdateModel& updates, QWidget* parent = nullptr);

    void render();

    BoundSwitch* automaticSwitch() const noexcept { return automatic_; }
    QLabel* explanation() const noexcept { return explanation_; }
    QLabel* message() const noexcept { return message_; }
    QPushButton* checkButton() const noexcept { return check_; }
    QPushButton* updateNowButton() const noexcept { return updateNow_; }

  private:
    void scheduleRender();

    HostAppUpdateModel& updates_;
    BoundSwitch* automatic_;
    QLabel* explanation_;
    QLabel* message_;
    QPushButton* check_;
    QPushButton* updateNow_;
    bool renderScheduled_ = false;
    Published<bool>::Subscription automaticWatch_;
    Published<updates::UpdateStatus>::Subscription statusWatch_;
};

}  // namespace corvane::host::ui
