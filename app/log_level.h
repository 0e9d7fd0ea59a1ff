#pragma once

#include <QString>

// How much the daemon logs, from log_level in the settings file, applied as
// Qt logging rules:
//   info (default)  a line per event an operator cares about: start and stop,
//                   bus up and down, a master connected, bound, closed, a GI
//                   answered, a command carried out, a meter silent or invalid,
//                   the clock set, a settings write; and every warning
//   debug           the detail behind those events too, and the trace
//                   categories "iec.trace.*" (a line per value, reading, ASDU
//                   or delivery)
//   warning         warnings and errors only
// An unknown value is logged and info kept. QT_LOGGING_RULES in the
// environment is applied after these rules, so it wins.
void apply_log_level(const QString &level);
