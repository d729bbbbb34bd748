/*
 * Splits a file path into drive, folder, name and extension, edits those parts and derives from
 * them what a file dialog needs. SetFullPath does the splitting and Compose joins the parts into
 * fullPath again; the setters end in Compose, and code that changes a part directly must call it
 * too. PrepareFileDialog looks the file up on disk, then fills the request with folder, proposed
 * name, suffix and filters. The state lives in the object passed in, and only EnsureFolderExists
 * and MoveFileTo change the disk.
 */
#include "base/file_dialog_helper.h"

#include "platform/text_codec.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

bool IsSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// At most max characters of text, never ending inside a surrogate pair; cut reports a loss.
std::u16string Bounded(std::u16string_view text, size_t max, bool& cut)
{
    text = text.substr(0, text.find(u'\0')); // a text ends at its terminator
    if (text.size() <= max) {
        return std::u16string(text);
    }
    // The flag is set on a loss but not cleared otherwise, so the caller must start it at false.
    cut = true;
    return std::u16string(CutUtf16(text, max));
}

std::u16string CurrentDirectory()
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer)) {
        return FromUtf8(buffer);
    }
    // The current directory has been removed or is out of reach: the name stays relative.
    return u".";
}

Result Done(bool cut)
{
    return cut ? E_TEXT_CUT : S_OK;
}

std::string SystemPath(std::u16string_view path)
{
    return ToUtf8(path);
}

// HOME goes first, and an empty value counts as unset; the account entry of the effective user is
// the fallback. The result is empty when neither gives a folder.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && *home) {
        return home;
    }
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
}

// XDG_DOCUMENTS_DIR from the user-dirs file: a line XDG_DOCUMENTS_DIR="$HOME/Documents" or
// XDG_DOCUMENTS_DIR="/absolute/path". Empty when the file or the line is missing.
std::string UserDirsDocuments(const std::string& home)
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::string config =
        configHome && *configHome ? std::string(configHome) : home + "/.config";
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    std::string found;
    while (std::getline(file, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 18, "XDG_DOCUMENTS_DIR=") != 0) {
            continue;
        }
        std::string value = line.substr(start + 18);
        const size_t end = value.find_last_not_of(" \t\r");
        value = end == std::string::npos ? std::string() : value.substr(0, end + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // With the home /home/u, "$HOME/Texts" becomes /home/u/Texts, and a relative value is
        // placed under the home as well. An empty value stays empty, which makes DocumentsFolder
        // use its default.
        if (value.compare(0, 5, "$HOME") == 0) {
            value = home + value.substr(5);
        } else if (!value.empty() && value.front() != '/') {
            value = home + "/" + value;
        }
        found = value; // the last assignment wins, as in a shell
    }
    // The size test keeps a lone "/", the root folder, from becoming empty.
    while (found.size() > 1 && found.back() == '/') {
        found.pop_back();
    }
    return found;
}

// The dot and other ASCII punctuation are left out and capitals lowered before the comparison:
// ".JPG" matches as jpg, while ".jpeg" does not match.
bool IsPictureExtension(std::u16string_view extension)
{
    std::u16string letters;
    for (char16_t c : extension) {
        if (c >= u'A' && c <= u'Z') {
            letters.push_back(static_cast<char16_t>(c - u'A' + u'a'));
        } else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c >= 0x80) {
            letters.push_back(c);
        }
    }
    return letters == u"bmp" || letters == u"jpg" || letters == u"tif" || letters == u"gif";
}

// The first character is skipped as the dot, so the extension must not be empty: ".bmp" gives the
// description "bmp files (*.bmp)" and the pattern "*.bmp".
FileDialogFilter FilterFor(std::u16string_view extension)
{
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on chains of operator+.
    FileDialogFilter f;
    f.description.append(extension.substr(1)).append(u" files (*").append(extension).append(u")");
    f.pattern.append(u"*").append(extension);
    return f;
}

// Length of an entry in the platform's filter text: description, separator, pattern, separator.
size_t EntryLength(const FileDialogFilter& f)
{
    return f.description.size() + f.pattern.size() + 2;
}

} // namespace

