/*
 * Holds the menu and message texts as compile-time arrays and finds one by table, language index
 * and entry number. GetLanguageText picks the table and hands its list of row pointers to Lookup,
 * which settles the row first and the entry second. The entry enums in the header are plain
 * positions in these arrays, so both must change together. Nothing is built or modified at run
 * time, so lookups need no set-up call and no lock.
 */
#include "base/language_tables.h"

#include <array>

namespace base {

namespace {

using Row45 = std::array<std::u16string_view, kParameterTextCount>;
using Row10 = std::array<std::u16string_view, kRecorderTextCount>;

// Position is the only link to ParameterText: a text inserted or removed in the middle shifts all
// later ones. The compiler rejects a 46th text, but a missing one only leaves an empty view at the
// end.
constexpr Row45 kParameterGerman = {
    u"Fenster (%s %s ... %s %s)",
    u"innerhalb",
    u"außerhalb",
    u"Fenster",
    u"Invertiert",
    u"Hysterese (aus)",
    u"Hysterese (ein, %s %s)",
    u"Einschaltverzögerung (keine)",
    u"Einschaltverzögerung (%ld ms)",
    u"Abschaltverzögerung (none)",
    u"Abschaltverzögerung (%ld ms)",
    u"Schaltausgang-Zuordnung",
    u"Schaltausgang #1",
    u"Schaltausgang #2",
    u"Skalen-Name (%s)",
    u"Skalen-Einheit (%s)",
    u"Skalierungs-Fenster beginnt bei (%s %s)",
    u"Skalierungs-Fenster ended bei (%s %s)",
    u"Anzeigeformat",
    u"Skalierung von (%s %s)",
    u"Skalierung bis (%s %s)",
    u"Skalierungs-Stufe (%s %s)",
    u"Spitzenfilter-Aktivierung",
    u"Adaptiven Dämpfungsfilter aktivieren",
    u"Eingangs-Konfiguration",
    u"Eingang invertieren",
    u"Mess-Eingang deaktiviert",
    u"Mess-Eingang #1 verwenden",
    u"Mess-Eingang #2 verwenden",
    u"Ausgangs-Konfiguration",
    u"Ausgang invertieren",
    u"Analog-Ausgang deaktiviert",
    u"Analog-Ausgang #1 verwenden",
    u"Analog-Ausgang #2 verwenden",
    u"Schaltpunkt #%ld (%s)",
    u"aktiviert",
    u"deaktiviert",
    u"Thermoelement-Parameter",
    u"Diese Einstellung als Profil speichern",
    u"Ein gespeichertes Profil laden",
    u"Ein gespeichertes Profil löschen",
    u"Diagramm-Abbild kopieren",
    u"Standard",
    u"Fehler",
    u"Die gewählten Parameter sind inkompatibel!",
};

// Placeholders must agree with the German row in number, type and order, because the returned view
// does not tell a caller which language it got. Entry 34, for example, takes %ld before %s in both
// rows.
constexpr Row45 kParameterEnglish = {
    u"Window (%s %s ... %s %s)",
    u"inside",
    u"outside",
    u"Window",
    u"Invert",
    u"Hysteresis (off)",
    u"Hysteresis (on, %s %s)",
    u"Switch on delay (none)",
    u"Switch on delay (%ld ms)",
    u"Switch off delay (none)",
    u"Switch off delay (%ld ms)",
    u"Switching output assignment",
    u"Switching output #1",
    u"Switching output #2",
    u"Scale name (%s)",
    u"Scale unit (%s)",
    u"Scale window from value (%s %s)",
    u"Scale window to value (%s %s)",
    u"Value format",
    u"Scale range from (%s %s)",
    u"Scale range to (%s %s)",
    u"Scale step (%s %s)",
    u"Peak filter enable",
    u"Adaptive attenuation filter enable",
    u"Input channel configuration",
    u"Invert input channel",
    u"Measuring input disabled",
    u"Measuring input channel #1",
    u"Measuring input channel #2",
    u"Output channel configuration",
    u"Invert output channel",
    u"Analog output disabled",
    u"Analog output channel #1",
    u"Analog output channel #2",
    u"Switch #%ld (%s)",
    u"enabled",
    u"disabled",
    u"Thermocouple parameter",
    u"Add this settings to my profiles",
    u"Load a profile",
    u"Remove a profile",
    u"Copy diagram bitmap",
    u"Default",
    u"Error",
    u"The selected parameters are incompatible!",
};

constexpr Row10 kRecorderGerman = {
    u"Papiervorschub reaktivieren",
    u"Skalen zurücksetzen",
    u"Kanalauswahl",
    u"Aufzeichnung laden",
    u"Aufzeichnung speichern",
    u"Aufzeichnung speichern unter...",
    u"Recorder zurücksetzen",
    u"Recorder-Abbild kopieren",
    u"Aufzeichnungs-Datei laden",
    u"Aufzeichnungs-Datei speichern",
};

// Counted left to right, then down: "Load recording" opens the second line and is entry 3.
constexpr Row10 kRecorderEnglish = {
    u"Enable paper feed",   u"Reset scales",         u"Select a channel",
    u"Load recording",      u"Save recording",       u"Save recording as...",
    u"Reset recorder",      u"Copy recorder bitmap", u"Load a recording data file",
    u"Save recording data",
};

// Rows 1 to 5 are the very texts of row 1.
constexpr std::array<const Row45*, kLanguageCount> kParameterRows = {
    &kParameterGerman,  &kParameterEnglish, &kParameterEnglish,
    &kParameterEnglish, &kParameterEnglish, &kParameterEnglish};
// One pointer per language index. If kLanguageCount grew without a new pointer here, the last
// element would be null, and Lookup dereferences it unchecked.
constexpr std::array<const Row10*, kLanguageCount> kRecorderRows = {
    &kRecorderGerman,  &kRecorderEnglish, &kRecorderEnglish,
    &kRecorderEnglish, &kRecorderEnglish, &kRecorderEnglish};

// A template because the two tables' rows are arrays of different lengths, hence different types.
template <class Rows> std::u16string_view Lookup(const Rows& rows, int languageIndex, int entry)
{
    // The range is tested on the signed index, before the cast would turn -1 into a huge number.
    // Index 5 gives the last row, 6 falls back to row 0.
    const size_t row = (languageIndex >= 0 && languageIndex < kLanguageCount)
                           ? static_cast<size_t>(languageIndex)
                           : 0;
    const auto& texts = *rows[row];
    // The limit comes from the row itself: entry 10 is empty in the recorder table but the
    // switch-off delay format in the parameter table.
    if (entry < 0 || static_cast<size_t>(entry) >= texts.size()) {
        return {};
    }
    // The view refers to a string literal, so it stays valid after the return and callers need not
    // copy it.
    return texts[static_cast<size_t>(entry)];
}

} // namespace

std::u16string_view GetLanguageText(LanguageTable table, int languageIndex, int entry)
{
    if (table == LanguageTable::Parameter) {
        return Lookup(kParameterRows, languageIndex, entry);
    }
    return Lookup(kRecorderRows, languageIndex, entry);
}

} // namespace base
