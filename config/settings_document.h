#pragma once

#include <QJsonObject>
#include <QList>
#include <QVariantMap>

#include <cstdint>

#include "config/meter_configuration.h"

// The settings document of the web interface, both directions: the read document built from a
// configuration, and a write request applied to a copy of one.

QJsonObject settings_read_document(const MeterConfiguration &config);

// A write request applied to a configuration in memory; the caller saves `config` and adopts it
// only when the save succeeded.
struct SettingsWrite {
    MeterConfiguration config; // every accepted change applied
    bool result = false;       // write_result, unless the save fails
    QVariantMap errors;
    bool changed = false;        // something was applied: the file must be saved
    bool meters_applied = false; // the meter part changed meters
    QList<uint32_t> removed_meters;
    bool common_asdu_switched_off = false;
};

// The meter part is all or nothing; each global key is applied on its own, and write_result
// is the outcome of the last key present.
SettingsWrite settings_write(const MeterConfiguration &current, const QVariantMap &data);
