// The process-wide application context: the program's modules, the user-interface language and
// the offset between local time and UTC, created once by the entry point before the main window
// and before any other thread, destroyed after the main window is gone. Every part of the program
// reads it through the accessors below; it is read-only while it exists, so any thread may read
// it. Create and destroy it on the entry point's thread only. No Qt.
#pragma once

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

inline constexpr uint32_t kAppContextSignature = 0x20161025;

// A module is named by the path of its file; empty for none. The program module is the running
// executable; the resource module is where the dialog, the menu and the built-in default
// parameter set come from (they are compiled into the program, so normally the same file).
using ModuleHandle = std::u16string;

struct AppContext {
    uint32_t signature = 0; // kAppContextSignature once the context is complete
    ModuleHandle programModule;
    ModuleHandle resourceModule;
    int32_t languageIndex = 0;    // 0 German, 1 English, 2 Italian, 3 French, 4 Spanish, 5 Dutch
    uint32_t uiLanguage = 0;      // Windows language identifier of the user's locale
    double localTimeOffset = 0.0; // local time minus UTC in days, measured once at creation
};

// The table of language identifiers, one row each: a Windows language identifier and the language
// index of its texts (see LookupLanguageIndex).
struct LanguageIdentifierEntry {
    uint16_t identifier;
    int32_t languageIndex;
};
extern const std::array<LanguageIdentifierEntry, 55> LanguageIdentifiers;

// Creates the context: modules, UI language from the user's locale, its language index, the
// control class registrations, the signature, then the local time offset. An empty
// resourceModule makes the program module the resource module.
// S_OK; S_FALSE when a complete context exists already (it is kept unchanged); E_POINTER when
// the memory could not be had; E_FAIL when the new context lacks its signature.
Result CreateAppContext(std::u16string_view resourceModule = {});
// Releases the context, if any. S_OK.
Result DestroyAppContext();
// S_OK when a complete context exists, E_POINTER when there is none, E_FAIL for a wrong signature.
Result CheckAppContext();

// The context, or null. Valid until DestroyAppContext.
const AppContext* GetAppContext();
// Accessors: 0 or an empty module without a context.
int32_t GetLanguageIndex();
uint32_t GetUiLanguage();
ModuleHandle GetResourceModule();
ModuleHandle GetProgramModule();
double GetLocalTimeOffset();

// The language index of a Windows language identifier: the first table entry with the same
// identifier, else the first with the same primary language (low 10 bits), else 0 (German).
int32_t LookupLanguageIndex(uint32_t uiLanguage);

// The identifier of a locale name such as "de_DE.UTF-8", "en_GB", "fr_CA@euro" or "C". C and
// POSIX give 0x0409 (English); a known language with an unknown territory gives the language's
// main identifier; a language the program does not know gives kUnknownUiLanguage.
inline constexpr uint16_t kUnknownUiLanguage = 0x0000; // neutral: in no row of the table
uint16_t UiLanguageFromLocale(std::string_view locale);
// The user's UI language: the first set and non-empty of LC_ALL, LC_MESSAGES and LANG, mapped
// by UiLanguageFromLocale; 0x0409 when none is set.
uint16_t UserUiLanguage();

// Control classes register themselves through this hook: each widget library adds its
// registration (returning a result code) before the context is created; RegisterControlClasses
// runs every registration in the order added, also after a failure, and answers S_OK when all
// succeeded, else E_FAIL. Both on the entry point's thread.
using ControlClassRegistration = std::function<Result()>;
void AddControlClassRegistration(ControlClassRegistration registration);
Result RegisterControlClasses();
// Removes every registration (for tests).
void ClearControlClassRegistrations();

} // namespace base
