/*
 * Builds the widgets of the Advanced tab once in the constructor and afterwards only refreshes
 * them through render(). Buttons and picker pass requests to the model, the service manager or the
 * uninstaller, and what they show is read back from there, not from the click. The one copy kept
 * here is addressItems_, which ties each picker row to its address.
 */
#include "settings/advanced_tab_view.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kit/busy_indicator.hpp"
#include "kit/layout.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

AdvancedSettingsTab::AdvancedSettingsTab(SettingsWindowParts& parts, std::function<void()> changed,
                                         QWidget* parent)
    : SettingsForm(parent), parts_(parts) {
    HostHomeModel& model = parts_.model;

    QVBoxLayout* connection = addSection(QStringLiteral("Connection Details"));
    addressValue_ = new LabeledValue(QStringLiteral("Address for iPhones"));
    connection->addWidget(addressValue_);
    addressPickerRow_ = new QWidget;
    QHBoxLayout* pickerRow = kit::makeRow(addressPickerRow_, 8);
    pickerRow->addWidget(kit::plainLabel(QStringLiteral("Address for iPhones")), 1);
    addressPicker_ = new QComboBox;
    pickerRow->addWidget(addressPicker_);
    connection->addWidget(addressPickerRow_);
    // Qt emits activated only for a choice made by the user, so refilling the picker in
    // renderAddress() cannot send an address back to the model.
    QObject::connect(addressPicker_, &QComboBox::activated, this, [this](int index) {
        // The row is looked up in addressItems_, so an index outside that list is dropped before
        // the access.
        if (index < 0 || static_cast<std::size_t>(index) >= addressItems_.size()) return;
        parts_.model.setAdvertisedAddress(addressItems_[static_cast<std::size_t>(index)].address);
        // The picker shows the model's address until the service has confirmed the new one.
        renderAddress();
    });
    portCaption_ = captionLabel({});
    reasonCaption_ = captionLabel({});
    connection->addWidget(portCaption_);
    connection->addWidget(reasonCaption_);
    hostIdentity_ = new LabeledValue(QStringLiteral("Host Identity"));
    connection->addWidget(hostIdentity_);

    QVBoxLayout* service = addSection(QStringLiteral("Background Service"));
    restartButton_ = new QPushButton(QStringLiteral("Restart Background Service"));
    QObject::connect(restartButton_, &QPushButton::clicked, this,
                     [this] { parts_.serviceManager.startRestart(true); });
    service->addWidget(restartButton_, 0, Qt::AlignLeft);
    service->addWidget(captionLabel(QStringLiteral(
        "Restarting briefly disconnects remote access. Terminal sessions keep running.")));
    revealButton_ = new QPushButton(kit::hostQString("Show CorvaneService in Finder"));
    // Capturing the local reference binds to the model itself, so the lambda stays valid after the
    // constructor returns, as long as the model outlives the button.
    QObject::connect(revealButton_, &QPushButton::clicked, this,
                     [&model] { model.revealBackgroundService(); });
    service->addWidget(revealButton_, 0, Qt::AlignLeft);

    QVBoxLayout* permissions = addSection(QStringLiteral("Permissions"));
    QHBoxLayout* prepareRow = kit::makeRow(8);
    prepareButton_ = new QPushButton(QStringLiteral("Prepare Everything Again"));
    QObject::connect(prepareButton_, &QPushButton::clicked, this,
                     [&model] { model.prepareAllAccess(); });
    preparing_ = new kit::BusyIndicator(kit::ControlSize::small);
    prepareRow->addWidget(prepareButton_, 0, Qt::AlignVCenter);
    prepareRow->addWidget(preparing_, 0, Qt::AlignVCenter);
    prepareRow->addStretch(1);
    permissions->addLayout(prepareRow);
    permissions->addWidget(captionLabel(kit::hostQString(
        "Asks macOS for every permission again. Use only when something stopped working.")));

    QVBoxLayout* history = addSection(QStringLiteral("Sign-in History"));
    clockDetail_ = kit::plainLabel({});
    clockDetail_->setWordWrap(true);
    history->addWidget(clockDetail_);
    resetButton_ = new QPushButton(QStringLiteral("Reset Sign-in History…"));
    QObject::connect(resetButton_, &QPushButton::clicked, this, [&model, changed] {
        // Nothing is reset by the click. The flag is set before changed() runs, so whatever that
        // callback refreshes already finds the request pending.
        model.authenticationResetPending.set(true);
        changed();
    });
    history->addWidget(resetButton_, 0, Qt::AlignLeft);
    history->addWidget(captionLabel(QStringLiteral(
        "Only after correcting the date and time. Authorized iPhones keep their access.")));

    QVBoxLayout* uninstall = addSection(QStringLiteral("Uninstall"));
    uninstallButton_ = new QPushButton(QStringLiteral("Uninstall Corvane…"));
    // The destructive role: the title in the theme's red.
    QPalette palette = uninstallButton_->palette();
    palette.setColor(QPalette::ButtonText, kit::Theme::current().red);
    uninstallButton_->setPalette(palette);
    QObject::connect(uninstallButton_, &QPushButton::clicked, this, [this] {
        parts_.uninstaller.requestUninstall(AppUninstaller::Host::settings);
    });
    uninstall->addWidget(uninstallButton_, 0, Qt::AlignLeft);
    uninstall->addWidget(captionLabel(QStringLiteral(
        "Remote access stops and running terminal sessions end. Pairing, recordings and projects "
        "stay.")));
    finish();
    // Comes last because render() writes to widgets from every section above.
    render();
}

