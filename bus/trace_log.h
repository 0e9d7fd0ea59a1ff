#pragma once

#include <QLoggingCategory>

// Lines per delivery and per publish of the bus connections; off by default.
Q_DECLARE_LOGGING_CATEGORY(bus_trace)
