#include "base/day_number.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

base::CalendarTime Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int ms = 0)
{
    base::CalendarTime t;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    t.milliseconds = static_cast<uint16_t>(ms);
    return t;
}

std::string Text(const std::u16string& s)
{
    return std::string(s.begin(), s.end()); // the time texts are ASCII
}

TEST(DayNumber, DocumentedExamplesBothWays)
{
    struct Case {
        base::CalendarTime date;
        double number;
        int dayOfWeek;
    };
    const Case cases[] = {
        {Date(2017, 3, 5), 736758.0, 0},     // Sunday
        {Date(2016, 2, 29), 736388.0, 1},    // Monday
        {Date(2016, 3, 1, 12), 736389.5, 2}, // Tuesday, noon
        {Date(2017, 1, 1, 9, 5, 3, 7), 736695.0 + 32703007.0 / base::kMillisecondsPerDay, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_DOUBLE_EQ(base::DayNumberFromTime(c.date), c.number);
        base::CalendarTime back;
        ASSERT_EQ(base::TimeFromDayNumber(c.number, back), S_OK);
        base::CalendarTime expected = c.date;
        expected.dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
        EXPECT_EQ(back, expected);
    }
}

TEST(DayNumber, MissingFieldsAndEarlyYearsTakeTheirDefaults)
{
    EXPECT_EQ(base::DayNumberFromTime(Date(1500, 6, 10)),
              base::DayNumberFromTime(Date(1582, 6, 10)));
    EXPECT_EQ(base::DayNumberFromTime(Date(2017, 0, 5)), base::DayNumberFromTime(Date(2017, 1, 5)));
    EXPECT_EQ(base::DayNumberFromTime(Date(2017, 3, 0)), base::DayNumberFromTime(Date(2017, 3, 1)));
}

TEST(DayNumber, NormaliseCarriesIntoLargerUnits)
{
    struct Case {
        base::CalendarTime in;
        base::CalendarTime out;
    };
    const Case cases[] = {
        {Date(2017, 3, 5, 10, 20, 30, 400), Date(2017, 3, 5, 10, 20, 30, 400)}, // valid: kept
        {Date(2017, 3, 5, 10, 20, 30, 1500), Date(2017, 3, 5, 10, 20, 31, 500)},
        {Date(2017, 3, 5, 23, 59, 59, 1000), Date(2017, 3, 6, 0, 0, 0, 0)},
        {Date(2017, 3, 5, 0, 0, 125), Date(2017, 3, 5, 0, 2, 5)},
        {Date(2017, 1, 32), Date(2017, 2, 1)},
        {Date(2017, 2, 29), Date(2017, 3, 1)},
        {Date(2016, 2, 29), Date(2016, 2, 29)},
        {Date(2016, 12, 31, 48), Date(2017, 1, 2)},
        {Date(2017, 14, 3), Date(2018, 2, 3)},
        {Date(2017, 1, 400), Date(2018, 2, 4)},
        {Date(1582, 1, 40), Date(1582, 1, 40)}, // days are carried from 1583 on only
    };
    for (const Case& c : cases) {
        base::CalendarTime t = c.in;
        base::Normalise(t);
        EXPECT_EQ(t, c.out) << c.in.year << "-" << c.in.month << "-" << c.in.day << " " << c.in.hour
                            << ":" << c.in.minute << ":" << c.in.second << "." << c.in.milliseconds;
    }
    // Out-of-range fields still give the day number of the date they carry into.
    EXPECT_EQ(base::DayNumberFromTime(Date(2017, 13, 1)),
              base::DayNumberFromTime(Date(2018, 1, 1)));
    base::CalendarTime huge = Date(65535, 65535, 65535, 65535, 65535, 65535, 65535);
    base::Normalise(huge); // saturates instead of wrapping
    EXPECT_EQ(huge.year, 65535);
    EXPECT_TRUE(std::isfinite(base::DayNumberFromTime(huge)));
}

TEST(DayNumber, LeapYearsAndMonthLengths)
{
    EXPECT_TRUE(base::IsLeapYear(2016));
    EXPECT_TRUE(base::IsLeapYear(2000));
    EXPECT_FALSE(base::IsLeapYear(1900));
    EXPECT_FALSE(base::IsLeapYear(2017));
    const struct {
        int year, month, days;
    } cases[] = {{2016, 2, 29}, {2017, 2, 28}, {1900, 2, 28}, {2017, 4, 30}, {2017, 12, 31},
                 {1582, 1, 31}, {1581, 1, 0},  {2017, 0, 0},  {2017, 13, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(base::DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
    }
}

// Guards against the year estimate naming the following year, which turned 31 December of
// leap years such as 2036 into 1 January of the next year.
TEST(DayNumber, EveryDayOfCenturiesRoundTrips)
{
    base::CalendarTime back;
    ASSERT_EQ(base::TimeFromDayNumber(base::DayNumberFromTime(Date(2036, 12, 31)), back), S_OK);
    EXPECT_EQ(back.year, 2036);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 31);

    // The scale gives 31 December of some leap years and the following 1 January one number;
    // that number reads back as 31 December. Every other date comes back as it went in.
    int shared = 0;
    std::optional<double> previous;
    for (int year = 1583; year <= 2600; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= base::DaysInMonth(year, month); ++day) {
                const base::CalendarTime date = Date(year, month, day, 17, 4, 9, 321);
                const double number = base::DayNumberFromTime(date);
                ASSERT_EQ(base::TimeFromDayNumber(number, back), S_OK);
                back.dayOfWeek = 0;
                if (previous && std::trunc(number) == std::trunc(*previous)) {
                    ASSERT_EQ(month * 100 + day, 101) << year; // only at a new year
                    ASSERT_EQ(back, Date(year - 1, 12, 31, 17, 4, 9, 321)) << year;
                    ++shared;
                } else {
                    ASSERT_EQ(back, date) << year << "-" << month << "-" << day;
                }
                previous = number;
            }
        }
    }
    EXPECT_GT(shared, 0);
}

