#pragma once

#include <QHash>
#include <QList>

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

// A deadline per meter, kept in order of expiry, so that one timer serves every meter:
// restarting, removing and finding the next expiry cost a logarithm of the meters, not a scan.
class MeterDeadlines {
public:
    // Sets or moves the meter's deadline.
    void schedule(uint32_t meter, qint64 at_ms);
    void remove(uint32_t meter);
    bool contains(uint32_t meter) const { return by_meter.contains(meter); }
    std::optional<qint64> deadline(uint32_t meter) const;
    // The earliest deadline; empty when no meter waits.
    std::optional<qint64> next() const;
    // Removes and returns the meter with the earliest deadline at or before now_ms.
    std::optional<uint32_t> take_due(qint64 now_ms);
    QList<uint32_t> meters() const { return by_meter.keys(); }

private:
    QHash<uint32_t, qint64> by_meter;
    std::set<std::pair<qint64, uint32_t>> in_order;
};
