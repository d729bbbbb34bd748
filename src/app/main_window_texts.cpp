#include "app/main_window_texts.h"

#include <atomic>
#include <cctype>

constexpr std::array<MainTextEntry, kMainTextCount> kMainWindowTexts{{
    {MainText::MenuFile, u" Datei ", u" File "},
    {MainText::MenuFileClose, u"Schließen", u"Close"},
    {MainText::MenuDevice, u" Gerät ", u" Device "},
    {MainText::MenuDeviceSaveParameters, u"Parametrierung speichern", u"Save parameter set"},
    {MainText::MenuDeviceLoadParameters, u"Parametrierung laden", u"Load parameter set"},
    {MainText::MenuDeviceRestoreDefaults, u"Standard-Parametrierung wiederherstellen (DE)",
     u"Restore default parameter set (DE)"},
    {MainText::MenuDeviceUndo, u"Rückgängig", u"Undo"},
    {MainText::MenuDeviceHistory, u"Verlauf...", u"History..."},
    {MainText::MenuDeviceCompare, u"Vergleichen mit Datei...", u"Compare with file..."},
    {MainText::MenuExport, u" Export ", u" Export "},
    {MainText::MenuExportToText, u"Messdatei in Textdatei exportieren",
     u"Export measurement data to text file"},
    {MainText::ButtonRescan, u"Erkennen", u"Detect"},
    {MainText::ButtonStore, u"Parameter speichern", u"Store parameters"},
    {MainText::ButtonCalibrate, u"Kal.", u"Cal."},
    {MainText::ParameterDialogTitle, u"Datei auswählen", u"Select file"},
    {MainText::ExportDialogTitle, u"Export text data", u"Export text data"},
    {MainText::ReferenceNotAvailable, u"not available", u"not available"},
    {MainText::NoteNoPermission,
     u"%1: no permission; add your user to the group %2 and log in again",
     u"%1: no permission; add your user to the group %2 and log in again"},
    {MainText::NoteBusy, u"%1: in use by another program; close it and press \"Erkennen\"",
     u"%1: in use by another program; close it and press \"Detect\""},
    {MainText::TooltipDeviceLink, u"Link to this device:", u"Link to this device:"},
    {MainText::TooltipWholeLine, u"Whole line: ", u"Whole line: "},
    {MainText::JournalUnavailable,
     u"Das Änderungsprotokoll ist nicht verfügbar; Rückgängig, Verlauf und Vergleich sind "
     u"abgeschaltet.\n%1",
     u"The change journal is not available; undo, history and compare are switched off.\n%1"},
    {MainText::ConfirmFieldsChange, u"%1 Felder werden geändert.", u"%1 fields will change."},
    {MainText::HistoryTitle, u"Verlauf", u"History"},
    {MainText::ColumnTime, u"Zeit", u"Time"},
    {MainText::ColumnChannel, u"Kanal", u"Channel"},
    {MainText::ColumnField, u"Feld", u"Field"},
    {MainText::ColumnChange, u"alt → neu", u"old -> new"},
    {MainText::ColumnWho, u"Wer", u"Who"},
    {MainText::ButtonUndoChange, u"Diese Änderung rückgängig machen", u"Undo this change"},
    {MainText::CompareTitle, u"Vergleich mit Datei", u"Compare with file"},
    {MainText::ColumnDeviceValue, u"Gerät", u"Device"},
    {MainText::ColumnFileValue, u"Datei", u"File"},
    {MainText::ButtonLoadChecked, u"Ausgewählte Felder laden", u"Load checked fields"},
    {MainText::NoDifferences, u"Keine Unterschiede.", u"No differences."},
    {MainText::FileRefused, u"Datei abgelehnt: %1", u"File refused: %1"},
    {MainText::DeviceNotRead, u"Das Gerät konnte nicht gelesen werden.",
     u"The device could not be read."},
    {MainText::NothingToUndo, u"Nichts rückgängig zu machen.", u"Nothing to undo."},
    {MainText::UndoLeftAlone, u"Seitdem am Gerät geändert, nicht zurückgeschrieben:",
     u"Changed on the device since, not written back:"},
    {MainText::WriteNotTaken, u"Das Gerät hat nicht alles angenommen.",
     u"The device did not take everything."},
}};

namespace {

// Every row sits at its id's place, so a lookup is an index.
constexpr bool RowsInIdOrder()
{
    for (size_t i = 0; i < kMainTextCount; ++i) {
        if (static_cast<size_t>(kMainWindowTexts[i].id) != i) {
            return false;
        }
    }
    return true;
}

std::atomic<MainLanguage> g_language{MainLanguage::German};

} // namespace

std::optional<MainLanguage> ParseMainLanguage(std::string_view text)
{
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (text.size() != 2) {
        return std::nullopt;
    }
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (a == 'd' && b == 'e') {
        return MainLanguage::German;
    }
    if (a == 'e' && b == 'n') {
        return MainLanguage::English;
    }
    return std::nullopt;
}

MainLanguage ChooseMainLanguage(const char* variable, std::string_view setting)
{
    if (variable != nullptr) {
        if (std::optional<MainLanguage> chosen = ParseMainLanguage(variable)) {
            return *chosen;
        }
    }
    return ParseMainLanguage(setting).value_or(MainLanguage::German);
}

void SetMainLanguage(MainLanguage language)
{
    g_language.store(language, std::memory_order_relaxed);
}

MainLanguage CurrentMainLanguage()
{
    return g_language.load(std::memory_order_relaxed);
}

std::u16string_view MainTextIn(MainText id, MainLanguage language)
{
    static_assert(RowsInIdOrder(), "kMainWindowTexts must list the texts in the order of MainText");
    const auto index = static_cast<size_t>(id);
    if (index >= kMainTextCount) {
        return {};
    }
    const MainTextEntry& entry = kMainWindowTexts[index];
    return language == MainLanguage::English ? entry.english : entry.german;
}

std::u16string_view MainTextOf(MainText id)
{
    return MainTextIn(id, CurrentMainLanguage());
}

std::u16string MainTextFilled(MainText id, std::initializer_list<std::u16string_view> args)
{
    const std::u16string_view format = MainTextOf(id);
    std::u16string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c == u'%' && i + 1 < format.size() && format[i + 1] >= u'1' && format[i + 1] <= u'9') {
            const auto n = static_cast<size_t>(format[i + 1] - u'1');
            if (n < args.size()) {
                out += *(args.begin() + n);
            }
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}
