/*
 * Converts between milliseconds since the Unix epoch and the calendar fields of CP56Time2a,
 * treating both as UTC, and packs those fields into or out of seven octets. The two date helpers
 * count days in 400-year eras whose years start in March, so the leap day falls at the end of a
 * year and needs no special case. fromMsTimestamp and toMsTimestamp go through these helpers,
 * while encode, writeTo and decode only move bits.
 */
#include "cp56time2a.h"

namespace iec60870 {

namespace {

constexpr int64_t MsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year: 2024-02-29 is handled as day 365
    // of the year starting 2023-03-01.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of daysFromCivil: splits a day count into a year, a month 1..12 and a day 1..31.
void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

} // namespace

CP56Time2a CP56Time2a::fromMsTimestamp(uint64_t msSinceEpoch)
{
    // The input is unsigned, so days and msOfDay are never negative.
    const int64_t days = int64_t(msSinceEpoch / MsPerDay);
    const int64_t msOfDay = int64_t(msSinceEpoch % MsPerDay);
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);

    CP56Time2a t;
    // Seconds stay inside milliseconds: msOfDay 3723456 gives hour 1, minute 2 and milliseconds
    // 3456.
    t.milliseconds = uint16_t(msOfDay % 60000);
    t.minute = uint8_t(msOfDay / 60000 % 60);
    t.hour = uint8_t(msOfDay / 3600000);
    t.dayOfMonth = uint8_t(d);
    // With Monday = 1, day 0 gives (0+3)%7+1 = 4 (Thursday) and day 1 gives 5.
    t.dayOfWeek = uint8_t((days + 3) % 7 + 1); // 1970-01-01 was a Thursday
    t.month = uint8_t(m);
    // Only the last two digits of the year survive.
    t.year = uint8_t(y % 100);
    return t;
}

uint64_t CP56Time2a::toMsTimestamp() const
{
    // The year field is read as 2000 plus its two digits; dayOfWeek, invalid and summerTime play
    // no part in the result.
    const int64_t days = daysFromCivil(2000 + year % 100, month, dayOfMonth);
    const int64_t ms = days * MsPerDay + int64_t(hour) * 3600000 + int64_t(minute) * 60000
        + milliseconds;
    return ms < 0 ? 0 : uint64_t(ms);
}

QByteArray CP56Time2a::encode() const
{
    QByteArray out(7, Qt::Uninitialized);
    writeTo(out.data());
    return out;
}

// Octets go low first: milliseconds in two octets, then minute with IV in bit 7, hour with SU in
// bit 7, day of month with day of week in bits 5..7, then month and year. Bits of a field beyond
// its mask are dropped.
char *CP56Time2a::writeTo(char *out) const
{
    *out++ = char(milliseconds & 0xff);
    *out++ = char(milliseconds >> 8);
    *out++ = char((minute & 0x3f) | (invalid ? 0x80 : 0));
    *out++ = char((hour & 0x1f) | (summerTime ? 0x80 : 0));
    *out++ = char((dayOfMonth & 0x1f) | ((dayOfWeek & 0x07) << 5));
    *out++ = char(month & 0x0f);
    *out++ = char(year & 0x7f);
    return out;
}

CP56Time2a CP56Time2a::decode(const char *octets)
{
    const auto *o = reinterpret_cast<const uint8_t *>(octets);
    CP56Time2a t;
    // The masks mirror writeTo, so decode(encode()) returns the same fields for values within
    // their ranges.
    t.milliseconds = uint16_t(o[0] | (o[1] << 8));
    t.minute = o[2] & 0x3f;
    t.invalid = o[2] & 0x80;
    t.hour = o[3] & 0x1f;
    t.summerTime = o[3] & 0x80;
    t.dayOfMonth = o[4] & 0x1f;
    t.dayOfWeek = (o[4] >> 5) & 0x07;
    t.month = o[5] & 0x0f;
    t.year = o[6] & 0x7f;
    return t;
}

bool CP56Time2a::operator==(const CP56Time2a &o) const
{
    return milliseconds == o.milliseconds && minute == o.minute && hour == o.hour
        && dayOfMonth == o.dayOfMonth && dayOfWeek == o.dayOfWeek && month == o.month
        && year == o.year && invalid == o.invalid && summerTime == o.summerTime;
}

} // namespace iec60870
