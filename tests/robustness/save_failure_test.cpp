// Every save of the program (parameter file, recording, recording with backup, settings, text
// export) made to fail: at each write, fsync and rename in turn, on a full file system and in a
// read-only folder. A failed save reports a failure, leaves the previous files byte for byte as
// they were and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "app/text_export.h"
#include "device/device_manager.h"
#include "device/parameter_file.h"
#include "platform/text_codec.h"
#include "recorder/recorder_channels.h"
#include "recorder/recording_file.h"
#include "tests/robustness/failing_fs.h"

namespace {

using robust::FailingCalls;
using robust::FailurePlan;
using robust::FolderImage;
using robust::ImageOf;
using robust::ReadBytes;
using robust::WriteBytes;
namespace fs = std::filesystem;

base::FileDialogHelper PathOf(const fs::path& p)
{
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8(p.string()));
    return path;
}

void AddChannel(RecorderChannels& channels, std::u16string_view serial, int samples)
{
    ChannelParameterBlock block = DefaultBlock();
    SetScaleName(block, u"Temp");
    RecorderChannelDescription d;
    ASSERT_EQ(DescriptionFromDevice(serial, u"VRKD", {&block, 1}, 0, d), S_OK);
    const int slot = channels.AnnounceChannel(d);
    ASSERT_GE(slot, 0);
    for (int i = 0; i < samples; ++i) {
        ASSERT_EQ(
            channels.Store(slot)->AppendSample(static_cast<float>(i), 0, 9000.0 + i / 86400.0),
            S_OK);
    }
}

