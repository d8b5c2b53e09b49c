// Turning remote access off, and uninstalling, while the audience window's two long polls wait in
// the real corvane-service of this build (started by the direct-start backend in folders of the
// test's own): the service ends its waiting requests and leaves within the manager's wait, so no
// refusal is shown and the switch, the alert and the sheet say the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "app/uninstall_sheet_view.hpp"
#include "audience/audience_window.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "remote_access/remote_access_control.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = BackgroundServiceManager::State;

constexpr int generousMilliseconds = 120'000;

class RealServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-real-service-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        home = root / "home";
        fs::create_directories(home);
        fs::create_directory(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        std::vector<std::string> environment{"HOME=" + home.string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                             "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                             "XDG_RUNTIME_DIR=" + (root / "run").string()};
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);
        const fs::path prefix = programs::installPrefix();
        // This test program speaks the service protocol on the control socket.
        service = user_service::directStartUserService(
            serviceDefinition(prefix, home, home / "data/Corvane",
                              {"--port", "0", "--allow-peer", "CorvaneServiceControl",
                               fs::canonical("/proc/self/exe").string()}),
            {home, home / ".config", environment});
        worker = std::thread([this] { io.run(); });
        auto operations = BackgroundServiceManager::appOperations(*service, io.get_executor(),
                                                                  prefix, home, {"corvane"});
        operations.isInstalled = [] { return true; };
        manager = BackgroundServiceManager::create(gui.get_executor(), operations);
        client = std::make_shared<CorvaneServiceClient>(
            gui.get_executor(),
            CorvaneServiceClient::Options{
                root / "run/corvane" / std::string(local_ipc::controlSocketName),
                local_ipc::acceptExecutables(
                    {programs::programPath(programs::Program::service, prefix)})});
        // A switch that shows the manager's state, as the Settings window's does.
        remoteSwitch = new QCheckBox(QStringLiteral("Remote Access"), &window);
        watch = manager->state().subscribe([this](const State& state) {
            remoteSwitch->setChecked(state == State::enabled || state == State::requiresApproval);
        });
        window.resize(600, 400);
        window.show();

        (void)manager->turnOnRemoteAccess();
        ASSERT_TRUE(QTest::qWaitFor([this] { return answers(); }, generousMilliseconds));
        ASSERT_TRUE(remoteSwitch->isChecked());
        serviceProcess = files::lockHolder(lockPath());
        ASSERT_TRUE(serviceProcess);
    }

    void TearDown() override {
        audienceWindow.reset();
        audience.reset();
        for (int round = 0; round < 100; ++round) {
            const auto holder = files::lockHolder(lockPath());
            if (!holder) break;
            ::kill(*holder, SIGKILL);
            QTest::qWait(20);
        }
        testing::drainEvents();
        keep.reset();
        io.stop();
        if (worker.joinable()) worker.join();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path lockPath() const { return home / "data/Corvane/host-identity.lock"; }
    bool serviceGone() const { return !files::lockHolder(lockPath()); }
    bool answers() {
        bool answered = false;
        bool done = false;
        asio::co_spawn(gui.get_executor(), client->fetchSnapshot(),
                       [&](std::exception_ptr failure, const auto&) {
                           answered = !failure;
                           done = true;
                       });
        return QTest::qWaitFor([&] { return done; }, generousMilliseconds) && answered;
    }

    // The audience window over the real service, its requests counted while they wait there.
    void openAudience() {
        const MacAudienceModel::Command real = MacAudienceModel::serviceCommand(*client);
        audience = MacAudienceModel::create(
            gui.get_executor(),
            [this, real](std::string request) -> asio::awaitable<std::string> {
                ++waiting;
                try {
                    std::string reply = co_await real(std::move(request));
                    --waiting;
                    co_return reply;
                } catch (...) {
                    --waiting;
                    throw;
                }
            },
            pool);
        audienceWindow = std::make_unique<AudienceWindow>(*audience);
        audienceWindow->resize(960, 540);
        audienceWindow->show();
        ASSERT_TRUE(QTest::qWaitFor([this] { return waiting == 2; }, generousMilliseconds));
        // Sent, and then some: the service has them in hand.
        ASSERT_TRUE(answers());
        EXPECT_EQ(waiting, 2);
    }

    QMessageBox* alert() const {
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }

    fs::path root, home;
    qt::GuiContext gui;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::thread worker;
    std::unique_ptr<user_service::UserService> service;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::shared_ptr<CorvaneServiceClient> client;
    std::optional<pid_t> serviceProcess;
    ElasticThreadPool pool;
    std::shared_ptr<MacAudienceModel> audience;
    std::unique_ptr<AudienceWindow> audienceWindow;
    int waiting = 0;
    QWidget window;
    QCheckBox* remoteSwitch = nullptr;
    Published<State>::Subscription watch;
};

