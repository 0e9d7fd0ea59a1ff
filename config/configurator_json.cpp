/*
 * Turns the meter registry into a JSON document. The root holds the general settings, the global
 * parameters, and a "meters" object keyed by the decimal modem id. Each meter holds its ASDU, time
 * zone, power-control bit and a "meter_params" object keyed by the hex form of each parameter's
 * OBIS code. Each parameter also carries the address SCADA sees in common-ASDU mode. Global
 * apertures appear as a pair of fields for each of the five groups.
 */
#include "config/iec_controller_configurator.h"
#include "config/ioa_address.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QString hex_key(const OBIS &obis)
{
    // Two uppercase hex digits per byte of the code's byte form.
    return QString::fromLatin1(get_array_OBIS_from_OBIS(obis).toHex().toUpper());
}

QJsonObject parameter_object(const Meter &meter, const MeterParams &param, int common_asdu)
{
    QJsonObject object;
    object.insert("ioa", param.iec_address);
    // With a common ASDU this is the block address: for example, asdu_ca 1000 and address 5 give
    // 2000005. When the sum exceeds 24 bits it is -1. Without a common ASDU, the negative
    // `common_asdu` value itself is written.
    object.insert("ioa_shift_asdu",
                  common_asdu >= 0
                      ? ioa_address::common_asdu_ioa(meter.asdu_ca, param.iec_address).value_or(-1)
                      : common_asdu);
    object.insert("is_send", param.is_send);
    object.insert("delta", param.abs_change_delta);
    object.insert("percent", param.rel_change_percent);
    object.insert("k", double(param.k));
    object.insert("b", double(param.b));
    object.insert("zero_left", param.zero_left);
    object.insert("zero_right", param.zero_right);
    // The invert mask is a bit pattern and travels as text; every other multiplier is a number.
    if (param.obis == telesig_obis_invert_bits)
        object.insert("multiplier", param.multiplier.toString());
    else
        object.insert("multiplier", param.multiplier.toDouble());
    object.insert("unit_ratio", int(param.unit_ratio));
    object.insert("mode_rw", param.mode_rw);
    if (!param.internal_params.isEmpty()) {
        QJsonArray children;
        // Children are written with only their address and send flag; their other fields are not
        // exported.
        for (const MeterParams &child : param.internal_params)
            children.append(QJsonObject{{"ioa", child.iec_address}, {"is_send", child.is_send}});
        object.insert("internal_params", children);
    }
    return object;
}

QJsonObject meter_object(const Meter &meter, int common_asdu)
{
    QJsonObject params;
    for (const MeterParams &param : meter.meter_params)
        params.insert(hex_key(param.obis), parameter_object(meter, param, common_asdu));
    return QJsonObject{
        {"asdu_ca", int(meter.asdu_ca)},
        {"time_zone", int(meter.time_zone)},
        {"power_control_bit", int(meter.power_control_bit)},
        {"meter_params", params},
    };
}

QJsonObject global_params_object(const GlobalMeterParams &params)
{
    QJsonObject object{
        {"voltage_units", params.voltage_units},
        {"power_units", params.power_units},
        {"coeff_transform_u", int(params.coeff_transform_u)},
        {"coeff_transform_i", int(params.coeff_transform_i)},
    };
    for (const ApertureGroupName &group : aperture_group_names) {
        // A group missing from the hash reads as a zero deadband and percent, so all five pairs
        // are always written.
        const Apertures aperture = params.apertures.value(group.type);
        // For example, `json_name` "gr_i" gives the keys "gr_i_delta" and "gr_i_percent".
        object.insert(QLatin1String(group.json_name) + QLatin1String("_delta"), aperture.delta);
        object.insert(QLatin1String(group.json_name) + QLatin1String("_percent"), aperture.percent);
    }
    return object;
}

} // namespace

QJsonDocument IEC_Controller_Configurator::get_meters_for_scada_json() const
{
    QJsonObject meters_object;
    for (const Meter &meter : meters)
        meters_object.insert(QString::number(meter.modem_id), meter_object(meter, common_asdu));
    const QJsonObject root{
        {"meters", meters_object},
        {"meter_timeout", meter_timeout},
        {"common_asdu", common_asdu},
        {"clock_synchronization", clock_synchronization},
        {"time_zone_uspd", time_zone_uspd},
        {"global_meter_params", global_params_object(global_meter_params)},
    };
    return QJsonDocument(root);
}
