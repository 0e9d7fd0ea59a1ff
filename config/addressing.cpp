/*
 * Maps meters to wire addresses and back, reading the configuration through config_ on every call.
 * With a common ASDU (common_asdu >= 0) each meter owns a block of 2000 IOAs picked by its
 * asdu_ca, and an incoming IOA is split back by division and remainder. Without one, the IOA is
 * the parameter's own address and the CA picks the meter. Addresses outside 24 bits come back
 * empty.
 */
#include "config/addressing.h"

namespace {

constexpr int block_size = 2000;

// Takes 64 bits so the block product cannot overflow before the check.
std::optional<uint32_t> fitting(int64_t address)
{
    if (address < 0 || address > int64_t(max_ioa))
        return std::nullopt;
    return uint32_t(address);
}

} // namespace

int Addressing::ca_of(const Meter &meter) const
{
    return common() ? config_->common_asdu : meter.asdu_ca;
}

std::optional<uint32_t> Addressing::ioa_of(const Meter &meter, int iec_address) const
{
    return sent_ioa(config_->common_asdu, meter.asdu_ca, iec_address);
}

std::optional<Addressing::AddressedParameter> Addressing::parameter_of(const Meter &meter,
                                                                      const OBIS &obis) const
{
    const MeterParams *param = meter.find_parameter(obis);
    if (!param)
        return std::nullopt;
    const std::optional<uint32_t> ioa = ioa_of(meter, param->iec_address);
    if (!ioa)
        return std::nullopt;
    return AddressedParameter{param, *ioa};
}

std::optional<uint32_t> Addressing::block_ioa(int asdu_ca, int iec_address)
{
    // Example: asdu_ca 5 and iec_address 17 give 10017; asdu_ca 8389 gives 16778000, beyond
    // 0xFFFFFF, so the result is empty.
    return fitting(int64_t(asdu_ca) * block_size + iec_address);
}

std::optional<uint32_t> Addressing::sent_ioa(int common_asdu, int asdu_ca, int iec_address)
{
    // The same rule as common(), but from the value passed in.
    return common_asdu >= 0 ? block_ioa(asdu_ca, iec_address) : fitting(iec_address);
}

std::optional<Meter> Addressing::meter_with_ca(int meter_ca) const
{
    // The first meter with a matching CA wins, and a copy is returned.
    for (const Meter &meter : config_->meters) {
        if (meter.asdu_ca == meter_ca)
            return meter;
    }
    return std::nullopt;
}

std::optional<Addressing::Target> Addressing::target_of(int ca, uint32_t ioa) const
{
    // Checked before the conversion to int.
    if (ioa > max_ioa)
        return std::nullopt;
    int meter_ca = ca;
    int iec_address = int(ioa);
    // Example: IOA 10017 gives meter CA 5 and address 17; the ASDU's ca is ignored.
    if (common()) {
        meter_ca = int(ioa / block_size);
        iec_address = int(ioa % block_size);
    }
    std::optional<Meter> meter = meter_with_ca(meter_ca);
    if (!meter)
        return std::nullopt;
    return Target{std::move(*meter), iec_address};
}

bool Addressing::serves_station(int ca) const
{
    return ca == broadcast_ca || (common() && ca == config_->common_asdu) || meter_with_ca(ca);
}

bool Addressing::serves_interrogation(int ca) const
{
    if (ca == broadcast_ca)
        return true;
    // Under a common CA the meters' own CAs do not count here, unlike in serves_station().
    if (common())
        return ca == config_->common_asdu;
    return bool(meter_with_ca(ca));
}
