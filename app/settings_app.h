#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// Broker parameters of the two bus connections, kept in iec_settings.ini in
// the working directory. Written once with defaults when missing, read once.
class SettingsApp {
public:
    static constexpr const char *file_name = "iec_settings.ini";
    static constexpr const char *group_scada = "rabbit_data_to_scada";
    static constexpr const char *group_settings = "rabbit_events_to_scada_and_app_send_settings";
    static constexpr const char *group_iec104 = "iec104";
    static constexpr const char *group_log = "log";

    SettingsApp();

    QMap<QString, QVariant> get_rabbit_settings_scada() const;
    QMap<QString, QVariant> get_rabbit_settings_for_setting_data_for_send() const;
    // Hosts that may connect as IEC 104 masters; empty: every host.
    QStringList get_allowed_masters() const;
    // log_level of group "log" as written; empty when absent.
    QString get_log_level() const;
    // Seconds between status log lines (status_log_interval of group "log"); 0: none.
    int get_status_log_interval() const;
    static constexpr int default_status_log_interval = 300;
    static constexpr int max_status_log_interval = 86400;

    void create_default_settings();
    void load_settings();

private:
    QMap<QString, QVariant> rabbit_settings_scada;
    QMap<QString, QVariant> rabbit_settings_for_setting_data_for_send;
    QStringList allowed_masters;
    QString log_level;
    int status_log_interval = default_status_log_interval;
};
