/*
 * Exercises the path helper from splitting a text into parts, through replacing parts and touching
 * real folders, to the filters and names prepared for a file dialog. Most tests fill a helper with
 * SetFullPath, change one part through a setter and then check both the parts and the recomposed
 * fullPath. Tests that need files work in a TempFolder of their own. The environment and the
 * working directory belong to the whole process, so changed variables are put back by ScopedEnv
 * and the folder test compares the directory before and after.
 */
#include "base/file_dialog_helper.h"

#include "platform/text_codec.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string U8(const std::u16string& s)
{
    return ToUtf8(s);
}

// Gives the working directory in the form of a folder part, which ends with a separator. The root
// is already "/" and must not become "//", while "/tmp" becomes "/tmp/".
std::u16string Cwd()
{
    char buffer[PATH_MAX];
    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    std::u16string cwd = FromUtf8(buffer);
    if (cwd.back() != u'/') {
        cwd.push_back(u'/');
    }
    return cwd;
}

// The drive is expected to be empty for each path, even one that starts with "C:", and fullPath
// must be exactly the parts joined, so a setter that forgets to recompose it fails here.
void ExpectParts(const base::FileDialogHelper& p, std::u16string_view folder,
                 std::u16string_view name, std::u16string_view extension)
{
    EXPECT_EQ(U8(p.drive), "");
    EXPECT_EQ(U8(p.folder), U8(std::u16string(folder)));
    EXPECT_EQ(U8(p.name), U8(std::u16string(name)));
    EXPECT_EQ(U8(p.extension), U8(std::u16string(extension)));
    EXPECT_EQ(U8(p.fullPath), U8(p.drive + p.folder + p.name + p.extension));
}

// The extension starts at the last dot after the last separator and keeps that dot: "/a/b.tar.gz"
// splits into "b.tar" and ".gz", and "/a/.profile" has no name at all. A bare file name gets the
// working directory as its folder, but "sub/report.txt" stays relative.
TEST(FileDialogHelperTest, SetFullPathTakesPathsApart)
{
    struct Case {
        std::u16string text, folder, name, extension;
    };
    const Case cases[] = {
        // The dot of a folder name is no extension.
        {u"/data/run.1/file", u"/data/run.1/", u"file", u""},
        // A path stored by the Windows program: "\" read as "/", and ":" is no drive.
        {u"C:\\data\\run.1\\file", u"C:/data/run.1/", u"file", u""},
        {u"\\\\server\\share\\x.vrkd", u"//server/share/", u"x", u".vrkd"},
        {u"//server/share/x.vrkd", u"//server/share/", u"x", u".vrkd"},
        {u"C:\\dir\\", u"C:/dir/", u"", u""},
        {u"/dir/", u"/dir/", u"", u""},
        {u"/a/b.tar.gz", u"/a/", u"b.tar", u".gz"},
        {u"/a/.profile", u"/a/", u"", u".profile"},
        {u"/a/name.", u"/a/", u"name", u"."},
        {u"sub/report.txt", u"sub/", u"report", u".txt"},
        {u"/", u"/", u"", u""},
        {u"report.txt", Cwd(), u"report", u".txt"},
        {u"", Cwd(), u"", u""},
    };
    for (const Case& c : cases) {
        // Failures inside ExpectParts report the same lines for each case, so the trace adds the
        // input.
        SCOPED_TRACE(U8(c.text));
        base::FileDialogHelper p;
        EXPECT_EQ(base::SetFullPath(p, c.text), S_OK);
        ExpectParts(p, c.folder, c.name, c.extension);
    }
}

