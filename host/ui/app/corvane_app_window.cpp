/*
 * Runs the app's windows, menus and tray icon over the models made by the factory. The constructor
 * builds the models, subscribes to their published values and creates the shared menu actions;
 * launch() then sets up the desktop entry and the tray and opens the main window. open() makes a
 * window on first use and shows the same one from then on. Changes in the models go through
 * scheduleUpdate(), which merges them into one queued update() of the tray menu and the enabled
 * actions. A second launch reaches the running app through a local socket: askRunningInstance()
 * connects, and the side in listenForLaunches() opens the main window.
 */
#include "app/corvane_app_window.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <thread>

#include "app/tray_view.hpp"
#include "app/uninstall_sheet_view.hpp"
#include "app/update_consent_view.hpp"
#include "corvane/host/desktop_entry.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/socket_folders.hpp"
#include "corvane/platform/workspace.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"
#include "setup/setup_view.hpp"
#include "todo/todo_capture_window.hpp"

namespace corvane::host::ui {
namespace {

constexpr std::string_view desktopFileName = "net.halberk.corvane.host";
constexpr std::string_view traySymbol = "rectangle.connected.to.line.below";
constexpr std::string_view launchSocketName = "host.socket";
constexpr int traySide = 22;
constexpr int windowIconSide = 256;
// Applied to connecting and to writing separately, so askRunningInstance can block for up to about
// 2000 + 2000 = 4000 ms.
constexpr int launchWaitMilliseconds = 2000;

const QString checkForUpdatesTitle = QStringLiteral("Check for Updates…");
const QString uninstallTitle = QStringLiteral("Uninstall Corvane…");

// Calls `shown` each time the watched window is shown.
class ShowWatcher final : public QObject {
  public:
    // The window is also the watcher's parent and deletes it, so callers can create one with `new`
    // and keep no pointer.
    ShowWatcher(QWidget& window, std::function<void()> shown)
        : QObject(&window), shown_(std::move(shown)) {
        window.installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) shown_();
        // False lets the event go on to the window; true would swallow it.
        return false;
    }

  private:
    std::function<void()> shown_;
};

// The setup window's desktop: addresses open off the GUI thread, since the opener may take its
// time; there is no list of login items to show.
class AppSetupDesktop final : public SetupDesktop {
  public:
    explicit AppSetupDesktop(std::function<void()> openSettings)
        : openSettings_(std::move(openSettings)) {}
    void openURL(const std::string& url) override {
        // The thread is detached and may outlive the call, so it takes its own copy of the
        // address.
        std::thread([url] { Workspace().openURL(url); }).detach();
    }
    void openLoginItems() override { LoginItemControls::openLoginItems(); }
    void openSettings() override { openSettings_(); }

  private:
    std::function<void()> openSettings_;
};

}  // namespace

// The name becomes the window's object name in prepareWindow. The return after the switch covers a
// value outside the enumerators.
std::string windowName(WindowID id) {
    switch (id) {
        case WindowID::main:
            return "main";
        case WindowID::addTodo:
            return "add-todo";
        case WindowID::audience:
            return "audience";
        case WindowID::settings:
            return "settings";
    }
    return "main";
}

// The subscriptions sit in one object so that the destructor can drop them together, before the
// windows and the tray go.
struct CorvaneApp::Watches {
    Published<BackgroundServiceManager::State>::Subscription state;
    Published<bool>::Subscription restarting;
    Published<bool>::Subscription changing;
    Published<std::optional<std::string>>::Subscription failure;
    Published<std::uint64_t>::Subscription model;
    Published<bool>::Subscription integrations;
    Published<AppUninstaller::Phase>::Subscription phase;
    Published<updates::UpdateStatus>::Subscription status;
};

