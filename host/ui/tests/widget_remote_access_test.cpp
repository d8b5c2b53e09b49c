// Turning remote access on and off through the alerts, over the real background service manager
// with a scripted login item, on the GUI executor with a manual clock.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>

#include "corvane/qt/gui_executor.hpp"
#include "remote_access/remote_access_control.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using State = BackgroundServiceManager::State;
using user_service::Status;

// Builds a real BackgroundServiceManager whose operations are lambdas over this fixture's fields,
// so a test that changes a field changes what the manager sees at its next call. A test hands the
// manager and ports() to RemoteAccessControl, drains the events, finds the message box among the
// window's children and presses its buttons by title. Counters record what reached the login item
// and how often the state was published. Time stands still until a test advances the clock, which
// holds the manager's wait for the service open. The lambdas capture this, so a fixture must not
// be copied or moved.
struct RemoteAccessFixture {
    explicit RemoteAccessFixture(Status status = Status::enabled, bool isFixture = false)
        : loginStatus(status) {
        BackgroundServiceManager::Operations operations;
        operations.login.status = [this] { return loginStatus; };
        operations.login.registerItem = [this]() -> asio::awaitable<void> {
            // Counted before the possible throw, so a refused attempt counts too: the refused
            // turn-on below expects 1 although loginStatus never changed.
            ++registrations;
            if (registrationFails) throw user_service::UserServiceError("The unit is masked.");
            loginStatus = Status::enabled;
            co_return;
        };
        // Unregistering succeeds, yet the service keeps running.
        operations.login.unregisterItem = [this]() -> asio::awaitable<void> {
            ++unregistrations;
            loginStatus = Status::notRegistered;
            co_return;
        };
        operations.isInstalled = [this] { return installed; };
        operations.adoption = [] { return HelperAdoptionRecordWriter::Outcome{}; };
        // The job is reported as loaded for good. A confirmed turn-off therefore stays pending
        // after unregistering until the manager's timeout passes on the manual clock.
        operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return true; };
        operations.kickstart = []() -> asio::awaitable<bool> { co_return true; };
        operations.bundleIsComplete = [] { return true; };
        manager = BackgroundServiceManager::create(gui.get_executor(), operations, isFixture);
        manager->refresh();
        // A switch that shows the manager's state, as the Settings window's does.
        remoteSwitch = new QCheckBox(QStringLiteral("Remote Access"), &window);
        watch = manager->state().subscribe([this](const State& state) {
            ++announcements;
            // Waiting for approval counts as on, as it does for canTurnOff; notRegistered and
            // notFound uncheck the box.
            remoteSwitch->setChecked(state == State::enabled || state == State::requiresApproval);
        });
        // Set by hand whatever status was passed in; later values come from the subscription
        // above.
        remoteSwitch->setChecked(true);
        window.resize(400, 300);
        window.show();
        testing::drainEvents();
    }
    RemoteAccessControl::Ports ports() {
        return {gui.get_executor(), [this]() -> QWidget& { return window; },
                [this] { return installed; }};
    }
    // Hidden boxes are skipped, so a dismissed one that still exists as a child is not returned.
    // Null means no alert is open. Fetch the pointer again after a press rather than keeping it.
    QMessageBox* alert() const {
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }
    void press(const QString& title) {
        QMessageBox* box = alert();
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == title) {
                // The click may close the box and draining may delete it, so the function returns
                // at once and touches neither the button nor the box again.
                button->click();
                testing::drainEvents();
                return;
            }
        FAIL() << "no button " << title.toStdString();
    }

    // Declared before gui, which is built on it, and so destroyed after it.
    ManualClock clock;
    qt::GuiContext gui{clock};
    Status loginStatus;
    bool installed = true;
    bool registrationFails = false;
    int registrations = 0;
    int unregistrations = 0;
    int announcements = 0;
    std::shared_ptr<BackgroundServiceManager> manager;
    QWidget window;
    QCheckBox* remoteSwitch = nullptr;
    // Declared last and so destroyed first, before the window and the checkbox that its callback
    // writes to.
    Published<State>::Subscription watch;
};