TEST(FileDialogHelperTest, LongTextsAreCutAndSaySo)
{
    base::FileDialogHelper p;
    const std::u16string longName(300, u'n');
    // E_TEXT_CUT still leaves a filled helper: the folder is whole and only the end of the text is
    // lost.
    EXPECT_EQ(base::SetFullPath(p, u"/d/" + longName), E_TEXT_CUT);
    EXPECT_EQ(p.fullPath.size(), base::FileDialogHelper::kMaxPart);
    EXPECT_EQ(p.folder, u"/d/");

    // A part at its limit still fits, the composed path is cut at 259.
    EXPECT_EQ(base::SetFullPath(p, u"/d/x.vrkd"), S_OK);
    // The name fits, yet the path would need 3 + 258 + 5 = 266 characters, so the code reports the
    // cut of fullPath alone.
    EXPECT_EQ(base::SetName(p, std::u16string(258, u'a')), E_TEXT_CUT);
    EXPECT_EQ(p.name.size(), 258u);
    EXPECT_EQ(p.fullPath.size(), base::FileDialogHelper::kMaxPath);

    // A cut never splits a surrogate pair.
    std::u16string pairs;
    // Each round adds two code units, so the loop ends at 300 units, or 150 whole pairs.
    while (pairs.size() < 300) {
        pairs += u"\U0001F600";
    }
    // Dropping the first unit puts the high surrogates at odd indexes. A plain cut to 258 units
    // would end with index 257, a high surrogate without its partner.
    EXPECT_EQ(base::SetName(p, pairs.substr(1)),
              E_TEXT_CUT); // odd start: the cut falls inside a pair
    // 0xD800 to 0xDBFF are the high surrogates, which are valid only with a low one after them.
    EXPECT_FALSE(p.name.back() >= 0xD800 && p.name.back() <= 0xDBFF);
}

TEST(FileDialogHelperTest, PartsAreReplacedAndComposed)
{
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, u"/home/u/data.vrkd"), S_OK);
    // Without a trailing separator the last component is read as a name and dropped.
    EXPECT_EQ(base::SetFolder(p, u"/srv/exports"), S_OK);
    ExpectParts(p, u"/srv/", u"data", u".vrkd");
    EXPECT_EQ(base::SetFolder(p, u"/srv/exports/"), S_OK);
    ExpectParts(p, u"/srv/exports/", u"data", u".vrkd");
    EXPECT_EQ(base::SetName(p, u"run"), S_OK);
    EXPECT_EQ(base::SetExtension(p, u".rec"), S_OK);
    EXPECT_EQ(U8(p.fullPath), "/srv/exports/run.rec");

    base::FileDialogHelper q;
    EXPECT_EQ(base::CopyPath(q, p), S_OK);
    ExpectParts(q, u"/srv/exports/", u"run", u".rec");
    // Source and target are the same object here, so a copy that cleared its target first would
    // lose the path.
    EXPECT_EQ(base::CopyPath(q, q), S_OK);
    EXPECT_EQ(U8(q.fullPath), "/srv/exports/run.rec");
}

TEST(FileDialogHelperTest, ProgramNameWithExtensionInTheDocumentsFolder)
{
    base::FileDialogHelper p;
    ASSERT_EQ(base::InitPath(p), S_OK);
    // The link names the running test program, which gives the expected path without using the
    // helper.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(U8(p.fullPath), exe.string());
    EXPECT_EQ(base::SetDocumentsFolder(p, u"/home/u/Documents"), S_OK);
    EXPECT_EQ(base::SetExtension(p, u".vrkd"), S_OK);
    EXPECT_EQ(U8(p.fullPath), "/home/u/Documents/" + exe.stem().string() + ".vrkd");

    // The snapshot shows that a refused empty folder leaves the earlier path in place.
    const base::FileDialogHelper before = p;
    EXPECT_EQ(base::SetDocumentsFolder(p, u""), E_FAIL);
    EXPECT_EQ(p.fullPath, before.fullPath);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The name is kept as a pointer, so it must outlive the object; the callers pass string
    // literals. Objects in one scope restore their variables in reverse order.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv runs, because the text getenv points to may not
        // survive that call.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that did not exist is removed again, since an empty value is not the same as
        // an absent one.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FileDialogHelperTest, DocumentsFolderFollowsTheUserDirsFile)
{
    const TempFolder folder("q5-home");
    const std::string home = folder.Path().string();
    ScopedEnv homeEnv("HOME", home);
    ScopedEnv configEnv("XDG_CONFIG_HOME", home + "/config");
    // The config folder does not exist yet, so this is the fallback used when there is no
    // user-dirs file.
    EXPECT_EQ(U8(base::DocumentsFolder()), home + "/Documents");

    fs::create_directories(home + "/config");
    // The cases cover $HOME being expanded, comments, other keys and leading blanks being skipped,
    // a trailing slash being dropped, and a file without the documents key falling back to the
    // default.
    const struct {
        std::string line, expected;
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home + "/Dokumente"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/x\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs/\"",
         "/srv/docs"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", home + "/Documents"},
    };
    for (const auto& c : cases) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the next call reads this case alone. A result cached from an earlier case would fail.
        std::ofstream(home + "/config/user-dirs.dirs") << c.line << "\n";
        EXPECT_EQ(U8(base::DocumentsFolder()), c.expected) << c.line;
    }
    // The file still holds the last case, which has no documents key, so the overload without a
    // folder argument ends at the default.
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, u"/x/report.txt"), S_OK);
    EXPECT_EQ(base::SetDocumentsFolder(p), S_OK);
    EXPECT_EQ(U8(p.fullPath), home + "/Documents/report.txt");
}

