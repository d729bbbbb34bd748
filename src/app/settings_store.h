// The per-user settings: the last paths of the three file kinds, the main window's position and
// one calibration reference per channel index. They live in an INI file read and written with
// QSettings, $XDG_CONFIG_HOME/Talvor/Talvor.ini (~/.config without XDG_CONFIG_HOME), in the groups
// "Configuration" and "WindowPositions" with the value names of the Windows program; texts are
// stored as strings, calibration references as 4-byte arrays (IEEE single, little-endian).
// A value of the wrong type is ignored. Nothing is read as a whole at start-up: each setting is
// read where it is needed and written right after the action that changes it. Every operation
// opens, uses and closes the file. QtCore only; UI thread.
#pragma once

#include "base/file_dialog_helper.h"
#include "params/channel_parameter_block.h"
#include "platform/result.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringView>
#include <chrono>
#include <cstdint>
#include <optional>

// Value names.
inline constexpr const char* kParameterFilePathSetting = "ParameterFilePath";
inline constexpr const char* kExportPathSetting = "Q5_VRKD_P10.ExportPath";
inline constexpr const char* kRecorderDefaultPathSetting = "RecorderDefaultPath";
inline constexpr const char* kMainWindowPositionSetting = "Parvel.MainWindow";
inline constexpr const char* kExcludedPortsSetting = "ExcludedPorts";
inline constexpr const char* kRemotePortsSetting = "RemotePorts";
inline constexpr const char* kMainWindowLanguageSetting = "MainWindowLanguage";
inline constexpr const char* kRecorderRecoveryFlushSetting = "RecorderRecoveryFlushMs";

// Positive results of the reads, as the registry gave them: nothing to read, or a text longer
// than the 259 characters a path may hold (it is not used).
inline constexpr Result kSettingMissing = 2;
inline constexpr Result kSettingTooLong = 234;

// The settings file.
QString SettingsFilePath();

// Stores p's full path under name in "Configuration". S_OK, or E_FAIL when the file could not be
// written.
Result SavePathSetting(const QString& name, const base::FileDialogHelper& p);
// Replaces p by the path stored under name, when that is a non-empty text of at most 259
// characters; otherwise p stays. Returns kSettingMissing when there is no such value,
// kSettingTooLong for a longer text, SetFullPath's result when p was replaced, else S_OK
// (also for a value of the wrong type or an empty text). Callers do not act on the result.
Result LoadPathSetting(const QString& name, base::FileDialogHelper& p);

// The port exclude list "ExcludedPorts" of "Configuration": glob patterns of ports the scan never
// opens, ';' between them (e.g. "/dev/ttyACM0; /dev/serial/by-id/*GPS*"). Empty when there is
// none or the value is not a text.
QString LoadExcludedPortsSetting();

// The main window's language "MainWindowLanguage" of "Configuration" ("de" or "en"). Empty when
// there is none or the value is not a text.
QString LoadMainWindowLanguageSetting();

// The recorder's recovery flush period: "RecorderRecoveryFlushMs" of "Configuration" (for tests of
// the whole program) when it is a number of at least 50 ms and shorter than `longest`, else
// `longest`. A longer period never comes from the settings, so that a crash loses no more.
std::chrono::milliseconds LoadRecoveryFlushSetting(std::chrono::milliseconds longest);

// The main window's outer rectangle in screen pixels and its state; no widget needed.
struct WindowPlacement {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool minimized = false;
    bool maximized = false;
};

// "left,top,right,bottom" of p.
QString WindowPositionText(const WindowPlacement& p);
// Applies a stored position text to p, parsing from the left at commas, each number read like
// wcstol (leading blanks, optional sign, digits, stopping at any other character; no digits give
// 0; clamped to 32 bits): no comma changes nothing; one comma sets left; two set left and top;
// three or more set left and top and make the size third − left by fourth − top.
void ApplyWindowPositionText(QStringView text, WindowPlacement& p);

// Stores p under "Parvel.MainWindow" in "WindowPositions". S_FALSE (nothing stored) for a
// minimised or maximised window; S_OK; E_FAIL when the file could not be written.
Result SaveWindowPosition(const WindowPlacement& p);
// Applies the stored position to p (see ApplyWindowPositionText); p stays when nothing is stored
// or the value is not a text. S_OK when a text was read, else kSettingMissing. The position is
// not compared with the screens.
Result RestoreWindowPosition(WindowPlacement& p);

// p made to fit the available screen area: the size cut to the area (a size that is not positive
// becomes the minimum), then raised to the minimum size where the area allows it; the position
// moved so that the whole rectangle lies inside the area. A stored rectangle can thus neither
// make the window huge nor put it where no screen shows it.
void ClampWindowPlacement(WindowPlacement& p, const QRect& available, const QSize& minimum);

// The stored calibration reference of a channel index ("CalibrationRef_<index>"): a value of
// exactly 4 bytes holding a finite number; nullopt otherwise.
std::optional<float> LoadCalibrationReference(int channelIndex);

// The reference the panel shows for channel channelIndex of a device with channelCount
// channels whose working block is block: the stored reference limited to the block's range (the
// lower end winning for an inverted range), or, without a usable stored value or when it is 0,
// the block's current value to one decimal, trunc(v × 10 + 0.5) / 10 (so a negative value moves
// towards zero). 0 for a channel index outside 0 … channelCount − 1.
float ReadCalibrationReference(int channelIndex, int channelCount,
                               const ChannelParameterBlock& block);
// Stores reference for channelIndex. E_INVALIDARG for an index outside 0 … channelCount − 1;
// S_FALSE without storing for a reference of 0; S_OK; E_FAIL when the file could not be written.
Result SaveCalibrationReference(int channelIndex, int channelCount, float reference);

// The "RemotePorts" text of "Configuration": the ports on network device servers, URLs separated
// by ';' (ParseRemotePortList reads it). Empty when there is none or the value is not a text. A
// hand-written value holding ';' must be quoted ("tcp://a:4001;tcp://b:4001"), since an INI file
// starts a comment there. Unlike the other settings it may be read on any thread (the scan reads
// it before each scan).
QString LoadRemotePortsText();
