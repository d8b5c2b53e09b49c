// The small widgets the setup rows are built from: the step badge, a checklist line, a paired
// iPhone's line, the button that raises one setup action (with its "Copied" feedback) and the app
// tile dragged into a permission list. Each draws its spec and keeps only what that spec cannot
// carry: the copy feedback's presses.
#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "corvane/qt/gui_executor.hpp"
#include "kit/buttons.hpp"
#include "kit/theme.hpp"
#include "setup/setup_row_model.hpp"

class QLabel;

namespace corvane::host::ui {

namespace kit {
class BusyIndicator;
class SymbolIcon;
}  // namespace kit

using PerformAction = std::function<void(const SetupAction&)>;

// The theme's colour for a semantic colour of the specs.
QColor setupColor(SetupColor color, const kit::Theme& theme);
kit::ButtonStyle kitButtonStyle(ButtonStyle style);

// The 24 × 24 badge of a step: a numeral in a ring, a symbol, or a small spinner.
class SetupMarker : public QWidget {
  public:
    explicit SetupMarker(QWidget* parent = nullptr);
    void apply(const MarkerKind& kind, const std::string& accessibilityText);
    const MarkerLook& look() const noexcept { return look_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    MarkerLook look_;
    bool applied_ = false;
    kit::BusyIndicator* spinner_;
};

// A push button raising one action. A copy button shows "Copied" from a press until 1.5 s after
// the earliest press still running, on the executor's clock.
class SetupActionButton : public kit::StyledButton {
  public:
    SetupActionButton(qt::GuiContext& gui, PerformAction perform, QWidget* parent = nullptr);
    ~SetupActionButton() override;

    void apply(const ActionButtonSpec& spec);
    const ActionButtonSpec& spec() const { return *spec_; }
    bool copied() const;

  private:
    void pressed();
    void relabel();
    void cancelRelabel();

    qt::GuiContext& gui_;
    PerformAction perform_;
    std::optional<ActionButtonSpec> spec_;
    CopyFeedback feedback_;
    std::function<void()> cancelRelabel_;
};

// One checklist line of an open step.
class SetupSubitemRow : public QWidget {
  public:
    SetupSubitemRow(qt::GuiContext& gui, PerformAction perform, QWidget* parent = nullptr);
    void apply(const SubitemRowSpec& spec);
    SetupActionButton* button() const noexcept { return button_; }
    QLabel* title() const noexcept { return title_; }

  private:
    SubitemRowSpec spec_;
    bool applied_ = false;
    kit::SymbolIcon* icon_;
    QLabel* title_;
    QLabel* detail_;
    SetupActionButton* button_;
};

// One paired iPhone.
class SetupClientRow : public QWidget {
  public:
    explicit SetupClientRow(QWidget* parent = nullptr);
    void apply(const ClientRowSpec& spec);
    QLabel* title() const noexcept { return title_; }
    kit::SymbolIcon* dot() const noexcept { return dot_; }

  private:
    ClientRowSpec spec_;
    bool applied_ = false;
    kit::SymbolIcon* dot_;
    QLabel* title_;
    QLabel* detail_;
    QLabel* connected_;
};

// The app tile of a permission step; a drag carries the folder `locate` names when it starts.
class PermissionDragSource : public QWidget {
  public:
    using Locate = std::function<std::filesystem::path(DragSourceSpec::Carries)>;
    PermissionDragSource(Locate locate, QWidget* parent = nullptr);
    void apply(const DragSourceSpec& spec);
    // The URL a drag would carry now.
    QUrl dragURL() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    Locate locate_;
    DragSourceSpec spec_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* caption_;
    QPoint pressAt_;
};

}  // namespace corvane::host::ui