Result InitPath(FileDialogHelper& p)
{
    p = FileDialogHelper{};
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return E_FAIL;
    }
    bool cut = false;
    // readlink writes no terminator, so the text is taken by its length n.
    const std::u16string exe = Bounded(FromUtf8(std::string_view(buffer, static_cast<size_t>(n))),
                                       FileDialogHelper::kMaxPath, cut);
    const Result r = SetFullPath(p, exe);
    return cut && Succeeded(r) ? E_TEXT_CUT : r;
}

// Splits "/home/u/plot.bmp" into the folder "/home/u/", the name "plot" and the extension ".bmp";
// a text that ends in a separator is all folder. The drive is left empty. The parts are emptied
// before the text is read, so the text must not be a view of one of them.
Result SetFullPath(FileDialogHelper& p, std::u16string_view text)
{
    p.drive.clear();
    p.folder.clear();
    p.name.clear();
    p.extension.clear();
    bool cut = false;
    std::u16string t;
    text = text.substr(0, text.find(u'\0'));
    bool hasSeparator = false;
    for (char16_t c : text) {
        hasSeparator = hasSeparator || IsSeparator(c);
    }
    if (hasSeparator) {
        t = Bounded(text, FileDialogHelper::kMaxPart, cut);
    } else {
        // A bare name is placed in the current directory, while a text with a separator is taken
        // as given, so "a/b" stays relative. An empty text yields the current directory as folder,
        // without a name.
        std::u16string base = CurrentDirectory();
        if (base.empty() || base.back() != u'/') {
            base.push_back(u'/');
        }
        base.append(text);
        t = Bounded(base, FileDialogHelper::kMaxPart, cut);
    }
    for (char16_t& c : t) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    if (!t.empty() && t.back() != u'/') {
        // The search runs backwards and stops at the last slash, so a dot in a folder name starts
        // no extension. The last dot counts: "a.tar.gz" gives the name "a.tar" and the extension
        // ".gz", and ".profile" is all extension.
        for (size_t i = t.size(); i-- > 0;) {
            if (t[i] == u'/') {
                break;
            }
            if (t[i] == u'.') {
                p.extension = t.substr(i);
                t.resize(i);
                break;
            }
        }
        const size_t slash = t.rfind(u'/');
        if (slash == std::u16string::npos) {
            p.name = t;
            t.clear();
        } else {
            p.name = t.substr(slash + 1);
            t.resize(slash + 1);
        }
    }
    p.folder = t;
    // The folder leaves here ending in a slash, since Compose joins the parts without adding one.
    if (p.folder.empty() || p.folder.back() != u'/') {
        p.folder.push_back(u'/');
    }
    const Result r = Compose(p);
    return cut && Succeeded(r) ? E_TEXT_CUT : r;
}

// SetFullPath empties and refills the parts, so name and extension are set aside first and put
// back afterwards. The text should end in a separator: "/a/b/" gives the folder "/a/b/", but
// "/a/b" gives "/a/", because "b" is split off as a file name and then replaced.
Result SetFolder(FileDialogHelper& p, std::u16string_view text)
{
    const std::u16string name = p.name;
    const std::u16string extension = p.extension;
    const Result r = SetFullPath(p, text);
    p.name = name;
    p.extension = extension;
    const Result c = Compose(p);
    return Failed(r) ? r : c;
}

Result SetName(FileDialogHelper& p, std::u16string_view text)
{
    bool cut = false;
    p.name = Bounded(text, FileDialogHelper::kMaxPart, cut);
    const Result r = Compose(p);
    return cut ? E_TEXT_CUT : r;
}

// The text is stored as it stands, so it must bring its own dot.
Result SetExtension(FileDialogHelper& p, std::u16string_view text)
{
    bool cut = false;
    p.extension = Bounded(text, FileDialogHelper::kMaxPart, cut);
    const Result r = Compose(p);
    return cut ? E_TEXT_CUT : r;
}

Result CopyPath(FileDialogHelper& p, const FileDialogHelper& q)
{
    const std::u16string full = q.fullPath; // p and q may be the same object
    return SetFullPath(p, full);
}

// Only fullPath is limited to kMaxPath here; the parts keep their full text. A cut is reported
// through the result.
Result Compose(FileDialogHelper& p)
{
    bool cut = false;
    p.fullPath =
        Bounded(p.drive + p.folder + p.name + p.extension, FileDialogHelper::kMaxPath, cut);
    return Done(cut);
}

