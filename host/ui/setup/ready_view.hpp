// The ready face: the Mac's state in a header, the summary's banner or primary action, and the
// list of paired iPhones, each with its fingerprint as tooltip and "Revoke Access" in its context
// menu; Delete on the list revokes the selected one. Rows are kept by client id, so the selection
// survives a new spec.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "corvane/qt/gui_executor.hpp"
#include "setup/ready_model.hpp"
#include "setup/setup_row.hpp"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QStackedWidget;

namespace corvane::host::ui {

namespace kit {
class BusyIndicator;
class EmptyStateWidget;
class SymbolIcon;
}  // namespace kit

class ReadyView : public QWidget {
  public:
    struct Callbacks {
        PerformAction perform;
        std::function<void(const std::string&)> revoke;
        std::function<void()> revokeSelected;
        std::function<void(std::optional<std::string>)> select;
    };

    ReadyView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent = nullptr);

    void apply(const ReadySpec& spec);
    const ReadySpec& spec() const { return *spec_; }

    // The parts tests look at.
    kit::SymbolIcon* moodSymbol() const noexcept { return moodSymbol_; }
    QLabel* detail() const noexcept { return detail_; }
    QListWidget* list() const noexcept { return list_; }
    SetupClientRow* clientRow(const std::string& id) const;
    QListWidgetItem* clientItem(const std::string& id) const;
    QWidget* bannerRow() const noexcept { return banner_; }
    SetupActionButton* bannerButton() const noexcept { return bannerButton_; }
    SetupActionButton* primaryButton() const noexcept { return primary_; }
    QWidget* clientsArea() const;
    // The context menu of a client's row, as it would open now.
    QMenu* contextMenu(const std::string& id);

  private:
    void applyClients(const ReadySpec& spec);
    void openContextMenu(const QPoint& at);

    Callbacks callbacks_;
    std::optional<ReadySpec> spec_;
    bool applyingSelection_ = false;
    kit::SymbolIcon* moodSymbol_;
    QLabel* headline_;
    QLabel* detail_;
    QWidget* banner_;
    kit::BusyIndicator* bannerSpinner_;
    kit::SymbolIcon* bannerSymbol_;
    QLabel* bannerText_;
    SetupActionButton* bannerButton_;
    QWidget* primaryRow_;
    SetupActionButton* primary_;
    QStackedWidget* clients_;
    QListWidget* list_;
    std::map<std::string, std::pair<QListWidgetItem*, SetupClientRow*>> rows_;
    kit::EmptyStateWidget* noIPhones_;
    QLabel* unreachable_;
    QMenu* menu_ = nullptr;
};

}  // namespace corvane::host::ui
