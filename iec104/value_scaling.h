#pragma once

#include "config/meter.h"

#include <QVariant>

#include <optional>

// A reading's value as SCADA gets it: scaled by multiplier, unit ratio, k and b, near-zero values
// clamped to 0. overflow: the value does not fit a short float (it is then the nearest one that
// does) and goes out with the OV and IV quality bits.
struct ScaledValue {
    float value;
    bool overflow;
};

// Empty (and logged) when the parameter's unit ratio has no factor.
std::optional<ScaledValue> scale_value(const Meter &meter, const MeterParams &param,
                                       const QVariant &raw, float multiplier);
