// The texts the user sees. The menus and messages of the scale controls and of the line recorder
// come from two language tables with one row per language index (0 German, 1 English,
// 2 Italian, 3 French, 4 Spanish, 5 Dutch; rows 1 to 5 are the English texts). The main dialog,
// its menu and a few other texts exist in one language only and are listed at the end.
// Texts containing "%s" and "%ld" are formats that their users fill in.
// Everything here is read-only and lives for the whole run; any thread may read it.
#pragma once

#include <string_view>

namespace base {

enum class LanguageTable { Parameter, Recorder };

inline constexpr int kLanguageCount = 6;
inline constexpr int kParameterTextCount = 45;
inline constexpr int kRecorderTextCount = 10;

// Entries of the parameter table (the scale controls' parameter menu).
enum ParameterText : int {
    kTextWindowRange = 0, // "Fenster (%s %s ... %s %s)"
    kTextInside = 1,
    kTextOutside = 2,
    kTextWindow = 3,
    kTextInvert = 4,
    kTextHysteresisOff = 5,
    kTextHysteresisOn = 6, // %s %s
    kTextOnDelayNone = 7,
    kTextOnDelay = 8, // %ld
    kTextOffDelayNone = 9,
    kTextOffDelay = 10, // %ld
    kTextOutputAssignment = 11,
    kTextSwitchingOutput1 = 12,
    kTextSwitchingOutput2 = 13,
    kTextScaleName = 14,  // %s
    kTextScaleUnit = 15,  // %s
    kTextWindowFrom = 16, // %s %s
    kTextWindowTo = 17,   // %s %s
    kTextValueFormat = 18,
    kTextRangeFrom = 19, // %s %s
    kTextRangeTo = 20,   // %s %s
    kTextScaleStep = 21, // %s %s
    kTextPeakFilter = 22,
    kTextAttenuationFilter = 23,
    kTextInputConfig = 24,
    kTextInvertInput = 25,
    kTextInputDisabled = 26,
    kTextInput1 = 27,
    kTextInput2 = 28,
    kTextOutputConfig = 29,
    kTextInvertOutput = 30,
    kTextOutputDisabled = 31,
    kTextOutput1 = 32,
    kTextOutput2 = 33,
    kTextSwitchPoint = 34, // %ld %s
    kTextEnabled = 35,
    kTextDisabled = 36,
    kTextThermocouple = 37,
    kTextSaveProfile = 38,
    kTextLoadProfile = 39,
    kTextRemoveProfile = 40,
    kTextCopyDiagram = 41,
    kTextDefault = 42,
    kTextError = 43,
    kTextIncompatible = 44,
};

// Entries of the recorder table (the line recorder's menu and file dialogs).
enum RecorderText : int {
    kTextEnablePaperFeed = 0,
    kTextResetScales = 1,
    kTextSelectChannel = 2,
    kTextLoadRecording = 3,
    kTextSaveRecording = 4,
    kTextSaveRecordingAs = 5,
    kTextResetRecorder = 6,
    kTextCopyRecorder = 7,
    kTextLoadRecordingFile = 8,
    kTextSaveRecordingFile = 9,
};

// Entry `entry` of the table's row `languageIndex`. A language index outside 0..5 selects the
// German row (as without an application context); an entry outside the table gives an empty text.
std::u16string_view GetLanguageText(LanguageTable table, int languageIndex, int entry);

// Texts in one language only, shown whatever the language index is.
inline constexpr std::u16string_view kTextMainCaption = u"Q5_VRKD_P10 Application Program";
inline constexpr std::u16string_view kTextCaptionVersion = u", Version ";
inline constexpr std::u16string_view kTextVersionNumber = u"1.0.02.00";
inline constexpr std::u16string_view kTextCaptionDash = u" - ";
inline constexpr std::u16string_view kTextVersionDate = u"2017-03-05";

inline constexpr std::u16string_view kTextMenuFile = u" Datei ";
inline constexpr std::u16string_view kTextMenuDevice = u" Ger\u00E4t ";
inline constexpr std::u16string_view kTextMenuExport = u" Export ";
inline constexpr std::u16string_view kTextMenuClose = u"Schlie\u00DFen";                    // 10099
inline constexpr std::u16string_view kTextMenuSaveParameters = u"Parametrierung speichern"; // 10101
inline constexpr std::u16string_view kTextMenuLoadParameters = u"Parametrierung laden";     // 10102
inline constexpr std::u16string_view kTextMenuRestoreDefaults =
    u"Standard-Parametrierung wiederherstellen (DE)"; // 10103
inline constexpr std::u16string_view kTextMenuExportText =
    u"Messdatei in Textdatei exportieren"; // 10201

inline constexpr std::u16string_view kTextButtonScan = u"Erkennen";
inline constexpr std::u16string_view kTextButtonStore = u"Parameter speichern";
inline constexpr std::u16string_view kTextButtonCalibrate = u"Kal.";

inline constexpr std::u16string_view kTextParameterFileDialog = u"Datei ausw\u00E4hlen";
inline constexpr std::u16string_view kTextExportDialog = u"Export text data";

inline constexpr std::u16string_view kTextNotAvailable = u"not available";
inline constexpr std::u16string_view kTextNoValue = u"---";

} // namespace base
