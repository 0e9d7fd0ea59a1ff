/*
 * Gives a meter's wire addresses: a common_asdu_ of 0 or more serves every meter under that CA, a
 * negative one keeps each meter's own. IOAs come from sent_ioa, and parameter_of chains
 * find_parameter with that IOA.
 */
#include "iec104/addressing.h"

#include "config/ioa_address.h"

int Addressing::ca_of(const Meter &meter) const
{
    return common() ? common_asdu_ : meter.asdu_ca;
}

std::optional<uint32_t> Addressing::ioa_of(const Meter &meter, int iec_address) const
{
    return sent_ioa(common_asdu_, meter.asdu_ca, iec_address);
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

uint64_t meter_local_ms(qint64 utc_ms, const Meter &meter)
{
    // time_zone counts in hours: 3 adds 10 800 000 ms.
    return uint64_t(utc_ms + qint64(meter.time_zone) * 3600000);
}
