// The "Advanced" tab of the Settings window: the address the paired iPhones are told, the host
// identity, the background service's restart and location, the permissions asked again, the
// sign-in history reset and uninstalling.
#pragma once

#include "settings/address_choice_model.hpp"
#include "settings/settings_form_view.hpp"
#include "settings/settings_window.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace corvane::host::ui {

namespace kit {
class BusyIndicator;
}

class AdvancedSettingsTab : public SettingsForm {
  public:
    // `changed` asks the window to redraw after a change it made itself.
    AdvancedSettingsTab(SettingsWindowParts& parts, std::function<void()> changed,
                        QWidget* parent = nullptr);

    void render();

    // The address as a value (no choice, or "Unknown"), and the picker with its captions.
    LabeledValue* addressValue() const noexcept { return addressValue_; }
    QWidget* addressPickerRow() const noexcept { return addressPickerRow_; }
    QComboBox* addressPicker() const noexcept { return addressPicker_; }
    QLabel* portCaption() const noexcept { return portCaption_; }
    QLabel* reasonCaption() const noexcept { return reasonCaption_; }
    LabeledValue* hostIdentity() const noexcept { return hostIdentity_; }
    QPushButton* restartButton() const noexcept { return restartButton_; }
    QPushButton* revealButton() const noexcept { return revealButton_; }
    QPushButton* prepareButton() const noexcept { return prepareButton_; }
    kit::BusyIndicator* preparingIndicator() const noexcept { return preparing_; }
    QLabel* clockDetail() const noexcept { return clockDetail_; }
    QPushButton* resetButton() const noexcept { return resetButton_; }
    QPushButton* uninstallButton() const noexcept { return uninstallButton_; }

  private:
    void renderAddress();

    SettingsWindowParts& parts_;
    LabeledValue* addressValue_;
    QWidget* addressPickerRow_;
    QComboBox* addressPicker_;
    std::vector<AddressChoice::Item> addressItems_;
    QLabel* portCaption_;
    QLabel* reasonCaption_;
    LabeledValue* hostIdentity_;
    QPushButton* restartButton_;
    QPushButton* revealButton_;
    QPushButton* prepareButton_;
    kit::BusyIndicator* preparing_;
    QLabel* clockDetail_;
    QPushButton* resetButton_;
    QPushButton* uninstallButton_;
};

}  // namespace corvane::host::ui