TEST(DayNumber, NumbersOfNoDateShowAsTheLastDayOfTheYear)
{
    // 1999 ends at one number below where 2000 starts: the number between belongs to no date.
    const double endOf1999 = base::DayNumberFromTime(Date(1999, 12, 31));
    ASSERT_EQ(base::DayNumberFromTime(Date(2000, 1, 1)), endOf1999 + 2.0);
    base::CalendarTime back;
    ASSERT_EQ(base::TimeFromDayNumber(endOf1999 + 1.0, back), S_OK);
    EXPECT_EQ(back.year, 1999);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 31);
}

TEST(DayNumber, UnusableNumbersAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {nan, inf, -inf, 0.0, 0.5, -736758.0, 1e9, 1e300}) {
        base::CalendarTime t = Date(2017, 3, 5, 1, 2, 3, 4);
        EXPECT_EQ(base::TimeFromDayNumber(x, t), E_INVALIDARG) << x;
        EXPECT_EQ(t, base::CalendarTime{}) << x;
    }
    // Times are read to the nearest millisecond, so the last moment of a day is the next
    // midnight, never hour 24.
    base::CalendarTime t;
    ASSERT_EQ(base::TimeFromDayNumber(std::nextafter(736759.0, 0.0), t), S_OK);
    EXPECT_EQ(t, (base::CalendarTime{2017, 3, 1, 6, 0, 0, 0, 0}));
    ASSERT_EQ(base::TimeFromDayNumber(736758.0 + 45296789.4 / base::kMillisecondsPerDay, t), S_OK);
    EXPECT_EQ(t, (base::CalendarTime{2017, 3, 0, 5, 12, 34, 56, 789}));
}

