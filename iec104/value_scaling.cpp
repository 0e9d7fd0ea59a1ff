/*
 * Turns one raw reading into the float and quality bits sent to SCADA: the parameter's unit ratio
 * factor is looked up first, then multiplier, factor, k and b are applied in that order.
 */
#include "iec104/value_scaling.h"

#include "iec60870/types.h"

#include <QDebug>

#include <cfloat>
#include <cmath>

std::optional<ScaledValue> scale_value(const Meter &meter, const MeterParams &param,
                                       const model::reading_value &raw, float multiplier)
{
    const auto ratio = umRatioTypes.find(param.unit_ratio);
    if (ratio == umRatioTypes.end()) {
        qDebug() << "Unit ratio without factor, value skipped. meter:" << meter.modem_id
                 << "OBIS:" << get_string_OBIS_from_OBIS(param.obis)
                 << "unit_ratio:" << int(param.unit_ratio);
        return std::nullopt;
    }
    if (!raw.measurement)
        return ScaledValue{0.0f, iec60870::QualityInvalid};
    // Multiplier and factor come before k and b. For example, raw 12, multiplier 10, factor 0.001,
    // k 2 and b 1 give 12 × 10 × 0.001 = 0.12, then 0.12 × 2 + 1 = 1.24.
    float v = float(raw.number) * multiplier * ratio->second;
    v = v * param.k + param.b;
    // What a short float cannot hold goes out flagged, as the nearest value it can hold.
    if (!std::isfinite(v))
        return ScaledValue{std::isnan(v) ? 0.0f : std::copysign(FLT_MAX, v),
                           uint8_t(iec60870::QualityOverflow | iec60870::QualityInvalid)};
    // The zero band includes both ends and applies after k and b. With zero_left -0.5 and
    // zero_right 0.5, a result of 0.5 goes out as 0.
    if (float(param.zero_left) <= v && v <= float(param.zero_right))
        v = 0.0f;
    return ScaledValue{v, iec60870::QualityGood};
}
