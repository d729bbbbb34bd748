// What the user gets when a save fails in the program: the failure tone, the previous file left
// as it was, and no temporary file. The main window runs offscreen against a simulated device;
// the recorder control on its own.
#include <QAction>
#include <QSettings>
#include <memory>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "platform/sound.h"
#include "platform/text_codec.h"
#include "recorder/line_recorder_window.h"
#include "recorder/recording_file.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/robustness/failing_fs.h"

using namespace main_ids;
using robust::FolderImage;
using robust::ImageOf;
namespace fs = std::filesystem;

namespace {

// Makes file dialogs answer at once with path, whatever settings they are opened with. The lambda
// keeps its own copy of the path, because the runner is called by a later command, when the
// caller's temporary is already gone.
void ChoosePath(const fs::path& path)
{
    SetFileDialogRunner([path](const FileDialogSettings&) -> std::optional<QString> {
        return QString::fromStdString(path.string());
    });
}

class SaveTone : public e2e::ProgramTest {
protected:
    void StartDevice()
    {
        AddDirectLine(2, "robust");
        Open();
        ASSERT_TRUE(WaitForPanel());
    }
    // Loaded afresh from the settings store at each call, so it shows what was really stored and
    // not what the window holds in memory.
    std::u16string StoredParameterPath()
    {
        base::FileDialogHelper p;
        LoadPathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
        return p.fullPath;
    }
};

TEST_F(SaveTone, FailedParameterSaveSoundsTheFailureToneAndKeepsTheOldFile)
{
    StartDevice();
    struct Case {
        const char* name;
        bool readOnly; // else a full file system
    };
    // Collects the reasons why a case could not run. GTEST_SKIP returns from the test, so calling
    // it inside the loop would also drop the other case and the successful save at the end.
    std::string skipped;
    for (const Case c : {Case{"full file system", false}, Case{"read-only folder", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<robust::SmallTmpfs> tmpfs;
        std::unique_ptr<robust::ReadOnlyFolder> readOnly;
        if (c.readOnly) {
            readOnly = std::make_unique<robust::ReadOnlyFolder>();
        } else {
            tmpfs = std::make_unique<robust::SmallTmpfs>();
        }
        // Just one of the two pointers is set in each round, so each choice between them has to
        // test c.readOnly first; the other pointer is null.
        if (c.readOnly ? !readOnly->Usable() : !tmpfs->Mounted()) {
            skipped += std::string(c.name) + ": " + (c.readOnly ? readOnly->Why() : tmpfs->Why());
            continue;
        }
        const fs::path folder = c.readOnly ? readOnly->Path() : tmpfs->Path();
        robust::WriteBytes(folder / "set.vrkd", std::vector<uint8_t>(512, 0x55));
        // The old file has to be written before the folder is protected or filled, and the image
        // taken after it, so that whatever the filling adds to the folder does not count as a
        // change made by the save.
        ASSERT_TRUE(c.readOnly ? readOnly->Protect() : tmpfs->Fill(0));
        const FolderImage before = ImageOf(folder);
        const std::u16string storedBefore = StoredParameterPath();
        ChoosePath(folder / "set.vrkd");
        // Made anew in each round, so the comparison below sees the tones of one save: exactly one
        // failure tone, not two and not a second kind.
        ScopedToneRecorder tones;
        EXPECT_TRUE(Failed(Window().Command(kSaveParameters)));
        EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
        EXPECT_EQ(robust::Difference(before, ImageOf(folder)), "");
        EXPECT_EQ(StoredParameterPath(), storedBefore); // a failed save is not remembered
        if (readOnly) {
            readOnly->Unprotect();
        }
    }
    // With room, the same command saves silently and remembers the path.
    TempFolder room;
    ChoosePath(room.Path() / "set.vrkd");
    ScopedToneRecorder tones;
    EXPECT_EQ(Window().Command(kSaveParameters), S_OK);
    EXPECT_TRUE(tones.Tones().empty());
    // 768 bytes is a complete parameter file for this device; the old files in the loop had 512,
    // so the sizes cannot be confused.
    EXPECT_EQ(fs::file_size(room.Path() / "set.vrkd"), 768u);
    EXPECT_EQ(StoredParameterPath(), FromUtf8((room.Path() / "set.vrkd").string()));
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST_F(SaveTone, ExportIntoReadOnlyFolderSoundsTheFailureTone)
{
    StartDevice();
    robust::ReadOnlyFolder folder;
    if (!folder.Usable()) {
        GTEST_SKIP() << folder.Why();
    }
    robust::WriteBytes(folder.Path() / "data.txt", {'o', 'l', 'd'});
    ASSERT_TRUE(folder.Protect());
    const FolderImage before = ImageOf(folder.Path());
    ChoosePath(folder.Path() / "data.txt");
    ScopedToneRecorder tones;
    // The export is a state that is switched on, not a single action: when the file cannot be
    // opened the window must not count as exporting, and the menu entry must not stay checked.
    EXPECT_NE(Window().Command(kExport), S_OK);
    EXPECT_FALSE(Window().IsExporting());
    EXPECT_FALSE(Dialog().MenuAction(kExport)->isChecked());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_EQ(robust::Difference(before, ImageOf(folder.Path())), "");
    folder.Unprotect();
}

// The recorder's own save, on a full file system: it already answers with the failure tone.
TEST_F(SaveTone, FailedRecordingSaveSoundsTheFailureToneAndKeepsTheOldFiles)
{
    robust::SmallTmpfs tmpfs;
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << tmpfs.Why();
    }
    LineRecorderOptions options;
    options.startRecordingThread = false;
    options.useDefaultRecording = false;
    auto recorder = std::make_unique<LineRecorderWindow>(nullptr, kRecorder, 1, nullptr, options);
    ChannelParameterBlock block = DefaultBlock();
    RecorderChannelDescription d;
    ASSERT_EQ(DescriptionFromDevice(u"SN1", u"VRKD", {&block, 1}, 0, d), S_OK);
    const int slot = recorder->Channels().AnnounceChannel(d);
    ASSERT_GE(slot, 0);
    // Times are in days, so i / 86400.0 puts the samples one second apart. The last one lies at
    // about 9000.023, well before the 9001.0 appended later.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(recorder->Channels().Store(slot)->AppendSample(1.0f, 0, 9000.0 + i / 86400.0),
                  S_OK);
    }
    const fs::path file = tmpfs.Path() / "run.rec";
    ChoosePath(file);
    ScopedToneRecorder tones;
    ASSERT_EQ(recorder->SaveRecordingCommand(true), S_OK); // the first save has room
    EXPECT_TRUE(tones.Tones().empty());
    // With a backup file present the image holds both the recording and its backup, so losing or
    // replacing either one shows up as a difference.
    robust::WriteBytes(tmpfs.Path() / "run.bak", {'b', 'a', 'k'});
    // One more sample makes the recording differ from the file just saved; otherwise a rewritten
    // file could look the same as an untouched one.
    ASSERT_EQ(recorder->Channels().Store(slot)->AppendSample(2.0f, 0, 9001.0), S_OK);
    ASSERT_TRUE(tmpfs.Fill(0));
    const FolderImage before = ImageOf(tmpfs.Path());
    EXPECT_TRUE(Failed(recorder->SaveRecordingCommand(false)));
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_EQ(robust::Difference(before, ImageOf(tmpfs.Path())), "");
}

} // namespace
