/*
 * Turns the window controller's state into widgets, and turns clicks, dialog answers and window
 * events back into controller calls. The controller calls onChange after a recompute, and render
 * then pulls fresh specs for the face on show, the toolbar, the pairing sheet and the dialogs.
 * What the view keeps between renders, such as toolbarSpec_ and dialogSpecs_, records what was
 * last drawn, so unchanged parts are left alone. The faces, toolbar and sheet must exist before
 * onChange is set, because a render touches all of them.
 */
#include "setup/setup_view.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolBar>
#include <QWindow>

#include "kit/alerts.hpp"
#include "kit/clipboard.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "setup/ready_view.hpp"
#include "setup/setup_steps_view.hpp"
#include "setup/welcome_view.hpp"

namespace corvane::host::ui {

namespace {

enum DialogIndex { alertDialog, revokeDialog, resetDialog, reloadDialog };

kit::AlertRole alertRole(DialogButtonSpec::Role role) {
    switch (role) {
        case DialogButtonSpec::Role::none:
            return kit::AlertRole::none;
        case DialogButtonSpec::Role::destructive:
            return kit::AlertRole::destructive;
        case DialogButtonSpec::Role::cancel:
            return kit::AlertRole::cancel;
    }
    // A value outside the enumeration ends up here and is drawn as a plain button.
    return kit::AlertRole::none;
}

}  // namespace

void QtSetupClipboard::replaceWithPlainText(const std::string& text) {
    kit::replaceClipboardWithPlainText(kit::toQString(text));
}

SetupView::SetupView(qt::GuiContext& gui, std::shared_ptr<SetupWindowController> controller,
                     std::shared_ptr<SetupDesktop> desktop,
                     PermissionDragSource::Locate locateDragSource, QWidget* parent)
    : QMainWindow(parent),
      gui_(gui),
      controller_(std::move(controller)),
      desktop_(std::move(desktop)),
      router_(*this) {
    // The callbacks below hold a plain reference to the controller; the shared pointer in
    // controller_ is what keeps it alive behind them.
    SetupWindowController& window = *controller_;
    const PerformAction perform = [&window](const SetupAction& a) { window.perform(a); };
    faces_ = new QStackedWidget(this);
    welcome_ =
        new WelcomeView(gui_, [&window](const SetupAction& a) { window.performFromWelcome(a); });
    steps_ = new SetupStepsView(
        gui_, {perform, [&window](std::optional<SetupStepID> step) { window.inspect(step); },
               std::move(locateDragSource)});
    ready_ = new ReadyView(
        gui_, {perform, [&window](const std::string& id) { window.revoke(id); },
               [&window] { window.revokeSelected(); },
               [&window](std::optional<std::string> id) { window.selectClient(std::move(id)); }});
    faces_->addWidget(welcome_);
    faces_->addWidget(steps_);
    faces_->addWidget(ready_);
    setCentralWidget(faces_);

    toolbar_ = new QToolBar(this);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addToolBar(toolbar_);

    sheet_ = new PairingSheet(
        *this, gui_,
        {[&window] { window.renewPairing(); }, [&window] { window.cancelPairingSheet(); },
         [this] {
             if (desktop_) desktop_->openSettings();
         }},
        [&window] { window.dismissPairingSheet(); });

    window.onChange = [this] { render(); };
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState) { reportScenePhase(); });
    // The controller's first recompute ran in create(), before this handler was set, so the first
    // drawing has to be asked for here.
    render();
}

SetupView::~SetupView() {
    // The controller is shared and may outlive the view, and its onChange captures this view, so
    // the handler must go first.
    controller_->onChange = nullptr;
}

// Feeds just the face on show; the other two keep their last spec until their turn comes. The spec
// is applied before the page is switched, so the page does not come up with old content.
void SetupView::render() {
    const SetupWindowState& state = controller_->state();
    QAbstractButton* defaultButton = nullptr;
    switch (state.shownFace) {
        case SetupFace::welcome:
            welcome_->apply(controller_->welcomeSpec());
            faces_->setCurrentWidget(welcome_);
            defaultButton = welcome_->defaultButton();
            break;
        case SetupFace::setup:
            steps_->apply(controller_->stepsSpec());
            faces_->setCurrentWidget(steps_);
            defaultButton = steps_->defaultButton();
            break;
        case SetupFace::ready:
            ready_->apply(controller_->readySpec());
            faces_->setCurrentWidget(ready_);
            break;
    }
    // The ready face offers no default button, so null replaces the button of the face shown
    // before it.
    router_.setDefaultButton(defaultButton);
    renderToolbar();

    const bool presented = controller_->view().pairingSheetPresented;
    // The sheet gets its spec before it opens, and again on each render while it is presented;
    // once dismissed it keeps the last one.
    if (presented) sheet_->apply(controller_->pairingSheetSpec(), controller_->pairingImage());
    if (presented && !sheet_->isVisible()) sheet_->open();
    if (!presented && sheet_->isVisible()) sheet_->hide();
    renderDialogs();
}

