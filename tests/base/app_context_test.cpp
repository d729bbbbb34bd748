/*
 * Checks how the process-wide context takes a UI language, a resource path and a local time offset
 * at creation and holds them until it is destroyed. The language goes from the locale variables
 * through UserUiLanguage to an identifier, which LookupLanguageIndex turns into a small table
 * index. The context and the control class registrations outlive a single test object, so the
 * fixture clears both before and after each test. The environment must be in place before
 * CreateAppContext, since later changes do not reach an existing context.
 */
#include "base/app_context.h"

#include "base/day_number.h"
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets (or, with nullptr, removes) environment variables for the life of the object.
class ScopedEnv {
public:
    void Set(const char* name, const char* value)
    {
        // Only the first Set of a name saves the old value, so a variable changed several times
        // still gets back what it held before this object. An empty optional records that the
        // variable did not exist.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        // The C library keeps its own zone state, and localtime_r need not reread TZ by itself.
        tzset();
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        tzset();
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppLanguageTest, LookupLanguageIndex)
{
    // Index 0 is both the German group and the answer for an identifier without a match, so
    // Japanese and 0x0000 give 0 too.
    const struct {
        uint32_t identifier;
        int32_t index;
    } cases[] = {
        {0x0407, 0}, // German (Germany): second pass through 0x0007
        {0x0409, 1}, {0x0809, 1}, {0x0410, 2}, {0x040C, 3},
        {0x0C0A, 4}, {0x0813, 5}, {0x0411, 0}, // Japanese is not in the table
        {0x0405, 0},                           // Czech: listed with German
        {0x0C0C, 3}, {0x0816, 0}, {0x0000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::LookupLanguageIndex(c.identifier), c.index) << std::hex << c.identifier;
    }
}

TEST(AppLanguageTest, TableHoldsTheGroupsInOrder)
{
    std::vector<std::pair<int32_t, int>> groups; // index and count, in table order
    // A new pair opens whenever the index differs from the entry before, so a group split over two
    // places shows up as an extra pair and fails even if the totals are right.
    for (const base::LanguageIdentifierEntry& e : base::LanguageIdentifiers) {
        if (groups.empty() || groups.back().first != e.languageIndex) {
            groups.push_back({e.languageIndex, 0});
        }
        ++groups.back().second;
    }
    EXPECT_EQ(groups, (std::vector<std::pair<int32_t, int>>{
                          {0, 5}, {1, 17}, {2, 2}, {3, 7}, {4, 22}, {5, 2}}));
}

TEST(AppLanguageTest, LocaleNamesMapToIdentifiers)
{
    // An unknown region falls back to a default identifier of its language: fr_XX gives 0x040C. A
    // known one keeps its own identifier even where the index is only the default, as pt_BR does
    // with 0x0416 and 0.
    const struct {
        const char* locale;
        uint16_t identifier;
        int32_t index;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407, 0},
        {"en_GB", 0x0809, 1},
        {"fr_CA", 0x0C0C, 3},
        {"C", 0x0409, 1},
        {"POSIX", 0x0409, 1},
        {"C.UTF-8", 0x0409, 1},
        {"en_US.utf8", 0x0409, 1},
        {"it_IT@euro", 0x0410, 2},
        {"es_ES.UTF-8", 0x0C0A, 4},
        {"es_AR", 0x2C0A, 4},
        {"nl_BE.UTF-8", 0x0813, 5},
        {"de_AT", 0x0C07, 0},
        {"ja_JP.UTF-8", 0x0411, 0},
        {"fr_XX", 0x040C, 3},
        {"pt_BR", 0x0416, 0},
        {"eo", base::kUnknownUiLanguage, 0},
        {"", 0x0409, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::UiLanguageFromLocale(c.locale), c.identifier) << c.locale;
        EXPECT_EQ(base::LookupLanguageIndex(base::UiLanguageFromLocale(c.locale)), c.index)
            << c.locale;
    }
}

TEST(AppLanguageTest, LocaleVariablesAreReadInOrder)
{
    ScopedEnv env;
    env.Set("LC_ALL", nullptr);
    env.Set("LC_MESSAGES", nullptr);
    env.Set("LANG", nullptr);
    EXPECT_EQ(base::UserUiLanguage(), 0x0409);
    // The variables are set from the lowest rank to the highest while the lower ones stay set, so
    // each new result shows precedence: LANG gives 0x0413, then LC_MESSAGES 0x040C, and at last
    // LC_ALL 0x0807.
    env.Set("LANG", "nl_NL.UTF-8");
    EXPECT_EQ(base::UserUiLanguage(), 0x0413);
    env.Set("LC_MESSAGES", "fr_FR.UTF-8");
    EXPECT_EQ(base::UserUiLanguage(), 0x040C);
    env.Set("LC_ALL", "");
    EXPECT_EQ(base::UserUiLanguage(), 0x040C); // an empty variable does not count
    env.Set("LC_ALL", "de_CH.UTF-8");
    EXPECT_EQ(base::UserUiLanguage(), 0x0807);
}

class AppContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base::DestroyAppContext();
        base::ClearControlClassRegistrations();
        env_.Set("LC_ALL", nullptr);
        env_.Set("LC_MESSAGES", nullptr);
        env_.Set("LANG", "it_IT.UTF-8");
        env_.Set("TZ", "XYZ-2"); // two hours east of UTC, no daylight-saving time
    }
    void TearDown() override
    {
        base::DestroyAppContext();
        // Registrations may capture a test's local variables by reference; one left behind would
        // run at the next creation, after those variables are gone.
        base::ClearControlClassRegistrations();
    }
    ScopedEnv env_;
};

TEST_F(AppContextTest, CreatedOnceAndKeptUntilDestroyed)
{
    // Without a context the getters answer with neutral values instead of failing.
    EXPECT_EQ(base::CheckAppContext(), E_POINTER);
    EXPECT_EQ(base::GetLanguageIndex(), 0);
    EXPECT_EQ(base::GetLocalTimeOffset(), 0.0);

    ASSERT_EQ(base::CreateAppContext(), S_OK);
    EXPECT_EQ(base::CheckAppContext(), S_OK);
    EXPECT_EQ(base::GetUiLanguage(), 0x0410u);
    EXPECT_EQ(base::GetLanguageIndex(), 2);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(ToUtf8(base::GetProgramModule()), exe);
    EXPECT_EQ(ToUtf8(base::GetResourceModule()), exe);
    EXPECT_DOUBLE_EQ(base::GetLocalTimeOffset(), 2.0 / 24.0);

    // The second creation keeps the first context; the offset is not measured again.
    env_.Set("LANG", "de_DE.UTF-8");
    env_.Set("TZ", "XYZ+5");
    const base::AppContext* first = base::GetAppContext();
    EXPECT_EQ(base::CreateAppContext(u"/elsewhere"), S_FALSE);
    EXPECT_EQ(base::GetAppContext(), first);
    EXPECT_EQ(base::GetLanguageIndex(), 2);
    EXPECT_EQ(ToUtf8(base::GetResourceModule()), exe);
    EXPECT_DOUBLE_EQ(base::GetLocalTimeOffset(), 2.0 / 24.0);
    // XYZ+5 lies west of UTC, hence the minus sign. The fresh value proves that the zone did
    // change and that the 2/24 above is the stored one.
    EXPECT_DOUBLE_EQ(base::MeasureLocalTimeOffset(), -5.0 / 24.0);

    EXPECT_EQ(base::DestroyAppContext(), S_OK);
    EXPECT_EQ(base::CheckAppContext(), E_POINTER);
    EXPECT_EQ(base::GetAppContext(), nullptr);
    EXPECT_TRUE(base::GetProgramModule().empty());
    // Destroying when there is no context also succeeds, which lets SetUp call it unconditionally.
    EXPECT_EQ(base::DestroyAppContext(), S_OK);

    // A new context does read the changed environment: the index goes from 2 to 0 and the offset
    // from 2/24 to -5/24.
    ASSERT_EQ(base::CreateAppContext(u"/opt/q5vrkd/resources"), S_OK);
    EXPECT_EQ(ToUtf8(base::GetResourceModule()), "/opt/q5vrkd/resources");
    EXPECT_EQ(base::GetLanguageIndex(), 0);
    EXPECT_DOUBLE_EQ(base::GetLocalTimeOffset(), -5.0 / 24.0);
}

TEST_F(AppContextTest, EveryControlClassRegistrationRunsAtCreation)
{
    std::vector<std::string> calls;
    base::AddControlClassRegistration([&] {
        calls.push_back("PXRScaleWnd");
        return E_FAIL;
    });
    base::AddControlClassRegistration([&] {
        calls.push_back("PXRLineRecorderWnd");
        return S_OK;
    });
    // A failed registration does not stop the creation nor the later registrations.
    ASSERT_EQ(base::CreateAppContext(), S_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"PXRScaleWnd", "PXRLineRecorderWnd"}));
    // The first registration's failure is reported although the last one succeeds.
    EXPECT_EQ(base::RegisterControlClasses(), E_FAIL);

    base::ClearControlClassRegistrations();
    base::AddControlClassRegistration([] { return S_OK; });
    // S_FALSE is a success code, so the overall result stays S_OK.
    base::AddControlClassRegistration([] { return S_FALSE; });
    EXPECT_EQ(base::RegisterControlClasses(), S_OK);
}

} // namespace
