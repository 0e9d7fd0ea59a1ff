/*
 * Defines the logging category the header declares, named iec.trace.config.
 */
#include "config/trace_log.h"

Q_LOGGING_CATEGORY(iec_trace_config, "iec.trace.config")
