// The desktop's folder panel: one existing folder, no new folders, opened with `open()` over a
// window, answering once when it closes.
#pragma once

#include <QPointer>
#include <QWidget>

#include "corvane/host/folder_chooser.hpp"

class QFileDialog;

namespace corvane::host::ui::kit {

class FolderChooserDialog final : public FolderChooser {
  public:
    explicit FolderChooserDialog(QWidget& window) : window_(&window) {}

    void choose(const Texts& texts, Completion completion) override;
    // The panel open now, if any.
    QFileDialog* openPanel() const { return panel_; }

  private:
    QPointer<QWidget> window_;
    QPointer<QFileDialog> panel_;
};

}  // namespace corvane::host::ui::kit