TEST(DayNumber, NowFollowsTheSystemClock)
{
    const auto utcDayNumber = [](time_t seconds) {
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        return base::DayNumberFromTime(
            Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    };
    const double before = utcDayNumber(time(nullptr));
    const double now = base::Now();
    const double after = utcDayNumber(time(nullptr) + 1);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(TimeTexts, ShowTheLocalTimeWithTheOffsetAddedOnce)
{
    const double oneHour = 1.0 / 24.0;
    EXPECT_EQ(Text(base::FormatDate(736758.5, oneHour)), "2017-03-05");
    EXPECT_EQ(Text(base::FormatTimeMs(736758.5, oneHour)), "13:00:00.000");
    EXPECT_EQ(Text(base::FormatDateTimeMs(736758.5, oneHour)), "2017-03-05 / 13:00:00.000");
    const base::DateAndTimeTexts both = base::FormatDateAndTime(736758.5, oneHour);
    EXPECT_EQ(Text(both.date), "2017-03-05");
    EXPECT_EQ(Text(both.time), "13:00:00");
    // A negative offset moves across midnight into the previous day.
    EXPECT_EQ(Text(base::FormatDateTimeMs(736758.0 + 0.5 * oneHour, -oneHour)),
              "2017-03-04 / 23:30:00.000");
}

TEST(TimeTexts, FieldsAreZeroFilled)
{
    const double t = base::DayNumberFromTime(Date(2017, 1, 2, 9, 5, 3, 7));
    EXPECT_EQ(Text(base::FormatTimeMs(t, 0.0)), "09:05:03.007");
    EXPECT_EQ(Text(base::FormatDateTimeMs(t, 0.0)), "2017-01-02 / 09:05:03.007");
    EXPECT_EQ(Text(base::FormatDateAndTime(t, 0.0).time), "09:05:03");
    // A damaged time shows zeros instead of a made-up date.
    EXPECT_EQ(Text(base::FormatDateTimeMs(std::numeric_limits<double>::quiet_NaN(), 0.0)),
              "0000-00-00 / 00:00:00.000");
}

TEST(TimeTexts, ZeroMeansNow)
{
    const std::u16string before = base::FormatDate(base::Now(), 0.0);
    const std::u16string shown = base::FormatDate(0.0, 0.0);
    const std::u16string after = base::FormatDate(base::Now(), 0.0);
    EXPECT_TRUE(shown == before || shown == after);
    EXPECT_EQ(shown.size(), 10u);
}

class LocalTimeOffset : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
    }
    void TearDown() override
    {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTimeOffset, IsTheZoneOffsetInDays)
{
    // POSIX zone strings count hours west of UTC.
    const struct {
        const char* zone;
        double hours;
    } cases[] = {{"UTC0", 0.0}, {"XYZ-2", 2.0}, {"EST5", -5.0}, {"IST-5:30", 5.5}};
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        EXPECT_NEAR(base::MeasureLocalTimeOffset(), c.hours / 24.0, 1e-12) << c.zone;
    }
}

} // namespace

// Every new year from 1980 to 2100, in UTC and in Berlin: a moment taken from the clock shows
// its own local date and time; a stored moment shows the same unless its day number is one that
// 31 December shares with the next 1 January (that number reads as 31 December).
TEST_F(LocalTimeOffset, NewYearsShowTheirLocalDateAndTime)
{
    const struct {
        int hour, minute, second, ms, dayShift; // the UTC time, on 31 December (-1) or 1 January
    } moments[] = {{22, 30, 0, 0, -1}, {22, 59, 59, 999, -1}, {23, 0, 0, 0, -1},
                   {23, 30, 0, 0, -1}, {23, 59, 59, 999, -1}, {0, 0, 0, 0, 0},
                   {0, 30, 0, 0, 0},   {12, 0, 0, 0, 0}};
    const auto local = [](time_t seconds, int ms, std::string& date, std::string& time) {
        std::tm tm{};
        localtime_r(&seconds, &tm);
        char d[32];
        char t[32];
        std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
        std::strftime(t, sizeof t, "%H:%M:%S", &tm);
        date = d;
        time = std::string(t) + "." + std::to_string(1000 + ms).substr(1);
        return static_cast<double>(tm.tm_gmtoff) / 86400.0; // the offset measured on that day
    };
    int shared = 0;
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        setenv("TZ", zone, 1);
        tzset();
        if (std::string(zone) != "UTC") { // without the zone data TZ would silently be UTC
            time_t january = 2114380800;  // 2037-01-01 00:00 UTC
            std::tm tm{};
            localtime_r(&january, &tm);
            ASSERT_EQ(tm.tm_gmtoff, 3600) << "no zone data for " << zone << " (package tzdata)";
        }
        for (int year = 1980; year <= 2100; ++year) {
            for (const auto& m : moments) {
                std::tm utc{};
                utc.tm_year = year - 1900;
                utc.tm_mday = 1 + m.dayShift;
                utc.tm_hour = m.hour;
                utc.tm_min = m.minute;
                utc.tm_sec = m.second;
                const time_t seconds = timegm(&utc); // normalises day 0 to 31 December
                std::string date;
                std::string time;
                const double offset = local(seconds, m.ms, date, time);
                const std::string where = std::string(zone) + " " + date + " " + time;

                const base::ClockTime clock{static_cast<int64_t>(seconds) * 1000 + m.ms};
                EXPECT_EQ(Text(base::FormatDate(clock, offset)), date) << where;
                EXPECT_EQ(Text(base::FormatTimeMs(clock, offset)), time) << where;

                const base::CalendarTime record =
                    Date(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, m.hour, m.minute,
                         m.second, m.ms);
                const double stored = base::DayNumberFromTime(record);
                base::CalendarTime back;
                ASSERT_EQ(base::TimeFromDayNumber(stored, back), S_OK) << where;
                const time_t readSeconds =
                    back.day == record.day ? seconds : seconds - 86400; // shared: 31 December
                if (back.day != record.day) {
                    ++shared;
                    EXPECT_EQ(back.month, 12) << where;
                    EXPECT_EQ(back.day, 31) << where;
                    EXPECT_TRUE(base::IsLeapYear(year - 1)) << where;
                }
                local(readSeconds, m.ms, date, time);
                EXPECT_EQ(Text(base::FormatDate(stored, offset)), date) << where;
                EXPECT_EQ(Text(base::FormatTimeMs(stored, offset)), time) << where;
                EXPECT_EQ(Text(base::FormatDateTimeMs(stored, offset)), date + " / " + time)
                    << where;
            }
        }
    }
    EXPECT_GT(shared, 0); // the shared numbers exist, and were read as 31 December
}

