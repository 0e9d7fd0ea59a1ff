#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "config/meter_configuration.h"

// Reading meters_for_scada.xml; the text is written by meters_file_writer.h.

// Reads the file over `base` (what the file leaves out keeps base's value; the meters are
// the file's alone). Empty, with the reason, when the file cannot be opened or parsed.
std::optional<MeterConfiguration> read_meters_file(const QString &path,
                                                   const MeterConfiguration &base,
                                                   QString *reason);

// The same for the file's whole text (taken by value: it is parsed in place).
std::optional<MeterConfiguration> read_meters_text(QByteArray text, const MeterConfiguration &base,
                                                   const QString &path, QString *reason);
