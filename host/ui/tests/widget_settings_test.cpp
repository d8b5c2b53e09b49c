// The Settings window over the app's own models on the manual clock: the real home model talking
// to a scripted service on its control socket, a service manager whose login item is scripted,
// the real uninstaller and agent integration model, the push section's requests scripted. The
// screenshots go to build/screenshots.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/uninstall_sheet_view.hpp"
#include "app/update_settings_view.hpp"
#include "corvane/host/agent_integration_model.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "kit/busy_indicator.hpp"
#include "kit/buttons.hpp"
#include "scripted_service_fake.hpp"
#include "settings/advanced_tab_view.hpp"
#include "settings/general_tab_view.hpp"
#include "settings/microphone_setup_view.hpp"
#include "settings/notification_settings_view.hpp"
#include "settings/settings_window.hpp"
#include "widget_support.hpp"
#include "words_walk.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
namespace selector = service_protocol::selector;
using namespace std::chrono_literals;
using service_protocol::ServicePhase;
using service_protocol::ServiceSnapshot;
using testing::screenshot;
using Tab = GeneralSettingsTab;

// Drives a SettingsWindow from clicks to requests and back. SetUp builds the models on one
// TestExecutor, open() wires them into the window, and a test then applies a ServiceSnapshot or
// changes a scripted field, clicks, calls settle() and reads the widgets. The scripted operations
// read the fixture's fields when called, so a field may change in mid-test, but the window shows
// it only after something makes it read again. Tests start from the ready snapshot built here and
// alter what they are about. Socket, identity and microphone files lie in one temporary folder per
// test.
ServiceSnapshot readySnapshot() {
    ServiceSnapshot snapshot;
    snapshot.phase = ServicePhase::ready;
    snapshot.summary = "Ready";
    snapshot.host = "192.168.1.20";
    snapshot.port = 47815;
    snapshot.publicKeyPin = std::string(43, 'P');
    snapshot.screenSharingRequested = false;
    snapshot.terminalAccessRequested = false;
    return snapshot;
}

// A phone the service lists; its name is outside text.
service_protocol::AuthorizedClientSnapshot phone(std::string id, std::string name) {
    service_protocol::AuthorizedClientSnapshot client;
    client.id = std::move(id);
    client.name = std::move(name);
    // Built from client.id, not from the parameter, which has been moved from by now. The id "a"
    // gives "SHA256:a", so phones with different ids get different fingerprints.
    client.fingerprint = "SHA256:" + client.id;
    return client;
}

// What the push section's detail line shows when a status reply cannot be read.
const std::string invalidStatusSentence =
    "The Corvane background service returned an invalid status.";