CorvaneApp::CorvaneApp(qt::GuiContext& gui, Options options)
    : gui_(gui), options_(std::move(options)), actionOwner_(std::make_unique<QObject>()) {
    if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
    if (!options_.defaults) options_.defaults = UserDefaults::standard();
    // Decided once for the whole run: launch() and addMenus() both rely on it, so the status menu
    // ends up either in the tray or in the menu bar.
    trayAvailable_ = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    models_ = makeAppModels(*options_.factory);
    activity_ = std::make_shared<AppActivityState>(QGuiApplication::applicationState() ==
                                                   Qt::ApplicationActive);
    // actionOwner_ is the context object, so the connection ends when it is destroyed. The queued
    // calls below use it for the same reason: destroying it discards those still waiting.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, actionOwner_.get(),
                     [this](Qt::ApplicationState state) {
                         activity_->setActive(state == Qt::ApplicationActive);
                     });

    watches_ = std::make_unique<Watches>();
    // Taken before subscribing: if the subscription reports the current value at once, it compares
    // equal and serviceChanged() is not called for it.
    lastState_ = models_.serviceManager->state().value();
    // The update model follows every later change of the registration, not its first value.
    watches_->state = models_.serviceManager->state().subscribe(
        [this](const BackgroundServiceManager::State& next) {
            if (next != lastState_) {
                lastState_ = next;
                // Queued so that the update model reads the manager's state after it has been
                // stored, not while the change is still being announced. Unlike the menu update,
                // these calls are not merged: each change queues its own.
                QMetaObject::invokeMethod(
                    actionOwner_.get(), [this] { models_.updates->serviceChanged(); },
                    Qt::QueuedConnection);
            }
            scheduleUpdate();
        });
    // May be called while the constructor is still running. That works because scheduleUpdate()
    // only queues, and update() needs the actions and trayMenu_ created further down.
    auto tell = [this](const auto&) { scheduleUpdate(); };
    watches_->restarting = models_.serviceManager->isRestarting().subscribe(tell);
    watches_->changing = models_.serviceManager->isChangingRemoteAccess().subscribe(tell);
    watches_->failure = models_.serviceManager->registrationFailure().subscribe(tell);
    watches_->model = models_.model->changes().subscribe(tell);
    watches_->integrations = models_.integrations->refreshing().subscribe(tell);
    watches_->phase = models_.uninstaller->phase().subscribe(tell);
    watches_->status = models_.updates->status().subscribe(tell);

    makeMenuActions();
    TrayMenu::Actions tray;
    tray.openMain = [this] { open(WindowID::main); };
    tray.openSettings = [this] { open(WindowID::settings); };
    tray.openAudience = [this] { open(WindowID::audience); };
    tray.openAddTodo = [this] { open(WindowID::addTodo); };
    tray.remoteAccess = [this](MenuBarContent::RemoteAccessItem::Kind kind) {
        // Only turnOn switches without the confirming call; any other kind goes to
        // confirmAndTurnOff.
        if (kind == MenuBarContent::RemoteAccessItem::Kind::turnOn)
            RemoteAccessControl::turnOn(models_.serviceManager, remoteAccessPorts(WindowID::main));
        else
            RemoteAccessControl::confirmAndTurnOff(models_.serviceManager,
                                                   remoteAccessPorts(WindowID::main));
    };
    tray.quit = [this] { options_.quit(); };
    trayMenu_ = std::make_unique<TrayMenu>(std::move(tray));
    // Called directly, not queued, so the menu already has its content when launch() shows the
    // tray.
    update();
}

CorvaneApp::~CorvaneApp() {
    // Subscriptions go first, so no model change calls into an app that is being taken down. The
    // windows are held by QPointer, so one that was already destroyed reads as null and its delete
    // does nothing. The tray icon goes before trayMenu_, whose menu it uses without owning it;
    // members are destroyed after this body.
    watches_.reset();
    for (QPointer<QWidget>& window : windows_)
        delete window.data();
    delete tray_;
}

void CorvaneApp::makeMenuActions() {
    // Each action belongs to actionOwner_, and actions_ merely lists them for menuAction() and
    // prepareWindow(). The title loses its mnemonic marks here, so menuAction() has to convert its
    // argument in the same way to find a match.
    auto make = [this](const QString& title, std::function<void()> run) {
        auto* action = new QAction(kit::withoutMnemonic(title), actionOwner_.get());
        QObject::connect(action, &QAction::triggered, actionOwner_.get(),
                         [run = std::move(run)] { run(); });
        actions_.push_back(action);
        return action;
    };
    checkForUpdates_ = make(checkForUpdatesTitle, [this] { checkForUpdates(); });
    settings_ =
        make(kit::toQString(MenuBarContent::settingsTitle), [this] { open(WindowID::settings); });
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    uninstall_ = make(uninstallTitle, [this] { uninstall(); });
    quit_ = make(kit::toQString(MenuBarContent::quitTitle), [this] { options_.quit(); });
    quit_->setShortcut(QKeySequence::Quit);
    addTodo_ =
        make(kit::toQString(MenuBarContent::addTodoTitle), [this] { open(WindowID::addTodo); });
    addTodo_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    // Does nothing until the main window has been made, since that is what creates controller_, or
    // while no client is selected.
    delete_ = make(QStringLiteral("Delete"), [this] {
        if (controller_ && controller_->selectedClient()) controller_->revokeSelected();
    });
    delete_->setShortcut(QKeySequence::Delete);
}

