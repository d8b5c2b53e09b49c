// The app shell over scripted models on the offscreen platform: the models made once and in
// order, the windows the router opens, the update model started with "main" and told of each
// later registration change, the uninstall command and sheet, the tray's menu, and a second
// launch (a real second corvane process) that raises the first.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/corvane_app_window.hpp"
#include "app/tray_view.hpp"
#include "app/uninstall_sheet_view.hpp"
#include "app/update_consent_view.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PhaseKind = AppUninstaller::Phase::Kind;

// Agent integrations that only record their refreshes.
class RecordingIntegrations final : public HostAgentIntegrationModel {
  public:
    // Holds a reference to the factory's own log, so refreshes fall in one sequence with the
    // making of the models. The log must outlive this object.
    explicit RecordingIntegrations(std::vector<std::string>& log) : log_(log) {}
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
    std::vector<core::AgentIntegrationStatus> statuses() const override { return {}; }
    Published<bool>& refreshing() override { return refreshing_; }
    void refresh(bool userInitiated) override {
        // The two texts keep a refresh the user asked for apart from the app's own; the launch
        // test counts the automatic one.
        log_.push_back(userInitiated ? "refresh(user)" : "refresh(automatic)");
    }

  private:
    std::vector<std::string>& log_;
    Published<bool> refreshing_{false};
};

// Makes each model over scripted operations and logs what the app asks of them.
class ScriptedAppFactory final : public AppModelFactory {
  public:
    ScriptedAppFactory(asio::any_io_executor main, fs::path folder)
        : main_(std::move(main)), folder_(std::move(folder)) {}

