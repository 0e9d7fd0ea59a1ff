#pragma once

#include <QByteArray>

#include <optional>

#include "config/meter_configuration.h"

// The whole text of meters_for_scada.xml, formatted straight into UTF-8 bytes: UTF-8 without
// a declaration, an indent of one space, the numbers as Qt formats them. Empty when a text of
// the configuration cannot be held by XML.
std::optional<QByteArray> meters_file_text(const MeterConfiguration &config);
