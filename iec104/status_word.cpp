/*
 * Reads the fields of a meter's 64-bit status word, converts it from a JSON number, gets the
 * inversion mask from the configuration and formats the word as bits for logs.
 */
#include "iec104/status_word.h"

#include <bitset>

namespace status_word {

bool multiplexor(uint64_t word)
{
    return bit(word, multiplexor_bit);
}

int input_count(uint64_t word)
{
    return multiplexor(word) ? 48 : 16;
}

bool bit(uint64_t word, int index)
{
    return (word >> index) & 1u;
}

std::string_view reading_key()
{
    // The key is built once and kept static, so the returned view stays valid after the call.
    static const QByteArray key = get_hex_key_from_OBIS(telesig_obis).toLatin1();
    return std::string_view(key.constData(), size_t(key.size()));
}

uint64_t from_double(double value)
{
    // The range check comes before the cast, because converting a negative, too large or NaN
    // double to uint64_t is undefined. NaN fails both comparisons and gives 0.
    return value >= 0.0 && value < 18446744073709551616.0 ? uint64_t(value) : 0;
}

uint64_t invert_mask(const Meter &meter)
{
    const std::optional<MeterParams> param = meter.get_parameter_by_OBIS(telesig_obis_invert_bits);
    return param ? param->multiplier.toULongLong() : 0;
}

QString bit_string(uint64_t word)
{
    return QString::fromStdString(std::bitset<64>(word).to_string());
}

} // namespace status_word