    std::shared_ptr<TodoCapture> makeTodoCapture() override {
        log.push_back("todo");
        return TodoCapture::create(
            main_, [](todos::TodoAgentCommand) -> asio::awaitable<todos::TodoAgentReply> {
                co_return todos::TodoAgentReply{};
            });
    }
    std::shared_ptr<BackgroundServiceManager> makeServiceManager() override {
        log.push_back("manager");
        BackgroundServiceManager::Operations operations;
        // The lambdas read the factory's fields at each call. A test changes loginStatus or
        // installed and then calls refresh() to have the manager see it. They capture this, so the
        // factory must outlive the manager.
        operations.login.status = [this] { return loginStatus; };
        operations.login.registerItem = []() -> asio::awaitable<void> { co_return; };
        operations.login.unregisterItem = []() -> asio::awaitable<void> { co_return; };
        operations.isInstalled = [this] { return installed; };
        operations.adoption = [this] {
            // Logged when the app asks for it, which is after the manager is made and before the
            // home model, so "adopt" stands between "manager" and "home" in the expected order.
            log.push_back("adopt");
            return HelperAdoptionRecordWriter::Outcome::skipped(
                HelperAdoptionRecordWriter::Skip::fixture);
        };
        operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return false; };
        operations.kickstart = []() -> asio::awaitable<bool> { co_return true; };
        operations.bundleIsComplete = [] { return true; };
        // Kept as well as returned, so that tests can call refresh() on it. The fixture has to let
        // go of this copy too before the models can end.
        manager = BackgroundServiceManager::create(main_, std::move(operations));
        return manager;
    }
    std::shared_ptr<HostHomeModel> makeHomeModel(
        std::shared_ptr<BackgroundServiceManager> serviceManager) override {
        log.push_back("home");
        HostHomeModel::Options options;
        options.startMonitoring = false;
        options.isFixture = true;
        options.serviceManager = std::move(serviceManager);
        // Points the client at a folder entry named for having no service, so that the home model
        // ends up unavailable instead of reaching a service on the machine.
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            main_, CorvaneServiceClient::Options{folder_ / "no-service", {}});
        options.productFolder = folder_;
        return HostHomeModel::create(main_, std::move(options));
    }
    std::shared_ptr<AppUninstaller> makeUninstaller(
        std::shared_ptr<HostHomeModel>, std::shared_ptr<BackgroundServiceManager>) override {
        log.push_back("uninstaller");
        AppUninstaller::Steps steps;
        steps.begin = [] {};
        // The first step waits for the test's clock, then fails with the service's refusal,
        // unless the service is to end its sessions.
        steps.prepareHelper = [this]() -> asio::awaitable<void> {
            // Read when the step runs, not when the uninstaller is made, so a test can still set
            // it in its preparation.
            if (!helperRefuses) co_return;
            // An hour on the manual clock takes no real time, and it holds the flow in its running
            // phase until the test advances the clock.
            co_await sleepFor(1h);
            // The uninstall test looks for this message in the sheet, so the two texts must stay
            // the same.
            throw CorvaneServiceClientError(CorvaneServiceClientError::Kind::service,
                                            "Terminals are still open.");
        };
        steps.turnOffRemoteAccess = []() -> asio::awaitable<void> { co_return; };
        steps.removeIntegrations = []() -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{};
        };
        steps.deleteAdoptionRecord = [] {};
        steps.trashApp = []() -> asio::awaitable<void> { co_return; };
        // Calls whatever quitStep holds at that moment, so a test can swap in a real quit. Passing
        // quitStep itself would fix the one that was set when the steps were made.
        steps.quit = [this] { quitStep(); };
        steps.restore = [] {};
        steps.openLoginItems = [this] { log.push_back("openLoginItems"); };
        uninstaller = AppUninstaller::create(main_, std::move(steps), [this] { return installed; });
        return uninstaller;
    }
    std::shared_ptr<HostAppUpdateModel> makeUpdates(
        std::shared_ptr<BackgroundServiceManager> serviceManager) override {
        log.push_back("updates");
        HostAppUpdateModel::Options options;
        // Fresh defaults in memory for each model hold no earlier answer, so the consent question
        // comes up at launch and nothing is left for the next test.
        options.defaults = UserDefaults::inMemory();
        options.readStatus = [] { return updates::UpdateStatus{}; };
        options.isInstalled = [this] { return installed; };
        options.channelSetting = "stable";
        options.hasUpdateFeed = true;
        options.ownedTerminalSockets = [] { return std::size_t{0}; };
        options.serviceJobLoaded = []() -> asio::awaitable<bool> { co_return false; };
        options.requestAppUpdate = [](bool) -> asio::awaitable<void> { co_return; };
        // The engine does no updating. Its start and stop only leave entries in the log, whose
        // counts show how often the update model switched it.
        options.makeEngine = [this](LocalUpdateEngineHooks) {
            LocalUpdateEngine engine;
            engine.start = [this] { log.push_back("engine.start"); };
            engine.stop = [this] { log.push_back("engine.stop"); };
            engine.activityChanged = [] {};
            engine.request = [](bool, bool) {};
            return engine;
        };
        options.observe = [this](std::string_view, std::function<void()>) {
            // Records that the model asked to watch something and returns no watch, so a test
            // never gets a notice from it.
            log.push_back("observe");
            return std::optional<FileWatch>();
        };
        return HostAppUpdateModel::create(main_, std::move(serviceManager), false,
                                          std::move(options));
    }
    std::shared_ptr<HostAgentIntegrationModel> integrations() override {
        // Made at the first request and shared from then on, and not logged, so it does not show
        // in the order of the models.
        if (!integrations_) integrations_ = std::make_shared<RecordingIntegrations>(log);
        return integrations_;
    }
    bool isInstalled() const override { return installed; }

    // One list in order of time for both the making of models and the calls they receive; tests
    // compare it whole or count entries in it.
    std::vector<std::string> log;
    user_service::Status loginStatus = user_service::Status::notRegistered;
    bool installed = true;
    bool helperRefuses = true;
    // What the flow's last step calls.
    std::function<void()> quitStep = [] {};
    std::shared_ptr<BackgroundServiceManager> manager;
    std::shared_ptr<AppUninstaller> uninstaller;

  private:
    asio::any_io_executor main_;
    fs::path folder_;
    std::shared_ptr<HostAgentIntegrationModel> integrations_;
};

