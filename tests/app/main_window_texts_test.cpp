#include "app/main_window_texts.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::string Narrow(std::u16string_view text)
{
    return {text.begin(), text.end()}; // for messages only
}

// Guards against a text added in German only, an empty text, or a row out of place.
TEST(MainWindowTexts, EveryTextHasBothLanguagesInIdOrder)
{
    for (size_t i = 0; i < kMainTextCount; ++i) {
        const MainTextEntry& e = kMainWindowTexts[i];
        SCOPED_TRACE(Narrow(e.german));
        EXPECT_EQ(static_cast<size_t>(e.id), i);
        EXPECT_FALSE(e.german.empty());
        EXPECT_FALSE(e.english.empty());
        for (char16_t c : e.english) {
            EXPECT_TRUE(c < 0x80) << "a German letter in the English text " << Narrow(e.english);
        }
        EXPECT_EQ(MainTextIn(e.id, MainLanguage::German), e.german);
        EXPECT_EQ(MainTextIn(e.id, MainLanguage::English), e.english);
    }
}

// The menus and buttons read differently in English, and no two English menu items or buttons
// share a text.
TEST(MainWindowTexts, MenusAndButtonsAreTranslated)
{
    std::set<std::u16string_view> english;
    for (MainText id :
         {MainText::MenuFile, MainText::MenuFileClose, MainText::MenuDevice,
          MainText::MenuDeviceSaveParameters, MainText::MenuDeviceLoadParameters,
          MainText::MenuDeviceRestoreDefaults, MainText::MenuDeviceUndo,
          MainText::MenuDeviceHistory, MainText::MenuDeviceCompare, MainText::ButtonUndoChange,
          MainText::ButtonLoadChecked, MainText::MenuExportToText, MainText::ButtonRescan,
          MainText::ButtonStore, MainText::ButtonCalibrate, MainText::ParameterDialogTitle,
          MainText::NoteBusy}) {
        SCOPED_TRACE(Narrow(MainTextIn(id, MainLanguage::German)));
        EXPECT_NE(MainTextIn(id, MainLanguage::English), MainTextIn(id, MainLanguage::German));
        EXPECT_TRUE(english.insert(MainTextIn(id, MainLanguage::English)).second);
    }
}

// The German texts are the window's texts as they always were.
TEST(MainWindowTexts, GermanTextsAreTheKnownOnes)
{
    const std::vector<std::pair<MainText, std::u16string_view>> known = {
        {MainText::MenuFile, u" Datei "},
        {MainText::MenuFileClose, u"Schließen"},
        {MainText::MenuDevice, u" Gerät "},
        {MainText::MenuDeviceSaveParameters, u"Parametrierung speichern"},
        {MainText::MenuDeviceLoadParameters, u"Parametrierung laden"},
        {MainText::MenuDeviceRestoreDefaults, u"Standard-Parametrierung wiederherstellen (DE)"},
        {MainText::MenuExport, u" Export "},
        {MainText::MenuExportToText, u"Messdatei in Textdatei exportieren"},
        {MainText::ButtonRescan, u"Erkennen"},
        {MainText::ButtonStore, u"Parameter speichern"},
        {MainText::ButtonCalibrate, u"Kal."},
        {MainText::ParameterDialogTitle, u"Datei auswählen"},
        {MainText::ExportDialogTitle, u"Export text data"},
        {MainText::ReferenceNotAvailable, u"not available"},
    };
    for (const auto& [id, text] : known) {
        EXPECT_EQ(MainTextIn(id, MainLanguage::German), text);
    }
    EXPECT_EQ(MainTextIn(MainText::ButtonRescan, MainLanguage::English), u"Detect");
    EXPECT_EQ(MainTextIn(MainText::ButtonStore, MainLanguage::English), u"Store parameters");
    EXPECT_EQ(MainTextIn(MainText::MenuDeviceLoadParameters, MainLanguage::English),
              u"Load parameter set");
}

TEST(MainWindowTexts, VariableWinsOverTheSettingAndUnknownValuesAreIgnored)
{
    struct Case {
        const char* variable;
        const char* setting;
        MainLanguage expected;
    };
    const Case cases[] = {
        {nullptr, "", MainLanguage::German},      {nullptr, "en", MainLanguage::English},
        {nullptr, " EN ", MainLanguage::English}, {nullptr, "english", MainLanguage::German},
        {nullptr, "fr", MainLanguage::German},    {"en", "", MainLanguage::English},
        {"en", "de", MainLanguage::English},      {"de", "en", MainLanguage::German},
        {"De", "en", MainLanguage::German},       {"", "en", MainLanguage::English},
        {"xx", "en", MainLanguage::English},      {"xx", "xx", MainLanguage::German},
        {"e", "", MainLanguage::German},          {"enx", "", MainLanguage::German},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " / " + c.setting);
        EXPECT_EQ(ChooseMainLanguage(c.variable, c.setting), c.expected);
    }
}

TEST(MainWindowTexts, FilledTextsFollowTheCurrentLanguage)
{
    SetMainLanguage(MainLanguage::English);
    EXPECT_EQ(MainTextFilled(MainText::NoteBusy, {u"/dev/ttyUSB1"}),
              u"/dev/ttyUSB1: in use by another program; close it and press \"Detect\"");
    EXPECT_EQ(MainTextOf(MainText::MenuFile), u" File ");
    SetMainLanguage(MainLanguage::German);
    EXPECT_EQ(MainTextFilled(MainText::NoteNoPermission, {u"/dev/ttyS0", u"uucp"}),
              u"/dev/ttyS0: no permission; add your user to the group uucp and log in again");
    // A missing argument leaves nothing behind; an argument's own "%1" is not filled again.
    EXPECT_EQ(MainTextFilled(MainText::NoteNoPermission, {u"/x%2"}),
              u"/x%2: no permission; add your user to the group  and log in again");
    EXPECT_EQ(MainTextOf(MainText::MenuFile), u" Datei ");
}

} // namespace
