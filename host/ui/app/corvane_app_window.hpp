// The host app as one object on the GUI thread: it makes the models once (AppModels), opens or
// raises its windows by id ("main", "add-todo", "audience" and Settings), carries the menus
// ("Corvane", File, Edit) on every window, keeps the tray's menu up to date, and answers a second
// launch of the app by showing "main". Every launch opens "main"; without a tray closing the last
// window quits, with one the app lives on in the tray.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_models.hpp"
#include "app/menu_bar_content.hpp"
#include "corvane/host/setup_inputs.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "remote_access/remote_access_control.hpp"
#include "setup/setup_window_controller.hpp"

class QAction;
class QLocalServer;
class QMainWindow;
class QSystemTrayIcon;

namespace corvane::host::ui {

class SetupView;
class TrayMenu;

enum class WindowID { main, addTodo, audience, settings };

// The window id as the app names it ("main", "add-todo", "audience", "settings").
std::string windowName(WindowID id);

class CorvaneApp {
  public:
    struct Options {
        AppModelFactory* factory = nullptr;
        // Whether the desktop shows a tray; by default QSystemTrayIcon::isSystemTrayAvailable().
        std::optional<bool> trayAvailable;
        // Ends the app; by default QCoreApplication::quit.
        std::function<void()> quit;
        // The setup window's desktop and move; by default the live ones.
        std::shared_ptr<SetupDesktop> desktop;
        std::shared_ptr<ApplicationMover> mover;
        std::shared_ptr<UserDefaults> defaults;  // the standard domain unless set
        // The folder this copy runs from and the user's home (for its desktop entry).
        std::filesystem::path productFolder;
        std::filesystem::path home;
        // What the tray's planner reads besides the models.
        SetupInputs::Sources menuSources;
        // Makes the Settings and audience windows; none leaves that window out. The Add Todo
        // window is made over the models unless `makeAddTodo` is set.
        std::function<QWidget*(CorvaneApp&)> makeSettings;
        std::function<QWidget*(CorvaneApp&)> makeAudience;
        std::function<QWidget*(CorvaneApp&)> makeAddTodo;
    };

    // The default sizes of the windows.
    static constexpr QSize mainSize{640, 620};
    static constexpr QSize mainMinimumSize{600, 520};
    static constexpr QSize addTodoSize{460, 300};
    static constexpr QSize audienceSize{960, 540};
    static constexpr QSize settingsSize{560, 620};

    CorvaneApp(qt::GuiContext& gui, Options options);
    ~CorvaneApp();
    CorvaneApp(const CorvaneApp&) = delete;
    CorvaneApp& operator=(const CorvaneApp&) = delete;

    // The launch: the icon, the desktop file name, the integrations' first look, the tray where
    // the desktop has one, and "main".
    void launch();
    // Opens the window, or raises it when open, and brings the app to the front where the
    // desktop lets it.
    void open(WindowID id);
    // The window of `id` once made, else null.
    QWidget* window(WindowID id) const;

    // Answers a second launch: listens in the runtime folder's socket "host.socket".
    bool listenForLaunches(const QString& socketPath);
    // Asks the first instance to show "main"; true when it was reached.
    static bool askRunningInstance(const QString& socketPath);
    static QString launchSocketPath();

    AppModels& models() noexcept { return models_; }
    qt::GuiContext& gui() noexcept { return gui_; }
    SetupWindowController* setupController() const noexcept { return controller_.get(); }
    TrayMenu* trayMenu() const noexcept { return trayMenu_.get(); }
    QSystemTrayIcon* trayIcon() const noexcept { return tray_; }
    // The menu actions, by title.
    QAction* menuAction(const QString& title) const;

    // The tray's content for the models now.
    MenuBarContent menuContent();

    // The remote access control's ports, its alerts over the window of `over` (opened first).
    RemoteAccessControl::Ports remoteAccessPorts(WindowID over);

  private:
    struct Watches;
    void makeMenuActions();
    void addMenus(QMainWindow& window);
    void prepareWindow(WindowID id, QWidget& window);
    QWidget* makeWindow(WindowID id);
    SetupView* makeMainWindow();
    void scheduleUpdate();
    void update();
    void uninstall();
    void checkForUpdates();

    qt::GuiContext& gui_;
    Options options_;
    AppModels models_;
    std::shared_ptr<AppActivityState> activity_;
    std::shared_ptr<SetupWindowController> controller_;
    QPointer<QWidget> windows_[4];
    std::vector<QAction*> actions_;
    QAction* checkForUpdates_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* uninstall_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* addTodo_ = nullptr;
    QAction* delete_ = nullptr;
    std::unique_ptr<QObject> actionOwner_;
    std::unique_ptr<TrayMenu> trayMenu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QLocalServer> launches_;
    bool trayAvailable_ = false;
    bool updateScheduled_ = false;
    std::optional<BackgroundServiceManager::State> lastState_;
    std::unique_ptr<Watches> watches_;
};

}  // namespace corvane::host::ui