QAction* CorvaneApp::menuAction(const QString& title) const {
    for (QAction* action : actions_)
        if (action->text() == kit::withoutMnemonic(title)) return action;
    return nullptr;
}

void CorvaneApp::checkForUpdates() {
    // Settings opens before the check begins.
    open(WindowID::settings);
    models_.updates->check(false);
}

void CorvaneApp::uninstall() {
    // The request names the main window as host, the one makeMainWindow attaches the uninstall
    // flow to, so that window is then brought up.
    models_.uninstaller->requestUninstall(AppUninstaller::Host::main);
    open(WindowID::main);
}

void CorvaneApp::launch() {
    QApplication::setWindowIcon(QIcon(kit::appIconPixmap(windowIconSide)));
    QGuiApplication::setDesktopFileName(kit::toQString(desktopFileName));
    models_.integrations->refresh(false);
    // Only the installed copy writes the entry, so a copy started from elsewhere does not point
    // the desktop at its own folder. A failure is logged and the launch goes on.
    if (options_.factory->isInstalled() && !options_.productFolder.empty()) {
        try {
            writeDesktopEntry(options_.productFolder);
        } catch (const std::exception& error) {
            log::Logger("net.halberk.corvane.host", "app")
                .error("The desktop entry could not be written: {}", error.what());
        }
    }
    // With a tray the app lives on there after its last window closes.
    QApplication::setQuitOnLastWindowClosed(!trayAvailable_);
    if (trayAvailable_) {
        tray_ =
            new QSystemTrayIcon(QIcon(kit::symbolPixmap(traySymbol, traySide, QColor(Qt::white))));
        tray_->setToolTip(QStringLiteral("Corvane"));
        tray_->setContextMenu(&trayMenu_->menu());
        tray_->show();
    }
    // Every launch shows "main", the first one and the one after a move included; only Add Todo
    // waits to be asked for.
    open(WindowID::main);
}

QWidget* CorvaneApp::window(WindowID id) const {
    // Null until the window has been made. The enumerator's value is the index, so windows_ needs
    // a slot for each WindowID.
    return windows_[static_cast<int>(id)];
}

void CorvaneApp::open(WindowID id) {
    QWidget* shown = window(id);
    // Settings and Audience depend on makers given in the options. Without one, makeWindow returns
    // null and the request is dropped silently.
    if (!shown) shown = makeWindow(id);
    if (!shown) return;
    // show() alone does not bring back a minimized window.
    if (shown->isMinimized()) shown->showNormal();
    shown->show();
    // Best effort: a Wayland compositor may refuse to activate.
    shown->raise();
    shown->activateWindow();
}

QWidget* CorvaneApp::makeWindow(WindowID id) {
    QWidget* made = nullptr;
    switch (id) {
        case WindowID::main:
            made = makeMainWindow();
            break;
        case WindowID::settings:
            if (options_.makeSettings) made = options_.makeSettings(*this);
            if (made) made->resize(settingsSize);
            break;
        case WindowID::audience:
            if (options_.makeAudience) made = options_.makeAudience(*this);
            if (made) {
                made->setWindowTitle(QStringLiteral("Corvane Audience"));
                made->resize(audienceSize);
            }
            break;
        case WindowID::addTodo:
            made =
                options_.makeAddTodo
                    ? options_.makeAddTodo(*this)
                    : new TodoCaptureWindow(*models_.todoCapture, *models_.serviceManager,
                                            gui_.get_executor(), [this] { open(WindowID::main); });
            if (made) {
                made->setWindowTitle(QStringLiteral("Add Todo"));
                made->resize(addTodoSize);
            }
            break;
    }
    if (!made) return nullptr;
    // Preparation comes before the window is stored, and a null result is never stored, so a later
    // open() tries to make it again.
    prepareWindow(id, *made);
    windows_[static_cast<int>(id)] = made;
    return made;
}

