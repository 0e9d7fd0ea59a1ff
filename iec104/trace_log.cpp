/*
 * Defines the iec.trace.gateway logging category that the header declares.
 */
#include "iec104/trace_log.h"

Q_LOGGING_CATEGORY(iec_trace_gateway, "iec.trace.gateway")
