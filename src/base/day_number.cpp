#include "base/day_number.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

namespace base {

namespace {

// Days of the earlier months of a non-leap year, January to December.
constexpr std::array<int, 12> kEarlierMonthDays = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 1 / 365.2425: the year estimate of a day number.
constexpr double kYearsPerDay = 0.002737907006988508;

// Day numbers beyond the year 65535 are refused before any integer conversion.
constexpr double kDayNumberLimit = 24.0e6;

// trunc(365.2425 * year): the day number of 1 January of the year, minus one.
int64_t YearBase(int64_t year)
{
    return static_cast<int64_t>(std::trunc(365.2425 * static_cast<double>(year)));
}

int64_t DaysInYear(int64_t year)
{
    return IsLeapYear(static_cast<int>(year)) ? 366 : 365;
}

uint16_t Saturate16(int64_t v)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

CalendarTime FromTm(const std::tm& tm, int milliseconds)
{
    CalendarTime t;
    t.year = Saturate16(tm.tm_year + 1900LL);
    t.month = Saturate16(tm.tm_mon + 1);
    t.dayOfWeek = Saturate16(tm.tm_wday);
    t.day = Saturate16(tm.tm_mday);
    t.hour = Saturate16(tm.tm_hour);
    t.minute = Saturate16(tm.tm_min);
    t.second = Saturate16(std::min(tm.tm_sec, 59)); // a leap second shows as :59
    t.milliseconds = Saturate16(milliseconds);
    return t;
}

// The field zero-filled to at least `digits` digits.
std::u16string Padded(unsigned value, size_t digits)
{
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    if (text.size() < digits) {
        text.insert(0, digits - text.size(), u'0');
    }
    return text;
}

std::u16string DateText(const CalendarTime& t)
{
    return Padded(t.year, 4) + u'-' + Padded(t.month, 2) + u'-' + Padded(t.day, 2);
}

std::u16string TimeText(const CalendarTime& t)
{
    return Padded(t.hour, 2) + u':' + Padded(t.minute, 2) + u':' + Padded(t.second, 2);
}

std::u16string TimeMsText(const CalendarTime& t)
{
    return TimeText(t) + u'.' + Padded(t.milliseconds, 3);
}

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The local calendar record of a clock time: the offset (days) added in whole seconds.
CalendarTime ShownClock(ClockTime t, double localOffset)
{
    const double seconds = std::isfinite(localOffset) ? std::round(localOffset * 86400.0) : 0.0;
    t.unixMs += static_cast<int64_t>(std::clamp(seconds, -86400.0 * 2, 86400.0 * 2)) * 1000;
    return CalendarFromClock(t);
}

// The local calendar record of a UTC day number (0 = now); zeros for a refused number. The
// number is decoded to its UTC record first: the offset is never added on the DayNumber
// scale, whose new years are not contiguous.
CalendarTime ShownTime(double t, double localOffset)
{
    if (t == 0.0) {
        return ShownClock(ClockNow(), localOffset);
    }
    CalendarTime shown;
    LocalTimeFromDayNumber(t, localOffset, shown);
    return shown;
}

} // namespace

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    if (year < 1582 || month < 1 || month > 12) {
        return 0;
    }
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    return kMonthDays[static_cast<size_t>(month - 1)];
}

