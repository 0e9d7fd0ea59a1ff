#pragma once

#include <QString>

// What another process holds that a daemon started by a test needs: a listener
// on the IEC 104 port, a running iec_controller (the machine-wide single-instance
// guard) or a consumer on one of the default queues. Empty when all are free;
// else one line per holder, naming its process. This test process and its own
// children are not counted.
QString daemon_occupants(quint16 iec_port = 2404);
