#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// One parameter of a meter in meters_for_scada.xml.
struct XmlParam {
    QString obis;           // dotted text, e.g. "1.0.32.7.0.255"
    int ioa = 0;
    bool is_send = true;
    double delta = 0.0;     // abs_change_delta
    double percent = 0.0;   // rel_change_percent
    float k = 1.0f;
    float b = 0.0f;
    double zero_left = -0.001;
    double zero_right = 0.001;
    QString multiplier = "1";
    int unit_ratio = 0;
    int mode_rw = 1;
};

struct XmlMeter {
    uint32_t modem_id = 0;
    int asdu_ca = 0;
    int time_zone = 3;
    int power_control_bit = -1;
    QList<XmlParam> params;
};

struct XmlConfig {
    QList<XmlMeter> meters;
    int meter_timeout = 600;
    int common_asdu = -1;
};

// Meter 1001 at CA 4 and meter 1002 at CA 5, each with 1.0.1.7.0.255 at IOA 101 and
// 1.0.32.7.0.255 at IOA 132.
XmlConfig two_meters();

// Meter 8088080 at CA 1000 with the read-only 1.0.1.7.0.255 at IOA 101 and the writable
// telecontrol output 0.0.96.3.2.255 at IOA 174.
XmlConfig telecontrol_meter();

// The file text the registry reads.
QString meters_xml(const XmlConfig &config);
bool write_meters_xml(const QString &dir, const XmlConfig &config);

// 1.0.32.7.0.255 at IOA voltage_ioa.
constexpr int voltage_ioa = 132;
XmlParam voltage_param();
// Meter `id` at CA `ca` with voltage_param() alone.
XmlMeter voltage_meter(uint32_t id, int ca);
// A meter with `values` parameters: OBIS 1.0.n.7.0.255 at IOA 100 + n for n from 1.
XmlMeter measuring_meter(uint32_t id, int ca, int values);

// Status word (0.0.96.3.7.255) and invert mask (0.0.96.3.8.255) entries.
XmlParam status_word_param(int ioa = 201, bool is_send = true);
XmlParam invert_mask_param(uint64_t mask);
// Event log L (0.0.96.11.L.255) at ioa.
XmlParam event_log_param(int log, int ioa, bool is_send = true);