// Runs a whole CorvaneApp on a manual clock and the scripted factory. The app makes its models in
// its constructor, so whatever they must find is set through the parameters or prepare, while
// windows come later with launch() or open().
struct AppFixture {
    explicit AppFixture(bool installed = true, bool tray = false,
                        std::function<void(ScriptedAppFactory&)> prepare = {})
        : folder(fs::temp_directory_path() / ("corvane-app-" + std::to_string(::getpid()))),
          factory(gui.get_executor(), folder) {
        fs::create_directories(folder);
        factory.installed = installed;
        // Has to run before the app is made below, because making the app already calls the
        // factory.
        if (prepare) prepare(factory);
        CorvaneApp::Options options;
        options.factory = &factory;
        options.trayAvailable = tray;
        // Counts the app's requests to quit instead of ending the test program.
        options.quit = [this] { ++quits; };
        options.defaults = UserDefaults::inMemory();
        // The menu reads the same defaults as the app, so the two cannot disagree.
        options.menuSources.defaults = options.defaults;
        options.makeSettings = [](CorvaneApp&) -> QWidget* { return new QWidget; };
        app = std::make_unique<CorvaneApp>(gui, std::move(options));
    }
    ~AppFixture() {
        // The app goes first, as it uses the models and the factory. The factory's own references
        // follow, so that they do not keep the models alive past the last turn of events.
        app.reset();
        factory.manager.reset();
        factory.uninstaller.reset();
        // The models' tasks still queued run to their end while the GUI context exists.
        settle();
        // The overload with an error code does not throw for a file that cannot be removed, which
        // matters in a destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::size_t count(const std::string& entry) const {
        return static_cast<std::size_t>(std::count(factory.log.begin(), factory.log.end(), entry));
    }
    void settle() { testing::drainEvents(); }

    // The order of these members matters. The context needs the clock, the factory needs the
    // context and the folder, and the app needs them all; destruction runs the other way.
    ManualClock clock;
    qt::GuiContext gui{clock};
    fs::path folder;
    ScriptedAppFactory factory;
    int quits = 0;
    std::unique_ptr<CorvaneApp> app;
};

// Follows one app from its making through launch, the consent question, changes of the
// registration and a second window, using the factory's log to show what happened and how often.
TEST(CorvaneAppShell, MakesEachModelOnceInOrderAndStartsUpdatesWithTheMainWindow) {
    AppFixture f;
    // Compared whole before launch(), so it also proves that nothing is observed and no engine is
    // started until "main" shows.
    EXPECT_EQ(f.factory.log, (std::vector<std::string>{"todo", "manager", "adopt", "home",
                                                       "uninstaller", "updates"}));
    // No tray here: the launch opens "main" and nothing else.
    f.app->launch();
    f.settle();
    ASSERT_NE(f.app->window(WindowID::main), nullptr);
    EXPECT_TRUE(f.app->window(WindowID::main)->isVisible());
    EXPECT_EQ(f.app->window(WindowID::addTodo), nullptr);
    EXPECT_EQ(f.app->window(WindowID::main)->size(), CorvaneApp::mainSize);
    EXPECT_EQ(f.app->window(WindowID::main)->minimumSize(), CorvaneApp::mainMinimumSize);
    EXPECT_EQ(f.count("refresh(automatic)"), 1u);
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("net.halberk.corvane.host"));
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    // Showing "main" started the update model: its notifications, its engine, and the question.
    EXPECT_EQ(f.count("observe"), 2u);
    EXPECT_EQ(f.count("engine.start"), 1u);
    QMessageBox* consent = updateConsentOf(*f.app->window(WindowID::main));
    ASSERT_NE(consent, nullptr);
    EXPECT_EQ(consent->text(), updateConsentTitle);
    testing::screenshot(*f.app->window(WindowID::main), "app-main-consent");
    // Closing the question any other way counts as "Not Now".
    consent->reject();
    f.settle();
    EXPECT_FALSE(f.app->models().updates->asksForConsent().value());
    EXPECT_FALSE(f.app->models().updates->automatic().value());

    // Each later change of the registration reaches the update model once; a refresh that
    // finds the same state does not.
    f.factory.loginStatus = user_service::Status::requiresApproval;
    f.factory.manager->refresh();
    f.settle();
    // The status is still requiresApproval, so this second refresh must not stop the engine again:
    // the count below stays at 1.
    f.factory.manager->refresh();
    f.settle();
    EXPECT_EQ(f.count("engine.stop"), 1u);
    f.factory.loginStatus = user_service::Status::notRegistered;
    f.factory.manager->refresh();
    f.settle();
    // One start came from showing "main" at launch and one from the registration going back to
    // notRegistered.
    EXPECT_EQ(f.count("engine.start"), 2u);

    // Ctrl+Shift+N on "main" opens Add Todo; the models were made once, and opening windows
    // again makes none.
    QApplication::setActiveWindow(f.app->window(WindowID::main));
    // Qt delivers a window's shortcuts only while that window is active, so the key press has to
    // wait for the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.app->window(WindowID::main)));
    QTest::keyClick(f.app->window(WindowID::main), Qt::Key_N,
                    Qt::ControlModifier | Qt::ShiftModifier);
    f.settle();
    ASSERT_NE(f.app->window(WindowID::addTodo), nullptr);
    EXPECT_TRUE(f.app->window(WindowID::addTodo)->isVisible());
    // Opening a window that is already there must not make its model again, so "home" still stands
    // in the log once.
    f.app->open(WindowID::main);
    f.settle();
    EXPECT_EQ(f.count("home"), 1u);
    EXPECT_EQ(f.app->window(WindowID::addTodo)->size(), CorvaneApp::addTodoSize);
}

