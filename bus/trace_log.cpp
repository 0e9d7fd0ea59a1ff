#include "bus/trace_log.h"

// Defines the bus trace logging category declared in the header.
Q_LOGGING_CATEGORY(bus_trace, "iec.trace.bus")