std::u16string DocumentsFolder()
{
    const std::string home = HomeFolder();
    if (home.empty()) {
        return {};
    }
    std::string documents = UserDirsDocuments(home);
    if (documents.empty()) {
        documents = home + (home.back() == '/' ? "Documents" : "/Documents");
    }
    return FromUtf8(documents);
}

Result SetDocumentsFolder(FileDialogHelper& p, std::u16string_view documents)
{
    if (documents.empty()) {
        return E_FAIL;
    }
    std::u16string folder(documents);
    // Without the closing separator SetFolder would take the last folder for a file name and drop
    // it.
    if (!IsSeparator(folder.back())) {
        folder.push_back(u'/');
    }
    return SetFolder(p, folder);
}

Result SetDocumentsFolder(FileDialogHelper& p)
{
    return SetDocumentsFolder(p, DocumentsFolder());
}

// Creates the missing folders from the outermost inwards. The result speaks of the innermost one:
// S_OK when it was created, S_FALSE when it was there already or the path names no folder below
// the root. On E_FAIL the folders created so far remain.
Result EnsureFolderExists(const FileDialogHelper& p)
{
    const std::string folder = SystemPath(p.drive + p.folder);
    std::string path;
    size_t pos = 0;
    if (!folder.empty() && folder.front() == '/') {
        path = "/";
        pos = 1;
    }
    Result last = S_FALSE;
    while (pos < folder.size()) {
        const size_t slash = folder.find('/', pos);
        const size_t end = slash == std::string::npos ? folder.size() : slash;
        if (end > pos) {
            path.append(folder, pos, end - pos);
            if (::mkdir(path.c_str(), 0777) == 0) {
                last = S_OK;
            } else {
                struct stat st {};
                // errno is tested first because stat may overwrite it. An existing entry passes
                // only if it is a folder or a link to one; a plain file of that name ends the
                // walk.
                if (errno != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    return E_FAIL;
                }
                last = S_FALSE;
            }
            path.push_back('/');
        }
        pos = end + 1;
    }
    return last;
}

// The first argument is the target and the second the source. rename replaces an existing target
// file and fails when the two lie on different file systems. Neither object is changed.
Result MoveFileTo(const FileDialogHelper& p, const FileDialogHelper& from)
{
    if (p.fullPath.empty() || from.fullPath.empty()) {
        return E_FAIL;
    }
    const std::string target = SystemPath(p.fullPath);
    const std::string source = SystemPath(from.fullPath);
    return ::rename(source.c_str(), target.c_str()) == 0 ? S_OK : E_FAIL;
}

// Covers ASCII and the Latin-1 letters; 0xF7 is the division sign and has no capital, and the
// capital of 0xFF lies outside Latin-1 at 0x178. One unit replaces one unit, so the length stays
// the same, which FindNameOnDisk relies on.
std::u16string UpperCaseText(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
            c = static_cast<char16_t>(c - 0x20);
        } else if (c == 0xFF) {
            c = 0x178;
        }
    }
    return out;
}

