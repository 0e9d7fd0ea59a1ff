#include "config/iec_controller_configurator.h"

#include <QDateTime>
#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <malloc.h>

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

void set_flag(QDomElement &element, const QString &name, bool value)
{
    element.setAttribute(name, qlonglong(value ? 1 : 0));
}

QDomElement meter_param_element(QDomDocument &doc, const Meter &meter, const MeterParams &param)
{
    QDomElement element = doc.createElement(meter_param_name);
    element.setAttribute("modem_id", qulonglong(meter.modem_id));
    element.setAttribute("asdu_ca", qlonglong(meter.asdu_ca));
    element.setAttribute("time_zone", qlonglong(meter.time_zone));
    element.setAttribute("power_control_bit", qlonglong(meter.power_control_bit));
    element.setAttribute("obis", get_string_OBIS_from_OBIS(param.obis));
    element.setAttribute("iec_address", qlonglong(param.iec_address));
    set_flag(element, "is_send", param.is_send);
    element.setAttribute("abs_change_delta", param.abs_change_delta);
    element.setAttribute("rel_change_percent", param.rel_change_percent);
    element.setAttribute("b", param.b);
    element.setAttribute("k", param.k);
    element.setAttribute("zero_left", param.zero_left);
    element.setAttribute("zero_right", param.zero_right);
    element.setAttribute("multiplier", param.multiplier.toString());
    element.setAttribute("unit_ratio", qlonglong(param.unit_ratio));
    element.setAttribute("mode_rw", qlonglong(param.mode_rw));
    for (const MeterParams &child : param.internal_params) {
        QDomElement child_element = doc.createElement(internal_param_name);
        set_flag(child_element, "is_send", child.is_send);
        child_element.setAttribute("iec_address", qlonglong(child.iec_address));
        element.appendChild(child_element);
    }
    return element;
}

QDomElement global_params_element(QDomDocument &doc, const GlobalMeterParams &params)
{
    QDomElement element = doc.createElement(global_params_name);
    element.setAttribute("voltage_units", qlonglong(params.voltage_units));
    element.setAttribute("power_units", qlonglong(params.power_units));
    element.setAttribute("coeff_transform_u", qlonglong(params.coeff_transform_u));
    element.setAttribute("coeff_transform_i", qlonglong(params.coeff_transform_i));
    for (const ApertureGroupName &group : aperture_group_names) {
        const Apertures aperture = params.apertures.value(group.type);
        element.setAttribute(delta_attribute(group), aperture.delta);
        element.setAttribute(percent_attribute(group), aperture.percent);
    }
    return element;
}

// Absent numeric attributes read as 0, not as the model defaults.
MeterParams read_meter_param(const QDomElement &element)
{
    MeterParams param;
    param.iec_address = element.attribute("iec_address").toInt();
    param.obis = get_OBIS_from_string(element.attribute("obis"));
    param.abs_change_delta = element.attribute("abs_change_delta").toDouble();
    param.rel_change_percent = element.attribute("rel_change_percent").toDouble();
    param.b = element.attribute("b").toFloat();
    param.k = element.attribute("k").toFloat();
    param.is_send = element.attribute("is_send").toUInt() != 0;
    param.zero_left = element.attribute("zero_left").toDouble();
    param.zero_right = element.attribute("zero_right").toDouble();
    param.multiplier = element.attribute("multiplier");
    if (element.hasAttribute("unit_ratio"))
        param.unit_ratio = static_cast<UnitRatioTypes>(element.attribute("unit_ratio").toInt());
    param.mode_rw = element.attribute("mode_rw").toInt();
    for (QDomElement child_element = element.firstChildElement(internal_param_name); !child_element.isNull();
         child_element = child_element.nextSiblingElement(internal_param_name)) {
        MeterParams child;
        child.iec_address = child_element.attribute("iec_address").toInt();
        child.is_send = child_element.attribute("is_send").toUInt() != 0;
        param.internal_params.append(child);
    }
    return param;
}

void read_global_params(const QDomElement &element, GlobalMeterParams &params)
{
    if (element.hasAttribute("voltage_units"))
        params.voltage_units = element.attribute("voltage_units").toInt();
    if (element.hasAttribute("power_units"))
        params.power_units = element.attribute("power_units").toInt();
    // Read back so that a restart keeps the transformer coefficients.
    if (element.hasAttribute("coeff_transform_u"))
        params.coeff_transform_u = static_cast<uint16_t>(element.attribute("coeff_transform_u").toUInt());
    if (element.hasAttribute("coeff_transform_i"))
        params.coeff_transform_i = static_cast<uint16_t>(element.attribute("coeff_transform_i").toUInt());
    for (const ApertureGroupName &group : aperture_group_names) {
        if (element.hasAttribute(delta_attribute(group)))
            params.apertures[group.type].delta = element.attribute(delta_attribute(group)).toDouble();
        if (element.hasAttribute(percent_attribute(group)))
            params.apertures[group.type].percent = element.attribute(percent_attribute(group)).toDouble();
    }
}

} // namespace

