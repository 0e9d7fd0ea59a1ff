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
    explicit TestStation(int spontaneousQueueSize = 100);

    quint16 port() const { return server.serverPort(); }
    void sendSpontaneous(int count, uint16_t ca = 1);

    iec60870::Server server;
    bool accept = true;
    int giObjects = 1;
    int clockReplyDelayMs = 50;
    QList<iec60870::Connection *> connections; // opened and not closed
    QStringList calls;                          // "interrogation qoi=20", "read ioa=10", ...
    QList<iec60870::ConnectionEvent> events;
};