// XDG_CONFIG_HOME for the life of the object.
class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const fs::path& folder)
    {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            old_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~ScopedConfigHome()
    {
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

// One kind of save: how its previous files are made in a folder, the save itself, and what a
// successful save leaves (so that the runs that do succeed are seen to have done the work).
struct SaveKind {
    const char* name;
    bool usesSeam; // written through the whole-file calls (else by QSettings or the export)
    std::function<void(const fs::path&)> makePrevious;
    std::function<Result(const fs::path&)> save;
    std::function<void(const fs::path&)> expectSaved;
};

constexpr size_t kExportTextUnits = 3 * robust::kPage + 100; // more than a page left free

class SaveFailure : public ::testing::Test {
protected:
    SaveFailure()
    {
        manager_.Record(3).Update([](DeviceRecordData& d) {
            SetTypeName(d, u"Q5-VRKD-UV-P10");
            d.channelCount = 2;
            d.workingBlocks[0] = DefaultBlock();
            d.workingBlocks[1] = DefaultBlock();
        });
        AddChannel(previousChannels_, u"OLD", 40);
        AddChannel(channels_, u"A", 300);
        AddChannel(channels_, u"B", 300);
    }

    std::vector<SaveKind> Kinds()
    {
        std::vector<SaveKind> kinds;
        kinds.push_back(
            {"parameter file", true,
             [](const fs::path& f) { WriteBytes(f / "set.vrkd", std::vector<uint8_t>(512, 0x77)); },
             [this](const fs::path& f) {
                 return SaveParameterFile(manager_.Record(3), FromUtf8((f / "set.vrkd").string()));
             },
             [](const fs::path& f) { EXPECT_EQ(fs::file_size(f / "set.vrkd"), 768u); }});
        for (const bool backup : {false, true}) {
            kinds.push_back({backup ? "recording with backup" : "recording", true,
                             [this, backup](const fs::path& f) {
                                 ASSERT_EQ(SaveRecording(previousChannels_, PathOf(f / "run.rec")),
                                           S_OK);
                                 if (backup) {
                                     WriteBytes(f / "run.bak", std::vector<uint8_t>(1500, 0xBA));
                                 }
                             },
                             [this, backup](const fs::path& f) {
                                 RecordingSaveOptions options;
                                 options.backup = backup;
                                 return SaveRecording(channels_, PathOf(f / "run.rec"), options);
                             },
                             [](const fs::path& f) {
                                 EXPECT_EQ(fs::file_size(f / "run.rec"),
                                           1024u + 2 * (32 + 1024 + 300 * sizeof(RecorderSample)));
                             }});
        }
        // Each run gets a configuration folder of its own: QSettings keeps the file's contents
        // in a process-wide cache, which would otherwise carry one run into the next.
        kinds.push_back({"settings", false,
                         [this](const fs::path& f) {
                             const ScopedConfigHome home(f / ConfigName());
                             QSettings settings(SettingsFilePath(), QSettings::IniFormat);
                             settings.setValue(QStringLiteral("Configuration/Padding"),
                                               QString(5 * robust::kPage, QLatin1Char('p')));
                             settings.sync();
                             ASSERT_EQ(settings.status(), QSettings::NoError);
                         },
                         [this](const fs::path& f) {
                             const ScopedConfigHome home(f / ConfigName());
                             return SavePathSetting(QString::fromLatin1(kParameterFilePathSetting),
                                                    PathOf("/new/place/set.vrkd"));
                         },
                         [this](const fs::path& f) {
                             const ScopedConfigHome home(f / ConfigName());
                             base::FileDialogHelper p;
                             LoadPathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
                             EXPECT_EQ(p.fullPath, u"/new/place/set.vrkd");
                         }});
        kinds.push_back(
            {"export", false,
             [](const fs::path& f) { WriteBytes(f / "export.txt", std::vector<uint8_t>(70, 'x')); },
             [](const fs::path& f) {
                 TextExportFile file;
                 if (file.Open((f / "export.txt").string()) != S_OK) {
                     return E_FAIL;
                 }
                 return file.Append(std::u16string(kExportTextUnits, u'e'));
             },
             [](const fs::path& f) {
                 EXPECT_EQ(fs::file_size(f / "export.txt"), 70 + kExportTextUnits);
             }});
        return kinds;
    }

    std::string ConfigName() const { return "config" + std::to_string(run_); }

    // One save in folder against a failure; the folder's contents are made afresh first.
    // Returns the save's result; a failed save must have left the folder as it was.
    Result SaveOnce(const SaveKind& kind, const fs::path& folder,
                    const std::function<void()>& beforeSave)
    {
        ++run_;
        robust::RemoveContents(folder);
        kind.makePrevious(folder);
        beforeSave();
        const FolderImage before = ImageOf(folder);
        const Result r = kind.save(folder);
        if (Failed(r)) {
            EXPECT_EQ(robust::Difference(before, ImageOf(folder)), "")
                << kind.name << ": run " << run_;
        }
        return r;
    }

    DeviceManager manager_; // never opened: saving needs no line
    RecorderChannels previousChannels_;
    RecorderChannels channels_;
    int run_ = 0;
};

TEST_F(SaveFailure, EveryFailingWriteFsyncOrRenameLeavesThePreviousFiles)
{
    TempFolder folder;
    struct Plan {
        const char* name;
        bool once; // a single failure, not one per n
        FailurePlan (*at)(int n);
    };
    // The fsync that counts is the new file's (the first); the folder's comes after the
    // replacement and cannot undo it.
    const Plan plans[] = {
        {"n-th write", false,
         [](int n) {
             return FailurePlan{n, false, 0, false};
         }},
        {"n-th short write", false,
         [](int n) {
             return FailurePlan{n, true, 0, false};
         }},
        {"fsync of the new file", true,
         [](int) {
             return FailurePlan{0, false, 1, false};
         }},
        {"rename", true,
         [](int) {
             return FailurePlan{0, false, 0, true};
         }},
    };
    for (const SaveKind& kind : Kinds()) {
        if (!kind.usesSeam) {
            continue;
        }
        for (const Plan& plan : plans) {
            SCOPED_TRACE(std::string(kind.name) + ", " + plan.name);
            int failures = 0;
            for (int n = 1; n < 2000; ++n) {
                std::optional<FailingCalls> calls;
                const Result r = SaveOnce(kind, folder.Path(), [&] { calls.emplace(plan.at(n)); });
                const bool struck = calls->Struck();
                calls.reset();
                if (!struck) {
                    // Past the last call of this kind: the save went through.
                    EXPECT_EQ(r, S_OK);
                    kind.expectSaved(folder.Path());
                    break;
                }
                ++failures;
                EXPECT_TRUE(Failed(r)) << "failure " << n << " reported as " << r;
                if (plan.once) {
                    break;
                }
            }
            EXPECT_GT(failures, 0);
        }
    }
}

TEST_F(SaveFailure, FullFileSystemLeavesThePreviousFiles)
{
    robust::SmallTmpfs tmpfs(128 * 1024);
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << tmpfs.Why();
    }
    for (const SaveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        // From no room at all to enough room, a page at a time.
        bool saved = false;
        for (size_t freePages = 0; freePages <= 12 && !saved; ++freePages) {
            SCOPED_TRACE("free pages " + std::to_string(freePages));
            const Result r =
                SaveOnce(kind, tmpfs.Path(), [&] { ASSERT_TRUE(tmpfs.Fill(freePages)); });
            if (freePages == 0) {
                EXPECT_TRUE(Failed(r)) << "a save onto a full file system reported " << r;
            }
            if (Succeeded(r)) {
                kind.expectSaved(tmpfs.Path());
                saved = true;
            }
        }
        EXPECT_TRUE(saved) << "never saved, even with room";
    }
}

TEST_F(SaveFailure, ReadOnlyFolderLeavesThePreviousFiles)
{
    for (const SaveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        robust::ReadOnlyFolder folder;
        if (!folder.Usable()) {
            GTEST_SKIP() << folder.Why();
        }
        const Result r = SaveOnce(kind, folder.Path(), [&] { ASSERT_TRUE(folder.Protect()); });
        EXPECT_TRUE(Failed(r)) << "a save into a read-only folder reported " << r;
        folder.Unprotect();
    }
}

// Guards against losing the recording where no hard link can be made for its backup (a file
// system without them): the old file was moved to ".bak" before the new one was in place, and a
// failing replacement then left neither.
TEST_F(SaveFailure, BackupWithoutHardLinkKeepsTheRecordingWhenTheSaveFails)
{
    TempFolder folder;
    const fs::path file = folder.Path() / "run.rec";
    ASSERT_EQ(SaveRecording(previousChannels_, PathOf(file)), S_OK);
    // A folder, not empty, under the name the backup's link would take: the link cannot be made.
    const fs::path blocker = folder.Path() / ("run.bak." + std::to_string(::getpid()) + ".link");
    fs::create_directory(blocker);
    WriteBytes(blocker / "keep", {1});
    const FolderImage before = ImageOf(folder.Path());
    RecordingSaveOptions options;
    options.backup = true;
    {
        FailingCalls calls(FailurePlan{0, false, 1, false});
        EXPECT_EQ(SaveRecording(channels_, PathOf(file), options), E_FAIL);
    }
    EXPECT_EQ(robust::Difference(before, ImageOf(folder.Path())), "");
    // Without a failure the backup is made all the same, by moving the old file.
    ASSERT_EQ(SaveRecording(channels_, PathOf(file), options), S_OK);
    EXPECT_EQ(ReadBytes(folder.Path() / "run.bak"), before.at("run.rec"));
}

} // namespace
