#pragma once

#include <QLoggingCategory>

// Lines per reading, per value and per ASDU of the gateway's data paths; off by default.
Q_DECLARE_LOGGING_CATEGORY(gateway_trace)
