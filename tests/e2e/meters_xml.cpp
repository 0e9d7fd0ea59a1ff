/*
 * Builds the meters_for_scada.xml text from an XmlConfig, writes it into a directory, and supplies
 * ready-made parameters, meters and configs for the end-to-end tests. meters_xml emits one
 * meter_param element per parameter of each meter, repeating that meter's own attributes on every
 * one, then a common element and a global element. write_meters_xml saves that text. The builders
 * below set only the fields that differ from the struct defaults, so every other attribute carries
 * the header's default value.
 */
#include "meters_xml.h"

#include <QFile>
#include <QTextStream>

namespace {

QString attr(const char *name, const QString &value)
{
    // Yields a leading space and name="value", with the value inserted as given, so callers pass
    // text that is already formatted; e.g. attr("k", "1") gives  k="1".
    return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), value);
}

QString number(double v)
{
    // Seventeen significant digits print any double so that it reads back as the same value. The
    // float fields k and b are widened to double first, so their exact binary value is what gets
    // printed.
    return QString::number(v, 'g', 17);
}

} // namespace

QString meters_xml(const XmlConfig &config)
{
    QString out;
    QTextStream s(&out);
    s << "<!DOCTYPE meters_params_for_scada>\n<meters_params_for_scada>\n";
    // A meter with an empty params list produces no element at all, so its modem_id does not
    // appear in the file either.
    for (const XmlMeter &m : config.meters) {
        for (const XmlParam &p : m.params) {
            s << " <meter_param" << attr("modem_id", QString::number(m.modem_id))
              << attr("asdu_ca", QString::number(m.asdu_ca))
              << attr("time_zone", QString::number(m.time_zone))
              << attr("power_control_bit", QString::number(m.power_control_bit))
              << attr("obis", p.obis) << attr("iec_address", QString::number(p.ioa))
              << attr("is_send", p.is_send ? "1" : "0")
              << attr("abs_change_delta", number(p.delta))
              << attr("rel_change_percent", number(p.percent))
              << attr("k", number(p.k)) << attr("b", number(p.b))
              << attr("zero_left", number(p.zero_left))
              << attr("zero_right", number(p.zero_right))
              << attr("multiplier", p.multiplier)
              << attr("unit_ratio", QString::number(p.unit_ratio))
              << attr("mode_rw", QString::number(p.mode_rw)) << "/>\n";
        }
    }
    // Only meter_timeout and common_asdu come from the config. The remaining common and global
    // attributes are fixed text.
    s << " <common_params" << attr("meter_timeout", QString::number(config.meter_timeout))
      << attr("common_asdu", QString::number(config.common_asdu))
      << attr("clock_synchronization", "0") << attr("time_zone_uspd", "10800") << "/>\n";
    s << " <global_meter_params voltage_units=\"0\" power_units=\"0\" coeff_transform_u=\"1\""
         " coeff_transform_i=\"1\"/>\n";
    s << "</meters_params_for_scada>\n";
    return out;
}

bool write_meters_xml(const QString &dir, const XmlConfig &config)
{
    QFile file(dir + "/meters_for_scada.xml");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // False when the file can't be opened or when nothing was written. QFile closes the file when
    // it leaves scope.
    return file.write(meters_xml(config).toUtf8()) > 0;
}

XmlParam status_word_param(int ioa, bool is_send)
{
    XmlParam p;
    p.obis = "0.0.96.3.7.255";
    p.ioa = ioa;
    p.is_send = is_send;
    return p;
}

XmlParam invert_mask_param(uint64_t mask)
{
    XmlParam p;
    p.obis = "0.0.96.3.8.255";
    p.ioa = 202;
    // The mask travels as the text of the multiplier attribute; e.g. mask 5 gives multiplier="5".
    // The IOA is fixed at 202.
    p.multiplier = QString::number(mask);
    return p;
}

XmlParam event_log_param(int log, int ioa, bool is_send)
{
    XmlParam p;
    // E.g. log 3 gives "0.0.96.11.3.255".
    p.obis = QStringLiteral("0.0.96.11.%1.255").arg(log);
    p.ioa = ioa;
    p.is_send = is_send;
    return p;
}

XmlParam voltage_param()
{
    XmlParam p;
    p.obis = "1.0.32.7.0.255";
    p.ioa = voltage_ioa;
    return p;
}

XmlMeter voltage_meter(uint32_t id, int ca)
{
    XmlMeter m;
    m.modem_id = id;
    m.asdu_ca = ca;
    m.params = {voltage_param()};
    return m;
}

XmlMeter measuring_meter(uint32_t id, int ca, int values)
{
    XmlMeter m;
    m.modem_id = id;
    m.asdu_ca = ca;
    // E.g. values 3 gives IOAs 101, 102 and 103. A count of zero or less leaves the meter without
    // parameters.
    for (int n = 1; n <= values; ++n) {
        XmlParam p;
        p.obis = QStringLiteral("1.0.%1.7.0.255").arg(n);
        p.ioa = 100 + n;
        m.params.append(p);
    }
    return m;
}

XmlConfig two_meters()
{
    XmlParam param;
    param.obis = "1.0.1.7.0.255";
    param.ioa = 101;
    const XmlParam other = voltage_param();
    XmlMeter first;
    first.modem_id = 1001;
    first.asdu_ca = 4;
    first.params = {param, other};
    // Copied after first is filled in, so the second meter carries the same two parameters.
    XmlMeter second = first;
    second.modem_id = 1002;
    second.asdu_ca = 5;
    XmlConfig config;
    config.meters = {first, second};
    return config;
}

XmlConfig telecontrol_meter()
{
    XmlParam reading;
    reading.obis = "1.0.1.7.0.255";
    reading.ioa = 101;
    XmlParam telecontrol;
    telecontrol.obis = "0.0.96.3.2.255";
    telecontrol.ioa = 174;
    // This is the only parameter in these configs whose mode_rw differs from the default of 1.
    telecontrol.mode_rw = 2;
    XmlMeter meter;
    meter.modem_id = 8088080;
    meter.asdu_ca = 1000;
    meter.params = {reading, telecontrol};
    XmlConfig config;
    config.meters = {meter};
    return config;
}
