// The Add Todo window over the real capture model, a real todo store behind the todo agent, and a
// background service manager whose login item is scripted; on the GUI executor with a manual
// clock, screenshots read back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "corvane/qt/gui_executor.hpp"
#include "todo/todo_capture_window.hpp"
#include "todo_test_support.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace todo_test;
using State = BackgroundServiceManager::State;

// The status is captured by reference, so the caller's variable must outlive the manager, and
// writing to it changes what the next status query returns. The other operations are fixed to
// succeed, which leaves the login item as the one thing a test varies.
std::shared_ptr<BackgroundServiceManager> scriptedManager(asio::any_io_executor main,
                                                          user_service::Status& status) {
    BackgroundServiceManager::Operations operations;
    operations.login.status = [&status] { return status; };
    operations.login.registerItem = []() -> asio::awaitable<void> { co_return; };
    operations.login.unregisterItem = []() -> asio::awaitable<void> { co_return; };
    operations.isInstalled = [] { return true; };
    operations.adoption = [] { return HelperAdoptionRecordWriter::Outcome{}; };
    operations.jobIsLoaded = []() -> asio::awaitable<bool> { co_return true; };
    operations.kickstart = []() -> asio::awaitable<bool> { co_return true; };
    operations.bundleIsComplete = [] { return true; };
    return BackgroundServiceManager::create(std::move(main), operations);
}

// Builds and opens the window in one step. The constructor's initializer list sets just
// loginStatus; the other members come from their default initializers, in declaration order.
struct TodoWindowFixture {
    explicit TodoWindowFixture(user_service::Status status = user_service::Status::enabled)
        : loginStatus(status) {
        // The status is taken in before the window exists, so a test that starts with
        // notRegistered finds the note already showing.
        manager->refresh();
        // The callback captures this, so the fixture has to stay where it was constructed for as
        // long as the window lives.
        window = std::make_unique<TodoCaptureWindow>(*model, *manager, gui.get_executor(),
                                                     [this] { ++mainOpened; });
        open();
    }
    // Also used to show the same window again after a save has closed it.
    void open() {
        window->show();
        testing::drainEvents();
    }
    void type(const QString& text) {
        QTest::keyClicks(window->editor(), text);
        testing::drainEvents();
    }
    void pressControlReturn() {
        QTest::keyClick(window->editor(), Qt::Key_Return, Qt::ControlModifier);
        testing::drainEvents();
    }
    // isVisibleTo asks whether the widget would show if the window did, so a closed window does
    // not by itself make the answer false.
    bool shown(QWidget* widget) const { return widget->isVisibleTo(window.get()); }

    // The order of these members matters: gui and way take the clock, the manager keeps a
    // reference to loginStatus, and the window is built on the model and the manager. Being last,
    // the window is destroyed first, before what it was given.
    ManualClock clock;
    qt::GuiContext gui{clock};
    TodoAgentOnListFile way{clock};
    user_service::Status loginStatus;
    std::shared_ptr<BackgroundServiceManager> manager =
        scriptedManager(gui.get_executor(), loginStatus);
    std::shared_ptr<TodoCapture> model = TodoCapture::create(gui.get_executor(), way.command());
    int mainOpened = 0;
    std::unique_ptr<TodoCaptureWindow> window;
};

TEST(TodoCaptureWindow, ABlankDraftCannotBeSavedAndCtrlReturnSavesAndClosesTheWindow) {
    TodoWindowFixture f;
    EXPECT_EQ(f.window->editor()->accessibleName(), "Todo");
    EXPECT_TRUE(f.window->editor()->hasFocus());
    EXPECT_FALSE(f.window->saveButton()->isEnabled());
    // Spaces and a line break count as blank, and the shortcut must not get past the disabled
    // button: nothing is sent and the window stays open.
    f.window->editor()->insertPlainText(QStringLiteral("  \n "));
    testing::drainEvents();
    EXPECT_FALSE(f.window->saveButton()->isEnabled());
    f.pressControlReturn();
    EXPECT_TRUE(f.way.sent.empty());
    EXPECT_TRUE(f.window->isVisible());

    // Without clearing, the typed text would follow the blanks already in the editor, and the
    // exact comparison below would fail.
    f.window->editor()->clear();
    f.type("  milk ");
    EXPECT_TRUE(f.window->saveButton()->isEnabled());
    EXPECT_EQ(f.window->saveButton()->text(), "Save");
    testing::screenshot(*f.window, "add-todo-draft");
    f.pressControlReturn();
    EXPECT_FALSE(f.window->isVisible());
    // The blanks around "milk" are stored as typed; blankness decides whether saving is possible
    // but does not trim the text.
    EXPECT_EQ(f.way.storedTexts(), (std::vector<std::vector<std::string>>{{"  milk "}}));

    f.open();  // reopened: an empty editor and no message
    EXPECT_EQ(f.window->editor()->toPlainText(), "");
    EXPECT_FALSE(f.shown(f.window->problemMessage()));
}

