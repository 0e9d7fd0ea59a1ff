/*
 * Converts six-group OBIS codes between five forms: the struct, six bytes, dotted decimal, twelve
 * hexadecimal digits and a 48-bit integer. It also defines fixed codes with their default
 * information object addresses. The byte form is the hub: the dotted string and the hex key are
 * both built from get_array_OBIS_from_OBIS, in A-first order. Reading dotted text or bytes never
 * fails and fills gaps with 0, while the hex key readers return nothing for a malformed key. The
 * table at the end is built during static initialization from the three named codes, which are
 * defined earlier in this file and so are initialized first.
 */
#include "model/iec_obis.h"

#include <type_traits>

namespace {

constexpr int obis_groups = 6;

uint8_t byte_at(const QByteArray &array, int index)
{
    // An index past the end gives 0, so a short array reads as if zero-padded. The cast keeps high
    // bytes positive, so '\xFF' gives 255, not -1.
    return index < array.size() ? static_cast<uint8_t>(array.at(index)) : 0;
}

// The value of a hexadecimal digit, -1 for any other character.
int hex_digit(char16_t u)
{
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

QByteArray obis_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    return get_array_OBIS_from_OBIS(OBIS{a, b, c, d, e, f});
}

} // namespace

QByteArray get_array_OBIS_from_OBIS(const OBIS &obis)
{
    // Sized to six zero bytes first, so each index written below is already in range.
    QByteArray array(obis_groups, '\0');
    array[0] = static_cast<char>(obis.A);
    array[1] = static_cast<char>(obis.B);
    array[2] = static_cast<char>(obis.C);
    array[3] = static_cast<char>(obis.D);
    array[4] = static_cast<char>(obis.E);
    array[5] = static_cast<char>(obis.F);
    return array;
}

QString get_string_OBIS_from_byte_array(const QByteArray &array)
{
    return QStringLiteral("%1.%2.%3.%4.%5.%6")
        .arg(uint(byte_at(array, 0)))
        .arg(uint(byte_at(array, 1)))
        .arg(uint(byte_at(array, 2)))
        .arg(uint(byte_at(array, 3)))
        .arg(uint(byte_at(array, 4)))
        .arg(uint(byte_at(array, 5)));
}

QString get_string_OBIS_from_OBIS(const OBIS &obis)
{
    return get_string_OBIS_from_byte_array(get_array_OBIS_from_OBIS(obis));
}

namespace {

// A group as QString::toUInt reads it (0 when it is not a number); plain digits, the usual
// case, without a temporary string.
uint8_t obis_group(QStringView part)
{
    // Nine decimal digits always fit in a uint (999999999 < 4294967295), but ten might not. Longer
    // parts therefore go to toUInt, which returns 0 on overflow.
    if (part.isEmpty() || part.size() > 9)
        return static_cast<uint8_t>(part.toString().toUInt(nullptr, 10));
    uint value = 0;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return static_cast<uint8_t>(part.toString().toUInt(nullptr, 10));
        value = value * 10 + uint(c.unicode() - '0');
    }
    // Keeps only the low 8 bits, so "300" gives 44 (300 - 256).
    return static_cast<uint8_t>(value);
}

} // namespace

OBIS get_OBIS_from_string(QStringView str)
{
    uint8_t groups[obis_groups] = {};
    qsizetype start = 0;
    // The `<=` test allows one empty group after a trailing dot, and the remaining groups stay 0.
    // For example, "1.0.1" gives 1.0.1.0.0.0. Text after a sixth dot is never read.
    for (int i = 0; i < obis_groups && start <= str.size(); ++i) {
        qsizetype end = str.indexOf(QLatin1Char('.'), start);
        if (end < 0)
            end = str.size();
        groups[i] = obis_group(str.mid(start, end - start));
        start = end + 1;
    }
    return OBIS{groups[0], groups[1], groups[2], groups[3], groups[4], groups[5]};
}

OBIS get_OBIS_from_byte_array(const QByteArray &array)
{
    return OBIS{byte_at(array, 0), byte_at(array, 1), byte_at(array, 2),
                byte_at(array, 3), byte_at(array, 4), byte_at(array, 5)};
}

QString get_hex_key_from_OBIS(const OBIS &obis)
{
    // toHex gives lower case, and toUpper fixes the key's case. For example, 1.0.1.7.0.255 gives
    // "0100010700FF".
    return QString::fromLatin1(get_array_OBIS_from_OBIS(obis).toHex().toUpper());
}

