// Turning remote access off, and uninstalling, while requests wait in the real corvane-service of
// this build (started by the direct-start backend in folders of the test's own): the audience
// window's two long polls, an agent's wait for an interaction's responses, or both. The service
// answers its waiting requests and leaves within the manager's wait, so no refusal is shown, the
// switch, the alert and the sheet say the same, and the agent's wait ends as when its time runs
// out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/uninstall_sheet_view.hpp"
#include "audience/audience_window.hpp"
#include "corvane/host/app_uninstaller.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/desktop_entry.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"
#include "remote_access/remote_access_control.hpp"
#include "unix_stream_peers.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = BackgroundServiceManager::State;
using Phase = AppUninstaller::Phase;

constexpr int generousMilliseconds = 120'000;
constexpr auto generousWait = 120s;
// The longest an agent may wait for an interaction's responses.
constexpr int agentWaitMilliseconds = 25'000;
// The seed of the key the installed folder's manifest is signed with here.
const Bytes folderSigningSeed(32, 23);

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
        // The Trash this process moves folders to is the test's own.
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        prefix = programs::installPrefix();
        environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                       "XDG_CACHE_HOME=" + (home / ".cache").string(),
                       "XDG_RUNTIME_DIR=" + (root / "run").string()};
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);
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
        agent.reset();
        testing::drainEvents();
        keep.reset();
        io.stop();
        if (worker.joinable()) worker.join();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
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
    // The service's snapshot after `request`; none when it refused or could not be reached.
    std::optional<CorvaneServiceClient::Snapshot> snapshotAfter(
        asio::awaitable<CorvaneServiceClient::Snapshot> request) {
        std::optional<CorvaneServiceClient::Snapshot> snapshot;
        bool done = false;
        asio::co_spawn(gui.get_executor(), std::move(request),
                       [&](std::exception_ptr failure, CorvaneServiceClient::Snapshot reply) {
                           if (!failure) snapshot = std::move(reply);
                           done = true;
                       });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, generousMilliseconds));
        return snapshot;
    }

    // The audience window over the real service, its requests counted while they wait there.
    void openAudience() {
        const AudienceModel::Command real = AudienceModel::serviceCommand(*client);
        audience = AudienceModel::create(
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

    // Runs this build's agents' tool with `arguments`, as an agent would.
    process::RunResult runTool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(),
                         programs::programPath(programs::Program::terminal, prefix).string());
        process::RunOptions options;
        options.environment = environment;
        options.timeout = generousWait;
        return process::run(arguments, options);
    }

    // Pairs a phone, a process of its own over the real transport, through the service's
    // invitation: agents' interactions are for a paired phone.
    void pairPhone() {
        // The host starts after the control socket, which refuses an invitation until then.
        std::optional<CorvaneServiceClient::Snapshot> invitation;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                invitation = snapshotAfter(client->createPairingInvitation());
                return invitation && invitation->pairingToken;
            },
            generousMilliseconds));
        ASSERT_TRUE(invitation->port && invitation->publicKeyPin);
        process::RunOptions options;
        options.environment = environment;
        options.input = "pair " + *invitation->pairingToken + "\n";
        options.timeout = generousWait;
        const process::RunResult paired =
            process::run({process::besideThisProgram(CORVANE_TEST_PHONE).string(),
                          std::to_string(*invitation->port), *invitation->publicKeyPin},
                         options);
        ASSERT_TRUE(paired.status.succeeded()) << paired.errorOutput;
        ASSERT_EQ(paired.output, "signed-in\n") << paired.errorOutput;
    }

    // An agent asks the paired phone a question and then waits the longest it may for the
    // answers; returns once the service holds its request.
    void startAgentWait() {
        pairPhone();
        if (HasFatalFailure()) return;
        const fs::path question = root / "ask.json";
        std::ofstream(question) << R"({"question":"Ready?"})";
        const process::RunResult asked =
            runTool({"interaction", "ask", "--json-file", question.string()});
        ASSERT_TRUE(asked.status.succeeded()) << asked.output << asked.errorOutput;
        const json::Document record = json::Document::parse(asked.output);
        const std::optional<json::Value> delivery = record.root().find("delivery");
        ASSERT_TRUE(delivery && delivery->find("id")) << asked.output;
        const fs::path read = root / "responses.json";
        std::ofstream(read) << R"({"id":")" << delivery->find("id")->asString()
                            << R"(","waitMilliseconds":)" << agentWaitMilliseconds << "}";

        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::pipe;
        agent.emplace(process::Child::spawn(
            {programs::programPath(programs::Program::terminal, prefix).string(), "interaction",
             "responses", "--json-file", read.string()},
            options));
        // Its connection reached the service; a request made after it is answered only once the
        // service accepted the agent's, which it accepts first.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return testing_support::holdsConnectedUnixStream(agent->pid()) ||
                       agent->tryWait().has_value();
            },
            generousMilliseconds));
        ASSERT_TRUE(testing_support::holdsConnectedUnixStream(agent->pid()));
        ASSERT_TRUE(answers());
    }

    // What a pipe of the ended agent holds (a few lines: the pipe took it all while it ran).
    static std::string everythingIn(const files::FileDescriptor& pipe) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // The agent's wait ended well and, no phone having answered, as when its time runs out: no
    // responses, and the cursor after them.
    void expectAgentAnsweredAsWhenItsWaitRanOut() {
        ASSERT_TRUE(agent);
        const std::optional<process::ExitStatus> ended =
            agent->waitUntil(std::chrono::steady_clock::now() + generousWait);
        ASSERT_TRUE(ended);
        const std::string output = everythingIn(agent->output());
        const std::string said = everythingIn(agent->errorOutput());
        ASSERT_TRUE(ended->succeeded()) << output << said;
        const json::Document reply = json::Document::parse(output);
        const std::optional<json::Value> interaction = reply.root().find("interaction");
        ASSERT_TRUE(interaction) << output;
        EXPECT_FALSE(interaction->find("error")) << output;
        // An empty list of responses is left out of the record.
        const std::optional<json::Value> responses = interaction->find("responses");
        EXPECT_TRUE(!responses || responses->size() == 0) << output;
        const std::optional<json::Value> cursor = interaction->find("nextCursor");
        ASSERT_TRUE(cursor && cursor->isString()) << output;
        EXPECT_EQ(cursor->asString(), "0");
    }

    QMessageBox* alert() const {
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }

    // Turns remote access off as the tray and the Settings switch do, through the confirmation's
    // Turn Off button; returns once the manager's change has ended.
    void turnOffThroughTheConfirmation() {
        RemoteAccessControl::Ports ports{
            gui.get_executor(), [this]() -> QWidget& { return window; }, [] { return true; }};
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
    }

    // Uninstalls from the main window's sheet with the flow's own steps against the real service
    // and manager, and `trashApp` as its last step; what it does to the agents' files and the
    // record is other tests' business. Returns once the flow has finished or failed.
    Phase uninstallThroughTheSheet(std::function<asio::awaitable<void>()> trashApp,
                                   const std::string& screenshotName) {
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
        steps.trashApp = std::move(trashApp);
        steps.quit = [this] { ++quits; };
        steps.restore = [] {};
        const auto uninstaller =
            AppUninstaller::create(gui.get_executor(), steps, [] { return true; });
        attachUninstallFlow(*uninstaller, AppUninstaller::Host::main, window);
        uninstaller->requestUninstall(AppUninstaller::Host::main);
        testing::drainEvents();
        UninstallSheet* sheet = uninstallSheetOf(window);
        if (!sheet) {
            ADD_FAILURE() << "no uninstall sheet";
            return uninstaller->phase().value();
        }
        sheet->button(QStringLiteral("Uninstall"))->click();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const auto kind = uninstaller->phase().value().kind;
                return kind == Phase::Kind::finished || kind == Phase::Kind::failed;
            },
            generousMilliseconds));
        testing::drainEvents();
        testing::screenshot(*sheet, screenshotName);
        const Phase phase = uninstaller->phase().value();
        EXPECT_EQ(phase.kind, Phase::Kind::finished)
            << (phase.failure.problems.empty() ? std::string() : phase.failure.problems.front());
        return phase;
    }

    // The app's own trash step for an installed folder in the test's home that holds this
    // build's resources (its programs, sanitizer builds of hundreds of megabytes, would take the
    // check of the folder a minute to hash), which the step checks is provably Corvane against a
    // manifest signed here. The only other installed copy it looks for is the user's.
    std::function<asio::awaitable<void>()> liveTrashStep() {
        installed = programs::userInstallFolder(home);
        fs::create_directories(installed / programs::resourcesFolder);
        fs::copy(prefix / programs::resourcesFolder, installed / programs::resourcesFolder,
                 fs::copy_options::recursive | fs::copy_options::skip_symlinks);
        updates::writeSignedManifest(installed, folderSigningSeed);
        AppUninstaller::Steps::LiveInputs inputs;
        inputs.folder = installed;
        inputs.home = home;
        inputs.applicationsFolders = std::vector<fs::path>{installed.parent_path()};
        inputs.desktopEntry = home / "data/applications" / std::string(desktopEntryFileName);
        inputs.identifier = updates::bundleIdentifier;
        inputs.verifies = [verifier = updates::FolderVerifier(ed25519PublicKey(folderSigningSeed))](
                              const fs::path& folder) { return !verifier.verify(folder); };
        // The microphone's registration is other tests' business, and lives in the real home.
        inputs.removeMicrophone = []() -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{};
        };
        return AppUninstaller::Steps::live(std::move(inputs)).trashApp;
    }

    void expectRemoteAccessOffWithoutAnAlert() {
        EXPECT_TRUE(serviceGone());
        EXPECT_EQ(alert(), nullptr)
            << alert()->text().toStdString() << ": " << alert()->informativeText().toStdString();
        EXPECT_EQ(manager->state().value(), State::notRegistered);
        EXPECT_FALSE(remoteSwitch->isChecked());
    }

    fs::path root, home, prefix, installed;
    std::optional<std::string> savedDataHome;
    std::vector<std::string> environment;
    qt::GuiContext gui;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::thread worker;
    std::unique_ptr<user_service::UserService> service;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::shared_ptr<CorvaneServiceClient> client;
    std::optional<pid_t> serviceProcess;
    ElasticThreadPool pool;
    std::shared_ptr<AudienceModel> audience;
    std::unique_ptr<AudienceWindow> audienceWindow;
    int waiting = 0;
    std::optional<process::Child> agent;
    int quits = 0;
    QWidget window;
    QCheckBox* remoteSwitch = nullptr;
    Published<State>::Subscription watch;
};