// Owns the models, the scripted service and the window for one test. The window works on
// references to the models, so they must outlive it; TearDown sees to that order. Call open()
// before using updatesSection or sheetHost, which are filled in while the window is built.
class SettingsWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place; a pointer to
        // the literal would not do.
        char name[] = "/tmp/corvane-settings-window-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        // The service listens on the same path that the model's client is given below. If the two
        // differ, requests never arrive and the counts of the fake stay at zero.
        fake = std::make_unique<ScriptedServiceFake>(test, folder / "control");

        BackgroundServiceManager::Operations operations;
        operations.login.status = [this] {
            // Lets the activation test count how often the manager reads the login item.
            ++statusReads;
            return loginStatus;
        };
        operations.login.registerItem = []() -> asio::awaitable<void> { co_return; };
        operations.login.unregisterItem = [this]() -> asio::awaitable<void> {
            loginStatus = user_service::Status::notRegistered;
            co_return;
        };
        operations.isInstalled = [this] { return installed; };
        operations.adoption = [] { return HelperAdoptionRecordWriter::Outcome{}; };
        // A turn-off is finished once this answers false, so tests that confirm one clear
        // jobLoaded first.
        operations.jobIsLoaded = [this]() -> asio::awaitable<bool> { co_return jobLoaded; };
        operations.kickstart = []() -> asio::awaitable<bool> { co_return true; };
        operations.bundleIsComplete = [] { return true; };
        manager = BackgroundServiceManager::create(test.executor(), operations);
        // Takes the scripted status into the manager's state before the models and the window are
        // built on it. A later change of loginStatus needs another refresh() in the same way.
        manager->refresh();

        HostHomeModel::Options options;
        // With monitoring off, snapshots come from a test's apply() or from an activation of the
        // window, which keeps the count of fetched snapshots exact.
        options.startMonitoring = false;
        // The client accepts only a peer running this very executable. The scripted service lives
        // in the test process, so it matches; canonical() turns the /proc link into the real path
        // of the binary.
        options.serviceClient = std::make_shared<CorvaneServiceClient>(
            test.executor(), CorvaneServiceClient::Options{
                                 folder / "control",
                                 local_ipc::acceptExecutables({fs::canonical("/proc/self/exe")})});
        // Keeps the host identity in a file under the temporary folder, away from the user's own
        // key store.
        options.keychain = core::HostIdentityStore(
            "net.example.identity", "TEAM.net.example",
            core::HostIdentityStore::Operations::fileStore(folder / "Keychain"));
        // The same manager goes to the model, the update model and the window, so all of them
        // follow one state.
        options.serviceManager = manager;
        // A product folder without its service, so that a reveal fails the same way everywhere.
        options.productFolder = folder / "Corvane";
        model = HostHomeModel::create(test.executor(), std::move(options));

        uninstaller = AppUninstaller::create(test.executor(), {}, [this] { return installed; });
        AgentIntegrationModel::Options integrationOptions;
        // Held in memory, so switching the agent setup off in a test leaves the user's settings
        // alone and the next test starts from the default again.
        integrationOptions.defaults = UserDefaults::inMemory();
        // The installer as a fixture: it answers what the test says.
        integrationOptions.work = [this](bool, bool, bool, fs::path, fs::path)
            -> asio::awaitable<AgentIntegrationModel::Statuses> { co_return integrationStatuses; };
        integrations = AgentIntegrationModel::create(test.executor(), integrationOptions);

        // The update model as a fixture: it shows its section and runs nothing.
        HostAppUpdateModel::Options updateOptions;
        updateOptions.defaults = UserDefaults::inMemory();
        updateOptions.readStatus = [] { return updates::UpdateStatus{}; };
        updateOptions.isInstalled = [this] { return installed; };
        updateOptions.serviceJobLoaded = []() -> asio::awaitable<bool> { co_return false; };
        updateOptions.requestAppUpdate = [](bool) -> asio::awaitable<void> { co_return; };
        // The options name no update feed. Tests that use this model as it is see the section
        // without its automatic switch.
        updateModel = HostAppUpdateModel::create(test.executor(), manager, true, updateOptions);
    }
    // The window goes first because it refers to the models, then the model whose client is
    // connected to the fake, then the fake. The folder is removed last, since the control socket
    // lies in it.
    void TearDown() override {
        window.reset();
        model.reset();
        fake.reset();
        fs::remove_all(folder);
    }

    // The window, shown at its default size.
    SettingsWindow& open() {
        // Passes references, not ownership: the fixture keeps the models alive for as long as the
        // window exists.
        SettingsWindowParts parts{test.executor(), *model, *manager, *uninstaller, *integrations};
        parts.isInstalled = [this] { return installed; };
        // Counts the request and answers with pushPayload as it stands at that moment, so
        // assigning a new payload changes the next reply and nothing already shown.
        parts.notificationRequests.status = [this]() -> asio::awaitable<std::string> {
            ++statusRequests;
            co_return pushPayload;
        };
        parts.notificationRequests.test = [](std::string) -> asio::awaitable<std::string> {
            co_return std::string();
        };
        // None of these three files exists after SetUp, so the microphone row starts as not
        // installed and without a template. The test creates the ones it needs with write().
        parts.microphone.unitFile = folder / "data/systemd/user/corvane-microphone.service";
        parts.microphone.autostartEntry = folder / "config/autostart/corvane-microphone.desktop";
        parts.microphone.installer =
            folder / "Corvane/share/corvane/systemd/corvane-microphone.service";
        parts.makeUpdateSection = [this](QWidget* parent) -> QWidget* {
            // Owned by its parent; the pointer kept here is valid until the window is destroyed
            // and is replaced by the next open().
            updatesSection = new UpdateSettingsSection(*updateModel, parent);
            return updatesSection;
        };
        parts.attachUninstallFlow = [this](QWidget& attached) {
            // Remembers which widget the window handed over, so that a test can check it was the
            // window itself.
            sheetHost = &attached;
            attachUninstallFlow(*uninstaller, AppUninstaller::Host::settings, attached);
        };
        window = std::make_unique<SettingsWindow>(std::move(parts));
        window->show();
        settle();
        return *window;
    }

    // Runs the models' work, the socket's and the window's redraws until nothing is left.
    void settle() {
        // A fixed number of passes, because work in one may queue work for the next: a click sends
        // a request, the fake answers over the socket, the model publishes and the window redraws.
        // The yield gives other threads a turn. No time passes here, so a timeout needs
        // test.advance() as well.
        for (int pass = 0; pass < 20; ++pass) {
            test.runReady();
            testing::drainEvents();
            std::this_thread::yield();
        }
        test.runReady();
        testing::drainEvents();
    }

    // Creates the folders above the file as needed and replaces a file that is already there.
    static void write(const fs::path& file) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed when the statement ends and
        // can be read as soon as the function returns.
        std::ofstream(file) << "[Unit]\n";
    }
    // Writes to out only when a title matches and leaves it alone otherwise, so the caller must
    // set it to null first. The box comes back unchanged.
    static QMessageBox* buttonHolder(QMessageBox* box, const QString& title,
                                     QAbstractButton** out) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == title) *out = button;
        return box;
    }
    // The box must not be null. Unlike the press of the remote access fixture, this one runs no
    // events, so callers follow it with settle() before they look at the result.
    static void press(QMessageBox* box, const QString& title) {
        QAbstractButton* found = nullptr;
        buttonHolder(box, title, &found);
        // A failed ASSERT leaves only this helper; the test that called it goes on with its next
        // line.
        ASSERT_NE(found, nullptr) << title.toStdString();
        found->click();
    }

    fs::path folder;
    // Declared ahead of the models that run on it, so it is destroyed after them.
    TestExecutor test;
    std::unique_ptr<ScriptedServiceFake> fake;
    user_service::Status loginStatus = user_service::Status::enabled;
    int statusReads = 0;
    // Read by the manager, the uninstaller, the update model and the window through lambdas. False
    // stands for a copy that is not the installed one. Changing it notifies nobody, so the window
    // has to render again.
    bool installed = true;
    std::shared_ptr<BackgroundServiceManager> manager;
    std::shared_ptr<HostHomeModel> model;
    std::shared_ptr<AppUninstaller> uninstaller;
    std::shared_ptr<AgentIntegrationModel> integrations;
    AgentIntegrationModel::Statuses integrationStatuses;
    std::shared_ptr<HostAppUpdateModel> updateModel;
    QWidget* updatesSection = nullptr;
    std::string pushPayload;
    int statusRequests = 0;
    // True means the service still runs, which keeps a confirmed turn-off waiting.
    bool jobLoaded = true;
    QWidget* sheetHost = nullptr;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, AHostThatCannotBeManagedShowsUnknownRowsAndKeepsTheAgentSetupSwitch) {
    SettingsWindow& w = open();  // the model has not heard from the service: not manageable
    EXPECT_EQ(w.size(), QSize(560, 620));
    ASSERT_EQ(w.tabs()->count(), 3);
    EXPECT_EQ(w.tabs()->tabText(0), "General");
    EXPECT_EQ(w.tabs()->tabText(1), "Notifications");
    EXPECT_EQ(w.tabs()->tabText(2), "Advanced");
    EXPECT_EQ(sheetHost, &w);
    // The update section comes first in the General tab.
    ASSERT_NE(updatesSection, nullptr);
    EXPECT_TRUE(w.general()->isAncestorOf(updatesSection));
    // The two widgets may have different parents, so both positions are mapped into the tab before
    // they are compared; the smaller y is the higher one.
    EXPECT_LT(updatesSection->mapTo(w.general(), QPoint()).y(),
              w.general()->remoteAccess()->mapTo(w.general(), QPoint()).y());

    GeneralSettingsTab& general = *w.general();
    const std::tuple<Tab::Capability, const char*, const char*> rows[] = {
        {Tab::terminalsAndFiles, "Terminals and Files",
         "Authorized iPhones can run terminal sessions, open files and "
         "receive what agents send."},
        {Tab::copyAndPaste, "Copy and Paste",
         "Files a phone shares from its clipboard are saved to Corvane in your Downloads folder."},
    };
    for (const auto& [row, title, caption] : rows) {
        // isHidden() reports whether the widget itself was hidden, whatever its ancestors do. That
        // makes the same check usable on tabs that are not in front.
        EXPECT_TRUE(general.capabilitySwitch(row)->isHidden());
        EXPECT_FALSE(general.capabilityUnknown(row)->isHidden());
        EXPECT_EQ(general.capabilityUnknown(row)->titleLabel()->text(), title);
        EXPECT_EQ(general.capabilityUnknown(row)->valueLabel()->text(), "Unknown");
        EXPECT_FALSE(general.capabilityCaption(row)->isHidden());
        EXPECT_EQ(general.capabilityCaption(row)->text(), caption);
    }
    // Nothing here serves screens or input: the tab offers neither, by switch or by row.
    for (const QString& text : testing::visibleTexts(w))
        EXPECT_FALSE(text.contains("View Screens") || text.contains("Mouse and Keyboard") ||
                     text.contains("copy text"))
            << text.toStdString();
    EXPECT_TRUE(general.unattended()->isHidden());
    EXPECT_EQ(general.unattendedUnknown()->titleLabel()->text(), "Unattended Codex and Claude");
    EXPECT_EQ(general.unattendedUnknown()->valueLabel()->text(), "Unknown");
    // The Advanced tab is filled without ever having been selected.
    EXPECT_EQ(w.advanced()->addressValue()->valueLabel()->text(), "Unknown");
    EXPECT_EQ(w.advanced()->hostIdentity()->valueLabel()->text(), "Unknown");
    EXPECT_FALSE(w.advanced()->resetButton()->isEnabled());

    // The agent setup switch works without a manageable host.
    BoundSwitch& setup = *general.automaticSetup();
    EXPECT_FALSE(setup.isHidden());
    EXPECT_TRUE(setup.isEnabled());
    // On with empty defaults, so automatic setup is the starting value and the click below turns
    // it off.
    EXPECT_TRUE(setup.isChecked());
    setup.click();
    settle();
    EXPECT_FALSE(integrations->enabled());
    EXPECT_FALSE(setup.isChecked());

    const QImage image = screenshot(w, "settings-general-unknown");
    // The window is measured in logical pixels and the image in device pixels: at a ratio of 2 the
    // image is 1120 by 1240.
    EXPECT_EQ(image.size(), QSize(560, 620) * image.devicePixelRatio());
    // Scrolled to the end, since a screenshot holds just the visible part and the agents' section
    // lies further down.
    general.verticalScrollBar()->setValue(general.verticalScrollBar()->maximum());
    screenshot(w, "settings-general-unknown-agents");
    w.tabs()->setCurrentIndex(2);
    screenshot(w, "settings-advanced-unknown");
}

