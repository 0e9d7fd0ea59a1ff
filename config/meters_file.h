#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "config/meter_configuration.h"

// The format of meters_for_scada.xml, both directions.

// The whole file text; empty when a text of the configuration cannot be held by XML.
std::optional<QByteArray> meters_file_text(const MeterConfiguration &config);

// Reads the file over `base` (what the file leaves out keeps base's value; the meters are
// the file's alone). Empty, with the reason, when the file cannot be opened or parsed.
std::optional<MeterConfiguration> read_meters_file(const QString &path,
                                                   const MeterConfiguration &base,
                                                   QString *reason);
