/*
 * Builds the section's rows once and afterwards only changes their text, visibility and enabled
 * state from the update model. Clicks go to the model as choose() or check(), and what it
 * publishes comes back through one queued render().
 */
#include "app/update_settings_view.hpp"

#include <QLabel>
#include <QPushButton>

#include "kit/buttons.hpp"
#include "kit/layout.hpp"
#include "kit/text.hpp"
#include "settings/settings_form_view.hpp"

namespace corvane::host::ui {

UpdateSettingsSection::UpdateSettingsSection(HostAppUpdateModel& updates, QWidget* parent)
    : QWidget(parent), updates_(updates) {
    QVBoxLayout* rows = makeSectionRows(*this, QStringLiteral("Updates"));
    automatic_ = new BoundSwitch(QStringLiteral("Automatically Update Corvane"),
                                 [this](bool on) { updates_.choose(on); });
    rows->addWidget(automatic_);
    explanation_ = captionLabel({});
    rows->addWidget(explanation_);
    message_ = captionLabel({});
    rows->addWidget(message_);
    QHBoxLayout* buttons = kit::makeRow(8);
    check_ = new kit::StyledButton(QStringLiteral("Check for Updates…"), kit::ButtonStyle::bordered,
                                   kit::ControlSize::regular);
    // Both buttons call check(); the flag, false here and true for "Update Now", is the only
    // difference between them.
    QObject::connect(check_, &QPushButton::clicked, this, [this] { updates_.check(false); });
    updateNow_ = new kit::StyledButton(QStringLiteral("Update Now"), kit::ButtonStyle::bordered,
                                       kit::ControlSize::regular);
    QObject::connect(updateNow_, &QPushButton::clicked, this, [this] { updates_.check(true); });
    buttons->addWidget(check_);
    buttons->addWidget(updateNow_);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    automaticWatch_ = updates_.automatic().subscribe([this](const bool&) { scheduleRender(); });
    statusWatch_ = updates_.status().subscribe([this](const auto&) { scheduleRender(); });
    // Fills the labels, which were made empty, and sets the switch before anything is published.
    render();
}

void UpdateSettingsSection::scheduleRender() {
    // The switch and the status publishing in one turn of the event loop cause one redraw.
    if (renderScheduled_) return;
    renderScheduled_ = true;
    // Published values tell before they store: the section reads them once stored.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Lowered first, so a publication made while rendering queues another redraw.
            renderScheduled_ = false;
            render();
        },
        Qt::QueuedConnection);
}

void UpdateSettingsSection::render() {
    const updates::UpdateStatus& status = updates_.status().value();
    // A status that does not say whether work is running counts as not working.
    const bool working = status.working.value_or(false);
    automatic_->bind(updates_.automatic().value(), false);
    // A build without a feed installs nothing, automatically or not, and checks nothing daily.
    automatic_->setVisible(updates_.canCheck());
    kit::setPlainText(*explanation_, kit::toQString(updates_.explanation()));
    explanation_->setVisible(updates_.canCheck());
    // The status message may come from the service: plain text.
    kit::setPlainText(*message_, kit::toQString(status.message));
    check_->setEnabled(!working && updates_.canCheck());
    // Shown by availability and enabled by work separately, so the button stays in place, greyed,
    // while a check or an installation runs.
    updateNow_->setVisible(status.available);
    updateNow_->setEnabled(!working);
}

}  // namespace corvane::host::ui
