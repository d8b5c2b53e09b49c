// The steps face: the header with the title and the progress, a scrolling list of step rows that
// reveals the current step, and the footer's buttons. It draws the face's spec by difference, row
// by row (keyed by step), so a row's copy feedback and menu survive a new spec.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "corvane/qt/gui_executor.hpp"
#include "setup/setup_row.hpp"
#include "setup/setup_steps_model.hpp"

class QLabel;
class QMenu;
class QProgressBar;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace corvane::host::ui {

namespace kit {
class BusyIndicator;
class SymbolIcon;
}  // namespace kit

class StepRowWidget;

class SetupStepsView : public QWidget {
  public:
    struct Callbacks {
        PerformAction perform;
        // A row header sets the inspected step; "Back to …" clears it.
        std::function<void(std::optional<SetupStepID>)> inspect;
        PermissionDragSource::Locate locateDragSource;
    };

    SetupStepsView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent = nullptr);
    ~SetupStepsView() override;

    void apply(const SetupStepsSpec& spec);
    const SetupStepsSpec& spec() const noexcept { return spec_; }

    // The button Return presses: the open row's or the footer's, whichever owns it.
    QAbstractButton* defaultButton() const;

    // The parts tests look at.
    QProgressBar* progressBar() const noexcept { return progress_; }
    QLabel* progressText() const noexcept { return progressText_; }
    QScrollArea* list() const noexcept { return list_; }
    StepRowWidget* row(SetupStepID step) const;
    SetupActionButton* footerPrimary() const noexcept { return primary_; }
    SetupActionButton* footerSecondary() const noexcept { return secondary_; }
    QWidget* footer() const noexcept { return footer_; }
    // How many reveals have scrolled.
    int reveals() const noexcept { return reveals_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyRows(const SetupStepsSpec& spec);
    void scheduleReveal();
    void reveal();
    void placeFade();

    qt::GuiContext& gui_;
    Callbacks callbacks_;
    SetupStepsSpec spec_;
    bool applied_ = false;
    QLabel* title_;
    QWidget* reconnectingRow_;
    QLabel* reconnectingText_;
    QWidget* progressRow_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QScrollArea* list_;
    QWidget* rowsHost_;
    QVBoxLayout* rowsLayout_;
    std::map<SetupStepID, StepRowWidget*> rows_;
    QWidget* fade_;
    QWidget* footer_;
    SetupActionButton* secondary_;
    SetupActionButton* primary_;
    std::function<void()> cancelReveal_;
    QVariantAnimation* scroll_;
    int reveals_ = 0;
};

// One step: the header button (badge, title, "Required", status line) and, open, its body.
class StepRowWidget : public QWidget {
  public:
    StepRowWidget(qt::GuiContext& gui, const SetupStepsView::Callbacks& callbacks,
                  QWidget* parent = nullptr);

    void apply(const StepRowSpec& spec);
    const StepRowSpec& spec() const { return *spec_; }

    // The button Return presses in this row, when the row owns it.
    QAbstractButton* defaultButton() const;
    QWidget* header() const noexcept { return header_; }
    SetupMarker* marker() const noexcept { return marker_; }
    QLabel* statusLine() const;
    SetupActionButton* firstButton() const noexcept { return first_; }
    SetupActionButton* secondButton() const noexcept { return second_; }
    QAbstractButton* moreButton() const;
    // The menu "More" opens, built from its spec; null while the row has none.
    QMenu* moreMenu() const noexcept { return menu_; }
    QWidget* body() const noexcept { return body_; }

  private:
    void applyBody(const RowBodySpec& body);

    qt::GuiContext& gui_;
    const SetupStepsView::Callbacks& callbacks_;
    std::optional<StepRowSpec> spec_;
    QWidget* header_;
    SetupMarker* marker_;
    QLabel* title_;
    QLabel* required_;
    QLabel* openStatus_;
    QLabel* closedStatus_;
    QWidget* body_;
    QLabel* explanation_;
    QWidget* waitingElsewhere_;
    QLabel* waitingText_;
    SetupActionButton* choose_;
    kit::StyledButton* back_;
    QWidget* normal_;
    QLabel* detail_;
    QWidget* promptRow_;
    QLabel* prompt_;
    QVBoxLayout* subitemsLayout_;
    std::map<std::string, SetupSubitemRow*> subitems_;
    QLabel* error_;
    PermissionDragSource* dragSource_;
    QWidget* buttonBar_;
    SetupActionButton* first_;
    SetupActionButton* second_;
    kit::StyledButton* more_;
    QMenu* menu_ = nullptr;
    std::vector<MenuItemSpec> menuItems_;
};

}  // namespace corvane::host::ui
