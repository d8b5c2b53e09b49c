// The setup window over scripted models: the face pages and the toolbar, the pairing sheet with a
// new iPhone's name, the confirmations and the alert, and the copy command on the real clipboard.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QStackedWidget>
#include <QToolBar>

#include "models_scripted_ports.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "setup/ready_view.hpp"
#include "setup/setup_steps_view.hpp"
#include "setup/setup_view.hpp"
#include "setup/welcome_view.hpp"
#include "setup_fixture.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using models_test::CallLog;
using setup_test::setItem;
using RS = setup_test::ReadinessState;

// Starts from the shared inputs and sets what the controller needs to choose the ready face, which
// the first test asserts before relying on it.
SetupInputs readyMac() {
    SetupInputs in = setup_test::upInputs();
    in.screenSharingRequested = true;
    in.screenSharingState = service_protocol::ScreenSharingState::ready;
    in.screenSharingSourceCount = 1;
    in.motionEncodingState = service_protocol::MotionEncodingState::ready;
    in.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    in.initialDefaultsApplied = {SetupCapability::remoteControl, SetupCapability::terminals,
                                 SetupCapability::clipboard};
    for (const char* id : {"local-network", "full-disk-access", "clipboard", "terminal-tool-tmux",
                           "terminal-tool-shell"})
        setItem(in, id, RS::ready);
    return in;
}

// The fingerprint is built from snapshot.id because the id parameter has been moved from by then.
// An id of "b" gives "SHA256:b".
service_protocol::AuthorizedClientSnapshot named(std::string id, std::string name) {
    service_protocol::AuthorizedClientSnapshot snapshot = setup_test::client(std::move(id), false);
    snapshot.name = std::move(name);
    snapshot.fingerprint = "SHA256:" + snapshot.id;
    return snapshot;
}