namespace {

// Every value of every reading passes here: decoded in place, without
// the temporary arrays of QByteArray::fromHex.
template <typename Char>
std::optional<OBIS> obis_of_hex(const Char *chars, size_t size)
{
    if (size != 2 * obis_groups)
        return std::nullopt;
    uint8_t groups[obis_groups];
    for (int i = 0; i < 2 * obis_groups; ++i) {
        // Converting to the unsigned form of Char keeps a char byte of 0x80 or above from widening
        // as a negative number. Such bytes, like any non-ASCII UTF-16 unit, are not hex digits and
        // so refuse the key.
        const int digit = hex_digit(char16_t(static_cast<std::make_unsigned_t<Char>>(chars[i])));
        if (digit < 0)
            return std::nullopt;
        // An even index stores the high digit; the following odd index shifts it left four bits
        // and adds the low digit. For example, "FF" gives 15, then 15 << 4 | 15 = 255. Each group
        // is written at its even index before it is read at the odd one.
        groups[i / 2] = uint8_t(i % 2 ? (groups[i / 2] << 4) | digit : digit);
    }
    return OBIS{groups[0], groups[1], groups[2], groups[3], groups[4], groups[5]};
}

} // namespace

std::optional<OBIS> get_OBIS_from_hex_key(const QString &key)
{
    return obis_of_hex(key.utf16(), size_t(key.size()));
}

std::optional<OBIS> get_OBIS_from_hex_key(std::string_view key)
{
    return obis_of_hex(key.data(), key.size());
}

quint64 obis_number(const OBIS &obis)
{
    // A occupies bits 40 to 47 and F bits 0 to 7, so distinct codes never collide and numeric
    // order follows the A-to-F order. For example, 1.0.1.7.0.255 gives 0x0100010700FF.
    return (quint64(obis.A) << 40) | (quint64(obis.B) << 32) | (quint64(obis.C) << 24)
           | (quint64(obis.D) << 16) | (quint64(obis.E) << 8) | quint64(obis.F);
}

const OBIS telesig_obis{0, 0, 96, 3, 7, 255};
const OBIS telesig_obis_invert_bits{0, 0, 96, 3, 8, 255};
const OBIS telecontrol_obis{0, 0, 96, 3, 2, 255};

// Keys are six-byte arrays, so a lookup must use the form returned by get_array_OBIS_from_OBIS,
// and QMap orders them as byte strings.
const QMap<QByteArray, int> map_iec_obis{
    {obis_bytes(1, 0, 1, 7, 0, 255), 101},
    {obis_bytes(1, 0, 3, 7, 0, 255), 103},
    {obis_bytes(1, 0, 9, 7, 0, 255), 109},
    {obis_bytes(1, 0, 11, 7, 0, 255), 111},
    {obis_bytes(1, 0, 13, 7, 0, 255), 113},
    {obis_bytes(1, 0, 14, 7, 0, 255), 114},
    {obis_bytes(1, 0, 21, 7, 0, 255), 121},
    {obis_bytes(1, 0, 23, 7, 0, 255), 123},
    {obis_bytes(1, 0, 29, 7, 0, 255), 129},
    {obis_bytes(1, 0, 31, 7, 0, 255), 131},
    {obis_bytes(1, 0, 32, 7, 0, 255), 132},
    {obis_bytes(1, 0, 33, 7, 0, 255), 133},
    {obis_bytes(1, 0, 41, 7, 0, 255), 141},
    {obis_bytes(1, 0, 43, 7, 0, 255), 143},
    {obis_bytes(1, 0, 49, 7, 0, 255), 149},
    {obis_bytes(1, 0, 51, 7, 0, 255), 151},
    {obis_bytes(1, 0, 52, 7, 0, 255), 152},
    {obis_bytes(1, 0, 53, 7, 0, 255), 153},
    {obis_bytes(1, 0, 61, 7, 0, 255), 161},
    {obis_bytes(1, 0, 63, 7, 0, 255), 163},
    {obis_bytes(1, 0, 69, 7, 0, 255), 169},
    {obis_bytes(1, 0, 71, 7, 0, 255), 171},
    {obis_bytes(1, 0, 72, 7, 0, 255), 172},
    {obis_bytes(1, 0, 73, 7, 0, 255), 173},
    {get_array_OBIS_from_OBIS(telecontrol_obis), 174},
    {get_array_OBIS_from_OBIS(telesig_obis), 201},
    {get_array_OBIS_from_OBIS(telesig_obis_invert_bits), 202},
    {obis_bytes(1, 0, 124, 7, 0, 255), 247},
    {obis_bytes(1, 0, 125, 7, 0, 255), 257},
    {obis_bytes(1, 0, 126, 7, 0, 255), 267},
    {obis_bytes(1, 0, 0, 4, 2, 255), 1042},
    {obis_bytes(1, 0, 0, 4, 3, 255), 1043},
};

// For example, 2500 multiplied by the KILO factor gives 2.5.
const std::unordered_map<UnitRatioTypes, float> umRatioTypes{
    {UNIT, 1.0f},
    {KILO, 0.001f},
    {MEGA, 0.000001f},
};
