// The windows in this system's words: every window of the app, drawn from the real planner and
// models over what the service reports on this system, shows no "Mac", "macOS", "Finder" or
// "System Settings" in any widget's text, title, tooltip or accessible text; each is saved as a
// screenshot for a person to read.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabWidget>

#include "app/uninstall_sheet_view.hpp"
#include "audience/audience_window.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "kit/buttons.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "setup/ready_view.hpp"
#include "setup/setup_steps_view.hpp"
#include "setup/welcome_view.hpp"
#include "setup_fixture.hpp"
#include "todo/todo_capture_window.hpp"
#include "widget_support.hpp"
#include "words_walk.hpp"

namespace corvane::host::ui {
namespace {

using namespace setup_test;
using ReadinessState = service_protocol::HostAccessReadinessState;

// What the service of this system reports once it runs, taken through the home model as the
// window takes it: the identity in place, no grant needed for files or the local network, tmux
// missing (with the sentence phones read too), the login shell and Codex ready, Claude missing.
SetupInputs linuxInputs() {
    TestExecutor test;
    HostHomeModel::Options options;
    options.startMonitoring = false;
    const auto model = HostHomeModel::create(test.executor(), std::move(options));
    service_protocol::ServiceSnapshot snapshot;
    snapshot.phase = service_protocol::ServicePhase::ready;
    snapshot.summary = "Corvane is ready.";
    snapshot.host = "192.168.1.20";
    snapshot.port = 47815;
    snapshot.terminalAccessRequested = true;
    snapshot.screenSharingRequested = true;
    snapshot.accessReadiness = {
        item("service-identity", ReadinessState::ready, "Service identity",
             "The host identity is in place."),
        item("full-disk-access", ReadinessState::ready, "Files",
             "No grant is needed on this computer."),
        item("local-network", ReadinessState::ready, "Local network",
             "No grant is needed on this computer."),
        item("terminal-tool-tmux", ReadinessState::unavailable, "tmux",
             std::string(terminal::TerminalToolPreparation::tmuxMissing)),
        item("terminal-tool-shell", ReadinessState::ready, "Login shell", "/bin/bash"),
        item("terminal-tool-codex", ReadinessState::ready, "Codex", "/usr/bin/codex"),
        item("terminal-tool-claude", ReadinessState::actionRequired, "Claude", ""),
    };
    model->apply(snapshot);
    SetupInputs::Arguments arguments;
    arguments.service = ServiceRegistration::enabled;
    SetupInputs::Sources sources;
    sources.defaults = UserDefaults::inMemory();
    sources.home = "/home/ada";
    sources.installPrefix = "/home/ada/Applications/Corvane";
    sources.interruptedAtLaunch = false;
    sources.osMajorVersion = 6;
    sources.agentInstall = AgentInstallFacts{};
    SetupInputs in = SetupInputs::take(*model, std::move(arguments), sources);
    in.installedInApplications = true;
    return in;
}

SetupStepsInputs stepsOf(const SetupInputs& in, std::optional<SetupStepID> inspected) {
    SetupStepsInputs steps;
    steps.steps = SetupPlan::steps(in, fixedDate);
    steps.checkmarks = SetupPlan::checkmarks(steps.steps, {}, in);
    steps.summary = SetupPlan::summary(steps.steps, in, SetupPhase::needsUser(SetupStepID::tools));
    steps.inspectedStep = inspected;
    return steps;
}

void expectThisSystemsWords(QWidget& window, const std::string& name) {
    SCOPED_TRACE(name);
    testing::screenshot(window, "words-" + name);
    const QStringList texts = testing::visibleTexts(window);
    EXPECT_FALSE(texts.isEmpty());
    for (const QString& text : texts) {
        EXPECT_FALSE(testing::speaksOfTheOriginalPlatform(text)) << text.toStdString();
        // A mark of code for a renderer these windows are not: shown, it is a stray character.
        EXPECT_FALSE(text.contains(QLatin1Char('`'))) << text.toStdString();
    }
}

TEST(WindowWords, TheSetupWindowSpeaksOfThisComputer) {
    ManualClock clock;
    qt::GuiContext gui{clock};
    const auto dragPath = [](DragSourceSpec::Carries) { return std::filesystem::path("/x"); };

    SetupInputs welcome = linuxInputs();
    welcome.service = ServiceRegistration::notRegistered;
    welcome.connection = core::ConnectionPhase::unavailable;
    const std::vector<SetupStep> welcomeRows = SetupPlan::steps(welcome, fixedDate);
    WelcomeView welcomeView(gui, nullptr);
    welcomeView.apply(welcomeSpec({SetupPlan::summary(welcomeRows, welcome, SetupPhase::idle()),
                                   welcomeRows.front(), std::nullopt}));
    welcomeView.resize(820, 640);
    expectThisSystemsWords(welcomeView, "welcome");
    // Remote access turned off after a setup that was done: the same face, for whoever set up.
    WelcomeView offView(gui, nullptr);
    offView.apply(welcomeSpec({SetupPlan::summary(welcomeRows, welcome, SetupPhase::idle()),
                               welcomeRows.front(), std::nullopt, true}));
    offView.resize(820, 640);
    expectThisSystemsWords(offView, "welcome-remote-access-off");
    EXPECT_TRUE(testing::visibleTexts(offView).contains("Remote access is off"));
    EXPECT_TRUE(testing::visibleTexts(offView).contains("Turn On Remote Access"));

    // Each planned row opened in turn, with its details, prompts and buttons.
    const SetupInputs running = linuxInputs();
    for (SetupStepID step : plannedSetupSteps) {
        SetupStepsView view(gui, SetupStepsView::Callbacks{nullptr, nullptr, dragPath});
        view.apply(setupStepsSpec(stepsOf(running, step)));
        view.resize(720, 900);
        expectThisSystemsWords(view, "steps-" + std::string(rawValue(step)));
    }
    // Every tool missing: the Terminal Apps row gives this system's install commands, each
    // copied by a button named after its tool, none of them twice.
    SetupInputs missing = running;
    for (const char* tool : {"terminal-tool-tmux", "terminal-tool-codex", "terminal-tool-claude",
                             "terminal-tool-ripgrep"})
        setItem(missing, tool, ReadinessState::actionRequired);
    SetupStepsView missingView(gui, SetupStepsView::Callbacks{nullptr, nullptr, dragPath});
    missingView.apply(setupStepsSpec(stepsOf(missing, SetupStepID::tools)));
    missingView.resize(720, 900);
    expectThisSystemsWords(missingView, "steps-tools-commands");
    const QStringList missingTexts = testing::visibleTexts(missingView);
    EXPECT_TRUE(missingTexts.contains("Run in a terminal: sudo apt-get install tmux"))
        << missingTexts.join("\n").toStdString();
    QStringList copyButtons;
    for (kit::StyledButton* button : missingView.findChildren<kit::StyledButton*>())
        if (button->isVisibleTo(&missingView) && button->title().startsWith("Copy"))
            copyButtons << button->title();
    copyButtons.sort();
    EXPECT_EQ(copyButtons,
              (QStringList{"Copy Claude Install Command", "Copy Codex Install Command",
                           "Copy ripgrep Install Command", "Copy tmux Install Command"}));

    // On a computer whose Node.js has npm, and whose dependency step installed Codex off the
    // search path: Claude through that npm, Codex linked where a login shell finds it.
    SetupInputs withNpm = missing;
    withNpm.agentInstall.npm = AgentInstallFacts::Npm::ownPrefix;
    withNpm.agentInstall.codex = "/usr/local/lib/corvane-agent-clis/bin/codex";
    SetupStepsView npmView(gui, SetupStepsView::Callbacks{nullptr, nullptr, dragPath});
    npmView.apply(setupStepsSpec(stepsOf(withNpm, SetupStepID::tools)));
    npmView.resize(720, 900);
    expectThisSystemsWords(npmView, "steps-tools-npm");
    const QString npmTexts = testing::visibleTexts(npmView).join("\n");
    EXPECT_TRUE(npmTexts.contains(
        "Codex is installed in /usr/local/lib/corvane-agent-clis/bin, where a login shell does "
        "not look for it. To use it, run in a terminal: sudo ln -s "
        "/usr/local/lib/corvane-agent-clis/bin/codex /usr/local/bin/codex"))
        << npmTexts.toStdString();
    EXPECT_TRUE(npmTexts.contains("npm install --global @anthropic-ai/claude-code@2.1.348"))
        << npmTexts.toStdString();
    EXPECT_FALSE(npmTexts.contains("apt-get install npm")) << npmTexts.toStdString();

    // The service's unit masked in systemd: the background row asks, with nothing to open.
    SetupInputs masked = running;
    masked.service = ServiceRegistration::requiresApproval;
    SetupStepsView maskedView(gui, SetupStepsView::Callbacks{nullptr, nullptr, dragPath});
    maskedView.apply(setupStepsSpec(stepsOf(masked, SetupStepID::service)));
    maskedView.resize(720, 900);
    expectThisSystemsWords(maskedView, "steps-service-masked");

    SetupInputs ready = running;
    setItem(ready, "terminal-tool-tmux", ReadinessState::ready, "/usr/bin/tmux");
    ready.clients = {client("a", true, 1'700'000'000)};
    const std::vector<SetupStep> readyRows = SetupPlan::steps(ready, fixedDate);
    ReadyInputs readyInputs;
    readyInputs.summary = SetupPlan::summary(readyRows, ready, SetupPhase::idle());
    readyInputs.clients = readyRows.back().subitems;
    ReadyView readyView(gui, ReadyView::Callbacks{});
    readyView.apply(readySpec(readyInputs));
    readyView.resize(820, 640);
    expectThisSystemsWords(readyView, "ready");
}

TEST(WindowWords, ThePairingSheetSpeaksOfThisComputer) {
    ManualClock clock;
    qt::GuiContext gui{clock};
    PairingSheetInputs code;
    code.hasImage = true;
    code.connectionAddress = "192.168.1.20";
    PairingInvitationView invitation(gui, PairingInvitationView::Callbacks{});
    invitation.apply(pairingSheetSpec(code), pairingQrCode("corvane://pair?version=1"));
    expectThisSystemsWords(invitation, "pairing-code");

    PairingSheetInputs paired;
    paired.pairedName = "Ana's iPhone";
    PairingInvitationView confirmation(gui, PairingInvitationView::Callbacks{});
    confirmation.apply(pairingSheetSpec(paired), std::nullopt);
    expectThisSystemsWords(confirmation, "pairing-paired");
}

TEST(WindowWords, AddTodoAudienceAndTheUninstallSheetSpeakOfThisComputer) {
    ManualClock clock;
    qt::GuiContext gui{clock};
    BackgroundServiceManager::Operations operations;
    operations.login.status = [] { return user_service::Status::notRegistered; };
    const auto manager = BackgroundServiceManager::create(gui.get_executor(), operations, true);

    const auto capture = TodoCapture::create(
        gui.get_executor(), [](todos::TodoAgentCommand) -> asio::awaitable<todos::TodoAgentReply> {
            co_return todos::TodoAgentReply{};
        });
    TodoCaptureWindow todo(*capture, *manager, gui.get_executor(), [] {});
    todo.resize(TodoCaptureWindow::defaultWidth, TodoCaptureWindow::defaultHeight);
    testing::drainEvents();
    expectThisSystemsWords(todo, "add-todo");

    // The service knows no version of the phone's deck: the audience window says so.
    ElasticThreadPool pool;
    const auto audience = AudienceModel::create(
        gui.get_executor(),
        [](std::string) -> asio::awaitable<std::string> { co_return std::string("{}"); }, pool);
    audience->note().set(AudienceModel::missingVersionNote());
    AudienceWindow audienceWindow(*audience);
    audienceWindow.resize(960, 540);
    testing::drainEvents();
    expectThisSystemsWords(audienceWindow, "audience");

    AppUninstaller::Steps steps;
    const auto uninstaller = AppUninstaller::create(gui.get_executor(), steps, [] { return true; });
    uninstaller->requestUninstall(AppUninstaller::Host::main);
    UninstallSheet sheet(*uninstaller, nullptr);
    expectThisSystemsWords(sheet, "uninstall-question");
    uninstaller->phase().set(AppUninstaller::Phase::running(AppUninstaller::Step::trash));
    sheet.render();
    expectThisSystemsWords(sheet, "uninstall-progress");
    AppUninstaller::Failure failure;
    failure.problems = {
        hostText("Corvane could not be moved to the Trash. Move it there in Finder."),
        RemoteAccessError().what()};
    failure.remoteAccessStillOn = true;
    uninstaller->phase().set(AppUninstaller::Phase::failed(failure));
    sheet.render();
    expectThisSystemsWords(sheet, "uninstall-failed");
}

}  // namespace
}  // namespace corvane::host::ui
