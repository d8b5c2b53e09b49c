/*
 * Shows the microphone model as a section of rows. The constructor lays them out once, and
 * render() sets the texts, the visible captions, the button and the failure alert from the model's
 * published values. The view does not subscribe to the model, so its owner has to call render()
 * after a change, as the General tab does from its own render().
 */
#include "settings/microphone_setup_view.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/alerts.hpp"
#include "kit/text.hpp"
#include "settings/settings_form_view.hpp"

namespace corvane::host::ui {

// The model is held by reference and must outlive the view.
MicrophoneSetupView::MicrophoneSetupView(MicrophoneSetupModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    QVBoxLayout* rows = makeSectionRows(*this, QStringLiteral("Remote Mic"));
    row_ = new LabeledValue(QStringLiteral("Corvane Microphone"));
    button_ = new QPushButton;
    // Both button titles lead to the same call. Passing `this` as the context ends the connection
    // when the view is destroyed.
    QObject::connect(button_, &QPushButton::clicked, this, [this] { model_.openInstaller(); });
    administratorCaption_ = captionLabel(
        kit::hostQString("Installation needs administrator access and may need an audio reload or "
                         "Mac restart. Corvane will not restart audio automatically."));
    reloadCaption_ = captionLabel(
        kit::hostQString("If the input is missing, reload audio or restart the Mac. Corvane never "
                         "does this automatically."));
    cannotRunCaption_ = captionLabel({});
    rows->addWidget(row_);
    rows->addWidget(cannotRunCaption_);
    rows->addWidget(button_, 0, Qt::AlignLeft);
    rows->addWidget(captionLabel(
        kit::hostQString("Select Corvane Microphone as the input in your Mac app. It delivers "
                         "silence until you enable Remote Mic in an iPhone pixel view.")));
    unservedCaption_ = captionLabel(
        kit::hostQString("A phone starts Remote Mic beside a screen it views, which this build "
                         "does not serve."));
    rows->addWidget(unservedCaption_);
    rows->addWidget(administratorCaption_);
    rows->addWidget(reloadCaption_);
    rows->addWidget(captionLabel(
        kit::hostQString("The iPhone requests microphone access when you first enable Remote Mic. "
                         "Each Mac app that uses the input needs its own microphone permission.")));
    // Needs all the rows above, so it comes last.
    render();
}

void MicrophoneSetupView::render() {
    const bool installed = model_.installed.value();
    const std::optional<std::string>& cannotRun = model_.cannotRun.value();
    // The reason matters only while installed. The model publishes a removal before it clears the
    // reason, so a redraw in between may still see one; this order, and the same test for the
    // caption below, keep it off the screen.
    row_->setValue(!installed  ? QStringLiteral("Not installed")
                   : cannotRun ? QStringLiteral("Installed, not running")
                               : QStringLiteral("Installed"));
    kit::setPlainText(*cannotRunCaption_, kit::toQString(cannotRun.value_or(std::string())));
    cannotRunCaption_->setVisible(installed && cannotRun.has_value());
    kit::setButtonTitle(*button_, installed ? QStringLiteral("Open Microphone Installer…")
                                            : QStringLiteral("Install Microphone…"));
    // Depends on the template alone, so an installed microphone can be registered again.
    button_->setEnabled(model_.installerAvailable());
    administratorCaption_->setVisible(!installed);
    reloadCaption_->setVisible(installed);

    // Without this, an alert that is closed but not yet deleted would count as open and keep the
    // next failure from being shown.
    if (alert_ && alert_->isHidden()) alert_.clear();  // closed, waiting to be deleted
    // The check on alert_ keeps repeated redraws from stacking alerts for one failure. Its
    // callback clears `failed`, so the next redraw does not open it again.
    if (model_.failed.value() && !alert_) {
        alert_ = kit::openAlert(*window(),
                                {QStringLiteral("Could Not Open Installer"),
                                 {},
                                 {{QStringLiteral("OK"), kit::AlertRole::cancel, {}}}},
                                [this] { model_.dismissFailure(); });
    } else if (!model_.failed.value() && alert_) {
        // The failure was cleared elsewhere while the alert was still open, so the alert goes with
        // it.
        alert_->close();
    }
}

}  // namespace corvane::host::ui
