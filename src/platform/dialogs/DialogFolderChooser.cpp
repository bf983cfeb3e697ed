/*
 * Shows a Qt file dialog limited to folders, with the panel's prompt on its accept button. It
 * returns the one selected path, or nothing when the user cancels or the selection comes back
 * empty.
 */
#include "platform/dialogs/DialogFolderChooser.h"

#include <QFileDialog>

namespace harkwell {

std::optional<QString> DialogFolderChooser::chooseFolder(QWidget* parent, const FolderPanel& panel)
{
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, panel.prompt);
    if (!panel.message.isEmpty())
        dialog.setWindowTitle(panel.message);
    // An empty start folder leaves the starting folder to the dialog.
    if (!panel.startFolder.isEmpty())
        dialog.setDirectory(panel.startFolder);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}

}  // namespace harkwell