TEST_F(RealServiceTest, TurningOffWithTheAudienceWindowOpenEndsTheServiceWithoutARefusal) {
    openAudience();
    turnOffThroughTheConfirmation();

    expectRemoteAccessOffWithoutAnAlert();
    // The window's polls ended with the service and now find it unreachable.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return audience->note().value() == AudienceModel::unreachableNote(); },
        generousMilliseconds));
    testing::screenshot(*audienceWindow, "audience-service-gone");
}

TEST_F(RealServiceTest, UninstallingWithTheAudienceWindowOpenTurnsRemoteAccessOffAndFinishes) {
    openAudience();
    uninstallThroughTheSheet([]() -> asio::awaitable<void> { co_return; },
                             "uninstall-with-audience");
    EXPECT_EQ(quits, 1);
    expectRemoteAccessOffWithoutAnAlert();
}

// What waits in the service besides the agent.
enum class BesideTheAgent { nothing, audienceWindow };

void PrintTo(BesideTheAgent beside, std::ostream* out) {
    *out << (beside == BesideTheAgent::nothing ? "the agent alone"
                                               : "the agent and the audience window");
}

class RealServiceAgentWaitTest : public RealServiceTest,
                                 public ::testing::WithParamInterface<BesideTheAgent> {
  protected:
    void startWaits() {
        startAgentWait();
        if (HasFatalFailure() || GetParam() != BesideTheAgent::audienceWindow) return;
        openAudience();
    }
};

