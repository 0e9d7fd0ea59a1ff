/*
 * Shared helpers for the configuration tests: a temporary directory for the registry's XML file,
 * whole-file reads and writes, a builder for a file that holds only the given meter_param
 * elements, and builders and a text dump of Meter and MeterParams values. describe writes out
 * every persisted field, so when two dumps are compared the failing line shows which field
 * differs.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "config/iec_controller_configurator.h"

namespace config_test {

// A temporary directory holding the registry's file, emptied before each test.
struct ConfigDir {
    // Declared before path, whose initializer reads it, so the member order matters.
    QTemporaryDir dir;
    // Only a path inside the directory; the file itself is not created.
    QString path = dir.filePath("meters_for_scada.xml");

    // Removes every file but keeps the directory and any subdirectories. Returns false at the
    // first file that cannot be removed, otherwise whether the directory is valid.
    bool reset()
    {
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            if (!QFile::remove(dir.filePath(name)))
                return false;
        }
        return dir.isValid();
    }
};

inline void write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Aborts instead of returning, so a test never goes on with a file that was not written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

inline QByteArray read_file(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A configuration file with the given meter_param elements and nothing else.
inline QByteArray config_file(const QByteArray &elements)
{
    // With no elements this gives just the doctype and an empty root element.
    return "<!DOCTYPE meters_params_for_scada>\n<meters_params_for_scada>\n" + elements
           + "\n</meters_params_for_scada>\n";
}

// Running data-wait timers by meter number, with their interval in ms.
inline QMap<uint, int> timer_intervals(const IEC_Controller_Configurator &registry)
{
    // The deadlines give only meter numbers; the interval is one value for the whole registry, so
    // every entry carries the same number.
    QMap<uint, int> intervals;
    for (const uint32_t meter_number : registry.data_wait_deadlines().meters())
        intervals.insert(meter_number, registry.data_wait_interval_ms());
    return intervals;
}

inline MeterParams parameter(const QString &obis, int iec_address)
{
    MeterParams param;
    // The OBIS code is parsed from its dotted text.
    param.obis = get_OBIS_from_string(obis);
    param.iec_address = iec_address;
    return param;
}

// A parameter in which every stored field differs from its default.
inline MeterParams parameter_with_every_field()
{
    MeterParams param = parameter("1.0.32.7.0.255", 132);
    param.is_send = false;
    param.abs_change_delta = 0.5;
    param.rel_change_percent = 12.75;
    param.k = 0.25f;
    param.b = -1.5f;
    param.zero_left = -0.125;
    // A tiny value, so any loss of precision in storage shows up.
    param.zero_right = 1e-9;
    param.multiplier = 2.5;
    param.unit_ratio = MEGA;
    param.mode_rw = 2;
    // The two children differ in address and is_send, so both their order and the flag are
    // checked.
    MeterParams child = parameter("0.0.0.0.0.0", 1500);
    MeterParams silent_child = parameter("0.0.0.0.0.0", 1501);
    silent_child.is_send = false;
    param.internal_params << child << silent_child;
    return param;
}

inline Meter meter(uint32_t modem_id, uint16_t asdu_ca, const QVector<MeterParams> &params)
{
    Meter result;
    result.modem_id = modem_id;
    result.asdu_ca = asdu_ca;
    result.meter_params = params;
    return result;
}

// Every persisted field of a meter as text, so that a mismatch shows where it is.
inline QString describe(const Meter &meter)
{
    QStringList lines{QString("meter %1 asdu %2 tz %3 pcb %4")
                          .arg(meter.modem_id)
                          .arg(meter.asdu_ca)
                          .arg(meter.time_zone)
                          .arg(meter.power_control_bit)};
    for (const MeterParams &p : meter.meter_params) {
        // 17 significant digits for doubles and 9 for floats print each value distinctly, so a
        // round-trip loss shows.
        QString line = QString("%1 ioa %2 send %3 delta %4 percent %5 k %6 b %7 zero %8..%9 mult %10 unit %11 rw %12")
                           .arg(get_string_OBIS_from_OBIS(p.obis))
                           .arg(p.iec_address)
                           .arg(p.is_send)
                           .arg(p.abs_change_delta, 0, 'g', 17)
                           .arg(p.rel_change_percent, 0, 'g', 17)
                           .arg(double(p.k), 0, 'g', 9)
                           .arg(double(p.b), 0, 'g', 9)
                           .arg(p.zero_left, 0, 'g', 17)
                           .arg(p.zero_right, 0, 'g', 17)
                           .arg(p.multiplier.toString())
                           .arg(int(p.unit_ratio))
                           .arg(p.mode_rw);
        // Children are listed by address and send flag only.
        for (const MeterParams &child : p.internal_params)
            line += QString(" child(%1,%2)").arg(child.iec_address).arg(child.is_send);
        lines << line;
    }
    return lines.join('\n');
}

} // namespace config_test
