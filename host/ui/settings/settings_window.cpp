/*
 * Owns the notification and microphone models, builds the three tabs over them and the app's
 * models, and keeps everything drawn. Every subscription leads to scheduleRender(), which queues a
 * single render(); that redraws the tabs and then matches the open alerts to the messages the
 * models hold. Separately, show, window state and application state events feed
 * reportScenePhase(), and a return to the active phase refreshes the service manager and the home
 * model. The alerts are driven by model state alone, so an alert opens or closes by setting or
 * clearing its message.
 */
#include "settings/settings_window.hpp"

#include <QGuiApplication>
#include <QMessageBox>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "kit/alerts.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "settings/advanced_tab_view.hpp"
#include "settings/general_tab_view.hpp"
#include "settings/microphone_setup_view.hpp"
#include "settings/notification_settings_view.hpp"

namespace corvane::host::ui {

namespace {

// These values index both dialogs_ and the table in renderDialogs(), and callers of openDialog()
// pass them as plain numbers. Reordering them changes what those numbers mean, and a new entry
// needs a larger dialogs_ array in the header.
enum SettingsDialog {
    backgroundAccessDialog,
    accessSettingsDialog,
    resetHistoryDialog,
    revealDialog,
    dialogCount
};

QIcon tabIcon(std::string_view symbol) {
    // The colour is taken from the theme in force when the icon is made, and is fixed in the
    // pixmap.
    return QIcon(kit::symbolPixmap(symbol, 16, kit::Theme::current().label));
}

}  // namespace

// The subscriptions that redraw the window; each one only asks for a redraw, which runs once the
// value is stored.
struct SettingsWindow::Watches {
    Published<std::uint64_t>::Subscription model;
    Published<std::optional<std::string>>::Subscription accessError;
    Published<std::optional<std::string>>::Subscription revealError;
    Published<bool>::Subscription resetPending;
    Published<BackgroundServiceManager::State>::Subscription state;
    Published<bool>::Subscription changing;
    Published<bool>::Subscription restarting;
    Published<std::optional<std::string>>::Subscription serviceError;
    Published<AppUninstaller::Phase>::Subscription phase;
    Published<bool>::Subscription integrations;
    Published<NotificationSettingsModel::Status>::Subscription status;
    Published<std::string>::Subscription target;
    Published<bool>::Subscription busy;
    Published<std::optional<std::string>>::Subscription message;
    Published<bool>::Subscription installed;
    Published<std::optional<std::string>>::Subscription cannotRun;
    Published<bool>::Subscription failed;
};

SettingsWindow::SettingsWindow(SettingsWindowParts parts, QWidget* parent)
    : QWidget(parent),
      parts_(std::move(parts)),
      notificationModel_(
          NotificationSettingsModel::create(parts_.main, std::move(parts_.notificationRequests))),
      microphoneModel_(MicrophoneSetupModel::create(parts_.main, std::move(parts_.microphone))),
      watches_(std::make_unique<Watches>()) {
    setWindowTitle(QStringLiteral("Corvane Settings"));
    // Must precede the creation of the section below, whose constructor already draws the list of
    // phones.
    notificationModel_->setClients(parts_.model.clients.value());
    microphoneModel_->refresh();

    tabs_ = new QTabWidget(this);
    general_ = new GeneralSettingsTab(parts_, *microphoneModel_, [this] { scheduleRender(); });
    notifications_ = new NotificationSettingsSection(*notificationModel_);
    advanced_ = new AdvancedSettingsTab(parts_, [this] { scheduleRender(); });
    tabs_->addTab(general_, tabIcon("gear"), QStringLiteral("General"));
    tabs_->addTab(notifications_, tabIcon("bell.badge"), QStringLiteral("Notifications"));
    tabs_->addTab(advanced_, tabIcon("wrench.and.screwdriver"), QStringLiteral("Advanced"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->addWidget(tabs_);
    setMinimumSize(520, 340);
    resize(defaultWidth, defaultHeight);

    // Takes a value of any published type and ignores it, since the redraw reads the models
    // itself.
    const auto redraw = [this](const auto&) { scheduleRender(); };
    HostHomeModel& model = parts_.model;
    BackgroundServiceManager& manager = parts_.serviceManager;
    watches_->model = model.changes().subscribe(redraw);
    watches_->accessError = model.accessErrorMessage.subscribe(redraw);
    watches_->revealError = model.revealErrorMessage.subscribe(redraw);
    watches_->resetPending = model.authenticationResetPending.subscribe(redraw);
    watches_->state = manager.state().subscribe(redraw);
    watches_->changing = manager.isChangingRemoteAccess().subscribe(redraw);
    watches_->restarting = manager.isRestarting().subscribe(redraw);
    watches_->serviceError = manager.errorMessage().subscribe(redraw);
    watches_->phase = parts_.uninstaller.phase().subscribe(redraw);
    watches_->integrations = parts_.integrations.refreshing().subscribe(redraw);
    watches_->status = notificationModel_->status.subscribe(redraw);
    watches_->target = notificationModel_->target.subscribe(redraw);
    watches_->busy = notificationModel_->busy.subscribe(redraw);
    watches_->message = notificationModel_->message.subscribe(redraw);
    watches_->installed = microphoneModel_->installed.subscribe(redraw);
    watches_->cannotRun = microphoneModel_->cannotRun.subscribe(redraw);
    watches_->failed = microphoneModel_->failed.subscribe(redraw);

    // The microphone row is read again whenever the app comes to the front.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) microphoneModel_->refresh();
                         reportScenePhase();
                     });
    // Optional: an empty function means no uninstall sheet is attached.
    if (parts_.attachUninstallFlow) parts_.attachUninstallFlow(*this);
    render();
}

// Defined here because Watches is complete only in this file, and destroying the unique_ptr needs
// the full type.
SettingsWindow::~SettingsWindow() = default;

QMessageBox* SettingsWindow::openDialog(int index) const {
    return dialogs_[index];
}

void SettingsWindow::scheduleRender() {
    // Several changes in a row share one redraw. A successful status reply, for example, sets
    // status, perhaps target, and then busy without waiting in between: the first queues the
    // redraw and the others return here.
    if (renderScheduled_) return;
    renderScheduled_ = true;
    // Observers are told before the value is stored: the redraw reads it once it is.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before drawing, so a change published during render() queues another redraw
            // instead of being lost. Because the window is the receiver, Qt discards the queued
            // call if the window is destroyed first.
            renderScheduled_ = false;
            render();
        },
        Qt::QueuedConnection);
}