// The tray changes two things: closing the last window no longer ends the app, and the status menu
// moves out of the window's menu bar. What launch opens stays the same.
TEST(CorvaneAppShell, WithATrayTheLaunchStillOpensMainAndClosingItKeepsTheApp) {
    AppFixture f(true, true);
    f.app->launch();
    f.settle();
    ASSERT_NE(f.app->trayIcon(), nullptr);
    // Compares addresses: the icon must show the very menu the app keeps up to date, not a copy.
    EXPECT_EQ(f.app->trayIcon()->contextMenu(), &f.app->trayMenu()->menu());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    // The window comes up as without a tray; only Add Todo waits to be asked for.
    auto* main = qobject_cast<QMainWindow*>(f.app->window(WindowID::main));
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(f.app->window(WindowID::addTodo), nullptr);
    testing::screenshot(*main, "app-main-with-tray");
    // Closing it leaves the app in the tray.
    EXPECT_TRUE(main->close());
    f.settle();
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(f.quits, 0);
    // The tray's menu is the app's only menu: "main" gets no "Status" menu.
    QStringList menus;
    for (QAction* action : main->menuBar()->actions())
        menus << action->text();
    EXPECT_EQ(menus, (QStringList{"Corvane", "File", "Edit"}));
    // This setting belongs to the whole application and outlives the fixture. Putting back Qt's
    // default keeps it from reaching later tests in the same process.
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(CorvaneAppShell, EditDeleteAsksToRemoveTheSelectedIPhone) {
    AppFixture f;
    f.app->launch();
    // The launch's refresh finds no service and clears the iPhones, from another thread: the
    // test's own iPhone comes after that.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return f.app->models().model->status.value().phase ==
                   core::ConnectionPhase::unavailable;
        },
        60'000));
    // Lets anything the refresh queued along with the new status finish before the test sets its
    // own clients.
    f.settle();
    QAction* remove = f.app->menuAction(QStringLiteral("Delete"));
    ASSERT_NE(remove, nullptr);
    // Nothing selected: nothing asked.
    remove->trigger();
    f.settle();
    EXPECT_FALSE(f.app->setupController()->dialogs().revoke);

    service_protocol::AuthorizedClientSnapshot phone;
    phone.id = "a";
    phone.name = "Ana's iPhone";
    f.app->models().model->clients.set({phone});
    // The selection goes by id, so it has to match the phone's id "a" set above.
    f.app->setupController()->selectClient(std::string("a"));
    f.settle();
    remove->trigger();
    f.settle();
    ASSERT_TRUE(f.app->setupController()->dialogs().revoke);
    const DialogSpec asked = *f.app->setupController()->dialogs().revoke;
    // Title and message are searched together, so the wording may move the name from one to the
    // other.
    EXPECT_NE((asked.title + asked.message).find("Ana's iPhone"), std::string::npos)
        << asked.title << " / " << asked.message;
}

