#pragma once

#include <optional>

// Addressing under a common ASDU: each meter owns a block of 2000 information object addresses
// selected by its asdu_ca. An IOA has 3 octets, so a flat address above 16,777,215 cannot be
// sent; such a parameter has no address under the common ASDU.
namespace ioa_address {

constexpr int block_size = 2000;
constexpr int max_ioa = 0xFFFFFF;

// asdu_ca × 2000 + iec_address, or empty when it does not fit 24 bits (or is negative).
std::optional<int> common_asdu_ioa(int asdu_ca, int iec_address);
// The meter's asdu_ca and its own IOA within a flat address.
int meter_asdu_of(int address);
int meter_ioa_of(int address);

} // namespace ioa_address
