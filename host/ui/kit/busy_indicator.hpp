// An indeterminate progress indicator: a ring of spokes that turns while animations are on and
// stands still while they are off.
#pragma once

#include <QTimer>
#include <QWidget>

#include "kit/buttons.hpp"

namespace corvane::host::ui::kit {

class BusyIndicator : public QWidget {
  public:
    explicit BusyIndicator(ControlSize size = ControlSize::small, QWidget* parent = nullptr);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int side_;
    int phase_ = 0;
    QTimer timer_;
};

}  // namespace corvane::host::ui::kit
