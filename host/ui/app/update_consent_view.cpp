/*
 * Turns the update model's request for consent into an alert on one window, and each way the alert
 * can end into a choose() call. A watcher, child of the window, opens the alert when the request
 * appears and closes it when the request is withdrawn or answered elsewhere.
 */
#include "app/update_consent_view.hpp"

#include <QMessageBox>
#include <QPointer>

#include "kit/alerts.hpp"

namespace corvane::host::ui {
namespace {

constexpr const char* consentObjectName = "corvane-update-consent";

class UpdateConsentWatcher final : public QObject {
  public:
    UpdateConsentWatcher(HostAppUpdateModel& updates, QWidget& window)
        : QObject(&window), updates_(updates), window_(window) {
        setObjectName(consentObjectName);
        // Queued because a published value tells its subscribers before it is stored, and update()
        // reads the stored one.
        watch_ = updates.asksForConsent().subscribe([this](const bool&) {
            QMetaObject::invokeMethod(
                this, [this] { update(); }, Qt::QueuedConnection);
        });
        update();
    }

    QMessageBox* alert() const { return alert_; }

  private:
    void update() {
        const bool asks = updates_.asksForConsent().value();
        if (asks && !alert_) {
            kit::AlertSpec spec{updateConsentTitle, updateConsentMessage, {}};
            spec.buttons.push_back(
                {updateConsentEnable, kit::AlertRole::none, [this] { answer(true); }});
            spec.buttons.push_back(
                {updateConsentNotNow, kit::AlertRole::cancel, [this] { answer(false); }});
            alert_ = kit::openAlert(window_, std::move(spec), [this] {
                // Dismissed without a button: the same as "Not Now".
                if (updates_.asksForConsent().value()) answer(false);
            });
        } else if (!asks && alert_) {
            // The request is already false here, so a dismissal reported by this close() does not
            // count as "Not Now".
            alert_->close();
        }
    }

    void answer(bool automatic) {
        // Asked again at the last moment: a button pressed after the question was settled
        // elsewhere must not overwrite that choice.
        if (updates_.asksForConsent().value()) updates_.choose(automatic);
    }

    HostAppUpdateModel& updates_;
    QWidget& window_;
    QPointer<QMessageBox> alert_;
    Published<bool>::Subscription watch_;
};

}  // namespace

void attachUpdateConsent(HostAppUpdateModel& updates, QWidget& window) {
    new UpdateConsentWatcher(updates, window);
}

QMessageBox* updateConsentOf(QWidget& window) {
    QObject* watcher = window.findChild<QObject*>(consentObjectName, Qt::FindDirectChildrenOnly);
    return watcher ? static_cast<UpdateConsentWatcher*>(watcher)->alert() : nullptr;
}

}  // namespace corvane::host::ui