TEST_P(RealServiceAgentWaitTest, TurningOffEndsTheServiceAndAnswersTheWaitingAgent) {
    startWaits();
    if (HasFatalFailure()) return;
    turnOffThroughTheConfirmation();

    expectRemoteAccessOffWithoutAnAlert();
    expectAgentAnsweredAsWhenItsWaitRanOut();
}

TEST_P(RealServiceAgentWaitTest, UninstallingAnswersTheWaitingAgentAndTrashesTheInstalledFolder) {
    startWaits();
    if (HasFatalFailure()) return;
    uninstallThroughTheSheet(liveTrashStep(), "uninstall-with-agent");

    EXPECT_EQ(quits, 1);
    expectRemoteAccessOffWithoutAnAlert();
    expectAgentAnsweredAsWhenItsWaitRanOut();
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_TRUE(fs::is_regular_file(home / "data/Trash/files/Corvane" / programs::resourcesFolder /
                                    "info.json"));
    EXPECT_TRUE(fs::is_regular_file(home / "data/Trash/info/Corvane.trashinfo"));
}

INSTANTIATE_TEST_SUITE_P(AloneOrWithTheAudienceWindow, RealServiceAgentWaitTest,
                         ::testing::Values(BesideTheAgent::nothing, BesideTheAgent::audienceWindow),
                         [](const ::testing::TestParamInfo<BesideTheAgent>& info) {
                             return info.param == BesideTheAgent::nothing
                                        ? std::string("AgentAlone")
                                        : std::string("AgentAndAudienceWindow");
                         });

}  // namespace
}  // namespace corvane::host::ui
