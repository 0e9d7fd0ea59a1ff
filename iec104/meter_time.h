#pragma once

#include "config/meter.h"

#include <QtGlobal>

#include <cstdint>

// A moment as the meter's local time: milliseconds since the epoch shifted by its time_zone.
inline uint64_t meter_local_ms(qint64 utc_ms, const Meter &meter)
{
    return uint64_t(utc_ms + qint64(meter.time_zone) * 3600000);
}
