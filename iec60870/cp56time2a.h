#pragma once

#include <QByteArray>
#include <cstdint>

namespace iec60870 {

// Seven-octet binary time. The fields are plain calendar fields; building
// from and reading back to milliseconds since the epoch treats them as UTC
// (callers shift by time zones themselves).
struct CP56Time2a {
    uint16_t milliseconds = 0; // 0..59999, seconds included
    uint8_t minute = 0;        // 0..59
    uint8_t hour = 0;          // 0..23
    uint8_t dayOfMonth = 1;    // 1..31
    uint8_t dayOfWeek = 0;     // 1..7 (Monday = 1), 0 = not used
    uint8_t month = 1;         // 1..12
    uint8_t year = 0;          // 0..99, meaning 2000..2099
    bool invalid = false;      // IV
    bool summerTime = false;   // SU

    static CP56Time2a fromMsTimestamp(uint64_t msSinceEpoch);
    uint64_t toMsTimestamp() const;

    QByteArray encode() const;                    // exactly 7 octets
    char *writeTo(char *out) const;               // the same 7 octets at out; returns their end
    static CP56Time2a decode(const char *octets); // reads 7 octets

    bool operator==(const CP56Time2a &o) const;
    bool operator!=(const CP56Time2a &o) const { return !(*this == o); }
};

} // namespace iec60870
