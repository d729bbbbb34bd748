// The path object: one file name kept whole and in its four parts, so that a caller can replace
// one part (force an extension, move to the documents folder, take a name from the settings) and
// always have the composed full path at hand. Linux rules: "/" separates folders, a "\" in a
// text (as in a path stored by the Windows program) is read as "/", and the drive part is always
// empty, since ":" is an ordinary character in file names. No Qt. A path object is a plain value
// used by one thread at a time.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace base {

struct FileDialogHelper {
    // Capacities of the fields in characters, the terminator not counted: the composed path and
    // the parts copied into it.
    static constexpr size_t kMaxPath = 259;
    static constexpr size_t kMaxPart = 258;

    std::u16string fullPath;  // drive + folder + name + extension
    std::u16string drive;     // always empty on Linux
    std::u16string folder;    // always ends with "/"; absolute or relative as given
    std::u16string name;      // after the last separator, up to the extension
    std::u16string extension; // from the last "." of the last component, dot included, or empty
};

// Every operation below returns S_OK, or E_TEXT_CUT when a text had to be cut to its capacity
// (the cut path is kept, as everywhere in the program; a caller about to write a file may want
// to refuse it).

// Clears p and sets it to the program's own executable (/proc/self/exe).
Result InitPath(FileDialogHelper& p);
// Takes text apart into folder, name and extension. A text without any separator is a name in
// the current directory; a text ending with a separator is a folder without name or extension.
Result SetFullPath(FileDialogHelper& p, std::u16string_view text);
// Keeps name and extension and takes the folder from text, which is read as a full path: a text
// without a trailing separator loses its last component (it is read as a name).
Result SetFolder(FileDialogHelper& p, std::u16string_view text);
Result SetName(FileDialogHelper& p, std::u16string_view text);
Result SetExtension(FileDialogHelper& p, std::u16string_view text);
// p takes q's full path apart as its own.
Result CopyPath(FileDialogHelper& p, const FileDialogHelper& q);
// Rebuilds the full path from the parts.
Result Compose(FileDialogHelper& p);

// The user's documents folder as QStandardPaths::DocumentsLocation finds it on Linux:
// XDG_DOCUMENTS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config without XDG_CONFIG_HOME), its
// "$HOME" expanded, else $HOME/Documents; $HOME falls back to the password database. No trailing
// separator. Empty when no home folder can be found.
std::u16string DocumentsFolder();
// Moves p into documents (a trailing separator is added when missing). E_FAIL when documents is
// empty; p is then unchanged.
Result SetDocumentsFolder(FileDialogHelper& p, std::u16string_view documents);
// The same with DocumentsFolder().
Result SetDocumentsFolder(FileDialogHelper& p);

// Creates every missing folder on the way to p's folder, without changing the process's current
// directory (a relative folder is taken from it). Folders already created stay when a later one
// fails. S_OK when the last folder was created, S_FALSE when it existed already, E_FAIL when a
// folder could not be created or a component exists but is not a folder.
Result EnsureFolderExists(const FileDialogHelper& p);

// Moves the file named by `from` to p's full path, replacing a file that is there. S_OK or E_FAIL
// (also across file systems: the file is never copied).
Result MoveFileTo(const FileDialogHelper& p, const FileDialogHelper& from);

// One entry of an open or save dialog's filter list.
struct FileDialogFilter {
    std::u16string description; // "VRKD files (*.VRKD)"
    std::u16string pattern;     // "*.VRKD"
};

// The filter list of the file dialog for a path whose extension is `extension`, in this order:
// the extension itself; each extension of `extensionList` (separated by line feeds, carriage
// returns, commas or semicolons; blanks around them ignored); for a picture extension (.bmp,
// .jpg, .tif, .gif, compared ignoring case and symbols) ".jpg", ".bmp", ".tif", ".gif"; and last
// the entry for all files, "(*)" with the pattern "*". Without a name and an extension the list
// holds only the entry for all files. The texts of all entries together stay within 1024
// characters, the all-files entry included: an entry that would not fit whole is left out.
std::vector<FileDialogFilter> BuildFileDialogFilters(std::u16string_view name,
                                                     std::u16string_view extension,
                                                     std::u16string_view extensionList);

// Upper-cases a text (ASCII and Latin-1 letters), as the dialog does with the proposed extension.
std::u16string UpperCaseText(std::u16string_view text);

// Gives p the extension unless p's extension is already that one in other letter case (a file
// chosen as "run.REC" keeps its name, so the file that exists is the one used). S_OK or
// E_TEXT_CUT as SetExtension.
Result AddExtension(FileDialogHelper& p, std::u16string_view extension);

// The name (with extension) of the regular file in folder whose name is `name` and whose
// extension equals `extension` ignoring letter case, as the folder holds it: the exact spelling
// when it exists, else the first match in sorted order. Empty when there is none or the folder
// cannot be read.
std::u16string FindNameOnDisk(std::u16string_view folder, std::u16string_view name,
                              std::u16string_view extension);

// What an open or save dialog is started with; built from a path object by PrepareFileDialog.
struct FileDialogRequest {
    int mode = 0;                 // 0 open an existing file, 1 save, 2 open with "*" as name
    std::u16string initialFolder; // drive + folder of the path
    std::u16string proposedName;  // name + extension as on disk, "*" in mode 2
    std::u16string defaultSuffix; // the proposed extension without its dot
    std::vector<FileDialogFilter> filters; // the first one is selected
};

// Builds the request for mode from p and the optional extension list, upper-casing p's extension
// in p itself as the dialog has always done. The proposed name is the file as the folder holds
// it (FindNameOnDisk: a case-sensitive file system has no "set.VRKD" beside "set.vrkd"), or, for
// a file that does not exist, p's name with its extension as p had it before upper-casing; the
// default suffix follows the proposal. E_FAIL for a mode other than 0, 1 and 2.
Result PrepareFileDialog(FileDialogHelper& p, int mode, std::u16string_view extensionList,
                         FileDialogRequest& request);

} // namespace base
