#pragma once

#include <QLoggingCategory>

// Lines per value, per reading or per ASDU; off unless the daemon logs at debug level.
Q_DECLARE_LOGGING_CATEGORY(iec_trace_gateway)