// The switch for automatic updates is there only when the build has a feed to update from;
// the Remote Mic section says what starts it, which this build does not serve.
TEST_F(SettingsWindowTest, TheGeneralTabOffersAutomaticUpdatesOnlyWithAFeed) {
    model->apply(readySnapshot());
    // Both builds run against the same fixture, with a new update model and a new window per pass.
    for (const bool feed : {false, true}) {
        SCOPED_TRACE(feed ? "with a feed" : "without a feed");
        HostAppUpdateModel::Options updateOptions;
        updateOptions.defaults = UserDefaults::inMemory();
        updateOptions.readStatus = [] { return updates::UpdateStatus{}; };
        updateOptions.isInstalled = [] { return true; };
        updateOptions.serviceJobLoaded = []() -> asio::awaitable<bool> { co_return false; };
        updateOptions.requestAppUpdate = [](bool) -> asio::awaitable<void> { co_return; };
        updateOptions.hasUpdateFeed = feed;
        updateModel = HostAppUpdateModel::create(test.executor(), manager, true, updateOptions);
        window.reset();
        SettingsWindow& w = open();
        // The fixture keeps the section as a plain QWidget, so the cast is needed to reach its
        // switch.
        auto* section = dynamic_cast<UpdateSettingsSection*>(updatesSection);
        ASSERT_NE(section, nullptr);
        // Hidden exactly when there is no feed: hidden in the first pass, shown in the second.
        EXPECT_EQ(section->automaticSwitch()->isHidden(), !feed);

        QLabel* unserved = w.general()->microphone()->unservedCaption();
        EXPECT_FALSE(unserved->isHidden());
        EXPECT_EQ(unserved->text(),
                  "A phone starts Remote Mic beside a screen it views, which "
                  "this build does not serve.");
        if (!feed) {
            screenshot(w, "settings-general-no-feed");
            w.general()->verticalScrollBar()->setValue(w.general()->verticalScrollBar()->maximum());
            screenshot(w, "settings-general-no-feed-end");
        }
    }
}

