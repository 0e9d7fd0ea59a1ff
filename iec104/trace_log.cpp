#include "iec104/trace_log.h"

Q_LOGGING_CATEGORY(gateway_trace, "iec.trace.gateway")