void SettingsWindow::render() {
    // Handed over before the tabs draw, because the notifications tab reads its phones from this
    // model. setClients() publishes nothing, so it does not cause another redraw.
    notificationModel_->setClients(parts_.model.clients.value());
    general_->render();
    notifications_->render();
    advanced_->render();
    renderDialogs();
}

void SettingsWindow::renderDialogs() {
    HostHomeModel& model = parts_.model;
    BackgroundServiceManager& manager = parts_.serviceManager;
    // What one alert should be at this moment. Whether message has a value decides if the alert is
    // open; the text shown comes from spec.
    struct Wanted {
        std::optional<std::string> message;
        kit::AlertSpec spec;
        std::function<void()> onClosed;
    };
    const auto messageOr = [](const std::optional<std::string>& message, const char* fallback) {
        // The fallback covers a message that is missing or empty. An empty message still opens the
        // alert, with the fallback as its text.
        return kit::toQString(message && !message->empty() ? *message : std::string(fallback));
    };
    Wanted wanted[dialogCount];
    wanted[backgroundAccessDialog] = {
        manager.errorMessage().value(),
        {QStringLiteral("Couldn’t Change Background Access"),
         messageOr(manager.errorMessage().value(), "The background service could not be updated."),
         {{QStringLiteral("OK"), kit::AlertRole::cancel, {}}}},
        [&manager] {
            // Writes only if a message is still there, so one that is already gone is not cleared
            // a second time.
            if (manager.errorMessage().value()) manager.errorMessage().set(std::nullopt);
        }};
    wanted[accessSettingsDialog] = {
        model.accessErrorMessage.value(),
        {QStringLiteral("Couldn’t Update Access Settings"),
         messageOr(model.accessErrorMessage.value(), "Corvane could not update remote access."),
         {{QStringLiteral("OK"), kit::AlertRole::cancel, {}}}},
        [&model] { (void)model.takeAccessError(); }};
    wanted[revealDialog] = {model.revealErrorMessage.value(),
                            {QStringLiteral("Couldn’t Show the Background Service"),
                             messageOr(model.revealErrorMessage.value(),
                                       "The file manager could not show the background service."),
                             {{QStringLiteral("OK"), kit::AlertRole::cancel, {}}}},
                            [&model] {
                                if (model.revealErrorMessage.value())
                                    model.revealErrorMessage.set(std::nullopt);
                            }};
    // This alert is driven by a flag, not a message, so the flag is turned into an optional. Only
    // its presence counts; the text comes from the spec below.
    std::optional<std::string> pending;
    if (model.authenticationResetPending.value()) pending = "";
    wanted[resetHistoryDialog] = {
        pending,
        {kit::hostQString("Reset this Mac's sign-in history?"),
         QStringLiteral("Do this only after correcting the date and time. Authorized iPhones keep "
                        "their access."),
         {{QStringLiteral("Reset Sign-in History"), kit::AlertRole::destructive,
           [&model] { model.resetAuthenticationHistory(); }},
          {QStringLiteral("Cancel"), kit::AlertRole::cancel, {}}}},
        [&model] {
            // Lowers the flag once the question is closed; while it stays raised, the next redraw
            // would ask again.
            if (model.authenticationResetPending.value())
                model.authenticationResetPending.set(false);
        }};

    for (int index = 0; index < dialogCount; ++index) {
        Wanted& want = wanted[index];
        QPointer<QMessageBox>& open = dialogs_[index];
        // Forgetting the hidden box here lets a new message open a fresh alert in this same pass.
        if (open && open->isHidden()) open.clear();  // closed, waiting to be deleted
        // A hidden window opens no alert; the message stays in the model and showEvent() runs this
        // again. The spec is moved only in this branch, as the next one still reads it.
        if (want.message && !open && isVisible()) {
            open = kit::openAlert(*this, std::move(want.spec), std::move(want.onClosed));
        } else if (want.message && open) {
            // A second message for an open alert replaces its text in place: if "A" is showing and
            // the model now holds "B", the same box changes to "B". The title and buttons stay as
            // they were opened.
            if (open->informativeText() != want.spec.message)
                open->setInformativeText(want.spec.message);
        } else if (!want.message && open) {
            open->close();
        }
    }
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shows that come from the window system, such as a restore, stop here; changeEvent() reports
    // the phase for those.
    if (event->spontaneous()) return;
    microphoneModel_->refresh();
    renderDialogs();  // a message set while the window was closed shows now
    reportScenePhase();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) reportScenePhase();
}

void SettingsWindow::reportScenePhase() {
    // A hidden window reports nothing, so phase_ keeps its last value until the window is shown
    // again.
    if (!isVisible()) return;
    // Minimized is tested first, so a minimized window counts as background even while the
    // application is active.
    if (isMinimized())
        setScenePhase(ScenePhase::background);
    else if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        setScenePhase(ScenePhase::active);
    else
        setScenePhase(ScenePhase::inactive);
}

void SettingsWindow::setScenePhase(ScenePhase phase) {
    // The old phase is kept for the comparison, and the new one is stored even when nothing is
    // refreshed. For example, active as the first phase refreshes nothing, inactive only gets
    // stored, and the next active refreshes; a repeated active does nothing.
    const std::optional<ScenePhase> before = phase_;
    phase_ = phase;
    // The phase the window starts with refreshes nothing.
    if (!before || *before == phase || phase != ScenePhase::active) return;
    parts_.serviceManager.refresh();
    // The refresh holds the model: the app may close before it runs.
    parts_.model.refreshSoon();
}

}  // namespace corvane::host::ui
