#include "iec104/value_scaling.h"

#include <QDebug>

#include <cfloat>
#include <cmath>

std::optional<ScaledValue> scale_value(const Meter &meter, const MeterParams &param,
                                       const QVariant &raw, float multiplier)
{
    const auto ratio = umRatioTypes.find(param.unit_ratio);
    if (ratio == umRatioTypes.end()) {
        qDebug() << "Unit ratio without factor, value skipped. meter:" << meter.modem_id
                 << "OBIS:" << get_string_OBIS_from_OBIS(param.obis)
                 << "unit_ratio:" << int(param.unit_ratio);
        return std::nullopt;
    }
    float v = raw.toFloat() * multiplier * ratio->second;
    v = v * param.k + param.b;
    // What a short float cannot hold goes out flagged, as the nearest value it can hold.
    if (!std::isfinite(v) || !std::isfinite(raw.toDouble()))
        return ScaledValue{std::isnan(v) ? 0.0f : std::copysign(FLT_MAX, v), true};
    if (float(param.zero_left) <= v && v <= float(param.zero_right))
        v = 0.0f;
    return ScaledValue{v, false};
}
