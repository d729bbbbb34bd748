// The open and save dialogs of the program on QFileDialog, driven by a path object. UI thread only.
#pragma once

#include "base/file_dialog_helper.h"
#include "platform/result.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

// Dialog modes.
inline constexpr int kOpenExistingFile = 0;
inline constexpr int kSaveFile = 1;
inline constexpr int kOpenAnyName = 2; // open, with the pattern "*" as the proposed name

// What the dialog is shown with, in Qt's terms.
struct FileDialogSettings {
    QWidget* owner = nullptr;
    int mode = kOpenExistingFile;
    QString title;
    QString initialFolder;
    QString proposedName;
    QString defaultSuffix;
    QStringList nameFilters; // in order; the first is selected
};

// Qt name filters of the entries, in order ("VRKD files (*.VRKD)", ..., "(*)").
QStringList NameFilters(const std::vector<base::FileDialogFilter>& filters);

// Shows the dialog for p: started in p's folder with p's name and extension proposed (the
// extension upper-cased in p itself), the filter list of BuildFileDialogFilters with
// extensionList (extensions with dots, separated by line feeds, carriage returns, commas or
// semicolons; may be empty). In save mode the missing folders of p are created first.
// S_OK when the user chose a file (p then holds it, or E_TEXT_CUT when its path had to be cut);
// E_FAIL when the user cancelled or for an unknown mode.
Result RunFileDialog(base::FileDialogHelper& p, QWidget* owner, int mode, const QString& title,
                     const QString& extensionList = {});

// Test seam: a runner that stands in for the dialog, returning the chosen full path or nullopt
// for a cancel. An empty function restores QFileDialog. Set it on the UI thread.
using FileDialogRunner = std::function<std::optional<QString>(const FileDialogSettings&)>;
void SetFileDialogRunner(FileDialogRunner runner);
