// The "General" tab of the Settings window: updates, remote access, the capabilities a paired
// iPhone may use here, the virtual microphone and the coding agents.
#pragma once

#include <array>
#include <functional>

#include "settings/settings_form_view.hpp"
#include "settings/settings_window.hpp"

namespace corvane::host::ui {

class MicrophoneSetupView;

class GeneralSettingsTab : public SettingsForm {
  public:
    // `changed` asks the window to redraw after a change no model publishes.
    GeneralSettingsTab(SettingsWindowParts& parts, MicrophoneSetupModel& microphone,
                       std::function<void()> changed, QWidget* parent = nullptr);

    void render();

    enum Capability { terminalsAndFiles, copyAndPaste };
    BoundSwitch* remoteAccess() const noexcept { return remoteAccess_; }
    // Each capability's switch and the "Unknown" row shown instead of it, and its caption.
    BoundSwitch* capabilitySwitch(Capability c) const { return capabilities_[c].toggle; }
    LabeledValue* capabilityUnknown(Capability c) const { return capabilities_[c].unknown; }
    QLabel* capabilityCaption(Capability c) const { return capabilities_[c].caption; }
    BoundSwitch* unattended() const noexcept { return unattended_; }
    LabeledValue* unattendedUnknown() const noexcept { return unattendedUnknown_; }
    BoundSwitch* automaticSetup() const noexcept { return automaticSetup_; }
    // Whether Codex runs Corvane's hooks without asking, and what to do when it does not.
    LabeledValue* codexHooks() const noexcept { return codexHooks_; }
    QLabel* codexHooksCaption() const noexcept { return codexHooksCaption_; }
    MicrophoneSetupView* microphone() const noexcept { return microphone_; }

  private:
    struct CapabilityRow {
        BoundSwitch* toggle = nullptr;
        LabeledValue* unknown = nullptr;
        QLabel* caption = nullptr;
    };

    SettingsWindowParts& parts_;
    BoundSwitch* remoteAccess_;
    std::array<CapabilityRow, 2> capabilities_;
    MicrophoneSetupView* microphone_;
    BoundSwitch* unattended_;
    LabeledValue* unattendedUnknown_;
    BoundSwitch* automaticSetup_;
    LabeledValue* codexHooks_;
    QLabel* codexHooksCaption_;
};

}  // namespace corvane::host::ui
