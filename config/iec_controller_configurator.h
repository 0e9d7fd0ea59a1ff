#pragma once

#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

#include "config/meter.h"

class QTimer;

// Registry of configured meters, persisted in meters_for_scada.xml, with one
// data-wait timer per meter. Lives on the main thread.
class IEC_Controller_Configurator : public QObject {
    Q_OBJECT

public:
    explicit IEC_Controller_Configurator(QObject *parent = nullptr,
                                         const QString &file_path = QStringLiteral("meters_for_scada.xml"));
    ~IEC_Controller_Configurator() override;

    QHash<uint32_t, Meter> &get_meters_for_scada();
    Meter get_meter_by_meter_number(unsigned int meter_number) const;
    uint32_t get_meter_number_by_asdu(int asdu) const;
    int get_common_asdu() const;
    bool is_clock_synchronization_enabled() const;
    int get_time_zone_uspd() const;

    void set_common_asdu(int common_asdu);
    void set_clock_synchronization_enabled(bool enabled);
    void set_time_zone_uspd(int time_zone_uspd);

    static Meter create_default_list_parameters_for_meter(unsigned int modem_id, unsigned short asdu_ca,
                                                          short power_control_bit);
    void create_default_apertures();
    GlobalMeterParams get_global_meter_params() const;
    void set_global_meter_params(const GlobalMeterParams &params);

    void save_xml();
    bool load_xml_file();
    // Whether the file can hold this text (XML allows no control characters
    // other than tab, line feed and carriage return).
    static bool file_can_hold(const QString &text);
    void create_default_xml();

    QJsonDocument get_meters_for_scada_json() const;

public Q_SLOTS:
    void change_meters(const QList<Meter> &meters_for_change);
    void remove_meter(const QList<uint32_t> &modem_ids);
    void remove_meter(const QList<Meter> &meters_for_remove);
    void set_timeout_wait_data_from_meters(int timeout_sec);
    void start_timer(uint32_t meter_num);
    void meters_timers_timeout();

Q_SIGNALS:
    void meter_data_timeout(const Meter &meter);
    // A settings write changed, added or removed meters.
    void meters_changed();

private:
    void add_timer(unsigned int meter_number);
    void remove_timer(unsigned int meter_number);
    void remove_all_timers();
    int timer_interval_ms() const;
    void keep_unreadable_file() const;

    QString file_path;
    QHash<uint32_t, Meter> meters;
    QHash<uint32_t, QTimer *> timers;
    int meter_timeout = 600;
    int common_asdu = -1;
    bool clock_synchronization = false;
    int time_zone_uspd = 10800;
    GlobalMeterParams global_meter_params;
};
