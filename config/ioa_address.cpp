/*
 * Computes information object addresses, rejecting values outside 0..max_ioa. For example, asdu_ca
 * 8389 gives 16778000 plus the parameter's address, which is empty.
 */
#include "config/ioa_address.h"

namespace {

std::optional<uint32_t> fitting(int64_t address)
{
    if (address < 0 || address > int64_t(max_ioa))
        return std::nullopt;
    return uint32_t(address);
}

} // namespace

std::optional<uint32_t> common_asdu_ioa(int asdu_ca, int iec_address)
{
    // 64-bit arithmetic keeps the product from overflowing before the range check.
    return fitting(int64_t(asdu_ca) * 2000 + iec_address);
}

std::optional<uint32_t> sent_ioa(int common_asdu, int asdu_ca, int iec_address)
{
    return common_asdu >= 0 ? common_asdu_ioa(asdu_ca, iec_address) : fitting(iec_address);
}
