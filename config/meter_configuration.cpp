/*
 * Applies edits to a configuration value before it is saved. Unknown meters are inserted whole.
 * Known ones get their ASDU, time zone and power bit replaced, and each given parameter replaces
 * the one with the same OBIS code. Meters can be removed by modem id, or parameters by code. A
 * final check lists parameters whose address cannot be sent.
 */
#include "config/meter_configuration.h"

#include "config/addressing.h"

#include "config/trace_log.h"

#include <QDebug>

namespace {

// Erases the first parameter with this OBIS code, if any.
void erase_parameter(QVector<MeterParams> &params, const OBIS &obis)
{
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it->obis == obis) {
            // Only the first match is erased; a duplicate code in the list survives.
            params.erase(it);
            return;
        }
    }
}

} // namespace

void MeterConfiguration::change_meters(const QList<Meter> &meters_for_change)
{
    for (const Meter &meter : meters_for_change) {
        auto registered = meters.find(meter.modem_id);
        if (registered == meters.end()) {
            qCDebug(iec_trace_config) << "Add new meter:" << meter.modem_id;
            meters.insert(meter.modem_id, meter);
            continue;
        }
        registered->asdu_ca = meter.asdu_ca;
        registered->time_zone = meter.time_zone;
        registered->power_control_bit = meter.power_control_bit;
        for (const MeterParams &param : meter.meter_params) {
            // The replaced parameter is moved to the end of the list rather than kept in place.
            erase_parameter(registered->meter_params, param.obis);
            registered->meter_params.append(param);
        }
    }
}

void MeterConfiguration::remove_meters(const QList<uint32_t> &modem_ids)
{
    for (uint32_t modem_id : modem_ids)
        meters.remove(modem_id);
}

void MeterConfiguration::remove_parameters(const QList<Meter> &meters_for_remove)
{
    for (const Meter &meter : meters_for_remove) {
        auto registered = meters.find(meter.modem_id);
        if (registered == meters.end())
            continue;
        // Only the OBIS code of each given parameter matters; meters not in the registry are
        // skipped.
        for (const MeterParams &param : meter.meter_params)
            erase_parameter(registered->meter_params, param.obis);
    }
}

QList<MeterParams> MeterConfiguration::unsendable_parameters(const Meter &meter, int common_asdu)
{
    QList<MeterParams> unsendable;
    for (const MeterParams &param : meter.meter_params) {
        // Without a common ASDU only the parameter's own address is checked. For example, -1, or
        // anything above 0xFFFFFF, is unsendable.
        if (!Addressing::sent_ioa(common_asdu, meter.asdu_ca, param.iec_address))
            unsendable.append(param);
    }
    return unsendable;
}
