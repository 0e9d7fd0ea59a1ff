#pragma once

#include <QLoggingCategory>

// Lines per reading or per meter; off unless the daemon logs at debug level.
Q_DECLARE_LOGGING_CATEGORY(iec_trace_config)