class PathFolderTest : public ::testing::Test {
protected:
    // Turns a path relative to the temporary folder into a split absolute one; nothing is created
    // on disk.
    base::FileDialogHelper PathIn(const std::string& relative)
    {
        base::FileDialogHelper p;
        EXPECT_EQ(base::SetFullPath(p, FromUtf8((dir_ / relative).string())), S_OK);
        return p;
    }
    // Must stay declared before dir_, which is initialised from it.
    TempFolder folder_{"q5-folders"};
    const fs::path dir_ = folder_.Path();
};

TEST_F(PathFolderTest, EnsureFolderExistsCreatesNestedFoldersWithoutChangingDirectory)
{
    const std::u16string cwd = Cwd();
    const base::FileDialogHelper p = PathIn("a/b/c/export.txt");
    EXPECT_EQ(base::EnsureFolderExists(p), S_OK);
    EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir_ / "a/b/c/export.txt"));
    // S_FALSE tells a folder that was already there from one just created, which gives S_OK.
    EXPECT_EQ(base::EnsureFolderExists(p), S_FALSE);
    // Guards against changing the process's directory, which other threads' relative paths use.
    EXPECT_EQ(U8(Cwd()), U8(cwd));

    // A regular file stands where a parent folder is needed, so the nested folders cannot be made.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_EQ(base::EnsureFolderExists(PathIn("file/sub/x.txt")), E_FAIL);
    EXPECT_EQ(U8(Cwd()), U8(cwd));
}

TEST_F(PathFolderTest, MoveFileToReplacesTheTarget)
{
    std::ofstream(dir_ / "new.rec") << "new";
    std::ofstream(dir_ / "old.bak") << "old";
    // The target comes first and the source second. The old target's contents are replaced, and
    // the source name is gone afterwards.
    EXPECT_EQ(base::MoveFileTo(PathIn("old.bak"), PathIn("new.rec")), S_OK);
    EXPECT_FALSE(fs::exists(dir_ / "new.rec"));
    std::ifstream in(dir_ / "old.bak");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(base::MoveFileTo(PathIn("x.bak"), PathIn("missing.rec")), E_FAIL);
}

std::vector<std::string> Descriptions(const std::vector<base::FileDialogFilter>& filters)
{
    std::vector<std::string> out;
    for (const base::FileDialogFilter& f : filters) {
        out.push_back(U8(f.description) + " | " + U8(f.pattern));
    }
    return out;
}

