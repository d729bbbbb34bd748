#include "base/app_context.h"

#include "base/day_number.h"
#include "platform/text_codec.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

namespace base {

const std::array<LanguageIdentifierEntry, 55> LanguageIdentifiers = {{
    // German, and the languages listed with it
    {0x0007, 0},
    {0x0002, 0},
    {0x0003, 0},
    {0x0004, 0},
    {0x0005, 0},
    // English
    {0x0009, 1},
    {0x0809, 1},
    {0x0409, 1},
    {0x0C09, 1},
    {0x1009, 1},
    {0x1409, 1},
    {0x1809, 1},
    {0x1C09, 1},
    {0x2009, 1},
    {0x2409, 1},
    {0x2809, 1},
    {0x2C09, 1},
    {0x3009, 1},
    {0x3409, 1},
    {0x4009, 1},
    {0x4409, 1},
    {0x4809, 1},
    // Italian
    {0x0010, 2},
    {0x0810, 2},
    // French
    {0x000C, 3},
    {0x040C, 3},
    {0x080C, 3},
    {0x0C0C, 3},
    {0x100C, 3},
    {0x140C, 3},
    {0x180C, 3},
    // Spanish
    {0x000A, 4},
    {0x040A, 4},
    {0x080A, 4},
    {0x2C0A, 4},
    {0x0C0A, 4},
    {0x100A, 4},
    {0x140A, 4},
    {0x180A, 4},
    {0x1C0A, 4},
    {0x200A, 4},
    {0x240A, 4},
    {0x280A, 4},
    {0x300A, 4},
    {0x340A, 4},
    {0x380A, 4},
    {0x3C0A, 4},
    {0x400A, 4},
    {0x440A, 4},
    {0x480A, 4},
    {0x4C0A, 4},
    {0x500A, 4},
    {0x540A, 4},
    // Dutch
    {0x0013, 5},
    {0x0813, 5},
}};

namespace {

std::atomic<AppContext*> gContext{nullptr};

struct LocaleIdentifier {
    const char* language;
    const char* territory; // empty: the language's main identifier
    uint16_t identifier;
};

// Locale names (ISO 639 language, ISO 3166 territory) and their Windows identifiers: every
// identifier of the language table that has a locale, and the main identifier of other
// languages, so that these find the table's fallback as on Windows.
constexpr LocaleIdentifier kLocales[] = {
    {"de", "", 0x0407},   {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07},
    {"de", "LU", 0x1007}, {"de", "LI", 0x1407}, {"en", "", 0x0409},   {"en", "US", 0x0409},
    {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009}, {"en", "NZ", 0x1409},
    {"en", "IE", 0x1809}, {"en", "ZA", 0x1C09}, {"en", "JM", 0x2009}, {"en", "AG", 0x2409},
    {"en", "BZ", 0x2809}, {"en", "TT", 0x2C09}, {"en", "ZW", 0x3009}, {"en", "PH", 0x3409},
    {"en", "HK", 0x3C09}, {"en", "IN", 0x4009}, {"en", "MY", 0x4409}, {"en", "SG", 0x4809},
    {"it", "", 0x0410},   {"it", "IT", 0x0410}, {"it", "CH", 0x0810}, {"fr", "", 0x040C},
    {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "LU", 0x140C}, {"fr", "MC", 0x180C}, {"es", "", 0x0C0A},   {"es", "ES", 0x0C0A},
    {"es", "MX", 0x080A}, {"es", "GT", 0x100A}, {"es", "CR", 0x140A}, {"es", "PA", 0x180A},
    {"es", "DO", 0x1C0A}, {"es", "VE", 0x200A}, {"es", "CO", 0x240A}, {"es", "PE", 0x280A},
    {"es", "AR", 0x2C0A}, {"es", "EC", 0x300A}, {"es", "CL", 0x340A}, {"es", "UY", 0x380A},
    {"es", "PY", 0x3C0A}, {"es", "BO", 0x400A}, {"es", "SV", 0x440A}, {"es", "HN", 0x480A},
    {"es", "NI", 0x4C0A}, {"es", "PR", 0x500A}, {"es", "US", 0x540A}, {"nl", "", 0x0413},
    {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813}, {"bg", "", 0x0402},   {"ca", "", 0x0403},
    {"zh", "", 0x0804},   {"zh", "TW", 0x0404}, {"zh", "CN", 0x0804}, {"zh", "HK", 0x0C04},
    {"zh", "SG", 0x1004}, {"zh", "MO", 0x1404}, {"cs", "", 0x0405},   {"da", "", 0x0406},
    {"el", "", 0x0408},   {"fi", "", 0x040B},   {"he", "", 0x040D},   {"hu", "", 0x040E},
    {"is", "", 0x040F},   {"ja", "", 0x0411},   {"ko", "", 0x0412},   {"nb", "", 0x0414},
    {"no", "", 0x0414},   {"nn", "", 0x0814},   {"pl", "", 0x0415},   {"pt", "", 0x0416},
    {"pt", "PT", 0x0816}, {"ro", "", 0x0418},   {"ru", "", 0x0419},   {"hr", "", 0x041A},
    {"sk", "", 0x041B},   {"sq", "", 0x041C},   {"sv", "", 0x041D},   {"sv", "FI", 0x081D},
    {"th", "", 0x041E},   {"tr", "", 0x041F},   {"id", "", 0x0421},   {"uk", "", 0x0422},
    {"be", "", 0x0423},   {"sl", "", 0x0424},   {"et", "", 0x0425},   {"lv", "", 0x0426},
    {"lt", "", 0x0427},   {"fa", "", 0x0429},   {"vi", "", 0x042A},   {"ar", "", 0x0401},
    {"hi", "", 0x0439},   {"ms", "", 0x043E},
};

std::mutex gRegistrationsMutex;
std::vector<ControlClassRegistration>& Registrations()
{
    static std::vector<ControlClassRegistration> registrations;
    return registrations;
}

ModuleHandle ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? FromUtf8(std::string_view(buffer, static_cast<size_t>(n))) : ModuleHandle();
}

} // namespace

