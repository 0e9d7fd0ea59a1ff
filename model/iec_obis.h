#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "model/unit_ratio_types.h"

// Six-group object identification code (groups A to F).
struct OBIS {
    uint8_t A = 0;
    uint8_t B = 0;
    uint8_t C = 0;
    uint8_t D = 0;
    uint8_t E = 0;
    uint8_t F = 0;
};

// Inline: every value of every reading looks its parameter up with it.
inline bool operator==(const OBIS &lhs, const OBIS &rhs)
{
    return lhs.A == rhs.A && lhs.B == rhs.B && lhs.C == rhs.C && lhs.D == rhs.D
           && lhs.E == rhs.E && lhs.F == rhs.F;
}

// Six bytes, A first.
QByteArray get_array_OBIS_from_OBIS(const OBIS &obis);
// "A.B.C.D.E.F" in decimal; missing bytes count as 0, bytes after the sixth are ignored.
QString get_string_OBIS_from_byte_array(const QByteArray &array);
QString get_string_OBIS_from_OBIS(const OBIS &obis);
// Parses dotted text; a part that is empty, missing or not an unsigned decimal gives 0,
// each group keeps the low 8 bits of its number.
OBIS get_OBIS_from_string(QStringView str);
inline OBIS get_OBIS_from_string(const QString &str)
{
    return get_OBIS_from_string(QStringView(str));
}
OBIS get_OBIS_from_byte_array(const QByteArray &array);
// Twelve upper-case hexadecimal digits, A first: the key of a value in readings and settings.
QString get_hex_key_from_OBIS(const OBIS &obis);
// Twelve hexadecimal digits of either case; empty for any other text.
std::optional<OBIS> get_OBIS_from_hex_key(const QString &key);
std::optional<OBIS> get_OBIS_from_hex_key(std::string_view key);
// The six groups as one number, A in the highest byte: a key for hash maps.
quint64 obis_number(const OBIS &obis);

extern const OBIS telesig_obis;             // 0.0.96.3.7.255
extern const OBIS telesig_obis_invert_bits; // 0.0.96.3.8.255
extern const OBIS telecontrol_obis;         // 0.0.96.3.2.255

// Default information object address by OBIS code in byte form.
extern const QMap<QByteArray, int> map_iec_obis;

// Multiplication factor of each unit ratio.
extern const std::unordered_map<UnitRatioTypes, float> umRatioTypes;
