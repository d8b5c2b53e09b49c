/*
 * Builds the notifications form once and then redraws it from the model. The constructor lays out
 * the widgets and connects the picker and the two buttons to the model; render() copies the
 * model's values into them. Nothing here subscribes to the model, so the owner has to call
 * render() after a change. The fixed widgets are reused, while the rows for the paired phones are
 * deleted and rebuilt on each redraw.
 */
#include "settings/notification_settings_view.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kit/layout.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

NotificationSettingsSection::NotificationSettingsSection(NotificationSettingsModel& model,
                                                         QWidget* parent)
    : SettingsForm(parent), model_(model) {
    QVBoxLayout* rows = addSection(QStringLiteral("Notifications"));
    rows->addWidget(captionLabel(kit::hostQString(
        "To receive alerts, enable Push Notifications and sign in with Apple on your iPhone. Each "
        "iPhone authorizes its paired Macs to send alerts. Remote access and Inbox delivery also "
        "work without signing in.")));
    serviceRow_ = new LabeledValue(QStringLiteral("Push service"));
    rows->addWidget(serviceRow_);
    auto* devices = new QWidget;
    // The phone rows get a column of their own, so renderDevices() can append to it and they still
    // appear between the service row and the pairing caption.
    deviceColumn_ = kit::makeColumn(devices, 8);
    rows->addWidget(devices);
    pairCaption_ = captionLabel(QStringLiteral("Pair an iPhone to use notifications."));
    rows->addWidget(pairCaption_);

    testRow_ = new QWidget;
    QVBoxLayout* test = kit::makeColumn(testRow_, 8);
    QHBoxLayout* pickerRow = kit::makeRow(8);
    pickerRow->addWidget(kit::plainLabel(QStringLiteral("Test iPhone")), 1);
    picker_ = new QComboBox;
    pickerRow->addWidget(picker_);
    test->addLayout(pickerRow);
    testButton_ = new QPushButton(QStringLiteral("Send Test Notification"));
    test->addWidget(testButton_, 0, Qt::AlignLeft);
    rows->addWidget(testRow_);
    // activated fires only when the user picks an entry, not when render() sets the index, so
    // drawing never writes the target back to the model.
    QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
        model_.target.set(picker_->itemData(index).toString().toStdString());
    });
    QObject::connect(testButton_, &QPushButton::clicked, this, [this] { model_.sendTest(); });

    rows->addWidget(captionLabel(kit::hostQString(
        "Push alerts use Corvane's relay and Apple. Generic previews keep message text on your "
        "paired connection. Detailed previews, if enabled on the iPhone, share their title and "
        "text with those services. This Mac must be awake and online to send alerts.")));
    detail_ = captionLabel({});
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(detail_);
    refreshButton_ = new QPushButton(QStringLiteral("Refresh Push Status"));
    QObject::connect(refreshButton_, &QPushButton::clicked, this, [this] { model_.refresh(); });
    rows->addWidget(refreshButton_, 0, Qt::AlignLeft);
    finish();
    // Comes last because render() touches widgets created throughout the constructor.
    render();
}

void NotificationSettingsSection::showEvent(QShowEvent* event) {
    SettingsForm::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimized window, and
    // asks for nothing. Other shows refresh, unless a request is already running.
    if (!event->spontaneous()) model_.refresh();
}

void NotificationSettingsSection::render() {
    const NotificationSettingsModel::Status& status = model_.status.value();
    serviceRow_->setValue(status.configured ? QStringLiteral("Available")
                                            : QStringLiteral("Not configured in this build"));
    renderDevices();

    const auto& clients = model_.clients();
    pairCaption_->setVisible(clients.empty());
    testRow_->setVisible(!clients.empty());
    {
        // Clearing and refilling the picker changes its current index several times; the blocker
        // keeps those steps from being signalled as changes.
        const QSignalBlocker blocker(picker_);
        picker_->clear();
        picker_->addItem(QStringLiteral("Choose iPhone"), QString());
        for (const auto& client : clients)
            picker_->addItem(kit::toQString(client.name), kit::toQString(client.id));
        // findData() gives -1 when the target is not among the listed phones; the picker then
        // falls back to entry 0, "Choose iPhone", and the model's target is left as it was.
        const int chosen = picker_->findData(kit::toQString(model_.target.value()));
        picker_->setCurrentIndex(chosen < 0 ? 0 : chosen);
    }
    // canTest() does not look at busy, so it is checked here as well.
    testButton_->setEnabled(!model_.busy.value() && model_.canTest());
    refreshButton_->setEnabled(!model_.busy.value());
    kit::setPlainText(*detail_, kit::toQString(model_.detailLine()));
}

void NotificationSettingsSection::renderDevices() {
    // Deleting a widget also takes it out of its layout. The caption list may hold nulls, which
    // delete ignores.
    for (LabeledValue* row : deviceRows_)
        delete row;
    for (QLabel* caption : lastPushCaptions_)
        delete caption;
    deviceRows_.clear();
    lastPushCaptions_.clear();
    for (const auto& client : model_.clients()) {
        // Empty when the service listed no record for this phone; the row is still drawn, with the
        // text "Enable push on iPhone".
        const auto device = model_.device(client.id);
        auto* row = new LabeledValue(kit::toQString(client.name));
        row->setValue(kit::toQString(NotificationSettingsModel::deviceStatusText(device)));
        deviceColumn_->addWidget(row);
        deviceRows_.push_back(row);
        QLabel* caption = nullptr;
        if (device && device->lastStatus) {
            caption = captionLabel(
                QStringLiteral("Last push: ") +
                kit::toQString(NotificationSettingsModel::pushStatusText(*device->lastStatus)));
            deviceColumn_->addWidget(caption);
        }
        // Null is stored too, so both lists keep the same index for the same phone: with two
        // phones where only the second has a last status, the captions are null and a label.
        lastPushCaptions_.push_back(caption);
    }
}

}  // namespace corvane::host::ui
