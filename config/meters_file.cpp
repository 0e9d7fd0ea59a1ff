#include "config/meters_file.h"

#include <QBuffer>
#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QDebug>

namespace {

const QString root_name = QStringLiteral("meters_params_for_scada");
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

// Numbers as the file has always had them: doubles with 17 significant
// digits, floats with 8, so that reading them back gives the same value.
QString text_of(double value)
{
    return QString::number(value, 'g', 17);
}

QString text_of(float value)
{
    return QString::number(value, 'g', 8);
}

QString text_of(qlonglong value)
{
    return QString::number(value);
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

void write_meter_param(QXmlStreamWriter &xml, const Meter &meter, const MeterParams &param)
{
    xml.writeStartElement(meter_param_name);
    xml.writeAttribute("modem_id", text_of(qlonglong(meter.modem_id)));
    xml.writeAttribute("asdu_ca", text_of(qlonglong(meter.asdu_ca)));
    xml.writeAttribute("time_zone", text_of(qlonglong(meter.time_zone)));
    xml.writeAttribute("power_control_bit", text_of(qlonglong(meter.power_control_bit)));
    xml.writeAttribute("obis", get_string_OBIS_from_OBIS(param.obis));
    xml.writeAttribute("iec_address", text_of(qlonglong(param.iec_address)));
    xml.writeAttribute("is_send", flag(param.is_send));
    xml.writeAttribute("abs_change_delta", text_of(param.abs_change_delta));
    xml.writeAttribute("rel_change_percent", text_of(param.rel_change_percent));
    xml.writeAttribute("b", text_of(param.b));
    xml.writeAttribute("k", text_of(param.k));
    xml.writeAttribute("zero_left", text_of(param.zero_left));
    xml.writeAttribute("zero_right", text_of(param.zero_right));
    xml.writeAttribute("multiplier", param.multiplier.toString());
    xml.writeAttribute("unit_ratio", text_of(qlonglong(param.unit_ratio)));
    xml.writeAttribute("mode_rw", text_of(qlonglong(param.mode_rw)));
    for (const MeterParams &child : param.internal_params) {
        xml.writeEmptyElement(internal_param_name);
        xml.writeAttribute("is_send", flag(child.is_send));
        xml.writeAttribute("iec_address", text_of(qlonglong(child.iec_address)));
    }
    xml.writeEndElement();
}

void write_global_params(QXmlStreamWriter &xml, const GlobalMeterParams &params)
{
    xml.writeEmptyElement(global_params_name);
    xml.writeAttribute("voltage_units", text_of(qlonglong(params.voltage_units)));
    xml.writeAttribute("power_units", text_of(qlonglong(params.power_units)));
    xml.writeAttribute("coeff_transform_u", text_of(qlonglong(params.coeff_transform_u)));
    xml.writeAttribute("coeff_transform_i", text_of(qlonglong(params.coeff_transform_i)));
    for (const ApertureGroupName &group : aperture_group_names) {
        const Apertures aperture = params.apertures.value(group.type);
        xml.writeAttribute(delta_attribute(group), text_of(aperture.delta));
        xml.writeAttribute(percent_attribute(group), text_of(aperture.percent));
    }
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
MeterParams read_meter_param(const QXmlStreamAttributes &attributes, MeterFields &meter,
                             QString &last_multiplier)
{
    MeterParams param;
    param.is_send = false;
    param.k = 0.0f;
    param.zero_left = 0.0;
    param.zero_right = 0.0;
    param.multiplier = QString();
    param.mode_rw = 0;
    for (const QXmlStreamAttribute &attribute : attributes) {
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

// Reads the children of the current meter_param element up to its end.
void read_internal_params(QXmlStreamReader &reader, MeterParams &param)
{
    while (reader.readNextStartElement()) {
        if (reader.qualifiedName() == internal_param_name) {
            const QXmlStreamAttributes attributes = reader.attributes();
            MeterParams child;
            child.iec_address = attributes.value(QLatin1String("iec_address")).toInt();
            child.is_send = attributes.value(QLatin1String("is_send")).toUInt() != 0;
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

std::optional<QByteArray> meters_file_text(const MeterConfiguration &config)
{
    // Written as a stream, UTF-8 without a declaration: a tree of the whole configuration
    // would take many times the file's size in memory.
    QByteArray text = "<!DOCTYPE " + root_name.toUtf8() + '>';
    QBuffer buffer(&text);
    buffer.open(QIODevice::WriteOnly | QIODevice::Append);
    QXmlStreamWriter xml(&buffer);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartElement(root_name);
    for (const Meter &meter : config.meters) {
        for (const MeterParams &param : meter.meter_params)
            write_meter_param(xml, meter, param);
    }
    xml.writeEmptyElement(common_params_name);
    xml.writeAttribute("meter_timeout", text_of(qlonglong(config.meter_timeout)));
    xml.writeAttribute("common_asdu", text_of(qlonglong(config.common_asdu)));
    xml.writeAttribute("clock_synchronization", flag(config.clock_synchronization));
    xml.writeAttribute("time_zone_uspd", text_of(qlonglong(config.time_zone_uspd)));
    write_global_params(xml, config.global_meter_params);
    xml.writeEndDocument();
    // A text that XML cannot hold would leave a file that no longer parses.
    if (xml.hasError())
        return std::nullopt;
    buffer.close();
    return text;
}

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
    QString last_multiplier;
    if (reader.readNextStartElement()) {
        while (reader.readNextStartElement()) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (reader.qualifiedName() == meter_param_name) {
                MeterFields fields;
                MeterParams param = read_meter_param(attributes, fields, last_multiplier);
                if (fields.modem_id != working.modem_id)
                    working.meter_params.clear();
                working.modem_id = fields.modem_id;
                working.asdu_ca = fields.asdu_ca;
                // An absent attribute keeps what an earlier element of the file set.
                if (fields.time_zone)
                    working.time_zone = *fields.time_zone;
                if (fields.power_control_bit)
                    working.power_control_bit = *fields.power_control_bit;
                const uint32_t modem_id = fields.modem_id;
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
