/*
 * Asks the user for a file and writes the answer back into a path object. RunFileDialog has the
 * path object prepare a request, turns it into Qt's terms and passes these settings either to the
 * runner set by SetFileDialogRunner or to ShowQFileDialog. Both answer with a full path or
 * nullopt, so the code after the dialog is the same for both.
 */
#include "ui/file_dialog.h"
#include "ui/qt_text.h"

#include <QFileDialog>

namespace {

FileDialogRunner& Runner()
{
    // Empty until a runner is set, and an empty function converts to false in RunFileDialog, which
    // then shows QFileDialog.
    static FileDialogRunner runner;
    return runner;
}

std::optional<QString> ShowQFileDialog(const FileDialogSettings& s)
{
    QFileDialog dialog(s.owner, s.title, s.initialFolder);
    dialog.setAcceptMode(s.mode == kSaveFile ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(s.mode == kOpenExistingFile ? QFileDialog::ExistingFile
                                                   : QFileDialog::AnyFile);
    // The save has never asked before replacing a file: callers keep their own backups.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters(s.nameFilters);
    if (!s.nameFilters.isEmpty()) {
        dialog.selectNameFilter(s.nameFilters.front());
    }
    dialog.setDefaultSuffix(s.defaultSuffix);
    if (!s.proposedName.isEmpty()) {
        dialog.selectFile(s.proposedName);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front();
}

} // namespace

QStringList NameFilters(const std::vector<base::FileDialogFilter>& filters)
{
    QStringList names;
    for (const base::FileDialogFilter& f : filters) {
        // The description carries the pattern in parentheses, which is where Qt reads it.
        names.push_back(ToQString(f.description));
    }
    return names;
}

Result RunFileDialog(base::FileDialogHelper& p, QWidget* owner, int mode, const QString& title,
                     const QString& extensionList)
{
    base::FileDialogRequest request;
    // Comes before any folder is created, so a request that cannot be prepared leaves the disk as
    // it was.
    if (Failed(base::PrepareFileDialog(p, mode, extensionList.toStdU16String(), request))) {
        return E_FAIL;
    }
    // The result is dropped on purpose: the dialog is still shown when the folder cannot be
    // created.
    if (mode == kSaveFile) {
        (void)base::EnsureFolderExists(p);
    }
    FileDialogSettings settings;
    settings.owner = owner;
    settings.mode = mode;
    settings.title = title;
    settings.initialFolder = ToQString(request.initialFolder);
    settings.proposedName = ToQString(request.proposedName);
    settings.defaultSuffix = ToQString(request.defaultSuffix);
    settings.nameFilters = NameFilters(request.filters);
    const std::optional<QString> chosen = Runner() ? Runner()(settings) : ShowQFileDialog(settings);
    // An empty path counts as a cancel, so SetFullPath is not reached.
    if (!chosen || chosen->isEmpty()) {
        return E_FAIL;
    }
    return base::SetFullPath(p, chosen->toStdU16String());
}

void SetFileDialogRunner(FileDialogRunner runner)
{
    Runner() = std::move(runner);
}