// Follows one click through a request that is never answered: sent, held in flight, given up. The
// switch must show the model's value throughout, never the position the click would have given it.
TEST_F(SettingsWindowTest, AFlippedSwitchShowsTheModelsValueUntilTheServiceAnswers) {
    ServiceSnapshot snapshot = readySnapshot();
    snapshot.clipboardSharingState = service_protocol::ClipboardSharingState::permissionRequired;
    model->apply(snapshot);  // the service stays silent on every request after this
    loginStatus = user_service::Status::requiresApproval;
    // Changing loginStatus alone does nothing; the refresh makes the manager read it and publish
    // requiresApproval before the window opens.
    manager->refresh();
    SettingsWindow& w = open();
    GeneralSettingsTab& general = *w.general();
    EXPECT_TRUE(general.remoteAccess()->isChecked());  // waiting for approval counts as on
    EXPECT_FALSE(general.unattended()->isEnabled());   // the service is not enabled
    EXPECT_TRUE(general.capabilitySwitch(Tab::copyAndPaste)->isChecked());  // asked for

    BoundSwitch& terminals = *general.capabilitySwitch(Tab::terminalsAndFiles);
    ASSERT_FALSE(terminals.isHidden());
    EXPECT_FALSE(terminals.isChecked());
    terminals.click();
    settle();
    // One request for one click, sent although the widget does not show the new value.
    EXPECT_EQ(fake->count(selector::setTerminalAccessEnabled), 1);
    EXPECT_TRUE(model->isUpdatingTerminalAccess.value());
    // The click is not kept: the switch shows the service's last known value, off, until an answer
    // changes the model.
    EXPECT_FALSE(terminals.isChecked());
    // Disabled while the request is in flight, so no second one can be sent on top of it.
    EXPECT_FALSE(terminals.isEnabled());
    screenshot(w, "settings-general-updating");

    // Once the request gives up, the switch may be used again and still shows off.
    for (int step = 0; step < 120 && model->isUpdatingTerminalAccess.value(); ++step) {
        // Steps of 5 s, at most 120 of them, so up to 600 s of manual time. Settling after each
        // step lets a timer that fired set the next one; one large jump could leave such a
        // follow-up waiting.
        test.advance(5s);
        settle();
    }
    // Tells giving up apart from the loop having run out of steps.
    EXPECT_FALSE(model->isUpdatingTerminalAccess.value());
    EXPECT_TRUE(terminals.isEnabled());
    EXPECT_FALSE(terminals.isChecked());

    // Waiting for approval is not enabled: no restart. A preparation holds its button.
    AdvancedSettingsTab& advanced = *w.advanced();
    EXPECT_FALSE(advanced.restartButton()->isEnabled());
    EXPECT_TRUE(advanced.revealButton()->isEnabled());
    ASSERT_TRUE(advanced.prepareButton()->isEnabled());
    advanced.prepareButton()->click();
    settle();
    EXPECT_TRUE(model->isPreparingAccess.value());
    EXPECT_FALSE(advanced.prepareButton()->isEnabled());
    EXPECT_FALSE(advanced.preparingIndicator()->isHidden());
}

// The confirmation of the remote access control, open over the window now.
QMessageBox* turnOffQuestion(QWidget& window) {
    // Matched by its text as well, because other message boxes can be children of the same window.
    for (QMessageBox* box : window.findChildren<QMessageBox*>())
        if (box->isVisible() && box->text() == "Turn Off Remote Access?") return box;
    return nullptr;
}

