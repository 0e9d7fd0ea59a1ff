#pragma once

#include "iec60870/server.h"

#include <QList>
#include <QString>

// A server with handlers standing in for the gateway. With `accept` set it
// answers like a station that knows every address: GI with one measured
// value per object of giObjects, commands confirmed and terminated, reads
// answered with the value 2.0, clock synchronisations confirmed after a delay.
class TestStation {
public:
    TestStation();

    quint16 port() const { return server.serverPort(); }
    void sendSpontaneous(int count, uint16_t ca = 1);
    void sendOtherMonitorTypes(iec60870::Connection *c, uint16_t ca);

    iec60870::Server server;
    bool accept = true;
    int giObjects = 1;
    // GI also answers one object of each other monitor type (IOA 1 to 3).
    bool giAllMonitorTypes = false;
    int clockReplyDelayMs = 50;
    QList<iec60870::Connection *> connections; // opened and not closed
    QStringList calls;                          // "interrogation qoi=20", "read ioa=10", ...
    QList<iec60870::ConnectionEvent> events;
};