void Normalise(CalendarTime& time)
{
    int64_t ms = time.milliseconds;
    int64_t second = time.second + ms / 1000;
    ms %= 1000;
    int64_t minute = time.minute + second / 60;
    second %= 60;
    int64_t hour = time.hour + minute / 60;
    minute %= 60;
    int64_t day = time.day + hour / 24;
    hour %= 24;
    int64_t month = time.month;
    int64_t year = time.year;
    if (month > 12) {
        year += (month - 1) / 12;
        month = (month - 1) % 12 + 1;
    }
    if (year >= 1583 && month > 0 && day > 0) {
        while (year <= 65535) {
            const int64_t length = DaysInMonth(static_cast<int>(year), static_cast<int>(month));
            if (day <= length) {
                break;
            }
            day -= length;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    time.milliseconds = Saturate16(ms);
    time.second = Saturate16(second);
    time.minute = Saturate16(minute);
    time.hour = Saturate16(hour);
    time.day = Saturate16(day);
    time.month = Saturate16(month);
    time.year = Saturate16(year);
}

double DayNumberFromTime(const CalendarTime& time)
{
    CalendarTime t = time;
    if (t.month == 0) {
        t.month = 1;
    }
    if (t.day == 0) {
        t.day = 1;
    }
    if (t.year < 1582) {
        t.year = 1582;
    }
    Normalise(t);
    const int64_t leapCorrection = (t.month > 2 && IsLeapYear(t.year)) ? 1 : 0;
    const int64_t days =
        YearBase(t.year) + kEarlierMonthDays[t.month - 1u] + leapCorrection + t.day;
    const double msOfDay =
        ((static_cast<double>(t.hour) * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 +
        t.milliseconds;
    return static_cast<double>(days) + msOfDay / kMillisecondsPerDay;
}

double DayNumberFromTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    return DayNumberFromTime(FromTm(utc, static_cast<int>(now.tv_nsec / 1000000)));
}

double Now()
{
    return DayNumberFromTime();
}

Result TimeFromDayNumber(double dayNumber, CalendarTime& time)
{
    time = CalendarTime{};
    if (!std::isfinite(dayNumber) || dayNumber < 1.0 || dayNumber >= kDayNumberLimit) {
        return E_INVALIDARG;
    }
    // To the nearest millisecond: truncating would show a time stored as 13:00:00.000 as
    // 12:59:59.999, since most millisecond fractions of a day are not exact in binary.
    const int64_t total = std::llround(dayNumber * kMillisecondsPerDay);
    const int64_t msPerDay = 86400000;
    const int64_t d = total / msPerDay;
    const int64_t ms = total % msPerDay;

    // The estimate can name the following year for a number that 31 December of a leap year
    // shares with the next 1 January; take the earliest year whose days hold the number.
    auto year = static_cast<int64_t>(static_cast<double>(d) * kYearsPerDay);
    while (year > 0 && d - YearBase(year - 1) <= DaysInYear(year - 1)) {
        --year;
    }
    // A number that belongs to no date shows as the last day of the year before it.
    int64_t doy = d - YearBase(year);
    if (doy < 1) {
        --year;
        doy = DaysInYear(year);
    } else if (doy > DaysInYear(year)) {
        if (d - YearBase(year + 1) >= 1) {
            ++year;
            doy = d - YearBase(year);
        } else {
            doy = DaysInYear(year);
        }
    }
    if (year > 65535) {
        return E_INVALIDARG;
    }

    int64_t month = 0;
    int64_t day = 0;
    const bool leap = IsLeapYear(static_cast<int>(year));
    if (leap && doy == 60) {
        month = 2;
        day = 29;
    } else {
        if (leap && doy > 60) {
            --doy;
        }
        month = 12;
        for (size_t m = 0; m < 12; ++m) {
            const int64_t end = kEarlierMonthDays[m] + kMonthDays[m];
            if (end >= doy) {
                month = static_cast<int64_t>(m) + 1;
                break;
            }
        }
        day = doy - kEarlierMonthDays[static_cast<size_t>(month - 1)];
    }

    int64_t dayOfWeek = d % 7 - 1;
    if (dayOfWeek < 0) {
        dayOfWeek += 7;
    }
    time.year = static_cast<uint16_t>(year);
    time.month = static_cast<uint16_t>(month);
    time.dayOfWeek = static_cast<uint16_t>(dayOfWeek);
    time.day = static_cast<uint16_t>(day);
    time.hour = static_cast<uint16_t>(ms / 3600000);
    time.minute = static_cast<uint16_t>(ms % 3600000 / 60000);
    time.second = static_cast<uint16_t>(ms % 60000 / 1000);
    time.milliseconds = static_cast<uint16_t>(ms % 1000);
    return S_OK;
}

double MeasureLocalTimeOffset()
{
    // The zone's own offset, not the difference of two converted day numbers: near a new year
    // the day-number scale can make that difference a day off (see the header).
    tzset();
    const time_t now = time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return 0.0;
    }
    return static_cast<double>(local.tm_gmtoff) / 86400.0;
}

ClockTime ClockNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ClockTime{static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000};
}

ClockTime ClockFromCalendar(const CalendarTime& time)
{
    const int64_t days = DaysFromCivil(time.year, time.month, time.day);
    const int64_t ms =
        ((int64_t{time.hour} * 60 + time.minute) * 60 + time.second) * 1000 + time.milliseconds;
    return ClockTime{days * kMsPerDay + ms};
}

CalendarTime CalendarFromClock(ClockTime t)
{
    // Clamped to the years 1..65535 (days 0001-01-01 and 65535-12-31).
    const int64_t lowest = DaysFromCivil(1, 1, 1) * kMsPerDay;
    const int64_t highest = (DaysFromCivil(65535, 12, 31) + 1) * kMsPerDay - 1;
    const int64_t ms = std::clamp(t.unixMs, lowest, highest);
    int64_t z = ms >= 0 ? ms / kMsPerDay : (ms - kMsPerDay + 1) / kMsPerDay;
    const int64_t msOfDay = ms - z * kMsPerDay;
    const int64_t dayOfWeek = ((z % 7) + 11) % 7; // 1970-01-01 was a Thursday
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    CalendarTime c;
    c.year = Saturate16(year);
    c.month = static_cast<uint16_t>(month);
    c.dayOfWeek = static_cast<uint16_t>(dayOfWeek);
    c.day = static_cast<uint16_t>(day);
    c.hour = static_cast<uint16_t>(msOfDay / 3600000);
    c.minute = static_cast<uint16_t>(msOfDay % 3600000 / 60000);
    c.second = static_cast<uint16_t>(msOfDay % 60000 / 1000);
    c.milliseconds = static_cast<uint16_t>(msOfDay % 1000);
    return c;
}

Result LocalTimeFromDayNumber(double dayNumber, double localOffset, CalendarTime& time)
{
    CalendarTime utc;
    const Result decoded = TimeFromDayNumber(dayNumber, utc);
    if (Failed(decoded)) {
        time = CalendarTime{};
        return decoded;
    }
    time = ShownClock(ClockFromCalendar(utc), localOffset);
    return S_OK;
}

std::u16string FormatDate(ClockTime t, double localOffset)
{
    return DateText(ShownClock(t, localOffset));
}

std::u16string FormatTimeMs(ClockTime t, double localOffset)
{
    return TimeMsText(ShownClock(t, localOffset));
}

std::u16string FormatDate(double t, double localOffset)
{
    return DateText(ShownTime(t, localOffset));
}

std::u16string FormatTimeMs(double t, double localOffset)
{
    return TimeMsText(ShownTime(t, localOffset));
}

std::u16string FormatDateTimeMs(double t, double localOffset)
{
    const CalendarTime shown = ShownTime(t, localOffset);
    return DateText(shown) + u" / " + TimeMsText(shown);
}

DateAndTimeTexts FormatDateAndTime(double t, double localOffset)
{
    const CalendarTime shown = ShownTime(t, localOffset);
    return {DateText(shown), TimeText(shown)};
}

} // namespace base
