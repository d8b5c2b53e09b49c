// The "Notifications" tab of the Settings window over its model: the push service's state, one
// row per paired iPhone with its readiness and last push, the test notification, and the detail
// line. Each time the tab is shown it asks the service for the status again.
#pragma once

#include <QWidget>
#include <vector>

#include "settings/notification_settings_model.hpp"
#include "settings/settings_form_view.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::host::ui {

class NotificationSettingsSection : public SettingsForm {
  public:
    explicit NotificationSettingsSection(NotificationSettingsModel& model,
                                         QWidget* parent = nullptr);

    // Draws the model's values (the paired iPhones as the model was last given them).
    void render();

    LabeledValue* serviceRow() const noexcept { return serviceRow_; }
    // The rows of the paired iPhones, and the "Last push: " caption under each (null when none).
    const std::vector<LabeledValue*>& deviceRows() const noexcept { return deviceRows_; }
    const std::vector<QLabel*>& lastPushCaptions() const noexcept { return lastPushCaptions_; }
    QLabel* pairCaption() const noexcept { return pairCaption_; }
    QComboBox* picker() const noexcept { return picker_; }
    QPushButton* testButton() const noexcept { return testButton_; }
    QLabel* detail() const noexcept { return detail_; }
    QPushButton* refreshButton() const noexcept { return refreshButton_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void renderDevices();

    NotificationSettingsModel& model_;
    LabeledValue* serviceRow_;
    QVBoxLayout* deviceColumn_;
    std::vector<LabeledValue*> deviceRows_;
    std::vector<QLabel*> lastPushCaptions_;
    QLabel* pairCaption_;
    QWidget* testRow_;
    QComboBox* picker_;
    QPushButton* testButton_;
    QLabel* detail_;
    QPushButton* refreshButton_;
};

}  // namespace corvane::host::ui
