#pragma once

#include "settings_keys.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// Broker parameters of the two bus connections, kept in iec_settings.ini in
// the working directory. Written once with defaults when missing, read once.
class SettingsApp {
public:
    static constexpr const char *file_name = "iec_settings.ini";
    static constexpr const char *group_scada = settings_group::scada;
    static constexpr const char *group_settings = settings_group::settings;
    static constexpr const char *group_iec104 = settings_group::iec104;
    static constexpr const char *group_log = settings_group::log;

    // Writes the file with defaults when it is missing, then reads it.
    SettingsApp();
    // Reads the file at path only (for --check-config).
    static SettingsApp read_only(const QString &path);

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
    // The Prometheus text file of group "metrics"; empty: none is written.
    QString get_metrics_file() const { return metrics_file; }
    // Seconds between its writes.
    int get_metrics_interval() const { return metrics_interval; }
    static constexpr int default_metrics_interval = 60;

    void create_default_settings();
    void load_settings(const QString &path = file_name);

private:
    struct NoDefaults {};
    explicit SettingsApp(NoDefaults) {}

    QMap<QString, QVariant> rabbit_settings_scada;
    QMap<QString, QVariant> rabbit_settings_for_setting_data_for_send;
    QStringList allowed_masters;
    QString log_level;
    int status_log_interval = default_status_log_interval;
    QString metrics_file;
    int metrics_interval = default_metrics_interval;
};
