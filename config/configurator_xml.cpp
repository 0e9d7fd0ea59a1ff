#include "config/iec_controller_configurator.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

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
QString text(double value)
{
    return QString::number(value, 'g', 17);
}

QString text(float value)
{
    return QString::number(value, 'g', 8);
}

QString text(qlonglong value)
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
    xml.writeAttribute("modem_id", text(qlonglong(meter.modem_id)));
    xml.writeAttribute("asdu_ca", text(qlonglong(meter.asdu_ca)));
    xml.writeAttribute("time_zone", text(qlonglong(meter.time_zone)));
    xml.writeAttribute("power_control_bit", text(qlonglong(meter.power_control_bit)));
    xml.writeAttribute("obis", get_string_OBIS_from_OBIS(param.obis));
    xml.writeAttribute("iec_address", text(qlonglong(param.iec_address)));
    xml.writeAttribute("is_send", flag(param.is_send));
    xml.writeAttribute("abs_change_delta", text(param.abs_change_delta));
    xml.writeAttribute("rel_change_percent", text(param.rel_change_percent));
    xml.writeAttribute("b", text(param.b));
    xml.writeAttribute("k", text(param.k));
    xml.writeAttribute("zero_left", text(param.zero_left));
    xml.writeAttribute("zero_right", text(param.zero_right));
    xml.writeAttribute("multiplier", param.multiplier.toString());
    xml.writeAttribute("unit_ratio", text(qlonglong(param.unit_ratio)));
    xml.writeAttribute("mode_rw", text(qlonglong(param.mode_rw)));
    for (const MeterParams &child : param.internal_params) {
        xml.writeEmptyElement(internal_param_name);
        xml.writeAttribute("is_send", flag(child.is_send));
        xml.writeAttribute("iec_address", text(qlonglong(child.iec_address)));
    }
    xml.writeEndElement();
}

void write_global_params(QXmlStreamWriter &xml, const GlobalMeterParams &params)
{
    xml.writeEmptyElement(global_params_name);
    xml.writeAttribute("voltage_units", text(qlonglong(params.voltage_units)));
    xml.writeAttribute("power_units", text(qlonglong(params.power_units)));
    xml.writeAttribute("coeff_transform_u", text(qlonglong(params.coeff_transform_u)));
    xml.writeAttribute("coeff_transform_i", text(qlonglong(params.coeff_transform_i)));
    for (const ApertureGroupName &group : aperture_group_names) {
        const Apertures aperture = params.apertures.value(group.type);
        xml.writeAttribute(delta_attribute(group), text(aperture.delta));
        xml.writeAttribute(percent_attribute(group), text(aperture.percent));
    }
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

void IEC_Controller_Configurator::save_xml()
{
    // Written to a temporary file and renamed over the old one, so that a crash
    // during the save never leaves a truncated configuration behind.
    QSaveFile file(file_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "Can't save file" << file.fileName() << "Error:" << file.errorString();
        return;
    }
    // Written as a stream, UTF-8 without a declaration: a tree of the whole
    // configuration would take many times the file's size in memory.
    file.write("<!DOCTYPE " + root_name.toUtf8() + '>');
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartElement(root_name);
    for (const Meter &meter : qAsConst(meters)) {
        for (const MeterParams &param : meter.meter_params)
            write_meter_param(xml, meter, param);
    }
    xml.writeEmptyElement(common_params_name);
    xml.writeAttribute("meter_timeout", text(qlonglong(meter_timeout)));
    xml.writeAttribute("common_asdu", text(qlonglong(common_asdu)));
    xml.writeAttribute("clock_synchronization", flag(clock_synchronization));
    xml.writeAttribute("time_zone_uspd", text(qlonglong(time_zone_uspd)));
    write_global_params(xml, global_meter_params);
    xml.writeEndDocument();

    // A text that XML cannot hold would leave a file that no longer parses.
    if (xml.hasError()) {
        qDebug() << "Can't save file" << file.fileName() << "Error:"
                 << (file.error() != QFileDevice::NoError ? file.errorString()
                                                          : QStringLiteral("text not representable in XML"));
        file.cancelWriting();
        return;
    }
    if (!file.commit())
        qDebug() << "Can't save file" << file.fileName() << "Error:" << file.errorString();
}

bool IEC_Controller_Configurator::file_can_hold(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        const ushort u = c.unicode();
        const bool allowed = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u < 0xD800)
                             || (u >= 0xE000 && u <= 0xFFFD);
        if (!allowed)
            return false;
    }
    return true;
}

