#pragma once

#include "config/meter.h"

#include <QString>

#include <cstdint>
#include <string_view>

// The 64-bit status word of a meter: inputs in bits 0 to 47, the multiplexor in bit 48 (48
// inputs when set, else 16), the silence flag in bit 63. Bit i goes out at IOA i + 1.
namespace status_word {

constexpr int multiplexor_bit = 48;
constexpr int silence_bit = 63;

bool multiplexor(uint64_t word);
// How many inputs the word carries: 48 or 16.
int input_count(uint64_t word);
bool bit(uint64_t word, int index);
// The key of the word in a reading's extended data: 0.0.96.3.7.255 as 12 upper-case hex digits.
std::string_view reading_key();
// A word as it arrives in JSON; anything outside 0..2^64 is no word and reads as 0.
uint64_t from_double(double value);
// The meter's inversion mask: the multiplier of its 0.0.96.3.8.255 parameter, 0 without one.
uint64_t invert_mask(const Meter &meter);
// 64 characters "0"/"1", most significant bit first.
QString bit_string(uint64_t word);

} // namespace status_word
