#include "ui/file_dialog.h"

#include "platform/text_codec.h"
#include "tests/support/offscreen_application.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// fontconfig, loaded by Qt for the dialog's texts, keeps its configuration until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

class FileDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OffscreenApplication(); }
    void TearDown() override { SetFileDialogRunner({}); }
    QString Dir() const { return QString::fromStdString(dir_.string()); }
    TempFolder folder_{"q5-dialog"};
    const fs::path dir_ = folder_.Path();
};

TEST_F(FileDialogTest, RunnerSeesTheRequestAndItsChoiceEntersThePath)
{
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, (Dir() + "/params/set.vrkd").toStdU16String()), S_OK);
    std::optional<FileDialogSettings> seen;
    SetFileDialogRunner([&](const FileDialogSettings& s) -> std::optional<QString> {
        seen = s;
        return Dir() + "/chosen/other.vrkd";
    });
    EXPECT_EQ(RunFileDialog(p, nullptr, kSaveFile, "Datei auswählen", ".vrkd"), S_OK);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->mode, kSaveFile);
    EXPECT_EQ(seen->title, QString("Datei auswählen"));
    EXPECT_EQ(seen->initialFolder, Dir() + "/params/");
    EXPECT_EQ(seen->proposedName, QString("set.vrkd"));
    EXPECT_EQ(seen->defaultSuffix, QString("vrkd"));
    EXPECT_EQ(seen->nameFilters,
              QStringList({"VRKD files (*.VRKD)", "vrkd files (*.vrkd)", "(*)"}));
    // The save creates the proposed folder before the dialog opens.
    EXPECT_TRUE(fs::is_directory(dir_ / "params"));
    EXPECT_EQ(QString::fromStdU16String(p.fullPath), Dir() + "/chosen/other.vrkd");
}

TEST_F(FileDialogTest, CancelAndUnknownModeFail)
{
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, u"/data/shot.bmp"), S_OK);
    int calls = 0;
    SetFileDialogRunner([&](const FileDialogSettings& s) -> std::optional<QString> {
        ++calls;
        EXPECT_EQ(s.proposedName, QString("*"));
        return std::nullopt;
    });
    EXPECT_EQ(RunFileDialog(p, nullptr, kOpenAnyName, "t"), E_FAIL);
    EXPECT_EQ(QString::fromStdU16String(p.fullPath), QString("/data/shot.BMP"));
    EXPECT_EQ(RunFileDialog(p, nullptr, 3, "t"), E_FAIL);
    EXPECT_EQ(calls, 1);
}

TEST_F(FileDialogTest, QFileDialogStartsInTheFolderWithNameAndFilters)
{
    fs::create_directories(dir_ / "exports");
    base::FileDialogHelper p;
    ASSERT_EQ(base::SetFullPath(p, (Dir() + "/exports/log.txt").toStdU16String()), S_OK);
    QString folder;
    QStringList filters;
    QString selectedFilter;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        folder = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        selectedFilter = dialog->selectedNameFilter();
        static_cast<QDialog*>(dialog)->accept(); // reaches QFileDialog::accept
    });
    EXPECT_EQ(RunFileDialog(p, nullptr, kSaveFile, "Export"), S_OK);
    EXPECT_EQ(folder, Dir() + "/exports");
    EXPECT_EQ(filters, QStringList({"TXT files (*.TXT)", "(*)"}));
    EXPECT_EQ(selectedFilter, QString("TXT files (*.TXT)"));
    EXPECT_EQ(QString::fromStdU16String(p.fullPath), Dir() + "/exports/log.txt");
}

// The real dialog accepts what it proposes for an existing file whose extension is in other case
// than the filter's: its filter matches without regard to case and the file is found.
TEST_F(FileDialogTest, QFileDialogOpensTheProposedFile)
{
    for (const char* file : {"test1.vrkd", "take.rec"}) {
        std::ofstream(dir_ / file) << "x";
        base::FileDialogHelper p;
        ASSERT_EQ(base::SetFullPath(p, (Dir() + "/" + QString(file).toLower()).toStdU16String()),
                  S_OK);
        bool accepted = false;
        QStringList visible;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            visible = dialog->selectedFiles();
            // A "File not found" box opened by the accept below is answered at once.
            QTimer::singleShot(100, [] {
                if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                    box != nullptr && qobject_cast<QFileDialog*>(box) == nullptr) {
                    box->reject();
                }
            });
            static_cast<QDialog*>(dialog)->accept(); // Enter on the proposal
            accepted = !dialog->isVisible();
            if (!accepted) {
                dialog->reject();
            }
        });
        EXPECT_EQ(RunFileDialog(p, nullptr, kOpenExistingFile, "Load", ".vrkd"), S_OK) << file;
        EXPECT_TRUE(accepted) << file << " " << visible.join(" ").toStdString();
        EXPECT_EQ(QString::fromStdU16String(p.fullPath), Dir() + "/" + file);
    }
}

TEST_F(FileDialogTest, DocumentsFolderAgreesWithQStandardPaths)
{
    const std::string home = dir_.string();
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    fs::create_directories(dir_ / "config");
    for (const char* line : {"", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"",
                             "XDG_DOCUMENTS_DIR=\"/srv/docs/\"", "XDG_DOCUMENTS_DIR=\"$HOME\""}) {
        std::ofstream(dir_ / "config/user-dirs.dirs") << line << "\n";
        EXPECT_EQ(QString::fromStdU16String(base::DocumentsFolder()),
                  QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            << line;
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
