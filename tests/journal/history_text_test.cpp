// Times as users give them and rows in words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "journal/history_text.h"

namespace {

TEST(JournalTime, ParsesTheIsoFormsAndRefusesTheRest)
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const int64_t utc = 1797602400000; // 2026-12-18T14:00:00Z
    struct Case {
        const char* text;
        bool ok;
        int64_t ms;
    };
    const Case cases[] = {
        {"2026-12-18T14:00:00Z", true, utc},
        {"2026-12-18T14:00:00.25Z", true, utc + 250},
        {"2026-12-18T15:00:00+01:00", true, utc},
        {"2026-12-18T13:30:00-00:30", true, utc},
        {"2026-12-18T15:00", true, utc},            // local time, CET
        {"2026-12-18 15:00:00,5", true, utc + 500}, // blank and comma
        {"2026-12-18", true, utc - 15 * 3600000},   // local midnight
        {"2026-12-18T14:00:00+01:00x", false, 0},
        {"2026-12-18T14:00:00Q", false, 0},
        {"2026-13-18T14:00:00Z", false, 0},
        {"2026-12-18T24:00:00Z", false, 0},
        {"2026-12-18T14:00:00.Z", false, 0},
        {"2026-12-1", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = -1;
        EXPECT_EQ(journal::ParseTime(c.text, ms), c.ok);
        EXPECT_EQ(ms, c.ok ? c.ms : -1);
    }
    EXPECT_EQ(journal::UtcText(utc + 7), "2026-12-18T14:00:00.007Z");
    EXPECT_EQ(journal::UtcText(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(journal::UtcText(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(JournalRowText, NamesTheFieldsOfAPieceAndMarksAnUnknownBefore)
{
    journal::WriteRow row;
    row.pieceOffset = 96; // scaleName starts here
    row.before.assign(8, 0);
    row.written = {'A', 'B', 0, 0, 0, 0, 0, 0};
    const std::vector<FieldDifference> fields = journal::RowFields(row);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name.rfind("scaleName", 0), 0u) << fields[0].name;
    EXPECT_NE(fields[0].to.find("AB"), std::string::npos) << fields[0].to;

    row.before.clear(); // the block was never read
    const std::vector<FieldDifference> unknown = journal::RowFields(row);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].from, "?");

    row.kind = journal::WriteKind::Store;
    EXPECT_TRUE(journal::RowFields(row).empty());
}

} // namespace
