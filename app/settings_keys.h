#pragma once

#include <QString>

#include <vector>

// Every key of iec_settings.ini, in one list. The readers name their keys
// through settings_key(), which stops the daemon at once for a key not listed
// (so none can be read unlisted); --check-config reports any other key found
// in the file; the settings reference is tested against the list.
struct SettingsKey {
    const char *group;
    const char *name;
};

namespace settings_group {
constexpr const char *scada = "rabbit_data_to_scada";
constexpr const char *settings = "rabbit_events_to_scada_and_app_send_settings";
constexpr const char *iec104 = "iec104";
constexpr const char *log = "log";
constexpr const char *metrics = "metrics";
} // namespace settings_group

const std::vector<SettingsKey> &settings_keys();

// "group/name", as QSettings reads it.
QString settings_key(const char *group, const char *name);
