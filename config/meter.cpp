/*
 * Names the five aperture groups in both their spellings, and looks up a meter's parameter by OBIS
 * code with a linear scan. The scan returns the first match, either as a copy or as a pointer.
 */
#include "config/meter.h"

const std::array<ApertureGroupName, 5> aperture_group_names{{
    {GR_I, "GrI", "gr_i"},
    {GR_U, "GrU", "gr_u"},
    {GR_POWER_COEFF, "GrPowerCoeff", "gr_power_coeff"},
    {GR_FREQ, "GrFreq", "gr_freq"},
    {GR_POWER, "GrPower", "gr_power"},
}};

std::optional<MeterParams> Meter::get_parameter_by_OBIS(const OBIS &obis) const
{
    const MeterParams *param = find_parameter(obis);
    if (!param)
        return std::nullopt;
    return *param;
}

// Only top-level parameters are searched; `internal_params` are not.
const MeterParams *Meter::find_parameter(const OBIS &obis) const
{
    for (const MeterParams &param : meter_params) {
        if (param.obis == obis)
            return &param;
    }
    return nullptr;
}
