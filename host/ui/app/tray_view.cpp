/*
 * Builds the tray's menu once and afterwards only changes the rows that depend on the content.
 * Clicks go out through the Actions callbacks given to the constructor, and render keeps the last
 * content drawn, which the remote access row reads when it is clicked. The two lookups at the end
 * read the menu back as it is shown.
 */
#include "app/tray_view.hpp"

#include "kit/text.hpp"

namespace corvane::host::ui {

TrayMenu::TrayMenu(Actions actions, QWidget* parent) : actions_(std::move(actions)), menu_(parent) {
    // QMenu hides its actions' tool tips by default; without this the Quit tool tip would not
    // appear.
    menu_.setToolTipsVisible(true);
    status_ = menu_.addAction(QString());
    status_->setEnabled(false);
    detail_ = menu_.addAction(QString());
    detail_->setEnabled(false);
    detail_->setVisible(false);
    menu_.addSeparator();
    addAction(MenuBarContent::openTitle, [this] { actions_.openMain(); });
    QAction* settings =
        addAction(MenuBarContent::settingsTitle, [this] { actions_.openSettings(); });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addAction(MenuBarContent::audienceTitle, [this] { actions_.openAudience(); });
    addAction(MenuBarContent::addTodoTitle, [this] { actions_.openAddTodo(); });
    menu_.addSeparator();
    // One row serves both turning on and turning off, so the kind is read at the click from what
    // was last drawn. It has no title until render gives it one.
    remoteAccess_ = addAction({}, [this] {
        if (shown_ && shown_->remoteAccess) actions_.remoteAccess(shown_->remoteAccess->kind);
    });
    remoteAccess_->setVisible(false);
    menu_.addSeparator();
    quit_ = addAction(MenuBarContent::quitTitle, [this] { actions_.quit(); });
}

QAction* TrayMenu::addAction(const std::string& title, std::function<void()> run) {
    QAction* action = menu_.addAction(kit::withoutMnemonic(kit::toQString(title)));
    // With the menu as context object, the connection ends when the menu is destroyed.
    QObject::connect(action, &QAction::triggered, &menu_, [run = std::move(run)] { run(); });
    return action;
}

void TrayMenu::render(const MenuBarContent& content) {
    // Before the first render shown_ is empty and equals no content, so that call goes through.
    if (shown_ == content) return;
    shown_ = content;
    ++renders_;
    // The status lines come from the planner and may hold any text: no mnemonic, no markup.
    kit::setActionTitle(*status_, kit::toQString(content.status));
    detail_->setVisible(content.detail.has_value());
    kit::setActionTitle(*detail_, kit::toQString(content.detail.value_or(std::string())));
    remoteAccess_->setVisible(content.remoteAccess.has_value());
    if (content.remoteAccess) {
        kit::setActionTitle(*remoteAccess_,
                            kit::toQString(MenuBarContent::title(content.remoteAccess->kind)));
        remoteAccess_->setEnabled(content.remoteAccess->enabled);
    }
    quit_->setToolTip(kit::plainToolTip(kit::toQString(content.quitToolTip)));
}

// Returns the first visible match in menu order, or null. A hidden row is not found even if it
// still carries its old title.
QAction* TrayMenu::action(const QString& title) const {
    for (QAction* action : menu_.actions())
        if (action->isVisible() && action->text() == kit::withoutMnemonic(title)) return action;
    return nullptr;
}

QStringList TrayMenu::remoteAccessSection() const {
    QStringList titles;
    int dividers = 0;
    for (QAction* action : menu_.actions()) {
        if (action->isSeparator()) {
            ++dividers;
            continue;
        }
        // The dividers follow the status lines, the window items and the remote access row, so a
        // count of two means that row. The list is empty while it is hidden.
        if (dividers == 2 && action->isVisible()) titles << action->text();
    }
    return titles;
}

}  // namespace corvane::host::ui
