// A label counting down to a moment, on the GUI context's clock: "m:ss", or "h:mm:ss" while an
// hour or more is left, and "0:00" once the moment has passed.
#pragma once

#include <QLabel>
#include <chrono>
#include <functional>
#include <optional>

#include "corvane/platform/clock.hpp"
#include "corvane/qt/gui_executor.hpp"

namespace corvane::host::ui::kit {

// The countdown text for `remaining` (whole seconds, rounded down; a negative time reads 0:00).
QString countdownText(std::chrono::nanoseconds remaining);

class CountdownLabel : public QLabel {
  public:
    explicit CountdownLabel(qt::GuiContext& gui, QWidget* parent = nullptr);
    ~CountdownLabel() override;

    // Counts down to `deadline`; none clears the text.
    void setDeadline(std::optional<WallTime> deadline);
    const std::optional<WallTime>& deadline() const noexcept { return deadline_; }

  private:
    void tick();
    void cancelTick();

    qt::GuiContext& gui_;
    std::optional<WallTime> deadline_;
    std::function<void()> cancelTick_;
};

}  // namespace corvane::host::ui::kit