TEST_F(RealServiceTest, TurningOffWithTheAudienceWindowOpenEndsTheServiceWithoutARefusal) {
    openAudience();
    RemoteAccessControl::Ports ports{gui.get_executor(), [this]() -> QWidget& { return window; },
                                     [] { return true; }};
    RemoteAccessControl::confirmAndTurnOff(manager, ports);
    testing::drainEvents();
    QMessageBox* confirm = alert();
    ASSERT_NE(confirm, nullptr);
    const auto asked = std::chrono::steady_clock::now();
    for (QAbstractButton* button : confirm->buttons())
        if (button->text() == QStringLiteral("Turn Off")) button->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return manager->isChangingRemoteAccess().value(); },
                                generousMilliseconds));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !manager->isChangingRemoteAccess().value(); },
                                generousMilliseconds));
    const auto took = std::chrono::steady_clock::now() - asked;
    testing::drainEvents();
    RecordProperty(
        "stopMilliseconds",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_TRUE(serviceGone());
    EXPECT_EQ(alert(), nullptr) << alert()->informativeText().toStdString();
    EXPECT_EQ(manager->state().value(), State::notRegistered);
    EXPECT_FALSE(remoteSwitch->isChecked());
    // The window's polls ended with the service and now find it unreachable.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return audience->note().value() == MacAudienceModel::unreachableNote(); },
        generousMilliseconds));
    testing::screenshot(*audienceWindow, "audience-service-gone");
}

TEST_F(RealServiceTest, UninstallingWithTheAudienceWindowOpenTurnsRemoteAccessOffAndFinishes) {
    openAudience();
    // The flow's own steps against the real service and manager; what it does to the agents'
    // files, the record and the folder is other tests' business.
    AppUninstaller::Steps steps;
    steps.begin = [] {};
    steps.prepareHelper = [this]() -> asio::awaitable<void> {
        (void)co_await client->prepareUninstall();
    };
    steps.turnOffRemoteAccess = [this] { return manager->turnOffRemoteAccess(); };
    steps.removeIntegrations = []() -> asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{};
    };
    steps.deleteAdoptionRecord = [] {};
    steps.trashApp = []() -> asio::awaitable<void> { co_return; };
    int quits = 0;
    steps.quit = [&quits] { ++quits; };
    steps.restore = [] {};
    const auto uninstaller = AppUninstaller::create(gui.get_executor(), steps, [] { return true; });
    attachUninstallFlow(*uninstaller, AppUninstaller::Host::main, window);
    uninstaller->requestUninstall(AppUninstaller::Host::main);
    testing::drainEvents();
    UninstallSheet* sheet = uninstallSheetOf(window);
    ASSERT_NE(sheet, nullptr);
    sheet->button(QStringLiteral("Uninstall"))->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto kind = uninstaller->phase().value().kind;
            return kind == AppUninstaller::Phase::Kind::finished ||
                   kind == AppUninstaller::Phase::Kind::failed;
        },
        generousMilliseconds));
    testing::drainEvents();
    testing::screenshot(*sheet, "uninstall-with-audience");
    EXPECT_EQ(uninstaller->phase().value().kind, AppUninstaller::Phase::Kind::finished)
        << (uninstaller->phase().value().failure.problems.empty()
                ? std::string()
                : uninstaller->phase().value().failure.problems.front());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(serviceGone());
    EXPECT_EQ(manager->state().value(), State::notRegistered);
    EXPECT_FALSE(remoteSwitch->isChecked());
    EXPECT_EQ(alert(), nullptr);
}

}  // namespace
}  // namespace corvane::host::ui