TEST_F(SettingsWindowTest, RemoteAccessGoesOffOnlyAfterTheOwnerConfirmed) {
    SettingsWindow& w = open();
    BoundSwitch& remote = *w.general()->remoteAccess();
    ASSERT_TRUE(remote.isChecked());
    ASSERT_TRUE(remote.isEnabled());

    // Cancel: the manager publishes its state again and the switch shows on.
    remote.click();
    // Lets the click open the question; before this the box need not exist.
    settle();
    QMessageBox* question = turnOffQuestion(w);
    ASSERT_NE(question, nullptr);
    // The switch already shows on while the question is open, since the manager's state has not
    // changed.
    EXPECT_TRUE(remote.isChecked());
    press(question, "Cancel");
    settle();
    EXPECT_TRUE(remote.isChecked());
    EXPECT_EQ(loginStatus, user_service::Status::enabled);

    // Turn Off: unregistered, and the switch follows once the service has stopped.
    jobLoaded = false;
    remote.click();
    settle();
    question = turnOffQuestion(w);
    ASSERT_NE(question, nullptr);
    // jobLoaded is already false, so the manager finds the service stopped and settle() is enough.
    // With true it would wait for its timeout, as the remote access tests show.
    press(question, "Turn Off");
    settle();
    EXPECT_EQ(loginStatus, user_service::Status::notRegistered);
    EXPECT_EQ(manager->state().value(), BackgroundServiceManager::State::notRegistered);
    EXPECT_FALSE(remote.isChecked());
    EXPECT_EQ(turnOffQuestion(w), nullptr);
}

// The number given to openDialog picks one alert: 0 for background access, 1 for access settings,
// 2 for the sign-in reset and 3 for the reveal. An alert and its message are tied both ways:
// setting the message opens it, clearing the message closes it, and OK clears the message.
TEST_F(SettingsWindowTest, TheAccessAlertIsOpenExactlyWhileItsMessageIsSet) {
    model->apply(readySnapshot());
    // Keyed by selector: the fake answers that request with this text, which travels through the
    // model into the alert's informative text.
    fake->refusals[std::string(selector::setTerminalAccessEnabled)] = "Terminals are locked.";
    SettingsWindow& w = open();
    w.general()->capabilitySwitch(Tab::terminalsAndFiles)->click();
    settle();
    QMessageBox* alert = w.openDialog(1);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Couldn’t Update Access Settings");
    EXPECT_EQ(alert->informativeText(), "Terminals are locked.");
    EXPECT_FALSE(w.general()->capabilitySwitch(Tab::terminalsAndFiles)->isChecked());
    screenshot(*alert, "settings-access-alert");
    press(alert, "OK");
    settle();
    // Dismissing has to clear the model's message too. Were it left set, the alert would be closed
    // while its message still asked for it.
    EXPECT_EQ(model->accessErrorMessage.value(), std::nullopt);
    EXPECT_EQ(w.openDialog(1), nullptr);

    // Set again: shown again; cleared elsewhere: closed. An empty message has the fallback.
    model->accessErrorMessage.set("");
    settle();
    ASSERT_NE(w.openDialog(1), nullptr);
    EXPECT_EQ(w.openDialog(1)->informativeText(), "Corvane could not update remote access.");
    model->accessErrorMessage.set(std::nullopt);
    settle();
    EXPECT_EQ(w.openDialog(1), nullptr);

    // A reveal that fails is told under its own title, not as an access setting.
    w.advanced()->revealButton()->click();
    // The reveal fails because productFolder names a folder that this test never creates, so there
    // is no service to show.
    settle();
    EXPECT_EQ(w.openDialog(1), nullptr);
    ASSERT_NE(w.openDialog(3), nullptr);
    EXPECT_EQ(w.openDialog(3)->text(), "Couldn’t Show the Background Service");
    EXPECT_EQ(w.openDialog(3)->informativeText(),
              "The bundled background service could not be found.");
    screenshot(*w.openDialog(3), "settings-reveal-alert");
    press(w.openDialog(3), "OK");
    settle();
    EXPECT_EQ(model->revealErrorMessage.value(), std::nullopt);
    EXPECT_EQ(w.openDialog(3), nullptr);

    // A message set while the window is closed shows when it opens again.
    w.hide();
    // Set while the window is hidden: no dialog may open now, and the message must wait in the
    // manager until the window is shown.
    manager->errorMessage().set("The background service could not restart.");
    settle();
    EXPECT_EQ(w.openDialog(0), nullptr);
    w.show();
    settle();
    ASSERT_NE(w.openDialog(0), nullptr);
    EXPECT_EQ(w.openDialog(0)->text(), "Couldn’t Change Background Access");
    press(w.openDialog(0), "OK");
    settle();
    EXPECT_EQ(manager->errorMessage().value(), std::nullopt);
}

