#pragma once

#include <cstdint>

// Unit multiplier applied to a parameter's value before it is sent.
// The factors live in umRatioTypes (model/iec_obis.h).
enum UnitRatioTypes : int32_t {
    UNIT = 0,
    KILO = 1,
    MEGA = 2,
};
