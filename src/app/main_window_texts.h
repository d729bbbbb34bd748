// The main window's own texts (menus, buttons, dialog titles, panel and device list notes) in
// German and English. The language is chosen once at start-up from the variable
// Q5VRKD_MAIN_LANGUAGE or, without it, the setting MainWindowLanguage; German without either.
// The scale and recorder controls keep following the language tables of the application context.
// No Qt.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

enum class MainLanguage { German, English };

// One id per text. A new text gets an id before kCount and its row at the same place in
// kMainWindowTexts (a new menu: its title " … " first, then its items in menu order).
enum class MainText : int {
    // Menu " Datei ".
    MenuFile,
    MenuFileClose,
    // Menu " Gerät ".
    MenuDevice,
    MenuDeviceSaveParameters,
    MenuDeviceLoadParameters,
    MenuDeviceRestoreDefaults,
    MenuDeviceUndo,
    MenuDeviceHistory,
    MenuDeviceCompare,
    // Menu " Export ".
    MenuExport,
    MenuExportToText,
    // Buttons.
    ButtonRescan,
    ButtonStore,
    ButtonCalibrate,
    // File dialog titles.
    ParameterDialogTitle,
    ExportDialogTitle,
    // Panel.
    ReferenceNotAvailable,
    // Device list: notes on ports that could not be opened (%1 the port, %2 its group) and the
    // tooltip of a device line.
    NoteNoPermission,
    NoteBusy,
    TooltipDeviceLink,
    TooltipWholeLine,
    // The journal of writes: its failure to open (%1 why), the question before a load (%1 the
    // number of fields), the history and the comparison with a file, and what an undo says.
    JournalUnavailable,
    ConfirmFieldsChange,
    HistoryTitle,
    ColumnTime,
    ColumnChannel,
    ColumnField,
    ColumnChange,
    ColumnWho,
    ButtonUndoChange,
    CompareTitle,
    ColumnDeviceValue,
    ColumnFileValue,
    ButtonLoadChecked,
    NoDifferences,
    FileRefused,
    DeviceNotRead,
    NothingToUndo,
    UndoLeftAlone,
    WriteNotTaken,
    kCount
};

inline constexpr size_t kMainTextCount = static_cast<size_t>(MainText::kCount);

struct MainTextEntry {
    MainText id;
    std::u16string_view german;
    std::u16string_view english;
};

extern const std::array<MainTextEntry, kMainTextCount> kMainWindowTexts;

// The environment variable that chooses the language before the setting does.
inline constexpr const char* kMainLanguageVariable = "Q5VRKD_MAIN_LANGUAGE";

// "de" or "en" (case and surrounding blanks ignored); nothing for any other text.
std::optional<MainLanguage> ParseMainLanguage(std::string_view text);
// The variable's value when it is a known language, else the setting's, else German.
MainLanguage ChooseMainLanguage(const char* variable, std::string_view setting);

// The language the main window's texts are taken in; German until set.
void SetMainLanguage(MainLanguage language);
MainLanguage CurrentMainLanguage();

std::u16string_view MainTextIn(MainText id, MainLanguage language);
// The text in the current language.
std::u16string_view MainTextOf(MainText id);
// The text in the current language with %1, %2, … replaced by the arguments in order.
std::u16string MainTextFilled(MainText id, std::initializer_list<std::u16string_view> args);
