#pragma once

#include <QHash>
#include <QList>

#include <cstdint>

#include "config/meter.h"

// Everything meters_for_scada.xml holds, as one value: the registry holds one, a settings
// write edits a copy, and the file is written from a copy.
struct MeterConfiguration {
    QHash<uint32_t, Meter> meters;
    int meter_timeout = 600; // seconds
    int common_asdu = -1;    // negative: none
    bool clock_synchronization = false;
    int time_zone_uspd = 10800; // seconds
    GlobalMeterParams global_meter_params;

    // A registered meter takes asdu_ca, time_zone and power_control_bit of the given one, and
    // its parameters replace or join the registered ones; an unknown meter is added.
    void change_meters(const QList<Meter> &meters_for_change);
    void remove_meters(const QList<uint32_t> &modem_ids);
    // Removes the parameters (by OBIS code) that each given meter lists.
    void remove_parameters(const QList<Meter> &meters_for_remove);

    // The parameters of a meter whose address could not be sent under common_asdu.
    static QList<MeterParams> unsendable_parameters(const Meter &meter, int common_asdu);
};
