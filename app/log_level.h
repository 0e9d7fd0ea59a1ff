#pragma once

#include <QString>

// How much the daemon logs, from log_level in the settings file, applied as
// Qt logging rules:
//   info (default)  everything but the trace categories "iec.trace.*" (a
//                   line per value, reading, ASDU or delivery)
//   debug           the trace categories too
//   warning         warnings and errors only
// An unknown value is logged and info kept. QT_LOGGING_RULES in the
// environment is applied after these rules, so it wins.
void apply_log_level(const QString &level);