TEST(TimeTexts, BerlinNewYearCasesOfTheDayNumberScale)
{
    const double oneHour = 1.0 / 24; // Berlin's offset in winter
    // A stored 2036-12-31 23:30 UTC is 00:30 on 1 January, not 2 January; a stored
    // 2037-12-31 23:30 UTC (its shifted number has no date) is 2038-01-01 00:30.
    EXPECT_EQ(
        Text(base::FormatDateTimeMs(base::DayNumberFromTime(Date(2036, 12, 31, 23, 30)), oneHour)),
        "2037-01-01 / 00:30:00.000");
    EXPECT_EQ(
        Text(base::FormatDateTimeMs(base::DayNumberFromTime(Date(2037, 12, 31, 23, 30)), oneHour)),
        "2038-01-01 / 00:30:00.000");
    base::CalendarTime local;
    ASSERT_EQ(base::LocalTimeFromDayNumber(base::DayNumberFromTime(Date(2037, 12, 31, 23, 30)),
                                           oneHour, local),
              S_OK);
    EXPECT_EQ(local, (base::CalendarTime{2038, 1, 5, 1, 0, 30, 0, 0})); // a Friday
    EXPECT_EQ(base::LocalTimeFromDayNumber(0.0, oneHour, local),
              E_INVALIDARG); // no moment, not "now"
    EXPECT_EQ(local, base::CalendarTime{});
    // From the clock, 2037-01-01 12:00 UTC is 13:00 on that day.
    const base::ClockTime noon = base::ClockFromCalendar(Date(2037, 1, 1, 12));
    EXPECT_EQ(Text(base::FormatDate(noon, oneHour)) + " " + Text(base::FormatTimeMs(noon, oneHour)),
              "2037-01-01 13:00:00.000");
}

TEST(ClockTimes, CalendarBothWays)
{
    const base::CalendarTime epoch = base::CalendarFromClock(base::ClockTime{0});
    EXPECT_EQ(epoch, (base::CalendarTime{1970, 1, 4, 1, 0, 0, 0, 0})); // a Thursday
    const base::CalendarTime leap = Date(2036, 2, 29, 23, 59, 59, 999);
    base::CalendarTime back = base::CalendarFromClock(base::ClockFromCalendar(leap));
    EXPECT_EQ(back.dayOfWeek, 5); // a Friday
    back.dayOfWeek = 0;
    EXPECT_EQ(back, leap);
    EXPECT_EQ(base::CalendarFromClock(base::ClockTime{-1}),
              (base::CalendarTime{1969, 12, 3, 31, 23, 59, 59, 999}));
    // The day of week agrees with the day-number scale's.
    base::CalendarTime viaNumber;
    ASSERT_EQ(base::TimeFromDayNumber(base::DayNumberFromTime(leap), viaNumber), S_OK);
    EXPECT_EQ(viaNumber.dayOfWeek, 5);
}
