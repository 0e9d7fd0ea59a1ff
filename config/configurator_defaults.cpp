/*
 * Builds the parameter list a newly registered meter gets by default: 41 parameters in a fixed
 * order. There are 24 instantaneous quantities, the status signal and its invert mask, two
 * 1.0.0.4.x codes, quantities 124 to 126, a SCADA-writable telecontrol entry, and event codes 0 to
 * 8. Most addresses come from the `map_iec_obis` table; event codes get theirs by arithmetic.
 */
#include "config/iec_controller_configurator.h"

namespace {

MeterParams default_parameter(const OBIS &obis, int iec_address)
{
    MeterParams param;
    param.obis = obis;
    param.iec_address = iec_address;
    return param;
}

MeterParams default_parameter_from_table(const OBIS &obis)
{
    // The table is keyed by the byte form of the code; a code missing from it gets address 0.
    return default_parameter(obis, map_iec_obis.value(get_array_OBIS_from_OBIS(obis), 0));
}

// Instantaneous quantity 1.0.C.7.0.255.
OBIS instantaneous(uint8_t quantity)
{
    // For example, quantity 32 gives 1.0.32.7.0.255.
    return OBIS{1, 0, quantity, 7, 0, 255};
}

} // namespace

Meter IEC_Controller_Configurator::create_default_list_parameters_for_meter(unsigned int modem_id,
                                                                            unsigned short asdu_ca,
                                                                            short power_control_bit)
{
    // `time_zone` keeps its default of 3; only the three passed values are set.
    Meter meter;
    meter.modem_id = modem_id;
    meter.asdu_ca = asdu_ca;
    meter.power_control_bit = power_control_bit;

    // Order matters: `find_parameter` returns the first match, and parameters are appended in this
    // order.
    for (uint8_t quantity : {1, 3, 9, 11, 13, 14, 21, 23, 29, 31, 32, 33, 41, 43, 49, 51, 52, 53,
                             61, 63, 69, 71, 72, 73})
        meter.meter_params.append(default_parameter_from_table(instantaneous(quantity)));

    meter.meter_params.append(default_parameter_from_table(telesig_obis));
    MeterParams invert_bits = default_parameter_from_table(telesig_obis_invert_bits);
    invert_bits.multiplier = QStringLiteral("0"); // no status bit inverted
    meter.meter_params.append(invert_bits);

    meter.meter_params.append(default_parameter_from_table(OBIS{1, 0, 0, 4, 2, 255}));
    meter.meter_params.append(default_parameter_from_table(OBIS{1, 0, 0, 4, 3, 255}));
    for (uint8_t quantity : {124, 125, 126})
        meter.meter_params.append(default_parameter_from_table(instantaneous(quantity)));

    // Only this parameter is made writable by SCADA (`mode_rw` 2); every other one keeps the
    // default of 1.
    MeterParams telecontrol = default_parameter_from_table(telecontrol_obis);
    telecontrol.mode_rw = 2;
    meter.meter_params.append(telecontrol);

    // Event codes 0.0.96.11.E.255 at 1000 + E.
    for (uint8_t event = 0; event <= 8; ++event)
        meter.meter_params.append(default_parameter(OBIS{0, 0, 96, 11, event, 255}, 1000 + event));
    // The event loop above gives event 0 address 1000 and event 8 address 1008.
    return meter;
}
