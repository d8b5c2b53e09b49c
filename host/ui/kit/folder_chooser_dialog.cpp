/*
 * Opens a window-modal panel and turns its finished signal into one call of the completion, with
 * the chosen path or with nullopt. choose() returns at once. The panel deletes itself on closing,
 * and the QPointer in panel_ then becomes null by itself.
 */
#include "kit/folder_chooser_dialog.hpp"

#include <QFileDialog>
#include <memory>

#include "kit/text.hpp"

namespace corvane::host::ui::kit {

void FolderChooserDialog::choose(const Texts& texts, Completion completion) {
    auto* panel = new QFileDialog(window_);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setFileMode(QFileDialog::Directory);
    // Qt's own panel, so that "no new folders" holds on every desktop.
    panel->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly |
                      QFileDialog::DontUseNativeDialog);
    panel->setWindowTitle(toQString(texts.title));
    panel->setAccessibleDescription(toQString(texts.message));
    panel->setToolTip(plainToolTip(toQString(texts.message)));
    panel->setLabelText(QFileDialog::Accept, withoutMnemonic(toQString(texts.prompt)));
    // On the heap because the lambda is not mutable: its captured pointer is const, the bool
    // behind it is not.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(panel, &QFileDialog::finished, panel,
                     [panel, answered, completion = std::move(completion)](int result) {
                         // Set before the completion runs, so a second finished signal, even one
                         // raised from inside the completion, is ignored.
                         if (std::exchange(*answered, true)) return;
                         const QStringList chosen = panel->selectedFiles();
                         if (result != QDialog::Accepted || chosen.isEmpty()) {
                             completion(std::nullopt);
                             return;
                         }
                         completion(std::filesystem::path(chosen.front().toStdString()));
                     });
    panel_ = panel;
    panel->open();
}

}  // namespace corvane::host::ui::kit
