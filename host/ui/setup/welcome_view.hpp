// The welcome face: the app icon, the title and one sentence, the features setup turns on, and
// one action area (move, starting, a service problem, or Get Started), in a column at most 460
// points wide centred in the window.
#pragma once

#include <QWidget>
#include <optional>

#include "corvane/qt/gui_executor.hpp"
#include "setup/setup_row.hpp"
#include "setup/welcome_model.hpp"

class QLabel;
class QVBoxLayout;

namespace corvane::host::ui {

class WelcomeView : public QWidget {
  public:
    WelcomeView(qt::GuiContext& gui, PerformAction perform, QWidget* parent = nullptr);

    void apply(const WelcomeSpec& spec);
    const WelcomeSpec& spec() const noexcept { return spec_; }
    // Return presses "Get Started" on the default area.
    QAbstractButton* defaultButton() const;

    QWidget* column() const noexcept { return column_; }
    SetupActionButton* button() const noexcept { return button_; }
    QLabel* caption() const noexcept { return caption_; }
    QLabel* statusText() const noexcept { return statusText_; }
    QWidget* features() const noexcept { return features_; }

  private:
    std::optional<WelcomeSpec> applied_;
    WelcomeSpec spec_;
    QWidget* column_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* features_;
    QVBoxLayout* featureRows_;
    QLabel* footnote_;
    QWidget* areaSpace_;
    QWidget* statusRow_;
    QWidget* spinner_;
    QLabel* statusText_;
    SetupActionButton* button_;
    QLabel* caption_;
};

}  // namespace corvane::host::ui