// The window over scripted models, on the GUI executor with a manual clock.
struct WindowFixture {
    // The process id in the folder name keeps test processes running side by side apart: process
    // 1234 uses corvane-setup-view-1234. The models and the run control get the same log, so a
    // test can count calls in one place.
    WindowFixture()
        : folder(std::filesystem::temp_directory_path() /
                 ("corvane-setup-view-" + std::to_string(::getpid()))),
          models(std::make_shared<models_test::ScriptedSetupWindowModels>(log)),
          run(std::make_shared<models_test::ScriptedRunControl>(log)) {
        std::filesystem::create_directories(folder);
        // The inputs and the client list are filled in before the controller is created, so it
        // starts from a ready computer with one known iPhone.
        models->scriptedInputs = readyMac();
        models->clientList = {named("a", "Ana's iPhone")};
        SetupWindowController::Ports ports;
        ports.main = gui.get_executor();
        ports.models = models;
        // The same run control is handed out on each call, so the fixture's run member is the one
        // the controller uses.
        ports.makeCoordinator = [this] { return run; };
        ports.clipboard = std::make_shared<QtSetupClipboard>();
        ports.desktop = std::make_shared<models_test::RecordingDesktop>(log);
        ports.mover = std::make_shared<models_test::ScriptedMover>(log);
        ports.defaults = UserDefaults::file(folder / "defaults.json");
        ports.formatDate = [](std::int64_t seconds) { return "@" + std::to_string(seconds); };
        controller = SetupWindowController::create(std::move(ports));
        view = std::make_unique<SetupView>(gui, controller, nullptr, [](DragSourceSpec::Carries) {
            return std::filesystem::path("/opt/Corvane");
        });
        // An explicit size marks the widget as resized, so screenshot keeps 720 by 560 instead of
        // adjusting it.
        view->resize(720, 560);
        view->show();
        settle();
    }
    // The view goes before the controller it was given, and the folder goes last, once both are
    // released. The error code keeps a failed removal from throwing out of the destructor.
    ~WindowFixture() {
        view.reset();
        controller.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Setting a field of the scripted models tells nobody; a test calls this afterwards to
    // announce the change and let the window redraw.
    void changed() {
        models->changed();
        settle();
    }
    void settle() { testing::drainEvents(); }
    // Actions without text, such as separators, are left out so that the lists compare by title
    // alone.
    QStringList toolbarTitles() const {
        QStringList titles;
        for (QAction* action : view->toolbar()->actions())
            if (!action->text().isEmpty()) titles << action->text();
        return titles;
    }
    // A title that matches no action does nothing here, so a missing button shows up in the
    // expectations that follow the press.
    void pressToolbar(const QString& title) {
        for (QAction* action : view->toolbar()->actions())
            if (action->text() == title) action->trigger();
        settle();
    }

    // The clock comes before gui, and the log before the models and the run control, because each
    // is needed to construct what follows.
    ManualClock clock;
    qt::GuiContext gui{clock};
    std::filesystem::path folder;
    CallLog log;
    std::shared_ptr<models_test::ScriptedSetupWindowModels> models;
    std::shared_ptr<models_test::ScriptedRunControl> run;
    std::shared_ptr<SetupWindowController> controller;
    std::unique_ptr<SetupView> view;
};

TEST(SetupWindowView, SwapsFacePagesWithTheirToolbars) {
    WindowFixture f;
    ASSERT_EQ(f.controller->state().shownFace, SetupFace::ready);
    EXPECT_EQ(f.view->faces()->currentWidget(), f.view->ready());
    EXPECT_EQ(f.toolbarTitles(), (QStringList{"Add iPhone", "Setup…"}));
    testing::screenshot(*f.view, "window-ready");

    f.pressToolbar("Setup…");
    EXPECT_EQ(f.view->faces()->currentWidget(), f.view->steps());
    EXPECT_EQ(f.toolbarTitles(), (QStringList{"Done"}));
    testing::screenshot(*f.view, "window-steps");
    f.pressToolbar("Done");
    EXPECT_EQ(f.view->faces()->currentWidget(), f.view->ready());
}

TEST(SetupWindowView, ThePairingSheetNamesTheNewIPhoneLiterally) {
    WindowFixture f;
    f.pressToolbar("Add iPhone");
    EXPECT_EQ(f.log.count("createPairingInvitation"), 1);
    ASSERT_TRUE(f.view->sheet()->isVisible());
    // The scripted models do not produce an invitation themselves, so the test supplies its
    // result: an invitation, no update in progress and a code image.
    f.models->invitation = true;
    f.models->updatingClients = false;
    f.models->image = pairingQrCode("corvane://pair?version=1&host=192.168.1.20");
    f.changed();
    EXPECT_TRUE(f.view->sheet()->view().codeWidget()->isVisibleTo(f.view->sheet()));

    // Under Qt's automatic text format this name would be taken for rich text and its tags would
    // vanish, so the test checks both the text and the PlainText format.
    const std::string name = "<b>R&D</b><img src=x>";
    // A client that was not in the list when the sheet opened is what turns the code into the
    // paired heading.
    f.models->clientList.push_back(named("b", name));
    f.changed();
    EXPECT_EQ(f.view->sheet()->view().pairedHeading()->text().toStdString(), name + " is paired");
    EXPECT_EQ(f.view->sheet()->view().pairedHeading()->textFormat(), Qt::PlainText);
    testing::screenshot(*f.view->sheet(), "window-sheet-paired");
    f.view->sheet()->view().doneButton()->click();
    f.settle();
    EXPECT_FALSE(f.view->sheet()->isVisible());
    // Done also ends the invitation, exactly once. The fields set next play the models' answer to
    // that call.
    EXPECT_EQ(f.log.count("cancelPairingInvitation"), 1);
    f.models->invitation = false;
    f.models->updatingClients = false;
    f.changed();

    // The new row, its tooltip and the revoke confirmation read the name as it is.
    EXPECT_EQ(f.view->ready()->clientRow("b")->title()->text().toStdString(), name);
    f.view->ready()->contextMenu("b")->actions().front()->trigger();
    f.changed();  // the model publishes its pending revocation
    // Index 1 is the revoke confirmation and index 0 the alert; openDialog gives null when that
    // dialog is not open.
    QMessageBox* revoke = f.view->openDialog(1);
    ASSERT_NE(revoke, nullptr);
    EXPECT_EQ(revoke->text().toStdString(), "Revoke access for " + name + "?");
    EXPECT_EQ(revoke->textFormat(), Qt::PlainText);
    testing::screenshot(*revoke, "window-revoke-confirmation");
    // Cancel is found by its text, so the test does not depend on button order. It must clear the
    // pending revocation without ever carrying it out.
    for (QAbstractButton* button : revoke->buttons())
        if (button->text() == "Cancel") button->click();
    f.changed();
    EXPECT_EQ(f.models->pendingRevocation, std::nullopt);
    EXPECT_EQ(f.log.count("revokePendingClient"), 0);
}

TEST(SetupWindowView, TheAlertShowsTheErrorAndOkClearsIt) {
    WindowFixture f;
    // The markup must reach the dialog's informative text unchanged.
    f.models->error = "<b>could not</b> update";
    f.changed();
    QMessageBox* alert = f.view->openDialog(0);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Couldn’t Update Corvane");
    EXPECT_EQ(alert->informativeText(), "<b>could not</b> update");
    // One button is asserted first, so front() below can be nothing but the button that dismisses
    // the alert.
    ASSERT_EQ(alert->buttons().size(), 1);
    alert->buttons().front()->click();
    f.changed();
    EXPECT_EQ(f.models->error, std::nullopt);
    EXPECT_EQ(f.view->openDialog(0), nullptr);
}

TEST(SetupWindowView, CopyingAnInstallCommandReplacesTheClipboard) {
    WindowFixture f;
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // An image is put on the clipboard first, so a leftover image format would show that the copy
    // had added to the old contents instead of replacing them.
    QGuiApplication::clipboard()->setImage(image);
    // The action goes straight to the controller, and the clipboard is read without draining
    // events, so the copy has to be finished when perform returns.
    f.controller->perform(SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux"));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_EQ(data->text(), "sudo apt-get install tmux");
}

TEST(SetupWindowView, AMinimisedOrHiddenWindowRefreshesInTheBackground) {
    WindowFixture f;
    // The list must hold an entry before back() is called on it. The last entry is the cadence
    // most recently asked for.
    ASSERT_FALSE(f.models->cadences.empty());
    EXPECT_NE(f.models->cadences.back(), RefreshCadence::background);
    // Minimising and hiding are tried separately, with a return to normal between them, so the
    // second background cadence cannot be left over from the first.
    f.view->showMinimized();
    f.settle();
    EXPECT_EQ(f.models->cadences.back(), RefreshCadence::background);
    f.view->showNormal();
    f.settle();
    EXPECT_NE(f.models->cadences.back(), RefreshCadence::background);
    f.view->hide();
    f.settle();
    EXPECT_EQ(f.models->cadences.back(), RefreshCadence::background);
}

}  // namespace
}  // namespace corvane::host::ui