TEST(FileDialogFiltersTest, EntriesInOrder)
{
    using V = std::vector<std::string>;
    // The path's own extension comes first, then the list, then all files. Entries differing only
    // in case both stay. An empty list stands for four image formats, and an empty name leaves
    // just "(*)". Blanks, line breaks, commas and semicolons separate entries, and runs of them
    // add nothing.
    const struct {
        std::u16string name, extension, list;
        V expected;
    } cases[] = {
        {u"set", u".VRKD", u".vrkd",
         V{"VRKD files (*.VRKD) | *.VRKD", "vrkd files (*.vrkd) | *.vrkd", "(*) | *"}},
        {u"shot", u".BMP", u"",
         V{"BMP files (*.BMP) | *.BMP", "jpg files (*.jpg) | *.jpg", "bmp files (*.bmp) | *.bmp",
           "tif files (*.tif) | *.tif", "gif files (*.gif) | *.gif", "(*) | *"}},
        {u"log", u".TXT", u".csv; .tsv\n.dat\r,",
         V{"TXT files (*.TXT) | *.TXT", "csv files (*.csv) | *.csv", "tsv files (*.tsv) | *.tsv",
           "dat files (*.dat) | *.dat", "(*) | *"}},
        {u"", u"", u".vrkd", V{"(*) | *"}},
        {u"noext", u"", u".rec", V{"rec files (*.rec) | *.rec", "(*) | *"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Descriptions(base::BuildFileDialogFilters(c.name, c.extension, c.list)),
                  c.expected)
            << U8(c.extension);
    }
}

TEST(FileDialogFiltersTest, ListStaysWithinItsCapacityAndEndsWithAllFiles)
{
    std::u16string list;
    // An entry such as "ext10 files (*.ext10)" with its pattern costs 21 + 7 + 2 = 30 characters,
    // so a hundred of them far exceed 1024 and the list has to be cut.
    for (int i = 0; i < 100; ++i) {
        list += u".ext" + FromUtf8(std::to_string(i)) + u";";
    }
    const std::vector<base::FileDialogFilter> filters =
        base::BuildFileDialogFilters(u"n", u".vrkd", list);
    size_t total = 0;
    for (const base::FileDialogFilter& f : filters) {
        total += f.description.size() + f.pattern.size() + 2;
    }
    EXPECT_LE(total, 1024u);
    EXPECT_GT(total, 1024u - 40u); // filled, not cut short early
    // The cut falls in the middle of the list: the first entry and the closing all-files entry
    // both survive it.
    EXPECT_EQ(U8(filters.front().pattern), "*.vrkd");
    EXPECT_EQ(U8(filters.back().pattern), "*");
}

TEST(FileDialogFiltersTest, PrepareUpperCasesTheExtensionInThePath)
{
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, u"/home/u/Documents/set.vrkd"), S_OK);
    base::FileDialogRequest request;
    ASSERT_EQ(base::PrepareFileDialog(p, 1, u".vrkd", request), S_OK);
    // The path itself is changed to upper case, while the proposed name and suffix in the request
    // keep the caller's spelling.
    EXPECT_EQ(U8(p.extension), ".VRKD");
    EXPECT_EQ(U8(p.fullPath), "/home/u/Documents/set.VRKD");
    EXPECT_EQ(U8(request.initialFolder), "/home/u/Documents/");
    // No such file: the name as the caller gave it, not one that a case-sensitive file system
    // does not hold.
    EXPECT_EQ(U8(request.proposedName), "set.vrkd");
    EXPECT_EQ(U8(request.defaultSuffix), "vrkd");
    EXPECT_EQ(Descriptions(request.filters),
              (std::vector<std::string>{"VRKD files (*.VRKD) | *.VRKD",
                                        "vrkd files (*.vrkd) | *.vrkd", "(*) | *"}));

    // Mode 2 proposes a wildcard instead of a name, and mode 3 is refused.
    ASSERT_EQ(base::PrepareFileDialog(p, 2, u"", request), S_OK);
    EXPECT_EQ(U8(request.proposedName), "*");
    EXPECT_EQ(base::PrepareFileDialog(p, 3, u"", request), E_FAIL);
    // The last letter leaves Latin-1 when raised: subtracting 0x20 from 0xFF would give 0xDF,
    // another letter, instead of 0x0178.
    EXPECT_EQ(U8(base::UpperCaseText(u".äbc\u00ff")), U8(u".ÄBC\u0178"));
}

} // namespace