// Reads all values afresh, so it can be called again after any change, in any number. What is not
// allowed at the moment is disabled rather than hidden.
void AdvancedSettingsTab::render() {
    HostHomeModel& model = parts_.model;
    BackgroundServiceManager& manager = parts_.serviceManager;
    renderAddress();
    const bool manageable = model.canManageClients();
    // Two different gaps: "Unknown" when clients can't be managed, "Unavailable" when they can but
    // the model holds no pin.
    hostIdentity_->setValue(
        manageable ? kit::toQString(model.publicPinDisplay.value().value_or("Unavailable"))
                   : QStringLiteral("Unknown"));

    // A restart needs a service in the enabled state and no other restart running, which also
    // keeps a second click from starting another one.
    restartButton_->setEnabled(!manager.isRestarting().value() &&
                               manager.state().value() == BackgroundServiceManager::State::enabled);
    prepareButton_->setEnabled(!model.isPreparingAccess.value());
    // Visible exactly while the button beside it is disabled.
    preparing_->setVisible(model.isPreparingAccess.value());

    const std::optional<std::string> clock =
        service_protocol::ServiceSnapshot::authenticationClockDetail(
            model.authenticationClockIssue.value());
    kit::setPlainText(*clockDetail_, kit::toQString(clock.value_or("")));
    clockDetail_->setVisible(clock.has_value());
    // Needs manageable clients, saving that is not degraded, and no client update in progress.
    resetButton_->setEnabled(manageable && !model.isSavingDegraded.value() &&
                             !model.isUpdatingClients.value());

    // Calling an empty std::function throws, so a callback that was not set counts as not
    // installed.
    const bool installed = parts_.isInstalled && parts_.isInstalled();
    // Any phase but idle means an uninstall is already under way, so it can't be requested twice.
    uninstallButton_->setEnabled(installed && parts_.uninstaller.phase().value().kind ==
                                                  AppUninstaller::Phase::Kind::idle);
}

// Shows one of three forms: "Unknown" when clients can't be managed, a plain value, or the picker
// with its captions. Each path sets the visibility of all four widgets, so nothing is left over
// from the form shown before.
void AdvancedSettingsTab::renderAddress() {
    HostHomeModel& model = parts_.model;
    if (!model.canManageClients()) {
        addressValue_->setValue(QStringLiteral("Unknown"));
        addressValue_->setVisible(true);
        addressPickerRow_->setVisible(false);
        portCaption_->setVisible(false);
        reasonCaption_->setVisible(false);
        return;
    }
    // The values are matched to the fields of AddressChoiceInputs by position. Several share the
    // type optional string, so swapping advertisedAddress and localAddress would still compile and
    // show the wrong address.
    const AddressChoice choice =
        addressChoice({model.addressCandidates.value(), model.advertisedAddress.value(),
                       model.advertisedAddressMissing.value(), model.localAddress.value(),
                       model.port.value(), model.pairingUnavailableReason()});
    addressValue_->setVisible(!choice.picker);
    addressPickerRow_->setVisible(choice.picker);
    portCaption_->setVisible(choice.picker);
    // A reason is set only along with the picker, so this caption never stands under a plain
    // value.
    reasonCaption_->setVisible(choice.reason.has_value());
    if (!choice.picker) {
        addressValue_->setValue(kit::toQString(choice.value));
        return;
    }
    // Clearing and refilling changes the current index several times; until the end of the
    // function no listener hears of these passing states.
    const QSignalBlocker blocker(addressPicker_);
    // Row i of the picker must stay addressItems_[i], because the activated handler turns the
    // index into an address through this list. Change both together.
    addressItems_ = choice.items;
    addressPicker_->clear();
    // Row 0 is the automatic item and also the fallback when no address matches.
    int selected = 0;
    for (std::size_t i = 0; i < addressItems_.size(); ++i) {
        addressPicker_->addItem(kit::toQString(addressItems_[i].text));
        // The first match wins. A chosen address in rows 2 and 4 selects row 2, since selected is
        // then no longer 0. With no address chosen only row 0 matches, and selected stays 0.
        if (addressItems_[i].address == choice.selected && selected == 0)
            selected = static_cast<int>(i);
    }
    addressPicker_->setCurrentIndex(selected);
    // Locked while an address change is in progress, so a second choice can't overtake the first.
    addressPicker_->setEnabled(!model.isUpdatingAddress.value());
    kit::setPlainText(*portCaption_, kit::toQString(choice.portCaption));
    kit::setPlainText(*reasonCaption_, kit::toQString(choice.reason.value_or("")));
}

}  // namespace corvane::host::ui
