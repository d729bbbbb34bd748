/*
 * Holds the rows of both language tables against each other, then checks chosen entries word for
 * word. The first test walks each entry of each table and compares the placeholders of the German
 * and English texts; the others cover exact wording and language indexes outside the table.
 */
#include "base/language_tables.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The "%s" and "%ld" placeholders of a text, in order.
std::vector<std::u16string> Placeholders(std::u16string_view text)
{
    // "Switch #%ld (%s)" gives "%ld", "%s". The order counts, because arguments are matched to
    // placeholders by position, and a swap would read a number as a text.
    std::vector<std::u16string> found;
    for (size_t i = text.find(u'%'); i != std::u16string_view::npos; i = text.find(u'%', i + 1)) {
        // substr stops at the end of the text, so a percent sign in the last place is compared
        // without reading past it.
        if (text.substr(i, 3) == u"%ld") {
            found.emplace_back(u"%ld");
        } else if (text.substr(i, 2) == u"%s") {
            found.emplace_back(u"%s");
        } else {
            // Any other percent sign is recorded with the character after it, so a stray one in a
            // single language still makes the lists differ.
            found.emplace_back(text.substr(i, 2));
        }
    }
    return found;
}

// Pairs a table with its number of entries, so that one loop can cover tables of different length.
struct TableShape {
    base::LanguageTable table;
    int count;
};
constexpr TableShape kTables[] = {{base::LanguageTable::Parameter, base::kParameterTextCount},
                                  {base::LanguageTable::Recorder, base::kRecorderTextCount}};

TEST(LanguageTables, BothRowsAreCompleteAndFillInAlike)
{
    for (const TableShape& shape : kTables) {
        for (int k = 0; k < shape.count; ++k) {
            const std::u16string_view german = base::GetLanguageText(shape.table, 0, k);
            const std::u16string_view english = base::GetLanguageText(shape.table, 1, k);
            EXPECT_FALSE(german.empty()) << k;
            EXPECT_FALSE(english.empty()) << k;
            // Equal texts would mean that an entry was left untranslated in one of the rows.
            EXPECT_NE(german, english) << k;
            // The menus fill both languages with the same arguments.
            EXPECT_EQ(Placeholders(german), Placeholders(english)) << k;
            for (int row = 2; row < base::kLanguageCount; ++row) {
                // Rows 2 to 5 are the very texts of row 1.
                EXPECT_EQ(base::GetLanguageText(shape.table, row, k).data(), english.data()) << k;
            }
        }
        // The first index past the end and -1 must both give an empty text instead of a
        // neighbouring entry.
        EXPECT_TRUE(base::GetLanguageText(shape.table, 0, shape.count).empty());
        EXPECT_TRUE(base::GetLanguageText(shape.table, 1, -1).empty());
    }
}

TEST(LanguageTables, TextsAreTheListedOnes)
{
    const struct {
        base::LanguageTable table;
        int entry;
        std::u16string_view german;
        std::u16string_view english;
    } cases[] = {
        {base::LanguageTable::Parameter, base::kTextWindowRange, u"Fenster (%s %s ... %s %s)",
         u"Window (%s %s ... %s %s)"},
        {base::LanguageTable::Parameter, base::kTextOutside, u"au\u00DFerhalb", u"outside"},
        {base::LanguageTable::Parameter, base::kTextOnDelay, u"Einschaltverz\u00F6gerung (%ld ms)",
         u"Switch on delay (%ld ms)"},
        {base::LanguageTable::Parameter, base::kTextOffDelayNone,
         u"Abschaltverz\u00F6gerung (none)", u"Switch off delay (none)"},
        {base::LanguageTable::Parameter, base::kTextWindowTo,
         u"Skalierungs-Fenster ended bei (%s %s)", u"Scale window to value (%s %s)"},
        {base::LanguageTable::Parameter, base::kTextAttenuationFilter,
         u"Adaptiven D\u00E4mpfungsfilter aktivieren", u"Adaptive attenuation filter enable"},
        {base::LanguageTable::Parameter, base::kTextSwitchPoint, u"Schaltpunkt #%ld (%s)",
         u"Switch #%ld (%s)"},
        {base::LanguageTable::Parameter, base::kTextRemoveProfile,
         u"Ein gespeichertes Profil l\u00F6schen", u"Remove a profile"},
        {base::LanguageTable::Parameter, base::kTextIncompatible,
         u"Die gew\u00E4hlten Parameter sind inkompatibel!",
         u"The selected parameters are incompatible!"},
        {base::LanguageTable::Recorder, base::kTextEnablePaperFeed, u"Papiervorschub reaktivieren",
         u"Enable paper feed"},
        {base::LanguageTable::Recorder, base::kTextResetScales, u"Skalen zur\u00FCcksetzen",
         u"Reset scales"},
        {base::LanguageTable::Recorder, base::kTextSaveRecordingAs,
         u"Aufzeichnung speichern unter...", u"Save recording as..."},
        {base::LanguageTable::Recorder, base::kTextSaveRecordingFile,
         u"Aufzeichnungs-Datei speichern", u"Save recording data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::GetLanguageText(c.table, 0, c.entry), c.german) << c.entry;
        EXPECT_EQ(base::GetLanguageText(c.table, 1, c.entry), c.english) << c.entry;
        // Row 3 has no wording of its own and shows the English one.
        EXPECT_EQ(base::GetLanguageText(c.table, 3, c.entry), c.english) << c.entry; // French
    }
}

TEST(LanguageTables, UnknownLanguageIndexFallsBackToGerman)
{
    // Valid indexes run from 0 to 5, so -1 and 6 lie just outside. They get German, unlike the
    // valid rows 2 to 5, which get English.
    for (int index : {-1, 6, 1000}) {
        EXPECT_EQ(base::GetLanguageText(base::LanguageTable::Parameter, index, base::kTextInside),
                  u"innerhalb");
        EXPECT_EQ(
            base::GetLanguageText(base::LanguageTable::Recorder, index, base::kTextSelectChannel),
            u"Kanalauswahl");
    }
}

} // namespace