std::vector<FileDialogFilter> BuildFileDialogFilters(std::u16string_view name,
                                                     std::u16string_view extension,
                                                     std::u16string_view extensionList)
{
    static constexpr size_t kFilterCapacity = 1024;
    const FileDialogFilter all{u"(*)", u"*"};
    std::vector<FileDialogFilter> filters;
    // The space of the closing "(*)" entry, 3 + 1 + 2 = 6 units, is counted from the start so that
    // it still fits after the others. A ".bmp" entry takes 17 + 5 + 2 = 24.
    size_t used = EntryLength(all);
    auto add = [&](std::u16string_view e) {
        if (e.size() < 2) {
            return; // no text after the dot to describe
        }
        FileDialogFilter f = FilterFor(e);
        // An entry that does not fit is left out, but a shorter one after it may still be added.
        if (used + EntryLength(f) <= kFilterCapacity) {
            used += EntryLength(f);
            filters.push_back(std::move(f));
        }
    };
    if (!name.empty() || !extension.empty()) {
        add(extension);
        size_t start = 0;
        // The list ".csv; .txt" yields ".csv" and ".txt". An empty list runs the loop once, with
        // an empty item that add drops.
        while (start <= extensionList.size()) {
            size_t end = extensionList.find_first_of(u"\n\r,;", start);
            if (end == std::u16string_view::npos) {
                end = extensionList.size();
            }
            std::u16string_view item = extensionList.substr(start, end - start);
            while (!item.empty() && (item.front() == u' ' || item.front() == u'\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == u' ' || item.back() == u'\t')) {
                item.remove_suffix(1);
            }
            add(item);
            start = end + 1;
        }
        if (IsPictureExtension(extension)) {
            for (std::u16string_view picture : {u".jpg", u".bmp", u".tif", u".gif"}) {
                add(picture);
            }
        }
    }
    filters.push_back(all);
    return filters;
}

Result PrepareFileDialog(FileDialogHelper& p, int mode, std::u16string_view extensionList,
                         FileDialogRequest& request)
{
    // Tested before anything is written, so a refused mode leaves both p and the request as they
    // were.
    if (mode < 0 || mode > 2) {
        return E_FAIL;
    }
    request = FileDialogRequest{};
    request.mode = mode;
    request.initialFolder = p.drive + p.folder;
    std::u16string proposedExtension = p.extension;
    if (!p.name.empty() || !p.extension.empty()) {
        // The lookup comes before the extension is put in capitals, so that a file spelt exactly
        // as in p is preferred. With "data.csv" in p and "data.Csv" on disk, the dialog is offered
        // "data.Csv" with the suffix "Csv", while p ends up with ".CSV".
        const std::u16string onDisk = FindNameOnDisk(request.initialFolder, p.name, p.extension);
        if (!onDisk.empty()) {
            proposedExtension = onDisk.substr(p.name.size());
        }
        p.extension = UpperCaseText(p.extension);
        Compose(p);
        request.proposedName = p.name;
        request.proposedName.append(proposedExtension);
    }
    request.filters = BuildFileDialogFilters(p.name, p.extension, extensionList);
    if (!proposedExtension.empty()) {
        request.defaultSuffix = proposedExtension.substr(1);
    }
    // Mode 2 offers "*" in place of a file name; the folder, filters and suffix prepared above
    // stay in the request.
    if (mode == 2) {
        request.proposedName.assign(1, u'*');
    }
    return S_OK;
}

// An extension that differs only in case keeps its present spelling. A different one is replaced,
// not appended to: ".txt" in p and ".csv" given leave ".csv".
Result AddExtension(FileDialogHelper& p, std::u16string_view extension)
{
    if (!p.extension.empty() && UpperCaseText(p.extension) == UpperCaseText(extension)) {
        return Compose(p);
    }
    return SetExtension(p, extension);
}

// Matches the name exactly and the extension without regard to case, and returns the spelling used
// on disk. The result is empty when nothing matches or the folder cannot be opened.
std::u16string FindNameOnDisk(std::u16string_view folder, std::u16string_view name,
                              std::u16string_view extension)
{
    if (name.empty() && extension.empty()) {
        return {};
    }
    const std::string dir = SystemPath(folder.empty() ? std::u16string_view(u"./") : folder);
    const std::u16string wanted = std::u16string(name) + std::u16string(extension);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        return {};
    }
    const std::u16string upperExtension = UpperCaseText(extension);
    std::u16string best;
    for (const std::filesystem::directory_entry& entry : it) {
        std::error_code typeError;
        if (!entry.is_regular_file(typeError)) {
            continue;
        }
        const std::u16string found = FromUtf8(entry.path().filename().string());
        // The length test comes first: it guarantees that the substr below starts within the found
        // name.
        if (found.size() != wanted.size() || found.compare(0, name.size(), name) != 0 ||
            UpperCaseText(std::u16string_view(found).substr(name.size())) != upperExtension) {
            continue;
        }
        if (found == wanted) {
            return found;
        }
        // Directory entries come in no fixed order, so among several spellings the smallest is
        // kept: "data.CSV" wins over "data.Csv" on each run.
        if (best.empty() || found < best) {
            best = found;
        }
    }
    return best;
}

} // namespace base