TEST_F(SettingsWindowTest, TheAddressPickerNamesTheVpnAddressAndAPinnedOneThatIsGone) {
    using service_protocol::local_address::Candidate;
    using service_protocol::local_address::Kind;
    ServiceSnapshot snapshot = readySnapshot();
    // Without a port in the snapshot the caption falls back to 51821. Left at the 47815 of
    // readySnapshot, the check on the caption would not reach that fallback.
    snapshot.port = std::nullopt;
    snapshot.host = "10.0.0.5";  // what the service's invitations name
    snapshot.addressCandidates = std::vector<Candidate>{{"192.168.1.20", "wlan0", Kind::wifi},
                                                        {"10.0.0.5", "wg0", Kind::vpn}};
    model->apply(snapshot);
    SettingsWindow& w = open();
    w.tabs()->setCurrentIndex(2);
    AdvancedSettingsTab& advanced = *w.advanced();
    ASSERT_FALSE(advanced.addressPickerRow()->isHidden());
    EXPECT_TRUE(advanced.addressValue()->isHidden());
    QComboBox& picker = *advanced.addressPicker();
    ASSERT_EQ(picker.count(), 3);
    EXPECT_EQ(picker.itemText(0), "Automatic (10.0.0.5)");
    EXPECT_EQ(picker.currentIndex(), 0);
    EXPECT_TRUE(advanced.portCaption()->text().endsWith("on UDP port 51821."));
    // Guards the dereference a few lines down, which is undefined for an empty optional.
    ASSERT_TRUE(model->publicPinDisplay.value().has_value());
    EXPECT_EQ(advanced.hostIdentity()->valueLabel()->text().toStdString(),
              *model->publicPinDisplay.value());
    screenshot(w, "settings-advanced-address");

    // Choosing sends the address; the picker waits for the service to confirm it.
    picker.setCurrentIndex(1);
    // QComboBox emits activated only when the user picks an item, not when code changes the index,
    // so the test emits it by hand to stand for the choice.
    Q_EMIT picker.activated(1);
    settle();
    EXPECT_EQ(fake->count(selector::setAdvertisedAddress), 1);
    // Back on the automatic entry, because the snapshot still carries no chosen address; the
    // request alone does not move the picker.
    EXPECT_EQ(picker.currentIndex(), 0);
    EXPECT_FALSE(picker.isEnabled());

    ServiceSnapshot gone = readySnapshot();
    gone.addressCandidates = std::vector<Candidate>{};
    gone.advertisedAddress = "10.9.9.9";
    gone.advertisedAddressMissing = true;
    model->apply(gone);
    settle();
    ASSERT_EQ(picker.count(), 2);
    EXPECT_EQ(picker.itemText(0), "Automatic");
    EXPECT_EQ(picker.currentText(), "10.9.9.9 — not available now");
    EXPECT_FALSE(advanced.reasonCaption()->isHidden());
    EXPECT_TRUE(advanced.reasonCaption()->text().contains("10.9.9.9"));
    screenshot(w, "settings-advanced-address-gone");
}

TEST_F(SettingsWindowTest, TheMicrophoneRowReadsTheRegistrationOnShowAndActivation) {
    SettingsWindow& w = open();
    MicrophoneSetupView& mic = *w.general()->microphone();
    EXPECT_EQ(mic.row()->valueLabel()->text(), "Not installed");
    EXPECT_EQ(mic.button()->text(), "Install Microphone…");
    EXPECT_FALSE(mic.button()->isEnabled());  // this folder ships no template
    EXPECT_FALSE(mic.administratorCaption()->isHidden());

    // The template enables the button and the unit file in the next line makes the row read
    // "Installed"; the two are looked up separately.
    write(folder / "Corvane/share/corvane/systemd/corvane-microphone.service");
    write(folder / "data/systemd/user/corvane-microphone.service");
    // Writing the files changes nothing on screen. Hiding and showing the window is what makes the
    // row look at them again.
    w.hide();
    w.show();
    settle();
    EXPECT_EQ(mic.row()->valueLabel()->text(), "Installed");
    EXPECT_EQ(mic.button()->text(), "Open Microphone Installer…");
    EXPECT_TRUE(mic.button()->isEnabled());
    EXPECT_TRUE(mic.administratorCaption()->isHidden());
    EXPECT_FALSE(mic.reloadCaption()->isHidden());
    screenshot(w, "settings-general-microphone-installed");

    // No way to register here (the parts gave none): the alert, dismissed by OK.
    mic.button()->click();
    settle();
    ASSERT_NE(mic.alert(), nullptr);
    EXPECT_EQ(mic.alert()->text(), "Could Not Open Installer");
    press(mic.alert(), "OK");
    settle();
    // Dismissing the alert also resets the flag behind it.
    EXPECT_FALSE(w.microphoneModel().failed.value());
}

TEST_F(SettingsWindowTest, ThePushSectionShowsEachPhoneAndKeepsItsStatusWhenAReplyIsInvalid) {
    ServiceSnapshot snapshot = readySnapshot();
    snapshot.clients = {phone("a", "Ana & <b>Bo</b>")};
    model->apply(snapshot);
    // Must be set before the tab is shown, because the reply is built from it at the first
    // request. The device carries just a client id; its name comes from the phone of the same id
    // in the snapshot.
    pushPayload =
        R"({"devices":[{"clientID":"a","environment":"sandbox","authorized":true,)"
        R"("registered":true,"lastStatus":"device_token_invalid"}],"configured":true,)"
        R"("enabledSandbox":true,"enabledProduction":false,"detail":"Ready <i>now</i>."})";
    SettingsWindow& w = open();
    EXPECT_EQ(statusRequests, 0);  // only when the tab is shown
    w.tabs()->setCurrentIndex(1);
    settle();
    EXPECT_EQ(statusRequests, 1);
    NotificationSettingsSection& push = *w.notifications();
    EXPECT_EQ(push.serviceRow()->valueLabel()->text(), "Available");
    ASSERT_EQ(push.deviceRows().size(), 1u);
    EXPECT_EQ(push.deviceRows()[0]->titleLabel()->text(), "Ana & <b>Bo</b>");
    EXPECT_EQ(push.deviceRows()[0]->titleLabel()->textFormat(), Qt::PlainText);
    // The device's environment is sandbox and the reply enables sandbox, so the row says ready
    // even though production is off.
    EXPECT_EQ(push.deviceRows()[0]->valueLabel()->text(), "Ready for sandbox push");
    // Captions stand at the same index as the device rows, and an entry may be null, so it is
    // checked before use.
    ASSERT_NE(push.lastPushCaptions()[0], nullptr);
    // The status code is turned into words: the underscores of device_token_invalid become spaces
    // and each word gets a capital.
    EXPECT_EQ(push.lastPushCaptions()[0]->text(), "Last push: Device Token Invalid");
    EXPECT_EQ(push.picker()->currentText(), "Ana & <b>Bo</b>");  // the one phone, preselected
    EXPECT_TRUE(push.testButton()->isEnabled());
    EXPECT_EQ(push.detail()->text(), "Ready <i>now</i>.");
    EXPECT_EQ(push.detail()->textFormat(), Qt::PlainText);
    screenshot(w, "settings-notifications");

    // Unlike the first reply, this one has no enabledProduction, so it is rejected as a whole. Its
    // empty device list and its "Gone." must not reach the window.
    pushPayload = R"({"devices":[],"configured":false,"enabledSandbox":true,"detail":"Gone."})";
    push.refreshButton()->click();
    settle();
    EXPECT_EQ(push.detail()->text(), QString::fromStdString(invalidStatusSentence));
    // The values of the last good reply stay; the detail line is the one place that reports the
    // failure.
    EXPECT_EQ(push.serviceRow()->valueLabel()->text(), "Available");
    EXPECT_EQ(push.deviceRows()[0]->valueLabel()->text(), "Ready for sandbox push");
    screenshot(w, "settings-notifications-invalid");
}

