/*
 * Binds the capture model to a small form in both directions. Edits reach the model through
 * textChanged, and changes in the model or the service state come back through subscriptions that
 * queue apply(), which works out the form afresh from the current values. Saves start from a
 * button or the keyboard and run as detached coroutines on the main executor; each shares
 * ownership of the model but only watches the window, so it can finish after the window is gone.
 */
#include "todo/todo_capture_window.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kit/busy_indicator.hpp"
#include "kit/buttons.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"

namespace corvane::host::ui {
namespace {

constexpr int todoMinimumWidth = 440;
constexpr int todoMinimumHeight = 240;
constexpr int todoEditorMinimumHeight = 120;

// Runs one save to its end, window open or not, and closes the window after a confirmed one.
asio::awaitable<void> runTodoSave(std::shared_ptr<TodoCapture> model,
                                  QPointer<TodoCaptureWindow> window, bool asNew) {
    // The window may be destroyed while this waits; the QPointer is then null, which is why it is
    // tested only after the co_await.
    const bool saved = co_await model->save(asNew);
    if (saved && window) window->close();
}

}  // namespace

QString TodoCaptureWindow::messageFor(TodoCapture::Problem problem) {
    switch (problem) {
        case TodoCapture::Problem::changed:
            return QStringLiteral(
                "This Todo changed. Your draft is still here. You can save it as a new Todo.");
        case TodoCapture::Problem::unavailable:
            return QStringLiteral(
                "Couldn’t confirm the save. Your draft is still here. Try again, "
                "or open Corvane to check Remote Access.");
    }
    return {};
}

// The model and the manager are held by reference and read on each apply(), so both must outlive
// the window.
TodoCaptureWindow::TodoCaptureWindow(TodoCapture& model, BackgroundServiceManager& manager,
                                     asio::any_io_executor main, std::function<void()> openMain,
                                     QWidget* parent)
    : QWidget(parent),
      model_(model),
      manager_(manager),
      main_(std::move(main)),
      openMain_(std::move(openMain)) {
    setWindowTitle(QStringLiteral("Add Todo"));
    setMinimumSize(todoMinimumWidth, todoMinimumHeight);
    resize(defaultWidth, defaultHeight);
    const kit::Theme theme = kit::Theme::current();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(kit::plainLabel(kit::hostQString("On this Mac"), kit::TextStyle::subheadline,
                                      QFont::Normal, theme.secondaryLabel));

    editor_ = new QPlainTextEdit(this);
    editor_->setAccessibleName(QStringLiteral("Todo"));
    editor_->setMinimumHeight(todoEditorMinimumHeight);
    editor_->setFont(kit::textFont(kit::TextStyle::body));
    editor_->document()->setDocumentMargin(8);
    // The kept draft is loaded before textChanged is connected, so filling the editor is not
    // reported to the model as an edit.
    editor_->setPlainText(kit::toQString(model_.text().value()));
    editor_->installEventFilter(this);
    connect(editor_, &QPlainTextEdit::textChanged, this,
            [this] { model_.setText(editor_->toPlainText().toStdString()); });
    // With stretch 1 the editor takes the spare height when the window grows.
    column->addWidget(editor_, 1);

    remoteNote_ = kit::plainLabel(
        kit::hostQString("Turn on Remote Access in Corvane to save Todos on this Mac."),
        kit::TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    remoteNote_->setWordWrap(true);
    column->addWidget(remoteNote_);
    problemText_ = kit::plainLabel(QString(), kit::TextStyle::callout);
    problemText_->setWordWrap(true);
    column->addWidget(problemText_);

    openCorvane_ = new kit::StyledButton(QStringLiteral("Open Corvane"), kit::ButtonStyle::bordered,
                                         kit::ControlSize::regular, this);
    connect(openCorvane_, &QPushButton::clicked, this, [this] {
        if (openMain_) openMain_();
    });
    column->addWidget(openCorvane_, 0, Qt::AlignLeft);

    auto* row = new QHBoxLayout();
    close_ = new kit::StyledButton(QStringLiteral("Close"), kit::ButtonStyle::bordered,
                                   kit::ControlSize::regular, this);
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    row->addWidget(close_);
    row->addStretch(1);
    busy_ = new kit::BusyIndicator(kit::ControlSize::small, this);
    row->addWidget(busy_);
    saveAsNew_ = new kit::StyledButton(QStringLiteral("Save as New Todo"),
                                       kit::ButtonStyle::bordered, kit::ControlSize::regular, this);
    connect(saveAsNew_, &QPushButton::clicked, this, [this] { startSave(true); });
    row->addWidget(saveAsNew_);
    save_ = new kit::StyledButton(QStringLiteral("Save"), kit::ButtonStyle::borderedProminent,
                                  kit::ControlSize::regular, this);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { startSave(false); });
    row->addWidget(save_);
    column->addLayout(row);

    textWatch_ = model_.text().subscribe([this](const std::string& text) {
        const QString shown = kit::toQString(text);
        // Typing comes back here through setText(); rewriting equal text would move the cursor and
        // drop the undo history. Text that does differ, such as the empty draft after a confirmed
        // save, is set with signals blocked so that it does not return to the model as an edit.
        if (editor_->toPlainText() != shown) {
            const QSignalBlocker blocker(editor_);
            editor_->setPlainText(shown);
        }
        QMetaObject::invokeMethod(
            this, [this] { apply(); }, Qt::QueuedConnection);
    });
    // Observers hear of a value before it is stored: the window reads the model afterwards.
    auto later = [this](const auto&) {
        // `this` is the context object, so a call still queued when the window is destroyed is
        // dropped.
        QMetaObject::invokeMethod(
            this, [this] { apply(); }, Qt::QueuedConnection);
    };
    savingWatch_ = model_.saving().subscribe(later);
    problemWatch_ = model_.problem().subscribe(later);
    stateWatch_ = manager_.state().subscribe(later);
    // Queued calls wait for the event loop, so the first state is set directly.
    apply();
}

QWidget* TodoCaptureWindow::progress() const noexcept {
    return busy_;
}

void TodoCaptureWindow::apply() {
    const bool saving = model_.saving().value();
    const auto problem = model_.problem().value();
    const bool remoteAccessOff =
        manager_.state().value() == BackgroundServiceManager::State::notRegistered;
    // Typing is locked during a save because finish() reports a draft that no longer matches the
    // one sent as unconfirmed.
    editor_->setEnabled(!saving);
    remoteNote_->setVisible(remoteAccessOff);
    problemText_->setVisible(problem.has_value());
    if (problem) kit::setPlainText(*problemText_, messageFor(*problem));
    openCorvane_->setVisible(remoteAccessOff || problem == TodoCapture::Problem::unavailable);
    busy_->setVisible(saving);
    saveAsNew_->setVisible(problem == TodoCapture::Problem::changed);
    saveAsNew_->setEnabled(!saving);
    // save_ is declared as a QPushButton, but setTitle() belongs to StyledButton; the cast holds
    // because the constructor creates it as one.
    static_cast<kit::StyledButton*>(save_)->setTitle(problem ? QStringLiteral("Retry Save")
                                                             : QStringLiteral("Save"));
    save_->setEnabled(!saving && !model_.draftIsBlank());
}

void TodoCaptureWindow::startSave(bool asNew) {
    // shared_from_this() requires a model owned by a shared_ptr, as create() returns. Nobody
    // awaits the detached coroutine, so runTodoSave() itself acts on the result.
    asio::co_spawn(main_, runTodoSave(model_.shared_from_this(), QPointer(this), asNew),
                   asio::detached);
}

void TodoCaptureWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs before the focus request, since a disabled editor cannot take the focus.
    apply();
    editor_->setFocus(Qt::OtherFocusReason);
}

bool TodoCaptureWindow::handleKey(const QKeyEvent& event) {
    if (event.key() == Qt::Key_Escape && event.modifiers() == Qt::NoModifier) {
        close();
        return true;
    }
    const bool returnKey = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
    // The modifier is tested as a bit, not for equality, so the keypad's Enter, which carries a
    // keypad modifier too, also works with Ctrl.
    if (returnKey && (event.modifiers() & Qt::ControlModifier)) {
        // A change may still have its apply() queued, as when Ctrl+Return follows the first typed
        // letter at once; refreshing here keeps the test of the button from using a stale state.
        apply();
        if (save_->isEnabled()) startSave(false);
        // The key counts as handled even when Save is disabled, so it goes no further.
        return true;
    }
    return false;
}

void TodoCaptureWindow::keyPressEvent(QKeyEvent* event) {
    if (!handleKey(*event)) QWidget::keyPressEvent(event);
}

// A focused editor gets key presses before the window does, so the shortcuts are caught here
// first; returning true keeps the key from the editor, and other keys pass through to it.
bool TodoCaptureWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && event->type() == QEvent::KeyPress &&
        handleKey(*static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

}  // namespace corvane::host::ui