void SetupView::renderToolbar() {
    std::vector<ToolbarItemSpec> items = controller_->toolbar();
    // A recompute that leaves the items equal stops here, so the existing actions stay in place
    // instead of being rebuilt.
    if (items == toolbarSpec_) return;
    toolbarSpec_ = items;
    toolbar_->clear();
    // The items sit at the trailing end.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    const QColor color = kit::Theme::current().label;
    for (const ToolbarItemSpec& item : items) {
        QAction* action = toolbar_->addAction(
            item.symbol.empty() ? QIcon() : QIcon(kit::symbolPixmap(item.symbol, 16, color)),
            kit::withoutMnemonic(kit::toQString(item.title)));
        action->setToolTip(kit::plainToolTip(kit::toQString(item.tooltip)));
        action->setEnabled(item.enabled);
        // The loop variable refers into a local vector, so the action keeps its own copy of the
        // item kind.
        QObject::connect(action, &QAction::triggered, this,
                         [this, which = item.item] { controller_->pressToolbar(which); });
    }
    toolbar_->setVisible(!items.empty());
}

// Compares the four wanted dialogs with those last drawn, slot by slot. The order alert, revoke,
// reset, reload is shared by wanted, answers, dialogs_ and dialogSpecs_, so a new dialog must take
// the same position in each.
void SetupView::renderDialogs() {
    const SetupDialogs dialogs = controller_->dialogs();
    const std::array<std::optional<DialogSpec>, 4> wanted{dialogs.alert, dialogs.revoke,
                                                          dialogs.reset, dialogs.reload};
    SetupWindowController& window = *controller_;
    const std::array<std::function<void(bool)>, 4> answers{
        [&window](bool) { window.answerAlert(); },
        [&window](bool confirmed) { window.answerRevoke(confirmed); },
        [&window](bool confirmed) { window.answerReset(confirmed); },
        [&window](bool confirmed) { window.answerReload(confirmed); }};
    for (std::size_t index = 0; index < wanted.size(); ++index) {
        // An equal spec is skipped while its box is still open or when no box is wanted. If the
        // same error text is set again after its box has gone, the specs are equal but the pointer
        // is null, so the box is opened again.
        if (wanted[index] == dialogSpecs_[index] && (dialogs_[index] || !wanted[index])) continue;
        dialogSpecs_[index] = wanted[index];
        if (dialogs_[index]) {
            // Closed by the window, not by the owner: no answer.
            QMessageBox* box = std::exchange(dialogs_[index], nullptr);
            // Both cuts come before close(), since closing would otherwise signal a dismissal and
            // be taken as the user's cancel.
            box->disconnect(this);
            box->blockSignals(true);
            box->close();
            // This can run inside the box's own button handler, by way of the answer, recompute,
            // onChange and render, so deletion waits for the event loop.
            box->deleteLater();
        }
        if (!wanted[index]) continue;
        kit::AlertSpec spec{
            kit::toQString(wanted[index]->title), kit::toQString(wanted[index]->message), {}};
        // One flag per box, shared by its button handlers and its dismissal handler, so that one
        // closing gives one answer. A button counts as confirming unless its role is cancel:
        // "Reload" has the role none and still answers true.
        auto answered = std::make_shared<bool>(false);
        for (const DialogButtonSpec& button : wanted[index]->buttons)
            spec.buttons.push_back({kit::toQString(button.title), alertRole(button.role),
                                    [answer = answers[index], answered,
                                     confirmed = button.role != DialogButtonSpec::Role::cancel] {
                                        *answered = true;
                                        // The flag must be set by now: the answer recomputes and
                                        // renders, which may close this very box before the call
                                        // returns.
                                        answer(confirmed);
                                    }});
        dialogs_[index] =
            kit::openAlert(*this, std::move(spec), [answer = answers[index], answered] {
                // Dismissed without a button: the dialog's value is cleared as by its cancel.
                if (!*answered) answer(false);
            });
    }
}

void SetupView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The window's exposure changes come to its native window, not to this widget.
    if (QWindow* handle = windowHandle(); handle && handle != watchedWindow_) {
        // The native window does not exist before the widget is first realised, so it is looked up
        // on show. Comparing it with watchedWindow_ avoids a second installation and picks up a
        // new handle if the native window was recreated.
        handle->installEventFilter(this);
        watchedWindow_ = handle;
    }
    // A spontaneous show comes from the window system, such as a restore after minimising, and is
    // not a new appearance.
    if (event->spontaneous()) return;
    // The window is marked as appeared first, so the phase reported next is judged for a window on
    // show.
    controller_->appear();
    reportScenePhase();
}

void SetupView::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Being hidden by the window system is left to the scene phase; the controller hears of a
    // disappearance when the application hides the window.
    if (event->spontaneous()) return;
    controller_->disappear();
}

void SetupView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) reportScenePhase();
}

// The filter just observes: the event goes on to the base class and is not swallowed.
bool SetupView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Expose) reportScenePhase();
    return QMainWindow::eventFilter(watched, event);
}

void SetupView::reportScenePhase() {
    // A minimised or unexposed window is in the background; otherwise the application's state
    // tells front from inactive.
    const QWindow* handle = windowHandle();
    // Minimised wins over an active application. The isVisible() test keeps a window that was
    // hidden outright, and is therefore unexposed too, from being counted here; hideEvent covers
    // that case. Without a native window, the application's state decides. Repeated reports cost
    // little, because the controller ignores an unchanged phase.
    if (isMinimized() || (handle && !handle->isExposed() && isVisible()))
        controller_->setScenePhase(ScenePhase::background);
    else if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        controller_->setScenePhase(ScenePhase::active);
    else
        controller_->setScenePhase(ScenePhase::inactive);
}

}  // namespace corvane::host::ui