int32_t LookupLanguageIndex(uint32_t uiLanguage)
{
    for (const LanguageIdentifierEntry& e : LanguageIdentifiers) {
        if (e.identifier == uiLanguage) {
            return e.languageIndex;
        }
    }
    for (const LanguageIdentifierEntry& e : LanguageIdentifiers) {
        if ((e.identifier & 0x3FFu) == (uiLanguage & 0x3FFu)) {
            return e.languageIndex;
        }
    }
    return 0;
}

uint16_t UiLanguageFromLocale(std::string_view locale)
{
    const size_t end = locale.find_first_of(".@");
    const std::string_view base = locale.substr(0, end);
    if (base.empty() || base == "C" || base == "POSIX") {
        return 0x0409;
    }
    const size_t underscore = base.find('_');
    std::string language(base.substr(0, underscore));
    std::string territory(underscore == std::string_view::npos ? std::string_view()
                                                               : base.substr(underscore + 1));
    for (char& c : language) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (char& c : territory) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    uint16_t main = kUnknownUiLanguage;
    for (const LocaleIdentifier& l : kLocales) {
        if (language != l.language) {
            continue;
        }
        if (territory == l.territory) {
            return l.identifier;
        }
        if (*l.territory == '\0') {
            main = l.identifier;
        }
    }
    return main;
}

uint16_t UserUiLanguage()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return UiLanguageFromLocale(value);
        }
    }
    return 0x0409;
}

void AddControlClassRegistration(ControlClassRegistration registration)
{
    std::lock_guard lock(gRegistrationsMutex);
    Registrations().push_back(std::move(registration));
}

void ClearControlClassRegistrations()
{
    std::lock_guard lock(gRegistrationsMutex);
    Registrations().clear();
}

Result RegisterControlClasses()
{
    std::vector<ControlClassRegistration> registrations;
    {
        std::lock_guard lock(gRegistrationsMutex);
        registrations = Registrations();
    }
    bool failed = false;
    for (const ControlClassRegistration& r : registrations) {
        failed = (!r || Failed(r())) || failed;
    }
    return failed ? E_FAIL : S_OK;
}

Result CreateAppContext(std::u16string_view resourceModule)
{
    if (const AppContext* existing = gContext.load(std::memory_order_acquire);
        existing && existing->signature == kAppContextSignature) {
        return S_FALSE;
    }
    AppContext* context = new (std::nothrow) AppContext{};
    if (!context) {
        return E_POINTER;
    }
    context->programModule = ExecutablePath();
    context->resourceModule =
        resourceModule.empty() ? context->programModule : ModuleHandle(resourceModule);
    context->uiLanguage = UserUiLanguage();
    context->languageIndex = LookupLanguageIndex(context->uiLanguage);
    (void)RegisterControlClasses(); // a control class that failed is simply missing
    context->signature = kAppContextSignature;
    context->localTimeOffset = MeasureLocalTimeOffset();
    // A context without signature left by an earlier failure is replaced.
    delete gContext.exchange(context, std::memory_order_acq_rel);
    return context->signature == kAppContextSignature ? S_OK : E_FAIL;
}

Result DestroyAppContext()
{
    delete gContext.exchange(nullptr, std::memory_order_acq_rel);
    return S_OK;
}

Result CheckAppContext()
{
    const AppContext* context = gContext.load(std::memory_order_acquire);
    if (!context) {
        return E_POINTER;
    }
    return context->signature == kAppContextSignature ? S_OK : E_FAIL;
}

const AppContext* GetAppContext()
{
    return gContext.load(std::memory_order_acquire);
}

int32_t GetLanguageIndex()
{
    const AppContext* context = GetAppContext();
    return context ? context->languageIndex : 0;
}

uint32_t GetUiLanguage()
{
    const AppContext* context = GetAppContext();
    return context ? context->uiLanguage : 0;
}

ModuleHandle GetResourceModule()
{
    const AppContext* context = GetAppContext();
    return context ? context->resourceModule : ModuleHandle();
}

ModuleHandle GetProgramModule()
{
    const AppContext* context = GetAppContext();
    return context ? context->programModule : ModuleHandle();
}

double GetLocalTimeOffset()
{
    const AppContext* context = GetAppContext();
    return context ? context->localTimeOffset : 0.0;
}

} // namespace base
