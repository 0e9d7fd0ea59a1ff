#include "config/meters_file.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QDebug>

namespace {

const QString meter_param_name = QStringLiteral("meter_param");
const QString internal_param_name = QStringLiteral("internal_param");
const QString common_params_name = QStringLiteral("common_params");
const QString global_params_name = QStringLiteral("global_meter_params");

QString delta_attribute(const ApertureGroupName &group)
{
    return QLatin1String(group.file_name) + QLatin1String("_delta");
}

QString percent_attribute(const ApertureGroupName &group)
{
    return QLatin1String(group.file_name) + QLatin1String("_percent");
}

// Absent numeric attributes read as 0, not as the model defaults.
MeterParams read_meter_param(const QXmlStreamAttributes &attributes)
{
    MeterParams param;
    param.iec_address = attributes.value("iec_address").toInt();
    param.obis = get_OBIS_from_string(attributes.value("obis").toString());
    param.abs_change_delta = attributes.value("abs_change_delta").toDouble();
    param.rel_change_percent = attributes.value("rel_change_percent").toDouble();
    param.b = attributes.value("b").toFloat();
    param.k = attributes.value("k").toFloat();
    param.is_send = attributes.value("is_send").toUInt() != 0;
    param.zero_left = attributes.value("zero_left").toDouble();
    param.zero_right = attributes.value("zero_right").toDouble();
    param.multiplier = attributes.value("multiplier").toString();
    if (attributes.hasAttribute("unit_ratio"))
        param.unit_ratio = static_cast<UnitRatioTypes>(attributes.value("unit_ratio").toInt());
    param.mode_rw = attributes.value("mode_rw").toInt();
    return param;
}

// Reads the children of the current meter_param element up to its end.
void read_internal_params(QXmlStreamReader &reader, MeterParams &param)
{
    while (reader.readNextStartElement()) {
        if (reader.qualifiedName() == internal_param_name) {
            const QXmlStreamAttributes attributes = reader.attributes();
            MeterParams child;
            child.iec_address = attributes.value("iec_address").toInt();
            child.is_send = attributes.value("is_send").toUInt() != 0;
            param.internal_params.append(child);
        }
        reader.skipCurrentElement();
    }
}

void read_global_params(const QXmlStreamAttributes &attributes, GlobalMeterParams &params)
{
    if (attributes.hasAttribute("voltage_units"))
        params.voltage_units = attributes.value("voltage_units").toInt();
    if (attributes.hasAttribute("power_units"))
        params.power_units = attributes.value("power_units").toInt();
    // Read back so that a restart keeps the transformer coefficients.
    if (attributes.hasAttribute("coeff_transform_u"))
        params.coeff_transform_u = static_cast<uint16_t>(attributes.value("coeff_transform_u").toUInt());
    if (attributes.hasAttribute("coeff_transform_i"))
        params.coeff_transform_i = static_cast<uint16_t>(attributes.value("coeff_transform_i").toUInt());
    for (const ApertureGroupName &group : aperture_group_names) {
        if (attributes.hasAttribute(delta_attribute(group)))
            params.apertures[group.type].delta = attributes.value(delta_attribute(group)).toDouble();
        if (attributes.hasAttribute(percent_attribute(group)))
            params.apertures[group.type].percent = attributes.value(percent_attribute(group)).toDouble();
    }
}

} // namespace

std::optional<MeterConfiguration> read_meters_file(const QString &path,
                                                   const MeterConfiguration &base,
                                                   QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return std::nullopt;
    }

    // Read as a stream: a tree of a large file would take many times its size in memory.
    QXmlStreamReader reader(&file);
    reader.setNamespaceProcessing(false);
    MeterConfiguration loaded = base;
    loaded.meters.clear();
    Meter working;
    if (reader.readNextStartElement()) {
        while (reader.readNextStartElement()) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (reader.qualifiedName() == meter_param_name) {
                const uint32_t modem_id = attributes.value("modem_id").toUInt();
                if (modem_id != working.modem_id)
                    working.meter_params.clear();
                working.modem_id = modem_id;
                working.asdu_ca = static_cast<uint16_t>(attributes.value("asdu_ca").toUInt());
                // An absent attribute keeps what an earlier element of the file set.
                if (attributes.hasAttribute("time_zone"))
                    working.time_zone = static_cast<int16_t>(attributes.value("time_zone").toInt());
                if (attributes.hasAttribute("power_control_bit"))
                    working.power_control_bit =
                        static_cast<int16_t>(attributes.value("power_control_bit").toInt());

                MeterParams param = read_meter_param(attributes);
                read_internal_params(reader, param);
                auto registered = loaded.meters.find(modem_id);
                if (registered != loaded.meters.end()) {
                    registered->meter_params.append(param);
                } else {
                    working.meter_params.append(param);
                    loaded.meters.insert(modem_id, working);
                }
                continue;
            }
            if (reader.qualifiedName() == common_params_name) {
                if (attributes.hasAttribute("meter_timeout")) {
                    // A zero interval would report every meter without pause.
                    const int timeout_sec = attributes.value("meter_timeout").toInt();
                    if (timeout_sec >= 1)
                        loaded.meter_timeout = timeout_sec;
                    else
                        qDebug() << "Ignored meter_timeout"
                                 << attributes.value("meter_timeout").toString()
                                 << "below 1 sec in" << path;
                }
                if (attributes.hasAttribute("common_asdu"))
                    loaded.common_asdu = attributes.value("common_asdu").toInt();
                if (attributes.hasAttribute("clock_synchronization"))
                    loaded.clock_synchronization =
                        attributes.value("clock_synchronization").toInt() != 0;
                if (attributes.hasAttribute("time_zone_uspd"))
                    loaded.time_zone_uspd = attributes.value("time_zone_uspd").toInt();
            } else if (reader.qualifiedName() == global_params_name) {
                read_global_params(attributes, loaded.global_meter_params);
            }
            reader.skipCurrentElement();
        }
    }
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError()) {
        *reason = QStringLiteral("%1 line: %2 column: %3")
                      .arg(reader.errorString())
                      .arg(reader.lineNumber())
                      .arg(reader.columnNumber());
        return std::nullopt;
    }
    return loaded;
}