TEST(CorvaneAppShell, TheUninstallCommandOpensTheSheetOnTheMainWindow) {
    const QString title = QStringLiteral("Uninstall Corvane…");
    {
        // In its own block so that this fixture is destroyed, and its folder removed, before the
        // next one is made under the same folder name.
        AppFixture outside(false);
        outside.settle();
        EXPECT_FALSE(outside.app->menuAction(title)->isEnabled());
    }
    AppFixture f;
    f.settle();
    QAction* uninstall = f.app->menuAction(title);
    ASSERT_TRUE(uninstall->isEnabled());
    // Asked from Settings: the command is off while that question is open.
    f.factory.uninstaller->requestUninstall(AppUninstaller::Host::settings);
    f.settle();
    EXPECT_FALSE(uninstall->isEnabled());
    f.factory.uninstaller->cancel();
    f.settle();
    ASSERT_TRUE(uninstall->isEnabled());

    // "main" is closed: the command opens it and asks there.
    EXPECT_EQ(f.app->window(WindowID::main), nullptr);
    uninstall->trigger();
    f.settle();
    QWidget* main = f.app->window(WindowID::main);
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(uninstall->isEnabled());
    UninstallSheet* sheet = uninstallSheetOf(*main);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // Window modal blocks only the window it belongs to and leaves the app's other windows usable.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), UninstallSheet::sheetWidth);
    EXPECT_EQ(sheet->heading()->text(), QStringLiteral("Uninstall Corvane?"));
    testing::screenshot(*sheet, "app-uninstall-question");

    // While a step runs the sheet stays, whatever closes it.
    sheet->button(QStringLiteral("Uninstall"))->click();
    f.settle();
    ASSERT_EQ(f.factory.uninstaller->phase().value().kind, PhaseKind::running);
    EXPECT_EQ(sheet->heading()->text(), QStringLiteral("Uninstalling Corvane"));
    // close() is the way of the window's close button and reject() that of Escape. Both must be
    // refused, as hiding the sheet would leave a running flow with nothing to show for it.
    EXPECT_FALSE(sheet->close());
    sheet->reject();
    f.settle();
    // The same pointer shows that the sheet was kept, not closed and made anew.
    EXPECT_EQ(uninstallSheetOf(*main), sheet);
    EXPECT_TRUE(sheet->isVisible());

    // The step fails: the problem, remote access still on, and closing counts as Done.
    f.clock.advance(1h);
    f.settle();
    ASSERT_EQ(f.factory.uninstaller->phase().value().kind, PhaseKind::failed);
    EXPECT_EQ(sheet->heading()->text(), QStringLiteral("Corvane is still installed"));
    const QStringList texts = sheet->texts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Terminals are still open.")))
        << texts[0].toStdString();
    EXPECT_EQ(texts[1], QStringLiteral("Remote access is off."));
    EXPECT_EQ(sheet->button(QStringLiteral("Open Startup Settings…")), nullptr);
    ASSERT_NE(sheet->button(QStringLiteral("Done")), nullptr);
    testing::screenshot(*sheet, "app-uninstall-failed");
    // The same call that was refused while running is accepted now: it sets the phase back to
    // idle, which takes the sheet away and enables the command again.
    sheet->reject();
    f.settle();
    EXPECT_EQ(f.factory.uninstaller->phase().value().kind, PhaseKind::idle);
    EXPECT_EQ(uninstallSheetOf(*main), nullptr);
    EXPECT_TRUE(uninstall->isEnabled());
}