bool IEC_Controller_Configurator::load_xml_file()
{
    if (!QFile::exists(file_path))
        return false;
    meters.clear();
    remove_all_timers();

    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Can't open file" << file_path << "Error:" << file.errorString();
        return false;
    }

    // Read as a stream: a tree of a large file would take many times its
    // size in memory. Nothing is applied unless the whole file parses.
    QXmlStreamReader reader(&file);
    reader.setNamespaceProcessing(false);
    QHash<uint32_t, Meter> loaded;
    int loaded_timeout = meter_timeout;
    int loaded_common_asdu = common_asdu;
    bool loaded_clock_synchronization = clock_synchronization;
    int loaded_time_zone_uspd = time_zone_uspd;
    GlobalMeterParams loaded_global_params = global_meter_params;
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
                    working.power_control_bit = static_cast<int16_t>(attributes.value("power_control_bit").toInt());

                MeterParams param = read_meter_param(attributes);
                read_internal_params(reader, param);
                auto registered = loaded.find(modem_id);
                if (registered != loaded.end()) {
                    registered->meter_params.append(param);
                } else {
                    working.meter_params.append(param);
                    loaded.insert(modem_id, working);
                }
                continue;
            }
            if (reader.qualifiedName() == common_params_name) {
                if (attributes.hasAttribute("meter_timeout")) {
                    // Same rule as the setter: a zero interval would report every meter without pause.
                    const int timeout_sec = attributes.value("meter_timeout").toInt();
                    if (timeout_sec >= 1)
                        loaded_timeout = timeout_sec;
                    else
                        qDebug() << "Ignored meter_timeout" << attributes.value("meter_timeout").toString()
                                 << "below 1 sec in" << file_path;
                }
                if (attributes.hasAttribute("common_asdu"))
                    loaded_common_asdu = attributes.value("common_asdu").toInt();
                if (attributes.hasAttribute("clock_synchronization"))
                    loaded_clock_synchronization = attributes.value("clock_synchronization").toInt() != 0;
                if (attributes.hasAttribute("time_zone_uspd"))
                    loaded_time_zone_uspd = attributes.value("time_zone_uspd").toInt();
            } else if (reader.qualifiedName() == global_params_name) {
                read_global_params(attributes, loaded_global_params);
            }
            reader.skipCurrentElement();
        }
    }
    while (!reader.atEnd())
        reader.readNext();
    file.close();
    if (reader.hasError()) {
        qDebug() << "Can't parse file" << file_path << "Error:" << reader.errorString()
                 << "line:" << reader.lineNumber() << "column:" << reader.columnNumber();
        keep_unreadable_file();
        return false;
    }

    meters = loaded;
    meter_timeout = loaded_timeout;
    common_asdu = loaded_common_asdu;
    clock_synchronization = loaded_clock_synchronization;
    time_zone_uspd = loaded_time_zone_uspd;
    global_meter_params = loaded_global_params;
    for (uint32_t modem_id : meters.keys())
        add_timer(modem_id);
    return true;
}

void IEC_Controller_Configurator::keep_unreadable_file() const
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString backup = QStringLiteral("%1.bad-%2").arg(file_path, stamp);
    for (int n = 1; QFile::exists(backup); ++n)
        backup = QStringLiteral("%1.bad-%2-%3").arg(file_path, stamp).arg(n);
    if (QFile::copy(file_path, backup))
        qDebug() << "Unreadable file" << file_path << "kept as" << backup;
    else
        qDebug() << "Can't keep unreadable file" << file_path << "as" << backup;
}

void IEC_Controller_Configurator::create_default_xml()
{
    if (QFile::exists(file_path))
        return;
    meters.insert(8088080, create_default_list_parameters_for_meter(8088080, 1000, -1));
    create_default_apertures();
    save_xml();
}
