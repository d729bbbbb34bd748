// The program's time base. Every time (recorder samples, recording file headers, the text export,
// the time texts on the recorder paper) is a DayNumber: a double counting days, its fraction the
// time of day. Stored DayNumbers are UTC; shown times are local, shifted by the offset between
// local time and UTC measured once at start-up.
//
// The scale is the program's own and is shared with recording files written by other
// installations, so its formula is kept as it is: days = trunc(365.2425 * year) + days of the
// earlier months + leap correction + day. The numbers are only compared, subtracted and converted
// back here. Note that this scale is not contiguous at every new year: after some leap years
// (2000, 2036, 2040, ...) 31 December and the following 1 January share one day number, and after
// some other years (1999, 2037, ...) one day number belongs to no date.
//
// All functions are pure (apart from reading the clock) and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace base {

// A calendar record: the field order and widths of the platform's SYSTEMTIME.
struct CalendarTime {
    uint16_t year = 0;
    uint16_t month = 0;     // 1..12
    uint16_t dayOfWeek = 0; // 0 = Sunday .. 6
    uint16_t day = 0;       // 1..31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;

    friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

inline constexpr double kMillisecondsPerDay = 86400000.0;

// True for a year divisible by 4 and not by 100, or divisible by 400.
bool IsLeapYear(int year);

// 28..31; 0 for a year below 1582 or a month outside 1..12.
int DaysInMonth(int year, int month);

// Carries out-of-range fields into the larger units: milliseconds into seconds, seconds into
// minutes, minutes into hours, hours into days, months beyond 12 into years, and (from the year
// 1583 on, with month and day above 0) days beyond the month's length into the following months
// and years. A field that would pass 65535 stays at 65535. A valid record stays unchanged.
void Normalise(CalendarTime& time);

// The DayNumber of a record: a month or day of 0 counts as 1, a year below 1582 as 1582, then the
// record is normalised. The overload without a record answers the current UTC time.
double DayNumberFromTime(const CalendarTime& time);
double DayNumberFromTime();
// The current UTC time as a DayNumber.
double Now();

// Converts a DayNumber back to a calendar record (day of week included), the time of day to
// the nearest millisecond. S_OK on success.
// E_INVALIDARG, with the record zeroed, for a number that is not finite, below 1 or beyond the
// year 65535 (such numbers come from no date; a damaged file may carry them).
// A day number shared by 31 December and the next 1 January (see above) gives 31 December; a
// day number that belongs to no date gives the 31 December just before it.
Result TimeFromDayNumber(double dayNumber, CalendarTime& time);

// Local time minus UTC in days, read from the system's time zone now. The AppContext calls this
// once at start-up and keeps the result: every shown time uses that one offset, so a change of
// time zone or daylight-saving time while the program runs does not move the times it shows.
double MeasureLocalTimeOffset();

// A moment read from the system clock: milliseconds since 1970-01-01 00:00 UTC. Current times
// that are shown (export lines, the export header, default file names) are taken as this, not
// as a DayNumber, since the DayNumber scale gives some moments around a new year no date of
// their own.
struct ClockTime {
    int64_t unixMs = 0;
};
ClockTime ClockNow();

// The UTC calendar record of a clock time (day of week included); years outside 1..65535 are
// clamped to that range.
CalendarTime CalendarFromClock(ClockTime t);
// The clock time of a UTC calendar record whose fields are in range (not normalised).
ClockTime ClockFromCalendar(const CalendarTime& time);

// The local calendar record of a stored DayNumber: decoded to UTC, then localOffset (days) added
// as whole seconds on the calendar. E_INVALIDARG, with the record zeroed, for a number that
// TimeFromDayNumber refuses (0 included: it is no moment here).
Result LocalTimeFromDayNumber(double dayNumber, double localOffset, CalendarTime& time);

// The time texts. t is a DayNumber in UTC; t = 0 means now. The time is decoded to its UTC
// calendar record, localOffset (days, normally the AppContext's local time offset) is added as
// whole seconds on the ordinary calendar, and the result is shown; the overloads for a
// ClockTime format that moment the same way, straight from the clock. Fields are zero-filled to
// at least the given digits. A time that TimeFromDayNumber refuses shows zeros.
//   FormatDate:        "YYYY-MM-DD"
//   FormatTimeMs:      "hh:mm:ss.mmm"
//   FormatDateTimeMs:  "YYYY-MM-DD / hh:mm:ss.mmm"
//   FormatDateAndTime: "YYYY-MM-DD" and "hh:mm:ss"
std::u16string FormatDate(double t, double localOffset);
std::u16string FormatTimeMs(double t, double localOffset);
std::u16string FormatDateTimeMs(double t, double localOffset);
std::u16string FormatDate(ClockTime t, double localOffset);
std::u16string FormatTimeMs(ClockTime t, double localOffset);

struct DateAndTimeTexts {
    std::u16string date;
    std::u16string time;
};
DateAndTimeTexts FormatDateAndTime(double t, double localOffset);

} // namespace base
