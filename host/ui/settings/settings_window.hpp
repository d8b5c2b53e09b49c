// The Settings window: the "General", "Notifications" and "Advanced" tabs, each a scrolled form
// over the app's models. The window holds no setting of its own: each control shows a value the
// models published and, when used, calls one operation of a model; a switch moves only once the
// model publishes the change. The window redraws after every change of the models it shows, its
// two alerts are open exactly while their message is set and the window is open, and each
// activation after the first refreshes the service manager and the home model.
#pragma once

#include <QPointer>
#include <QWidget>
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/host/app_uninstaller.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/host/setup_environment.hpp"
#include "settings/microphone_setup_model.hpp"
#include "settings/notification_settings_model.hpp"
#include "setup/setup_window_controller.hpp"

class QLabel;
class QMessageBox;
class QTabWidget;

namespace corvane::host::ui {

class AdvancedSettingsTab;
class GeneralSettingsTab;
class NotificationSettingsSection;

// What the window is made of: the app's one instance of each model, and the pieces the app's shell
// builds (the update section and the uninstall sheet).
struct SettingsWindowParts {
    asio::any_io_executor main;  // the app's main executor, the one the models run on
    HostHomeModel& model;
    BackgroundServiceManager& serviceManager;
    AppUninstaller& uninstaller;
    HostAgentIntegrationModel& integrations;
    // Whether this copy is the installed one; asked each time the window redraws.
    std::function<bool()> isInstalled{};
    // The requests of the push status section (its own client of the service).
    NotificationSettingsModel::Requests notificationRequests{};
    MicrophoneSetupModel::Options microphone{};
    // The "Updates" section at the top of the General tab, over the app's update model; none
    // leaves it out.
    std::function<QWidget*(QWidget* parent)> makeUpdateSection{};
    // Attaches the uninstall sheet for the settings host to `window` (attachUninstallFlow with
    // AppUninstaller::Host::settings); none attaches nothing.
    std::function<void(QWidget& window)> attachUninstallFlow{};
};

class SettingsWindow : public QWidget {
  public:
    // The default size; the window resizes down to its content's minimum.
    static constexpr int defaultWidth = 560;
    static constexpr int defaultHeight = 620;

    explicit SettingsWindow(SettingsWindowParts parts, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Redraws every tab from the models' current values.
    void render();

    // The parts tests look at.
    QTabWidget* tabs() const noexcept { return tabs_; }
    GeneralSettingsTab* general() const noexcept { return general_; }
    NotificationSettingsSection* notifications() const noexcept { return notifications_; }
    AdvancedSettingsTab* advanced() const noexcept { return advanced_; }
    NotificationSettingsModel& notificationModel() noexcept { return *notificationModel_; }
    MicrophoneSetupModel& microphoneModel() noexcept { return *microphoneModel_; }
    // The alert open now: 0 "Couldn’t Change Background Access", 1 "Couldn’t Update Access
    // Settings", 2 the sign-in history confirmation, 3 "Couldn’t Show the Background Service";
    // null when closed.
    QMessageBox* openDialog(int index) const;

    // The window's scene phase, as its events report it: each change to active after the first
    // phase refreshes the service manager and the home model.
    void setScenePhase(ScenePhase phase);

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void scheduleRender();
    void renderDialogs();
    void reportScenePhase();

    SettingsWindowParts parts_;
    std::shared_ptr<NotificationSettingsModel> notificationModel_;
    std::shared_ptr<MicrophoneSetupModel> microphoneModel_;
    QTabWidget* tabs_;
    GeneralSettingsTab* general_;
    NotificationSettingsSection* notifications_;
    AdvancedSettingsTab* advanced_;
    QPointer<QMessageBox> dialogs_[4];
    bool renderScheduled_ = false;
    std::optional<ScenePhase> phase_;
    struct Watches;
    std::unique_ptr<Watches> watches_;
};

}  // namespace corvane::host::ui
