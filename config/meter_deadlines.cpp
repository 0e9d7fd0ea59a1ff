/*
 * Keeps each meter's deadline twice: in by_meter, keyed by meter, and in in_order, as (time,
 * meter) pairs sorted by time and then by meter. by_meter gives lookup and in_order gives the
 * earliest expiry, so every method changes both together.
 */
#include "config/meter_deadlines.h"

void MeterDeadlines::schedule(uint32_t meter, qint64 at_ms)
{
    auto it = by_meter.find(meter);
    if (it != by_meter.end()) {
        // The old pair can only be found through the old time, so it must be erased before the
        // time is overwritten.
        in_order.erase({it.value(), meter});
        it.value() = at_ms;
    } else {
        by_meter.insert(meter, at_ms);
    }
    in_order.emplace(at_ms, meter);
}

void MeterDeadlines::remove(uint32_t meter)
{
    const auto it = by_meter.constFind(meter);
    if (it == by_meter.cend())
        return;
    in_order.erase({it.value(), meter});
    by_meter.erase(it);
}

std::optional<qint64> MeterDeadlines::deadline(uint32_t meter) const
{
    const auto it = by_meter.constFind(meter);
    if (it == by_meter.cend())
        return std::nullopt;
    return it.value();
}

std::optional<qint64> MeterDeadlines::next() const
{
    if (in_order.empty())
        return std::nullopt;
    return in_order.begin()->first;
}

std::optional<uint32_t> MeterDeadlines::take_due(qint64 now_ms)
{
    if (in_order.empty() || in_order.begin()->first > now_ms)
        return std::nullopt;
    const uint32_t meter = in_order.begin()->second;
    in_order.erase(in_order.begin());
    by_meter.remove(meter);
    return meter;
}
