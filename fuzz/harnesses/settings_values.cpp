// The settings the program reads: the INI file's contents come from the input; the main window's
// position and the three stored paths are read from it as the program reads them. The same
// bytes, taken as one UTF-8 text, are also applied directly as a position text and a path text.
#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/settings_store.h"
#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"

namespace {

// The settings file in a private configuration folder for the life of the process.
struct SettingsFolder {
    SettingsFolder()
    {
        if (!scratch.Ok())
            return;
        setenv("XDG_CONFIG_HOME", scratch.Path().c_str(), 1);
        std::error_code error;
        std::filesystem::create_directories(scratch.Path() + "/Talvor", error);
        ok = !error && SettingsFilePath().startsWith(QString::fromStdString(scratch.Path()));
    }
    ScratchFolder scratch;
    bool ok = false;
};

void CheckPath(const base::FileDialogHelper& p)
{
    FuzzCheck(p.fullPath.size() <= base::FileDialogHelper::kMaxPath, "a path keeps its capacity");
    FuzzCheck((p.drive + p.folder + p.name + p.extension).starts_with(p.fullPath),
              "the full path is made of its parts");
    FuzzCheck(p.drive.empty(), "there is no drive part");
    FuzzCheck(p.folder.empty() || p.folder.back() == u'/', "a folder ends with a separator");
    FuzzCheck(p.name.find(u'/') == std::u16string::npos &&
                  p.extension.find(u'/') == std::u16string::npos,
              "name and extension hold no separator");
}

// A placement that the position text can carry: right and bottom within 32 bits.
bool Representable(const WindowPlacement& p)
{
    const int64_t right = int64_t{p.left} + p.width;
    const int64_t bottom = int64_t{p.top} + p.height;
    return right >= std::numeric_limits<int32_t>::min() &&
           right <= std::numeric_limits<int32_t>::max() &&
           bottom >= std::numeric_limits<int32_t>::min() &&
           bottom <= std::numeric_limits<int32_t>::max();
}

} // namespace

int FuzzSettingsValues(const uint8_t* data, size_t size)
{
    static SettingsFolder settings;
    FuzzCheck(settings.ok, "the settings file lies in the scratch folder");
    FuzzCheck(settings.scratch.WriteFile("Talvor/Talvor.ini", data, size),
              "the settings file is written");

    WindowPlacement stored{10, 20, 300, 400, false, false};
    const Result restored = RestoreWindowPosition(stored);
    FuzzCheck(restored == S_OK || restored == kSettingMissing, "the position reads or is missing");
    for (const char* name :
         {kParameterFilePathSetting, kExportPathSetting, kRecorderDefaultPathSetting}) {
        base::FileDialogHelper p;
        base::SetFullPath(p, u"/home/user/Documents/start.vrkd");
        const base::FileDialogHelper original = p;
        const Result loaded = LoadPathSetting(QString::fromLatin1(name), p);
        CheckPath(p);
        if (loaded == kSettingMissing || loaded == kSettingTooLong)
            FuzzCheck(p.fullPath == original.fullPath, "an unused value leaves the path");
    }

    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    WindowPlacement direct;
    ApplyWindowPositionText(text, direct);
    base::FileDialogHelper p;
    base::SetFullPath(p, text.toStdU16String());
    CheckPath(p);

    // A position written and read back is the same position.
    if (Representable(direct)) {
        WindowPlacement back{-1, -1, -1, -1, false, false};
        ApplyWindowPositionText(WindowPositionText(direct), back);
        FuzzCheck(back.left == direct.left && back.top == direct.top &&
                      back.width == direct.width && back.height == direct.height,
                  "the position text reads back as written");
    }
    return 0;
}
