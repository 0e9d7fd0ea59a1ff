#pragma once

#include "config/meter.h"
#include "model/reading_values.h"

#include <optional>

// A reading's value as SCADA gets it: scaled by multiplier, unit ratio, k and b, near-zero values
// clamped to 0, with the quality bits of the value itself. A value that does not fit a short
// float goes out as the nearest one that does, with OV and IV; one that is no number at all
// (text, true, null ...) as 0 with IV.
struct ScaledValue {
    float value;
    uint8_t quality;
};

// Empty (and logged) when the parameter's unit ratio has no factor.
std::optional<ScaledValue> scale_value(const Meter &meter, const MeterParams &param,
                                       const model::reading_value &raw, float multiplier);
