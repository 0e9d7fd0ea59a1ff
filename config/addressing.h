#pragma once

#include "config/meter.h"
#include "config/meter_configuration.h"

#include <cstdint>
#include <optional>

// An information object address travels in 3 octets.
constexpr uint32_t max_ioa = 0xFFFFFF;

// IOA of the modem-number object of a meter.
constexpr int modem_number_address = 100;

// Where a meter's data goes on the wire and what an address from SCADA points at: the common
// address (CA) a meter is served under and the information object address (IOA) of each of its
// objects. Under a common CA each meter owns a block of 2000 IOAs selected by its asdu_ca.
class Addressing {
public:
    // Addressed to every station, and here to every meter.
    static constexpr int broadcast_ca = 65535;

    // Reads config as it stands whenever asked: keep config alive while this is used.
    explicit Addressing(const MeterConfiguration &config) : config_(&config) {}

    bool common() const { return config_->common_asdu >= 0; }

    // ---- outgoing: meter and parameter to CA and IOA ----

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

    // The block address of a parameter under a common CA; empty beyond 24 bits (it would go
    // out wrapped).
    static std::optional<uint32_t> block_ioa(int asdu_ca, int iec_address);
    // The address SCADA sees for a parameter: the block one with a common ASDU
    // (common_asdu >= 0), else the parameter's own. Empty when it cannot be sent.
    static std::optional<uint32_t> sent_ioa(int common_asdu, int asdu_ca, int iec_address);

    // ---- incoming: CA and IOA to meter and parameter ----

    // The meter configured with this CA of its own; empty when none is.
    std::optional<Meter> meter_with_ca(int meter_ca) const;

    struct Target {
        Meter meter;
        int iec_address; // the parameter's address inside the meter
    };
    // The meter and parameter address an object from SCADA names: under a common CA the IOA
    // carries both and the ASDU's CA does not count. Empty when no meter is there or the IOA
    // does not fit 24 bits.
    std::optional<Target> target_of(int ca, uint32_t ioa) const;

    // A request to the device itself (clock synchronisation, test command) comes through the
    // broadcast CA, the common CA or any meter's: there is one device.
    bool serves_station(int ca) const;
    // An interrogation is ours through the broadcast CA and, under a common CA, that one only;
    // without one through any meter's CA.
    bool serves_interrogation(int ca) const;

private:
    const MeterConfiguration *config_;
};
