#pragma once

#include "asdu.h"
#include "connection.h"
#include "cp56time2a.h"

#include <QHostAddress>
#include <QObject>
#include <functional>
#include <memory>

namespace iec60870 {

struct ApciParameters {
    int k = 12;       // max unacknowledged I frames sent
    int w = 8;        // acknowledge after w received I frames
    int t0 = 10;      // s, connection establishment (informational on a server)
    int t1 = 15;      // s, send or test APDU timeout
    int t2 = 10;      // s, acknowledge timeout when no data (t2 < t1)
    int t3 = 20;      // s, idle timeout before TESTFR act
};

// IEC 60870-5-104 controlled station on the Qt event loop. Every handler is
// called on the thread that owns the server.
class Server : public QObject {
    Q_OBJECT
public:
    // spontaneousQueueSize: bound of each connection's spontaneous queue.
    explicit Server(int spontaneousQueueSize = 100, QObject *parent = nullptr);
    ~Server() override;

    void setLocalAddress(const QHostAddress &address); // default: any IPv4
    void setPort(quint16 port);                        // default 2404; 0 = any free port
    void setMaxOpenConnections(int max);               // default 20
    void setApciParameters(const ApciParameters &params);
    ApciParameters apciParameters() const;

    bool start();
    void stop();
    bool isRunning() const;
    quint16 serverPort() const;
    int openConnections() const;
    // Why the last start() failed.
    QString errorString() const;

    // Decides whether a new TCP connection is kept. Default: accept.
    std::function<bool(const QHostAddress &peer)> connectionRequestHandler;
    std::function<void(Connection *, ConnectionEvent)> connectionEventHandler;
    // C_IC_NA_1 with cause activation or deactivation. The handler answers
    // itself; false makes the layer answer negative with cause 44.
    std::function<bool(Connection *, const Asdu &, uint8_t qoi)> interrogationHandler;
    // C_CS_NA_1 with cause activation. The handler calls reply exactly once,
    // now or later (after the connection closed, the reply is dropped).
    // reply(true): one C_CS_NA_1 object at IOA 0 with newTime, cause 7;
    // reply(false): the ASDU mirrored with cause 7 and P/N set.
    using ClockSyncReply = std::function<void(bool accepted)>;
    std::function<void(Connection *, const Asdu &, const CP56Time2a &newTime, ClockSyncReply reply)>
        clockSyncHandler;
    // C_RD_NA_1 with cause request. False: negative cause 44.
    std::function<bool(Connection *, const Asdu &, uint32_t ioa)> readHandler;
    // Every other ASDU. False (or no handler): mirrored negative with cause 44.
    std::function<bool(Connection *, const Asdu &)> asduHandler;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace iec60870