// This test build names no update feed: the Updates section says so instead of a check's
// outcome, and its check cannot be pressed.
TEST_F(SettingsWindowTest, WithoutAnUpdateFeedTheUpdatesSectionSaysSoAndCannotCheck) {
    // Uses the update model from SetUp, whose options leave the feed unset.
    open();
    ASSERT_NE(updatesSection, nullptr);
    // Collects labels that would be visible within the section, so hidden texts cannot satisfy the
    // first check or fail the second.
    QStringList texts;
    for (QLabel* label : updatesSection->findChildren<QLabel*>())
        if (label->isVisibleTo(updatesSection)) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("This build has no update feed.")))
        << texts.join(" | ").toStdString();
    // Nor does it speak of daily checks and installations that cannot happen.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(QStringLiteral("Checks daily"))) << text.toStdString();
    screenshot(*updatesSection, "settings-updates-no-feed");
    kit::StyledButton* check = nullptr;
    // Found by its title; if the wording changes, the pointer stays null and the assertion below
    // stops the test before it is used.
    for (auto* button : updatesSection->findChildren<kit::StyledButton*>())
        if (button->title() == QStringLiteral("Check for Updates…")) check = button;
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->isEnabled());
}

// Each tab in this system's words: no "Mac", "macOS", "Finder" or "System Settings" in any text
// it shows or speaks.
TEST_F(SettingsWindowTest, EveryTabSpeaksOfThisComputer) {
    SettingsWindow& shown = open();
    auto* tabs = shown.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // A tab may do work when it comes to the front, as Notifications does with its status
        // request, so its texts are read after that has finished.
        settle();
        const std::string name = tabs->tabText(i).toLower().toStdString();
        SCOPED_TRACE(name);
        testing::screenshot(shown, "words-settings-" + name);
        for (const QString& text : testing::visibleTexts(*tabs->widget(i)))
            EXPECT_FALSE(testing::speaksOfTheOriginalPlatform(text)) << text.toStdString();
    }
}

TEST_F(SettingsWindowTest, EachActivationAfterTheFirstRefreshesTheManagerAndTheModelOnce) {
    model->apply(readySnapshot());
    SettingsWindow& w = open();
    // Opening the window may read the status itself, so the checks compare with this count instead
    // of a fixed number.
    const int readsAtOpen = statusReads;
    // The first activation belongs to opening the window and the second repeats a phase that
    // already holds, so neither may refresh.
    w.setScenePhase(ScenePhase::active);
    w.setScenePhase(ScenePhase::active);
    settle();
    EXPECT_EQ(statusReads, readsAtOpen);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 0);
    // Leaving and coming back makes a new activation: one more status read and one fetched
    // snapshot.
    w.setScenePhase(ScenePhase::inactive);
    w.setScenePhase(ScenePhase::active);
    settle();
    EXPECT_EQ(statusReads, readsAtOpen + 1);
    EXPECT_EQ(fake->count(selector::fetchSnapshot), 1);
}

