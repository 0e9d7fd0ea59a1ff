#include "config/ioa_address.h"

namespace ioa_address {

std::optional<int> common_asdu_ioa(int asdu_ca, int iec_address)
{
    const long long address = static_cast<long long>(asdu_ca) * block_size + iec_address;
    if (address < 0 || address > max_ioa)
        return std::nullopt;
    return static_cast<int>(address);
}

int meter_asdu_of(int address)
{
    return address / block_size;
}

int meter_ioa_of(int address)
{
    return address % block_size;
}

} // namespace ioa_address
