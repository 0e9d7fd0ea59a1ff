#include "config/meters_file.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

#include "config/plain_xml_reader.h"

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

// What one meter_param element says of its meter.
struct MeterFields {
    uint32_t modem_id = 0;
    uint16_t asdu_ca = 0;
    std::optional<int16_t> time_zone;
    std::optional<int16_t> power_control_bit;
};

// Absent numeric attributes read as 0, not as the model defaults. One pass over the
// attributes, read in place: a large file has hundreds of thousands of these elements.
// Equal multiplier texts share one string.
template <typename Attributes>
MeterParams read_meter_param(const Attributes &attributes, MeterFields &meter,
                             QString &last_multiplier)
{
    MeterParams param;
    param.is_send = false;
    param.k = 0.0f;
    param.zero_left = 0.0;
    param.zero_right = 0.0;
    param.multiplier = QString();
    param.mode_rw = 0;
    for (const auto &attribute : attributes) {
        const QStringRef name = attribute.qualifiedName();
        const QStringRef value = attribute.value();
        if (name == QLatin1String("obis"))
            param.obis = get_OBIS_from_string(value);
        else if (name == QLatin1String("iec_address"))
            param.iec_address = value.toInt();
        else if (name == QLatin1String("modem_id"))
            meter.modem_id = value.toUInt();
        else if (name == QLatin1String("asdu_ca"))
            meter.asdu_ca = static_cast<uint16_t>(value.toUInt());
        else if (name == QLatin1String("time_zone"))
            meter.time_zone = static_cast<int16_t>(value.toInt());
        else if (name == QLatin1String("power_control_bit"))
            meter.power_control_bit = static_cast<int16_t>(value.toInt());
        else if (name == QLatin1String("is_send"))
            param.is_send = value.toUInt() != 0;
        else if (name == QLatin1String("abs_change_delta"))
            param.abs_change_delta = value.toDouble();
        else if (name == QLatin1String("rel_change_percent"))
            param.rel_change_percent = value.toDouble();
        else if (name == QLatin1String("b"))
            param.b = value.toFloat();
        else if (name == QLatin1String("k"))
            param.k = value.toFloat();
        else if (name == QLatin1String("zero_left"))
            param.zero_left = value.toDouble();
        else if (name == QLatin1String("zero_right"))
            param.zero_right = value.toDouble();
        else if (name == QLatin1String("multiplier")) {
            if (last_multiplier.isNull() || value != last_multiplier)
                last_multiplier = value.toString();
            param.multiplier = last_multiplier;
        } else if (name == QLatin1String("unit_ratio"))
            param.unit_ratio = static_cast<UnitRatioTypes>(value.toInt());
        else if (name == QLatin1String("mode_rw"))
            param.mode_rw = value.toInt();
    }
    return param;
}

template <typename Attributes>
MeterParams read_internal_param(const Attributes &attributes)
{
    MeterParams child;
    child.iec_address = attributes.value(QLatin1String("iec_address")).toInt();
    child.is_send = attributes.value(QLatin1String("is_send")).toUInt() != 0;
    return child;
}

// Reads the children of the current meter_param element up to its end.
template <typename Reader>
void read_internal_params(Reader &reader, MeterParams &param)
{
    while (reader.readNextStartElement()) {
        if (reader.qualifiedName() == internal_param_name)
            param.internal_params.append(read_internal_param(reader.attributes()));
        reader.skipCurrentElement();
    }
}

template <typename Attributes>
void read_common_params(const Attributes &attributes, MeterConfiguration &loaded,
                        const QString &path)
{
    if (attributes.hasAttribute("meter_timeout")) {
        // A zero interval would report every meter without pause.
        const int timeout_sec = attributes.value("meter_timeout").toInt();
        if (timeout_sec >= 1)
            loaded.meter_timeout = timeout_sec;
        else
            qDebug() << "Ignored meter_timeout" << attributes.value("meter_timeout").toString()
                     << "below 1 sec in" << path;
    }
    if (attributes.hasAttribute("common_asdu"))
        loaded.common_asdu = attributes.value("common_asdu").toInt();
    if (attributes.hasAttribute("clock_synchronization"))
        loaded.clock_synchronization = attributes.value("clock_synchronization").toInt() != 0;
    if (attributes.hasAttribute("time_zone_uspd"))
        loaded.time_zone_uspd = attributes.value("time_zone_uspd").toInt();
}

template <typename Attributes>
void read_global_params(const Attributes &attributes, GlobalMeterParams &params)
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

// The document's elements into loaded. The attributes are read before the reader moves on:
// a copy of QXmlStreamReader's attributes still held makes it duplicate them at the next
// element.
template <typename Reader>
void read_document(Reader &reader, MeterConfiguration &loaded, const QString &path)
{
    Meter working;
    QString last_multiplier;
    if (!reader.readNextStartElement())
        return;
    while (reader.readNextStartElement()) {
        if (reader.qualifiedName() == meter_param_name) {
            MeterFields fields;
            MeterParams param = read_meter_param(reader.attributes(), fields, last_multiplier);
            if (fields.modem_id != working.modem_id)
                working.meter_params.clear();
            working.modem_id = fields.modem_id;
            working.asdu_ca = fields.asdu_ca;
            // An absent attribute keeps what an earlier element of the file set.
            if (fields.time_zone)
                working.time_zone = *fields.time_zone;
            if (fields.power_control_bit)
                working.power_control_bit = *fields.power_control_bit;
            read_internal_params(reader, param);
            auto registered = loaded.meters.find(fields.modem_id);
            if (registered != loaded.meters.end()) {
                registered->meter_params.append(param);
            } else {
                working.meter_params.append(param);
                loaded.meters.insert(fields.modem_id, working);
            }
            continue;
        }
        if (reader.qualifiedName() == common_params_name)
            read_common_params(reader.attributes(), loaded, path);
        else if (reader.qualifiedName() == global_params_name)
            read_global_params(reader.attributes(), loaded.global_meter_params);
        reader.skipCurrentElement();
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

    // Both readers stream: a tree of a large file would take many times its size in memory.
    MeterConfiguration loaded = base;
    loaded.meters.clear();
    PlainXmlReader plain(&file);
    read_document(plain, loaded, path);
    if (!plain.readToEnd()) {
        // What the quick reader leaves, QXmlStreamReader reads, or words the error of.
        loaded = base;
        loaded.meters.clear();
        if (!file.seek(0)) {
            *reason = file.errorString();
            return std::nullopt;
        }
        QXmlStreamReader reader(&file);
        reader.setNamespaceProcessing(false);
        read_document(reader, loaded, path);
        while (!reader.atEnd())
            reader.readNext();
        if (reader.hasError()) {
            *reason = QStringLiteral("%1 line: %2 column: %3")
                          .arg(reader.errorString())
                          .arg(reader.lineNumber())
                          .arg(reader.columnNumber());
            return std::nullopt;
        }
    }
    // Parameters were appended one by one; give back the room kept for more.
    for (Meter &meter : loaded.meters)
        meter.meter_params.squeeze();
    return loaded;
}
