#pragma once

#include "config/meter.h"

#include <QtGlobal>

#include <cstdint>
#include <optional>

// Where a meter's data goes on the wire: the common address (CA) it is served under and the
// information object address (IOA) of each of its objects.
class Addressing {
public:
    explicit Addressing(int common_asdu) : common_asdu_(common_asdu) {}

    bool common() const { return common_asdu_ >= 0; }
    // The common CA when one is set, else the meter's own.
    int ca_of(const Meter &meter) const;
    // iec_address, or under a common CA the meter's block address; empty when that does not
    // fit the 3 octets of an IOA.
    std::optional<uint32_t> ioa_of(const Meter &meter, int iec_address) const;

    struct AddressedParameter {
        const MeterParams *param; // inside the meter: valid while the meter is not changed
        uint32_t ioa;
    };
    // The meter's parameter with this OBIS code and its IOA; empty when the meter has none or
    // its address does not fit.
    std::optional<AddressedParameter> parameter_of(const Meter &meter, const OBIS &obis) const;

private:
    int common_asdu_;
};

// IOA of the modem-number object of a meter.
constexpr int modem_number_address = 100;

// A moment as the meter's local time: milliseconds since the epoch shifted by its time_zone.
uint64_t meter_local_ms(qint64 utc_ms, const Meter &meter);