void CorvaneApp::prepareWindow(WindowID id, QWidget& window) {
    // Closing only hides the window. The pointer in windows_ stays valid, and the next open()
    // shows the same window with its state.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.setObjectName(kit::toQString(windowName(id)));
    // A QMainWindow gets the shared actions through its menu bar. Others get them directly, apart
    // from delete_, which acts on the client selected in the main window and must not fire from
    // elsewhere.
    if (auto* mainWindow = qobject_cast<QMainWindow*>(&window)) {
        addMenus(*mainWindow);
    } else {
        // Windows without a menu bar still answer the menus' shortcuts.
        for (QAction* action : actions_)
            if (action != delete_) window.addAction(action);
    }
}

// The menus hold the same QAction objects everywhere, so enabling or disabling one in update()
// shows in each window at once.
void CorvaneApp::addMenus(QMainWindow& window) {
    QMenuBar* bar = window.menuBar();
    QMenu* app = bar->addMenu(QStringLiteral("Corvane"));
    app->addAction(checkForUpdates_);
    app->addAction(settings_);
    app->addSeparator();
    app->addAction(uninstall_);
    app->addSeparator();
    app->addAction(quit_);
    bar->addMenu(QStringLiteral("File"))->addAction(addTodo_);
    bar->addMenu(QStringLiteral("Edit"))->addAction(delete_);
    // Without a tray its menu is the menu bar's, so its items stay within reach.
    if (!trayAvailable_) {
        // This is the tray menu itself, not a copy, so render() keeps it current here too. Adding
        // it to the bar leaves its ownership with trayMenu_.
        trayMenu_->menu().setTitle(QStringLiteral("Status"));
        bar->addMenu(&trayMenu_->menu());
    }
}

SetupView* CorvaneApp::makeMainWindow() {
    HostSetupEnvironment::Options environment;
    environment.defaults = options_.defaults;
    environment.appActivity = activity_;
    // An empty folder is not passed on, which leaves the environment's own default in place.
    if (!options_.productFolder.empty()) environment.productFolder = options_.productFolder;
    if (!options_.home.empty()) environment.home = options_.home;
    LiveSetupWindowParts parts =
        liveSetupWindowParts(gui_.get_executor(), models_.model, models_.serviceManager,
                             models_.integrations, std::move(environment));
    // Stored back into the options so that the controller and the view use one desktop object. One
    // supplied by the caller is kept.
    if (!options_.desktop)
        options_.desktop = std::make_shared<AppSetupDesktop>([this] { open(WindowID::settings); });
    SetupWindowController::Ports ports;
    ports.main = gui_.get_executor();
    ports.models = parts.models;
    ports.makeCoordinator = parts.makeCoordinator;
    ports.clipboard = std::make_shared<QtSetupClipboard>();
    ports.desktop = options_.desktop;
    ports.mover = options_.mover;
    ports.defaults = options_.defaults;
    controller_ = SetupWindowController::create(std::move(ports));
    auto* view = new SetupView(gui_, controller_, options_.desktop,
                               [folder = options_.productFolder](DragSourceSpec::Carries carries) {
                                   return programs::programPath(
                                       carries == DragSourceSpec::Carries::runningApp
                                           ? programs::Program::app
                                           : programs::Program::service,
                                       folder);
                               });
    view->setWindowTitle(QStringLiteral("Corvane"));
    view->setMinimumSize(mainMinimumSize);
    view->resize(mainSize);
    attachUpdateConsent(*models_.updates, *view);
    attachUninstallFlow(*models_.uninstaller, AppUninstaller::Host::main, *view);
    // Hooked up after the consent and uninstall views, so both are attached before the first show
    // starts the updates. Because closing only hides the window, reopening it calls start() again.
    new ShowWatcher(*view, [this] { models_.updates->start(); });
    return view;
}