// The flow ends by quitting through the real QCoreApplication::quit(), which first closes every
// window and gives the quit up when one refuses: the sheet showing the finished flow must close.
TEST(CorvaneAppQuit, AFinishedUninstallQuitsTheAppWithItsSheetUp) {
    // With no refusal the first step returns at once, and the other scripted steps do nothing, so
    // the flow runs to its end without the clock being moved.
    AppFixture f(true, false, [](ScriptedAppFactory& factory) {
        factory.helperRefuses = false;
        // Replaces the empty last step with Qt's own quit, since whether the windows let it
        // through is what this test is about.
        factory.quitStep = [] { QCoreApplication::quit(); };
    });
    f.app->launch();
    f.settle();
    QWidget* main = f.app->window(WindowID::main);
    ASSERT_NE(main, nullptr);
    f.app->menuAction(QStringLiteral("Uninstall Corvane…"))->trigger();
    f.settle();
    UninstallSheet* sheet = uninstallSheetOf(*main);
    ASSERT_NE(sheet, nullptr);

    // The click is queued to run inside exec(). A quit asked for before the loop runs would have
    // no effect, and exec() would then wait for the timer.
    QTimer::singleShot(0, [sheet] { sheet->button(QStringLiteral("Uninstall"))->click(); });
    // Should the quit be refused, the loop ends here instead, a minute on.
    constexpr int refusedQuit = 2;
    QTimer::singleShot(60'000, [] { QCoreApplication::exit(refusedQuit); });
    const int status = QApplication::exec();
    EXPECT_EQ(status, 0);
    // The finished phase is still set after the loop ended, so the sheet was up when the quit came
    // and had to agree to close.
    EXPECT_EQ(f.factory.uninstaller->phase().value().kind, PhaseKind::finished);
    // The quit closed every window, the sheet and "main" among them.
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->windowTitle().toStdString();
    EXPECT_FALSE(main->isVisible());
}

// Sets the phase by hand, without running a step, and reads what a sheet of its own makes of each
// failure.
TEST(CorvaneAppShell, TheUninstallSheetListsTheProblemsInTheirOrder) {
    AppFixture f;
    AppUninstaller::Failure failure;
    // The ampersand and the tags are there to show that problems appear as written, neither read
    // as markup nor escaped.
    failure.problems = {"Terminals & sessions are still open.", "<b>Not</b> bold."};
    failure.remoteAccessStillOn = true;
    f.factory.uninstaller->requestUninstall(AppUninstaller::Host::main);
    f.factory.uninstaller->phase().set(AppUninstaller::Phase::failed(failure));
    // A sheet without a parent, apart from the app's own. It shows the failed phase as soon as it
    // is made, with no render() from the test.
    UninstallSheet sheet(*f.factory.uninstaller, nullptr);
    EXPECT_EQ(sheet.texts(), (QStringList{"Terminals & sessions are still open.",
                                          "<b>Not</b> bold.", "Remote access is still on."}));
    for (QLabel* label : sheet.findChildren<QLabel*>())
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    // Remote access still on offers nothing more than "Done": there is no list of login items.
    ASSERT_EQ(sheet.buttons().size(), 1);
    EXPECT_NE(sheet.button(QStringLiteral("Done")), nullptr);

    failure.remoteAccessStillOn = false;
    f.factory.uninstaller->phase().set(AppUninstaller::Phase::failed(failure));
    // render() reads the phase again, so the buttons and texts below are those of the changed
    // failure.
    sheet.render();
    EXPECT_EQ(sheet.buttons().size(), 1);
    EXPECT_NE(sheet.button(QStringLiteral("Done")), nullptr);
    EXPECT_TRUE(sheet.texts().contains(QStringLiteral("Remote access is off.")));
    EXPECT_EQ(sheet.heading()->text(), QStringLiteral("Corvane is still installed"));

    // The running copy in the Trash, something else left: said so, and Done ends the app.
    failure.appInTrash = true;
    f.factory.uninstaller->phase().set(AppUninstaller::Phase::failed(failure));
    sheet.render();
    EXPECT_EQ(sheet.heading()->text(), QStringLiteral("Corvane was moved to the Trash"));
    testing::screenshot(sheet, "uninstall-left-behind");
}

// Drives a TrayMenu directly, without an app. Content goes in through render(), choices come out
// through the callbacks, and the list of actions must be the same objects from start to end.
TEST(CorvaneAppShell, TheTrayMenuChangesItsActionsInPlaceAndOnlyOnChange) {
    std::vector<std::string> triggered;
    TrayMenu::Actions actions;
    actions.openMain = [&] { triggered.push_back("main"); };
    actions.openSettings = [&] { triggered.push_back("settings"); };
    actions.openAudience = [&] { triggered.push_back("audience"); };
    actions.openAddTodo = [&] { triggered.push_back("add-todo"); };
    actions.remoteAccess = [&](MenuBarContent::RemoteAccessItem::Kind kind) {
        triggered.push_back(MenuBarContent::title(kind));
    };
    actions.quit = [&] { triggered.push_back("quit"); };
    TrayMenu tray(actions);
    // Taken before the first render, to be compared at the end: rendering may change these actions
    // but not replace, add or remove any.
    const QList<QAction*> made = tray.menu().actions();

    MenuBarContent on;
    on.status = "Tom & Jerry's Mac";
    on.detail = "Ready <b>now</b>";
    on.remoteAccess = {MenuBarContent::RemoteAccessItem::Kind::turnOff, true};
    on.quitToolTip = MenuBarContent::remoteAccessStaysOn;
    tray.render(on);
    // The same content again must not count as a render, so the total stays at 1.
    tray.render(on);
    EXPECT_EQ(tray.renders(), 1);
    // Qt takes a single ampersand in a menu text as the mark of a shortcut letter. Doubling it
    // makes the name show as "Tom & Jerry's Mac".
    EXPECT_EQ(tray.statusAction()->text(), QStringLiteral("Tom && Jerry's Mac"));
    EXPECT_TRUE(tray.detailAction()->isVisible());
    EXPECT_EQ(tray.remoteAccessSection(), QStringList{"Turn Off Remote Access…"});
    EXPECT_TRUE(tray.quitAction()->toolTip().contains(QStringLiteral("Remote access stays on.")));
    // The callback gets only the item's kind, and the test turns it back into its title, so the
    // recorded text shows that the right kind came through.
    tray.action(QStringLiteral("Turn Off Remote Access…"))->trigger();
    tray.action(QStringLiteral("Add Todo…"))->trigger();
    EXPECT_EQ(triggered, (std::vector<std::string>{"Turn Off Remote Access…", "add-todo"}));
    EXPECT_EQ(tray.action(QStringLiteral("Settings…"))->shortcut(),
              QKeySequence(Qt::CTRL | Qt::Key_Comma));

    // Starts as a copy, so only the parts emptied below differ and the status line stays as it
    // was.
    MenuBarContent unavailable = on;
    unavailable.detail.reset();
    unavailable.remoteAccess.reset();
    unavailable.quitToolTip.clear();
    tray.render(unavailable);
    EXPECT_EQ(tray.renders(), 2);
    // The line is hidden rather than taken out of the menu, which is how the list of actions can
    // stay the same.
    EXPECT_FALSE(tray.detailAction()->isVisible());
    EXPECT_TRUE(tray.remoteAccessSection().isEmpty());
    EXPECT_FALSE(tray.quitAction()->toolTip().contains(QStringLiteral("stays on")));
    // The same actions, changed in place.
    EXPECT_EQ(tray.menu().actions(), made);
}

// This process plays the first launch, holding the lock and listening on the socket, while a real
// child process plays the second. The child must pass its request on and exit with success.
TEST(CorvaneAppShell, ASecondLaunchShowsTheFirstOnesMainWindowAndExits) {
    AppFixture f;
    // A runtime folder inside the fixture's own keeps the lock and the socket away from a corvane
    // that the user may have running.
    const fs::path runtime = f.folder / "run";
    fs::create_directories(runtime / "corvane");
    // A runtime directory is meant to be open to its owner only, so both levels get those
    // permissions whatever the umask made of them.
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(runtime / "corvane", fs::perms::owner_all);
    HostInstanceLock lock(runtime / "corvane" / std::string(HostInstanceLock::fileName));
    // Must be held before the child starts, or the child would find no first launch and become one
    // itself.
    ASSERT_TRUE(lock.take());
    const QString socket = QString::fromStdString((runtime / "corvane/host.socket").string());
    ASSERT_TRUE(f.app->listenForLaunches(socket));
    // The app has not been launched, so if "main" shows later, the second launch caused it.
    EXPECT_EQ(f.app->window(WindowID::main), nullptr);

    // The real program, as a second launch for the same user.
    process::SpawnOptions options;
    // The runtime folder leads the child to this test's lock and socket, HOME keeps its files in
    // the fixture's folder, and the offscreen platform lets it run without a display.
    options.environment = process::withVariables(
        process::currentEnvironment(), {"XDG_RUNTIME_DIR=" + runtime.string(),
                                        "HOME=" + f.folder.string(), "QT_QPA_PLATFORM=offscreen"});
    process::Child second =
        process::Child::spawn({programs::programPath(programs::Program::app).string()}, options);
    // Runs this app's events until the child ended and "main" showed; a minute as a safety net.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<process::ExitStatus> ended;
    // The two ends can come in either order, so the loop waits for both. Simply waiting for the
    // child would not do, as this app has to handle events to take its request.
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Asked only until the child has ended, so that the exit status is kept and not
        // overwritten by a later call.
        if (!ended) ended = second.tryWait();
        if (ended && f.app->window(WindowID::main) && f.app->window(WindowID::main)->isVisible())
            break;
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->succeeded());
    ASSERT_NE(f.app->window(WindowID::main), nullptr);
    EXPECT_TRUE(f.app->window(WindowID::main)->isVisible());
}

}  // namespace
}  // namespace corvane::host::ui
