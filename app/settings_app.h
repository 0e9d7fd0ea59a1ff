#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

// Broker parameters of the two bus connections, kept in iec_settings.ini in
// the working directory. Written once with defaults when missing, read once.
class SettingsApp {
public:
    static constexpr const char *file_name = "iec_settings.ini";
    static constexpr const char *group_scada = "rabbit_data_to_scada";
    static constexpr const char *group_settings = "rabbit_events_to_scada_and_app_send_settings";

    SettingsApp();

    QMap<QString, QVariant> get_rabbit_settings_scada() const;
    QMap<QString, QVariant> get_rabbit_settings_for_setting_data_for_send() const;

    void create_default_settings();
    void load_settings();

private:
    QMap<QString, QVariant> rabbit_settings_scada;
    QMap<QString, QVariant> rabbit_settings_for_setting_data_for_send;
};