void IEC_Controller_Configurator::save_xml()
{
    QDomDocument doc(root_name);
    QDomElement root = doc.createElement(root_name);
    doc.appendChild(root);
    for (const Meter &meter : qAsConst(meters)) {
        for (const MeterParams &param : meter.meter_params)
            root.appendChild(meter_param_element(doc, meter, param));
    }

    QDomElement common = doc.createElement(common_params_name);
    common.setAttribute("meter_timeout", qlonglong(meter_timeout));
    common.setAttribute("common_asdu", qlonglong(common_asdu));
    set_flag(common, "clock_synchronization", clock_synchronization);
    common.setAttribute("time_zone_uspd", qlonglong(time_zone_uspd));
    root.appendChild(common);
    root.appendChild(global_params_element(doc, global_meter_params));

    // Written to a temporary file and renamed over the old one, so that a crash
    // during the save never leaves a truncated configuration behind.
    QSaveFile file(file_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "Can't save file" << file.fileName() << "Error:" << file.errorString();
        return;
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8"); // the file has no declaration, so readers take UTF-8
    doc.save(stream, 1);
    stream.flush();
    if (!file.commit())
        qDebug() << "Can't save file" << file.fileName() << "Error:" << file.errorString();
}

bool IEC_Controller_Configurator::load_xml_file()
{
    if (!QFile::exists(file_path))
        return false;

    meters.clear();
    remove_all_timers();

    QDomDocument doc;
    bool parsed = false;
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Can't open file" << file_path << "Error:" << file.errorString();
    } else {
        QString error;
        int line = 0;
        int column = 0;
        parsed = doc.setContent(&file, &error, &line, &column);
        file.close();
        if (!parsed) {
            qDebug() << "Can't parse file" << file_path << "Error:" << error << "line:" << line
                     << "column:" << column;
            keep_unreadable_file();
        }
    }

    Meter working;
    for (QDomElement element = doc.documentElement().firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        if (element.tagName() == meter_param_name) {
            const uint32_t modem_id = element.attribute("modem_id").toUInt();
            if (modem_id != working.modem_id)
                working.meter_params.clear();
            working.modem_id = modem_id;
            working.asdu_ca = static_cast<uint16_t>(element.attribute("asdu_ca").toUInt());
            // An absent attribute keeps what an earlier element of the file set.
            if (element.hasAttribute("time_zone"))
                working.time_zone = static_cast<int16_t>(element.attribute("time_zone").toInt());
            if (element.hasAttribute("power_control_bit"))
                working.power_control_bit = static_cast<int16_t>(element.attribute("power_control_bit").toInt());

            const MeterParams param = read_meter_param(element);
            auto registered = meters.find(modem_id);
            if (registered != meters.end()) {
                registered->meter_params.append(param);
            } else {
                working.meter_params.append(param);
                meters.insert(modem_id, working);
            }
        } else if (element.tagName() == common_params_name) {
            if (element.hasAttribute("meter_timeout")) {
                // Same rule as the setter: a zero interval would report every meter without pause.
                const int timeout_sec = element.attribute("meter_timeout").toInt();
                if (timeout_sec >= 1)
                    meter_timeout = timeout_sec;
                else
                    qDebug() << "Ignored meter_timeout" << element.attribute("meter_timeout") << "below 1 sec in"
                             << file_path;
            }
            if (element.hasAttribute("common_asdu"))
                common_asdu = element.attribute("common_asdu").toInt();
            if (element.hasAttribute("clock_synchronization"))
                clock_synchronization = element.attribute("clock_synchronization").toInt() != 0;
            if (element.hasAttribute("time_zone_uspd"))
                time_zone_uspd = element.attribute("time_zone_uspd").toInt();
        } else if (element.tagName() == global_params_name) {
            read_global_params(element, global_meter_params);
        }
    }
    // The DOM of a large file leaves tens of MB of freed heap in the process;
    // release the tree and hand that memory back to the system.
    doc.clear();
    malloc_trim(0);

    for (uint32_t modem_id : meters.keys())
        add_timer(modem_id);
    return parsed;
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