MenuBarContent CorvaneApp::menuContent() {
    // Reads the current values of the models and keeps nothing, so it has to run after a change
    // has been stored; scheduleUpdate() sees to that.
    BackgroundServiceManager& manager = *models_.serviceManager;
    SetupInputs::Arguments arguments;
    arguments.service = serviceRegistration(manager.state().value());
    arguments.serviceRestarting = manager.isRestarting().value();
    arguments.registrationFailure = manager.registrationFailure().value();
    arguments.integrationsEnabled = models_.integrations->enabled();
    arguments.integrations = models_.integrations->statuses();
    MenuBarInputs inputs;
    inputs.setup = SetupInputs::take(*models_.model, std::move(arguments), options_.menuSources);
    inputs.state = manager.state().value();
    inputs.isChangingRemoteAccess = manager.isChangingRemoteAccess().value();
    inputs.isInstalled = options_.factory->isInstalled();
    inputs.canTurnOff = RemoteAccessControl::canTurnOff(manager, remoteAccessPorts(WindowID::main));
    return menuBarContent(inputs);
}

RemoteAccessControl::Ports CorvaneApp::remoteAccessPorts(WindowID over) {
    RemoteAccessControl::Ports ports;
    ports.main = gui_.get_executor();
    // Making the ports opens nothing; the window opens when this callback is called. If `over`
    // cannot be made, for example Settings without a maker, the main window stands in, and it must
    // already exist.
    ports.window = [this, over]() -> QWidget& {
        open(over);
        QWidget* shown = window(over);
        return shown ? *shown : *window(WindowID::main);
    };
    ports.isInstalled = [this] { return options_.factory->isInstalled(); };
    return ports;
}

void CorvaneApp::scheduleUpdate() {
    // Merges bursts: of three changes announced in a row, the first sets the flag and queues a
    // call, the other two return here, and one update() covers all three.
    if (updateScheduled_) return;
    updateScheduled_ = true;
    // Published values tell before they store; the menu reads them once stored.
    QMetaObject::invokeMethod(
        actionOwner_.get(),
        [this] {
            // Cleared before update(), so a change announced during the rendering queues another
            // pass instead of being lost.
            updateScheduled_ = false;
            update();
        },
        Qt::QueuedConnection);
}

void CorvaneApp::update() {
    trayMenu_->render(menuContent());
    // An unknown `working` counts as not working: with canCheck() true, an empty value leaves the
    // action enabled and true disables it. Uninstall is offered only to an installed copy whose
    // uninstaller is idle.
    checkForUpdates_->setEnabled(models_.updates->canCheck() &&
                                 !models_.updates->status().value().working.value_or(false));
    uninstall_->setEnabled(options_.factory->isInstalled() &&
                           models_.uninstaller->phase().value().kind ==
                               AppUninstaller::Phase::Kind::idle);
}

QString CorvaneApp::launchSocketPath() {
    // Both sides of a second launch have to use this path, or they will not find each other.
    return kit::toQString(files::runtimeSocketPath(launchSocketName).string());
}

bool CorvaneApp::listenForLaunches(const QString& socketPath) {
    launches_ = std::make_unique<QLocalServer>();
    // Must be set before listen() to take effect; it limits the socket to the current user.
    launches_->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the instance lock listens, so a socket left there is stale.
    QLocalServer::removeServer(socketPath);
    if (!launches_->listen(socketPath)) return false;
    QObject::connect(launches_.get(), &QLocalServer::newConnection, launches_.get(), [this] {
        // One signal may stand for several waiting connections, so the loop empties the queue. The
        // connection itself is the request: what the peer wrote is not read, and each one opens
        // the main window.
        while (QLocalSocket* connection = launches_->nextPendingConnection()) {
            connection->disconnectFromServer();
            connection->deleteLater();
            open(WindowID::main);
        }
    });
    return true;
}

bool CorvaneApp::askRunningInstance(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The waitFor calls need no running event loop, so this can be used before the app's loop
    // starts. False means that nothing answered in time; true means that a connection was made,
    // whether or not the write finished.
    if (!socket.waitForConnected(launchWaitMilliseconds)) return false;
    socket.write("main\n");
    socket.waitForBytesWritten(launchWaitMilliseconds);
    socket.disconnectFromServer();
    return true;
}

}  // namespace corvane::host::ui
