#include "journal/history_text.h"

#include <cstdio>
#include <ctime>

namespace journal {

namespace {

// `digits` decimal digits of value at text, zero-padded.
char* PutDigits(char* text, int value, int digits)
{
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    return text + digits;
}

} // namespace

std::string UtcText(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const int year = utc.tm_year + 1900;
    if (year < 0 || year > 9999 || ms < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms % 1000));
        return text;
    }
    // A history has one of these for every change set: put together digit by digit.
    char text[24];
    char* at = PutDigits(text, year, 4);
    *at++ = '-';
    at = PutDigits(at, utc.tm_mon + 1, 2);
    *at++ = '-';
    at = PutDigits(at, utc.tm_mday, 2);
    *at++ = 'T';
    at = PutDigits(at, utc.tm_hour, 2);
    *at++ = ':';
    at = PutDigits(at, utc.tm_min, 2);
    *at++ = ':';
    at = PutDigits(at, utc.tm_sec, 2);
    *at++ = '.';
    at = PutDigits(at, static_cast<int>(ms % 1000), 3);
    *at++ = 'Z';
    return std::string(text, at);
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// "HH:MM[:SS[.fff]]" from text[at]; at moves past what was read.
bool ParseClock(const std::string& text, size_t& at, std::tm& tm, int64_t& fraction)
{
    int n = 0;
    if (std::sscanf(text.c_str() + at, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &n) != 2 || n != 5)
        return false;
    at += 5;
    if (at >= text.size() || text[at] != ':')
        return true;
    if (std::sscanf(text.c_str() + at + 1, "%2d%n", &tm.tm_sec, &n) != 1 || n != 2)
        return false;
    at += 3;
    if (at >= text.size() || (text[at] != '.' && text[at] != ','))
        return true;
    int64_t scale = 1000;
    size_t digits = 0;
    while (++at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (++digits <= 3) {
            scale /= 10;
            fraction += (text[at] - '0') * scale;
        }
    }
    return digits > 0;
}

// The seconds of tm in the zone text ("" local, "Z", "+01:00"); -1 for an unknown zone.
bool ZonedSeconds(std::tm tm, const std::string& zone, std::time_t& seconds)
{
    if (zone.empty()) {
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
        return seconds != static_cast<std::time_t>(-1);
    }
    if (zone == "Z") {
        seconds = timegm(&tm);
        return true;
    }
    int zh = 0, zm = 0, n = 0;
    if ((zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &n) != 2 || n != 5 ||
        zone.size() != 6 || zh > 23 || zm > 59)
        return false;
    const int offset = (zh * 60 + zm) * 60;
    seconds = timegm(&tm) - (zone[0] == '+' ? offset : -offset);
    return true;
}

} // namespace

bool ParseTime(const std::string& text, int64_t& ms)
{
    std::tm tm{};
    int year = 0, month = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &tm.tm_mday, &consumed) != 3 ||
        consumed != 10)
        return false;
    size_t at = 10;
    int64_t fraction = 0;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        ++at;
        if (!ParseClock(text, at, tm, fraction))
            return false;
    }
    if (month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    std::time_t seconds = 0;
    if (!ZonedSeconds(tm, text.substr(at), seconds))
        return false;
    ms = static_cast<int64_t>(seconds) * 1000 + fraction;
    return true;
}

void RowFields(const RowView& row, FieldSink& sink)
{
    if (row.kind != WriteKind::Piece || row.written.size() != kPieceBytes || row.pieceOffset < 0)
        return;
    const auto offset = static_cast<size_t>(row.pieceOffset);
    if (row.before.size() == kPieceBytes) {
        DescribePiece(offset, row.before, row.written, sink);
        return;
    }
    // Never read before the write: what was there is not known.
    struct Unknown : FieldSink {
        explicit Unknown(FieldSink& to) : to(to) {}
        void Field(std::string_view name, std::string_view, std::string_view value) override
        {
            to.Field(name, "?", value);
        }
        FieldSink& to;
    } unknown(sink);
    static constexpr uint8_t kZeros[kPieceBytes] = {};
    DescribePiece(offset, kZeros, row.written, unknown);
}

std::vector<FieldDifference> RowFields(const WriteRow& row)
{
    RowView view;
    view.kind = row.kind;
    view.pieceOffset = row.pieceOffset;
    view.before = row.before;
    view.written = row.written;
    FieldList list;
    RowFields(view, list);
    return std::move(list.fields);
}

} // namespace journal
