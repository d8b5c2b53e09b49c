/*
 * The constructor builds the rows once, and render() refills them from the models and the service
 * manager each time it runs, so the tab keeps no copy of their state. A switch only passes the
 * owner's wish to a model or the manager; the outcome shows when render() next reads it back.
 * Switches that depend on managing clients have a twin row reading "Unknown", and render() shows
 * one of the two.
 */
#include "settings/general_tab_view.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "corvane/host/agent_integration_model.hpp"
#include "corvane/host/login_item.hpp"
#include "kit/text.hpp"
#include "remote_access/remote_access_control.hpp"
#include "settings/microphone_setup_view.hpp"

namespace corvane::host::ui {

namespace {

using State = BackgroundServiceManager::State;

// The position in the table is the link between parts: index 0 is terminals and 1 is the clipboard
// here, in the constructor's setters, in render()'s values and in the header's Capability enum.
// Reordering one of them alone would attach a switch to the wrong setting.
struct CapabilityText {
    const char* title;
    const char* caption;
};

// What a paired phone may use here. Screens and input are not served by this system, so their
// switches are left out; the values stored for them stay as they are.
constexpr std::array<CapabilityText, 2> capabilityTexts{{
    {"Terminals and Files",
     "Authorized iPhones can run terminal sessions, open files and receive what agents send."},
    {"Copy and Paste",
     "Files a phone shares from its clipboard are saved to Corvane in your Downloads folder."},
}};

// Turns the sharing state into a switch position. permissionRequired counts as on because the
// owner's request stands even while the permission is lacking; every other state except ready
// reads as off.
bool clipboardRequested(service_protocol::ClipboardSharingState state) {
    using C = service_protocol::ClipboardSharingState;
    return state == C::ready || state == C::permissionRequired;
}

}  // namespace

// `parts` and `microphone` are kept by reference, here or in the child view, so both must outlive
// the tab. `changed` is moved into the automatic setup handler below and cannot be used in the
// constructor after that.
GeneralSettingsTab::GeneralSettingsTab(SettingsWindowParts& parts, MicrophoneSetupModel& microphone,
                                       std::function<void()> changed, QWidget* parent)
    : SettingsForm(parent), parts_(parts) {
    HostHomeModel& model = parts_.model;
    // The factory is optional; without one the tab starts with the Background section.
    if (parts_.makeUpdateSection) addSectionWidget(parts_.makeUpdateSection(nullptr));

    QVBoxLayout* background = addSection(QStringLiteral("Background"));
    // On: registered at once, without the tray's alert; off: only after the owner confirmed.
    remoteAccess_ = new BoundSwitch(QStringLiteral("Remote Access"), [this](bool on) {
        // The result is dropped because the switch takes its position from the manager's state in
        // render(), not from this call.
        if (on) {
            (void)parts_.serviceManager.turnOnRemoteAccess();
            return;
        }
        // shared_from_this() lets the confirmation share ownership of the manager, which must
        // therefore already be held by a shared_ptr. The window is looked up when it is asked for,
        // since this tab may not yet sit in its final window while it is being built.
        RemoteAccessControl::confirmAndTurnOff(
            parts_.serviceManager.shared_from_this(),
            {parts_.main, [this]() -> QWidget& { return *window(); }, parts_.isInstalled});
    });
    background->addWidget(remoteAccess_);
    background->addWidget(captionLabel(
        kit::hostQString("On: your iPhones can reach this Mac, even while Corvane is closed.")));

    QVBoxLayout* fromIPhone = addSection(QStringLiteral("From Your iPhone"));
    // `model` is itself a reference, so capturing it by reference reaches the HostHomeModel and
    // not a local of this constructor. The handlers stay valid after the constructor returns, for
    // as long as the model lives.
    const std::array<std::function<void(bool)>, 2> setters{
        [&model](bool on) { model.setTerminalAccessEnabled(on); },
        [&model](bool on) { model.setClipboardSharingEnabled(on); },
    };
    for (std::size_t i = 0; i < capabilities_.size(); ++i) {
        const QString title = QString::fromUtf8(capabilityTexts[i].title);
        CapabilityRow& row = capabilities_[i];
        row.toggle = new BoundSwitch(title, setters[i]);
        // The twin carries the same title as the switch, so the row keeps its name when render()
        // swaps one for the other.
        row.unknown = new LabeledValue(title);
        row.unknown->setValue(QStringLiteral("Unknown"));
        row.caption = captionLabel(kit::hostQString(capabilityTexts[i].caption));
        fromIPhone->addWidget(row.toggle);
        fromIPhone->addWidget(row.unknown);
        fromIPhone->addWidget(row.caption);
    }

    microphone_ = new MicrophoneSetupView(microphone);
    addSectionWidget(microphone_);

    QVBoxLayout* agents = addSection(QStringLiteral("Agents"));
    unattended_ = new BoundSwitch(QStringLiteral("Unattended Codex and Claude"),
                                  [&model](bool on) { model.setUnattendedTerminalsEnabled(on); });
    unattendedUnknown_ = new LabeledValue(QStringLiteral("Unattended Codex and Claude"));
    unattendedUnknown_->setValue(QStringLiteral("Unknown"));
    agents->addWidget(unattended_);
    agents->addWidget(unattendedUnknown_);
    agents->addWidget(captionLabel(
        kit::hostQString("New Codex and Claude sessions run without approval prompts on this Mac. "
                         "Provider sign-in and project trust may still need attention.")));
    // The integration model keeps its switch without publishing it: the window redraws itself.
    automaticSetup_ = new BoundSwitch(QStringLiteral("Set Up Codex and Claude Automatically"),
                                      [this, changed = std::move(changed)](bool on) {
                                          // The setting must be stored before the redraw is asked
                                          // for: render() reads enabled() and the hook statuses
                                          // back, and in the other order it would draw the old
                                          // position.
                                          parts_.integrations.setEnabled(on);
                                          changed();
                                      });
    agents->addWidget(automaticSetup_);
    agents->addWidget(captionLabel(
        QStringLiteral("Installs the corvane-terminal helper, the corvane-phone skill and the MCP "
                       "registration for new agent sessions.")));
    codexHooks_ = new LabeledValue(QStringLiteral("Codex Hooks"));
    codexHooksCaption_ = captionLabel(QString());
    agents->addWidget(codexHooks_);
    agents->addWidget(codexHooksCaption_);
    finish();
    // Comes last because render() follows the row pointers, and most of them have no initial value
    // in the class.
    render();
}

// Creates no widgets, so it can run as often as something changes. Hidden rows are refilled too,
// which keeps them current for the moment they are shown again.
void GeneralSettingsTab::render() {
    HostHomeModel& model = parts_.model;
    BackgroundServiceManager& manager = parts_.serviceManager;
    const State state = manager.state().value();
    // A missing callback counts as not installed.
    const bool installed = parts_.isInstalled && parts_.isInstalled();
    // A service waiting for approval shows as on, since it has been asked for. For example,
    // installed, requiresApproval and no change under way gives bind(true, false); while a change
    // runs, the second flag becomes true.
    remoteAccess_->bind(state == State::enabled || state == State::requiresApproval,
                        !installed || manager.isChangingRemoteAccess().value());

    const bool manageable = model.canManageClients();
    // Each pair holds the requested position first and whether an update is in progress second, in
    // the order bind() receives them.
    const std::array<std::pair<bool, bool>, 2> values{{
        {model.terminalAccessRequested.value(), model.isUpdatingTerminalAccess.value()},
        {clipboardRequested(model.clipboardSharingState.value()),
         model.isUpdatingClipboardSharing.value()},
    }};
    for (std::size_t i = 0; i < capabilities_.size(); ++i) {
        capabilities_[i].toggle->bind(values[i].first, values[i].second);
        capabilities_[i].toggle->setVisible(manageable);
        capabilities_[i].unknown->setVisible(!manageable);
    }
    microphone_->render();
    // Stricter than the Remote Access row: with requiresApproval that switch shows on, but here
    // the second flag is true until the service is really enabled.
    unattended_->bind(model.unattendedTerminalsEnabled.value(), state != State::enabled);
    unattended_->setVisible(manageable);
    unattendedUnknown_->setVisible(!manageable);
    automaticSetup_->bind(parts_.integrations.enabled(), false);
    // Worked out from both the integration statuses and the automatic setup switch, so flipping
    // that switch can change or hide this row and its caption.
    const CodexHooksSetting hooks =
        codexHooksSetting(parts_.integrations.statuses(), parts_.integrations.enabled());
    codexHooks_->setValue(QString::fromStdString(hooks.value));
    codexHooksCaption_->setText(QString::fromStdString(hooks.caption));
    codexHooks_->setVisible(hooks.shown);
    codexHooksCaption_->setVisible(hooks.shown);
}

}  // namespace corvane::host::ui