// Guards against open dialogs that proposed "test1.VRKD" for the saved "test1.vrkd" (Enter gave
// "File not found" on a case-sensitive file system).
TEST(FileDialogFiltersTest, ProposalIsTheFileAsTheFolderHoldsIt)
{
    const TempFolder temp("q5-proposal");
    const std::filesystem::path dir = temp.Path();
    // "mixed.rec.bak" starts with a name asked for below but must not match it. The two "both"
    // files need a case-sensitive file system.
    for (const char* file :
         {"test1.vrkd", "run.REC", "Mixed.Rec", "mixed.rec.bak", "both.REC", "both.rec"}) {
        std::ofstream(dir / file) << "x";
    }
    std::filesystem::create_directory(dir / "folder.rec");
    const std::u16string folder = FromUtf8(dir.string() + "/");
    // Only the extension is matched without regard to case. For "both.Rec" two files qualify, and
    // "both.REC" wins because "R" sorts before "r".
    const struct {
        const char16_t* path;
        int mode;
        const char* proposed;
        const char* suffix;
    } cases[] = {
        {u"test1.vrkd", 0, "test1.vrkd", "vrkd"}, {u"test1.VRKD", 0, "test1.vrkd", "vrkd"},
        {u"run.rec", 0, "run.REC", "REC"},        {u"Mixed.rec", 1, "Mixed.Rec", "Rec"},
        {u"mixed.rec", 0, "mixed.rec", "rec"},   // the name itself keeps its case
        {u"both.rec", 0, "both.rec", "rec"},     // the exact spelling wins
        {u"both.Rec", 0, "both.REC", "REC"},     // else the first in sorted order
        {u"folder.rec", 0, "folder.rec", "rec"}, // a folder is no file
        {u"new.txt", 1, "new.txt", "txt"},
    };
    for (const auto& c : cases) {
        // A fresh helper for each case, because preparing the dialog rewrites the extension in the
        // path.
        base::FileDialogHelper p;
        ASSERT_EQ(base::SetFullPath(p, folder + c.path), S_OK);
        base::FileDialogRequest request;
        ASSERT_EQ(base::PrepareFileDialog(p, c.mode, u"", request), S_OK);
        EXPECT_EQ(U8(request.proposedName), c.proposed) << U8(c.path);
        EXPECT_EQ(U8(request.defaultSuffix), c.suffix) << U8(c.path);
        // A proposal must name an existing entry, except in the two cases where the folder holds
        // no match.
        EXPECT_TRUE(std::filesystem::exists(dir / U8(request.proposedName)) ||
                    U8(c.path) == "new.txt" || U8(c.path) == "mixed.rec")
            << U8(c.path);
    }
    EXPECT_EQ(U8(base::FindNameOnDisk(u"/nonexistent-folder/", u"a", u".rec")), "");
}

// An extension that differs only in case stays, so the path still names the same file. Another one
// is replaced, not appended to: "run.txt" becomes "run.rec".
TEST(FileDialogFiltersTest, AddExtensionKeepsTheSameExtensionInOtherCase)
{
    const struct {
        const char16_t* path;
        const char16_t* extension;
        const char* result;
    } cases[] = {
        {u"/d/run.REC", u".rec", "/d/run.REC"},    {u"/d/run.rec", u".rec", "/d/run.rec"},
        {u"/d/run.txt", u".rec", "/d/run.rec"},    {u"/d/run", u".rec", "/d/run.rec"},
        {u"/d/set.Vrkd", u".vrkd", "/d/set.Vrkd"},
    };
    for (const auto& c : cases) {
        base::FileDialogHelper p;
        ASSERT_EQ(base::SetFullPath(p, c.path), S_OK);
        EXPECT_EQ(base::AddExtension(p, c.extension), S_OK);
        EXPECT_EQ(U8(p.fullPath), c.result);
    }
}