// Two confirmations in the Advanced tab. The reset must send nothing until it is confirmed, and
// the uninstall must open its sheet on the window that asked, although two windows follow the same
// uninstaller.
TEST_F(SettingsWindowTest, TheSignInResetAsksFirstAndUninstallingStartsHere) {
    ServiceSnapshot snapshot = readySnapshot();
    snapshot.authenticationClockIssue = "clockBehind";
    model->apply(snapshot);
    SettingsWindow& w = open();
    AdvancedSettingsTab& advanced = *w.advanced();
    const auto clock =
        ServiceSnapshot::authenticationClockDetail(snapshot.authenticationClockIssue);
    ASSERT_TRUE(clock.has_value());
    EXPECT_FALSE(advanced.clockDetail()->isHidden());
    EXPECT_EQ(advanced.clockDetail()->text().toStdString(), *clock);
    snapshot.authenticationClockIssue = "";
    model->apply(snapshot);
    settle();
    EXPECT_TRUE(advanced.clockDetail()->isHidden());
    ASSERT_TRUE(advanced.resetButton()->isEnabled());
    advanced.resetButton()->click();
    settle();
    ASSERT_NE(w.openDialog(2), nullptr);
    EXPECT_EQ(w.openDialog(2)->text(), "Reset this computer's sign-in history?");
    press(w.openDialog(2), "Cancel");
    settle();
    // Cancelling withdraws the pending question in the model, and the count below shows that no
    // request went out.
    EXPECT_FALSE(model->authenticationResetPending.value());
    EXPECT_EQ(w.openDialog(2), nullptr);
    EXPECT_EQ(fake->count(selector::resetAuthenticationReplayState), 0);

    advanced.resetButton()->click();
    settle();
    press(w.openDialog(2), "Reset Sign-in History");
    settle();
    EXPECT_EQ(fake->count(selector::resetAuthenticationReplayState), 1);
    EXPECT_FALSE(advanced.resetButton()->isEnabled());  // while the service is asked

    // The main window wears the same flow; the sheet shows only on the window that asked.
    QWidget mainWindow;
    // Both windows watch one uninstaller but under different hosts. The sheet follows the host
    // recorded when the uninstall started, here settings, so this window stays without one.
    attachUninstallFlow(*uninstaller, AppUninstaller::Host::main, mainWindow);
    mainWindow.show();
    ASSERT_TRUE(advanced.uninstallButton()->isEnabled());
    advanced.uninstallButton()->click();
    settle();
    EXPECT_EQ(uninstaller->phase().value().kind, AppUninstaller::Phase::Kind::confirming);
    EXPECT_EQ(uninstaller->host().value(), AppUninstaller::Host::settings);
    EXPECT_FALSE(advanced.uninstallButton()->isEnabled());
    UninstallSheet* sheet = uninstallSheetOf(w);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(uninstallSheetOf(mainWindow), nullptr);
    screenshot(*sheet, "settings-uninstall-sheet");
    // Cancelled in the model rather than in the sheet, so the sheet has to close by following the
    // phase.
    uninstaller->cancel();
    settle();
    EXPECT_EQ(uninstallSheetOf(w), nullptr);
    installed = false;  // another copy: no uninstall, no remote access switch
    // installed is a plain field that announces nothing, so the window must be told to read it
    // again.
    w.render();
    EXPECT_FALSE(advanced.uninstallButton()->isEnabled());
    EXPECT_FALSE(w.general()->remoteAccess()->isEnabled());
}

// Runs through the outcomes for Codex and its hooks. The row depends on two entries: "codex"
// decides whether it is shown, and "codex-hooks" decides its value, with a missing hooks entry
// read as not trusted.
TEST_F(SettingsWindowTest, TheAgentsSectionTellsWhetherCodexRunsCorvanesHooks) {
    SettingsWindow& w = open();
    GeneralSettingsTab& general = *w.general();
    const std::string review =
        "Codex asks you once to trust Corvane's hooks. In the first Codex terminal choose Review "
        "hooks and trust Corvane's five hooks; without them the phone cannot show Codex's turns "
        "or type your answers into it.";
    namespace outcome = core::agent_integration_outcome;
    const core::AgentIntegrationStatus codex =
        core::AgentIntegrationStatus::make("codex", outcome::registered);
    struct Case {
        const char* name;
        AgentIntegrationModel::Statuses statuses;
        bool shown;
        const char* value;
        std::string caption;
    };
    const Case cases[] = {
        {"Codex not there",
         {core::AgentIntegrationStatus::make("codex", outcome::providerMissing)},
         false,
         "",
         ""},
        {"not agreed to yet", {codex}, true, "Not trusted", review},
        {"not recorded",
         {codex, core::AgentIntegrationStatus::make("codex-hooks", outcome::hooksNeedReview)},
         true,
         "Could not record",
         review},
        {"trusted",
         {codex, core::AgentIntegrationStatus::make("codex-hooks", outcome::hooksTrusted)},
         true,
         "Trusted",
         "Codex runs Corvane's hooks without asking."},
        {"could not be taken out",
         {codex, core::AgentIntegrationStatus::make("codex-hooks", outcome::hooksTrustKept)},
         true,
         "Still trusted",
         "Codex still trusts Corvane's hooks. Refresh to try again."},
    };
    for (const Case& c : cases) {
        integrationStatuses = c.statuses;
        // Makes the model run its work again, which answers with the statuses assigned just
        // before; without it the window would keep showing the previous case.
        integrations->refresh(true);
        settle();
        general.render();
        EXPECT_EQ(general.codexHooks()->isHidden(), !c.shown) << c.name;
        EXPECT_EQ(general.codexHooksCaption()->isHidden(), !c.shown) << c.name;
        // For a hidden row the value and caption are of no interest, so the case ends here.
        if (!c.shown) continue;
        EXPECT_EQ(general.codexHooks()->titleLabel()->text(), "Codex Hooks") << c.name;
        EXPECT_EQ(general.codexHooks()->valueLabel()->text().toStdString(), c.value) << c.name;
        EXPECT_EQ(general.codexHooksCaption()->text().toStdString(), c.caption) << c.name;
    }
    // Chosen by position: index 2 is the "not recorded" case, whose long caption makes a useful
    // picture. A case inserted above it would change what the screenshot shows.
    integrationStatuses = cases[2].statuses;
    integrations->refresh(true);
    settle();
    general.render();
    general.verticalScrollBar()->setValue(general.verticalScrollBar()->maximum());
    screenshot(w, "settings-general-codex-hooks");
}

}  // namespace
}  // namespace corvane::host::ui
