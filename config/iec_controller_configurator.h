#pragma once

#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "config/meter.h"
#include "config/meter_configuration.h"
#include "config/meter_deadlines.h"

#include <QElapsedTimer>
#include <QTimer>

// Registry of configured meters, persisted in meters_for_scada.xml, with a data-wait
// deadline per meter (one timer serves them all). Lives on the main thread. What it holds is what the
// file holds: a change is adopted only once it has been saved.
class IEC_Controller_Configurator : public QObject {
    Q_OBJECT

public:
    explicit IEC_Controller_Configurator(QObject *parent = nullptr,
                                         const QString &file_path = QStringLiteral("meters_for_scada.xml"));
    ~IEC_Controller_Configurator() override;

    QHash<uint32_t, Meter> &get_meters_for_scada();
    std::optional<Meter> get_meter_by_meter_number(unsigned int meter_number) const;
    int get_common_asdu() const;
    bool is_clock_synchronization_enabled() const;
    int get_time_zone_uspd() const;
    const QString &get_file_path() const { return file_path; }

    // Each setter saves the file and applies the change only when the save succeeded.
    void set_common_asdu(int common_asdu);
    void set_clock_synchronization_enabled(bool enabled);
    void set_time_zone_uspd(int time_zone_uspd);

    static Meter create_default_list_parameters_for_meter(unsigned int modem_id, unsigned short asdu_ca,
                                                          short power_control_bit);
    GlobalMeterParams get_global_meter_params() const;
    void set_global_meter_params(const GlobalMeterParams &params);

    // The whole configuration as a value (cheap: implicitly shared).
    const MeterConfiguration &configuration() const { return config; }
    // Writes config to the file; false, with the reason, when the file was not replaced.
    bool save(const MeterConfiguration &config, QString *reason) const;
    // Takes a saved configuration over: the data-wait timers of meters that stay keep
    // running, new meters get one, removed meters lose theirs.
    void adopt(const MeterConfiguration &next);
    // The data-wait deadlines, in milliseconds of data_wait_clock().
    const MeterDeadlines &data_wait_deadlines() const { return data_deadlines; }
    const QElapsedTimer &data_wait_clock() const { return data_clock; }
    int data_wait_interval_ms() const { return data_interval_ms; }

    bool save_xml(QString *reason = nullptr) const;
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
    // The set of meters or their parameters changed (after a load or an adopted write).
    void meters_changed();

private:
    // Saves next and adopts it when saved.
    void commit(const MeterConfiguration &next);
    void add_timer(unsigned int meter_number);
    void arm_deadline_timer();
    int bounded_interval_ms() const;
    void keep_unreadable_file() const;

    QString file_path;
    MeterConfiguration config;
    MeterDeadlines data_deadlines;
    QElapsedTimer data_clock;
    QTimer deadline_timer;
    qint64 armed_for_ms = 0;
    int data_interval_ms = 0;
};