TEST(RemoteAccessControl, TurningOffIsOfferedOnlyWhileOnForTheInstalledCopy) {
    struct Case {
        const char* name;
        Status status;
        bool installed;
        bool canTurnOff;
    };
    for (const Case& c : {Case{"enabled", Status::enabled, true, true},
                          Case{"waiting for approval", Status::requiresApproval, true, true},
                          Case{"not registered", Status::notRegistered, true, false},
                          Case{"unavailable", Status::notFound, true, false},
                          Case{"another copy", Status::enabled, false, false}}) {
        SCOPED_TRACE(c.name);
        RemoteAccessFixture f(c.status);
        // Set after the constructor has refreshed the manager. It still takes effect because
        // ports() and the manager's operations read the field when they are called.
        f.installed = c.installed;
        EXPECT_EQ(RemoteAccessControl::canTurnOff(*f.manager, f.ports()), c.canTurnOff);
        // Called in the refused cases as well: the control must check for itself and ask nothing,
        // not rely on callers having asked canTurnOff.
        RemoteAccessControl::confirmAndTurnOff(f.manager, f.ports());
        testing::drainEvents();
        EXPECT_EQ(f.alert() != nullptr, c.canTurnOff);
    }
}

TEST(RemoteAccessControl, CancelLeavesTheLoginItemAndShowsTheSwitchOnAgain) {
    RemoteAccessFixture f;
    f.remoteSwitch->setChecked(false);  // the owner flipped it
    RemoteAccessControl::confirmAndTurnOff(f.manager, f.ports());
    testing::drainEvents();
    QMessageBox* box = f.alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Turn Off Remote Access?");
    EXPECT_EQ(box->informativeText(),
              "Your iPhones can't reach this computer until you turn it on again.");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    const int before = f.announcements;
    f.press("Cancel");
    // The manager's state did not change, so this one extra publication of the same value is what
    // checks the box again. Without it the switch would stay where the owner left it.
    EXPECT_EQ(f.announcements, before + 1);
    EXPECT_TRUE(f.remoteSwitch->isChecked());
    EXPECT_EQ(f.unregistrations, 0);
    EXPECT_EQ(f.alert(), nullptr);
}

TEST(RemoteAccessControl, AUnitThatStaysIsToldAfterTheManagerGivesUp) {
    RemoteAccessFixture f;
    RemoteAccessControl::confirmAndTurnOff(f.manager, f.ports());
    testing::drainEvents();
    f.press("Turn Off");
    EXPECT_EQ(f.unregistrations, 1);
    EXPECT_TRUE(f.manager->isChangingRemoteAccess().value());
    // A second turn-off is not offered while the first is pending.
    EXPECT_FALSE(RemoteAccessControl::canTurnOff(*f.manager, f.ports()));
    EXPECT_EQ(f.alert(), nullptr);  // nothing yet: the manager waits for the service to stop

    // The fixture leaves jobTimeout at its default, so a default-constructed Operations yields the
    // same value; the extra second moves the clock past it.
    f.clock.advance(BackgroundServiceManager::Operations{}.jobTimeout + 1s);
    testing::drainEvents();
    QMessageBox* box = f.alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Remote Access Is Still On");
    EXPECT_EQ(box->informativeText(),
              "Corvane's background service did not stop, so remote access is still on. Try "
              "turning it off again.");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // The service still runs, so its registration went back: the switch says what the alert
    // says. There is no list of login items to open.
    EXPECT_EQ(f.registrations, 1);
    EXPECT_EQ(f.manager->state().value(), State::enabled);
    EXPECT_TRUE(f.remoteSwitch->isChecked());
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons << button->text();
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
}

TEST(RemoteAccessControl, ARefusedTurnOnShowsTheManagersMessageOnce) {
    RemoteAccessFixture f(Status::notRegistered);
    f.registrationFails = true;
    RemoteAccessControl::turnOn(f.manager, f.ports());
    testing::drainEvents();
    EXPECT_EQ(f.registrations, 1);
    QMessageBox* box = f.alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Remote Access Could Not Be Turned On");
    // The wording belongs to the manager, so the test asks just for some text.
    EXPECT_FALSE(box->informativeText().isEmpty());
    // The message has already been taken from the manager while its alert is open. That is why the
    // second turnOn below finds nothing left to show.
    EXPECT_EQ(f.manager->errorMessage().value(), std::nullopt);
    f.press("OK");

    // A copy that is not installed changes nothing and, with no message pending, shows nothing.
    f.installed = false;
    RemoteAccessControl::turnOn(f.manager, f.ports());
    testing::drainEvents();
    // Still the one refused attempt from above; the copy that is not installed never reached
    // registerItem.
    EXPECT_EQ(f.registrations, 1);
    EXPECT_EQ(f.alert(), nullptr);
}

}  // namespace
}  // namespace corvane::host::ui
