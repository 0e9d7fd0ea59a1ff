#pragma once

#include <cstdint>
#include <optional>

// An information object address travels in 3 octets.
constexpr uint32_t max_ioa = 0xFFFFFF;

// Common-ASDU mode: each meter owns a block of 2000 addresses selected by its asdu_ca.
// Empty when the address does not fit 24 bits (it would go out wrapped).
std::optional<uint32_t> common_asdu_ioa(int asdu_ca, int iec_address);

// The address SCADA sees for a parameter: the flat one with a common ASDU (common_asdu >= 0),
// else the parameter's own. Empty when it cannot be sent.
std::optional<uint32_t> sent_ioa(int common_asdu, int asdu_ca, int iec_address);