TEST(TodoCaptureWindow, EscapeClosesAndKeepsTheDraftWhileASaveGoesOn) {
    TodoWindowFixture f;
    f.type("milk");
    Gate<bool> release;
    // Holding the command keeps the save in progress, so the disabled editor and the progress
    // display can be checked before it finishes.
    f.way.hold = release;
    f.window->saveButton()->click();
    testing::drainEvents();
    EXPECT_FALSE(f.window->editor()->isEnabled());
    EXPECT_FALSE(f.window->saveButton()->isEnabled());
    EXPECT_TRUE(f.shown(f.window->progress()));
    EXPECT_FALSE(f.shown(f.window->saveAsNewButton()));
    // Escape goes to the window because the editor is disabled during the save and would not take
    // the key.
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    testing::drainEvents();
    EXPECT_FALSE(f.window->isVisible());
    // The local release still completes the gate after the hold is cleared, which lets the waiting
    // save finish.
    f.way.hold.reset();
    release.complete(true);
    testing::drainEvents();
    EXPECT_EQ(f.way.storedTexts().size(), 1u);  // the save went on after the window closed
}

TEST(TodoCaptureWindow, AChangedTodoOffersSavingAsNewAndRetry) {
    TodoWindowFixture f;
    f.type("milk");
    // This makes the save end as unavailable, so the model keeps its id and the draft for the
    // retry.
    f.way.passages = {{}, {Passage::Kind::failAfter}};
    f.window->saveButton()->click();
    testing::drainEvents();
    ASSERT_EQ(f.model->problem().value(), TodoCapture::Problem::unavailable);
    EXPECT_TRUE(f.shown(f.window->openCorvaneButton()));  // unavailable: check remote access
    EXPECT_EQ(f.window->saveButton()->text(), "Retry Save");

    f.way.run(phoneCommand(todos::TodoAgentAction::update, f.model->id(), "bread"));
    f.window->saveButton()->click();
    testing::drainEvents();
    ASSERT_EQ(f.model->problem().value(), TodoCapture::Problem::changed);
    EXPECT_EQ(f.window->problemMessage()->text(),
              "This Todo changed. Your draft is still here. You can save it as a new Todo.");
    EXPECT_TRUE(f.shown(f.window->saveAsNewButton()));
    EXPECT_EQ(f.window->saveAsNewButton()->text(), "Save as New Todo");
    EXPECT_EQ(f.window->saveButton()->text(), "Retry Save");
    EXPECT_FALSE(f.shown(f.window->openCorvaneButton()));
    testing::screenshot(*f.window, "add-todo-changed");

    f.window->saveAsNewButton()->click();
    testing::drainEvents();
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_EQ(f.way.storedTexts().size(), 2u);
}

TEST(TodoCaptureWindow, WithRemoteAccessOffTheNoteAndOpenCorvaneShowAndSavingStaysOpen) {
    TodoWindowFixture f(user_service::Status::notRegistered);
    EXPECT_TRUE(f.shown(f.window->remoteAccessNote()));
    EXPECT_TRUE(f.shown(f.window->openCorvaneButton()));
    f.type("milk");
    EXPECT_TRUE(f.window->saveButton()->isEnabled());
    // The count is checked without draining events, so the callback has to run within the click
    // itself. Opening the main window must also leave this one open with its draft.
    f.window->openCorvaneButton()->click();
    EXPECT_EQ(f.mainOpened, 1);
    EXPECT_TRUE(f.window->isVisible());

    // The manager sees the new value through its reference, and refresh makes it look. The window
    // already on screen must then drop the note and the button without being reopened.
    f.loginStatus = user_service::Status::enabled;
    f.manager->refresh();
    testing::drainEvents();
    EXPECT_FALSE(f.shown(f.window->remoteAccessNote()));
    EXPECT_FALSE(f.shown(f.window->openCorvaneButton()));
}

}  // namespace
}  // namespace corvane::host::ui
