// The tray's one menu, drawn from a MenuBarContent: its actions are made once and changed in
// place, and only when the content changed, so an open menu does not flicker or close.
#pragma once

#include <QMenu>
#include <functional>
#include <optional>

#include "app/menu_bar_content.hpp"

namespace corvane::host::ui {

class TrayMenu {
  public:
    struct Actions {
        std::function<void()> openMain;
        std::function<void()> openSettings;
        std::function<void()> openAudience;
        std::function<void()> openAddTodo;
        std::function<void(MenuBarContent::RemoteAccessItem::Kind)> remoteAccess;
        std::function<void()> quit;
    };

    explicit TrayMenu(Actions actions, QWidget* parent = nullptr);

    // Draws `content` unless it is what the menu shows already.
    void render(const MenuBarContent& content);

    QMenu& menu() noexcept { return menu_; }
    // How many times the actions were changed.
    int renders() const noexcept { return renders_; }
    // The action titled `title` that is visible now, or null.
    QAction* action(const QString& title) const;
    QAction* statusAction() const noexcept { return status_; }
    QAction* detailAction() const noexcept { return detail_; }
    QAction* remoteAccessAction() const noexcept { return remoteAccess_; }
    QAction* quitAction() const noexcept { return quit_; }
    // The visible actions' titles between the second and third dividers.
    QStringList remoteAccessSection() const;

  private:
    QAction* addAction(const std::string& title, std::function<void()> run);

    Actions actions_;
    QMenu menu_;
    QAction* status_;
    QAction* detail_;
    QAction* remoteAccess_;
    QAction* quit_;
    std::optional<MenuBarContent> shown_;
    int renders_ = 0;
};

}  // namespace corvane::host::ui
