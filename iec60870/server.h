#pragma once

#include "asdu.h"
#include "connection.h"
#include "cp56time2a.h"
#include "tls_listener.h"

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

// What a connection may hold for its master, in bytes: each queued ASDU
// counts its octets plus QueuedEntryOverhead for its allocation. Past the
// bound the connection is closed; past the high-water mark a drained queue
// hands its memory back.
struct QueueLimits {
    qint64 boundBytes = 8 << 20;
    qint64 highWaterBytes = 1 << 20;
    // Frames written to the socket that the system has not taken (a peer
    // that does not read); raised to twice the k window when that is larger.
    qint64 unsentBytes = 1 << 20;
};
constexpr qint64 QueuedEntryOverhead = 48;

// IEC 60870-5-104 controlled station on the Qt event loop. Every handler is
// called on the thread that owns the server.
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    void setLocalAddress(const QHostAddress &address); // default: any IPv4
    void setPort(quint16 port);                        // default 2404; 0 = any free port
    void setPlainTcp(bool enabled);                    // default on
    // Adds a TLS listener; its port 0 = any free port.
    void setTls(const TlsOptions &options);
    void setMaxOpenConnections(int max);               // default 20
    void setApciParameters(const ApciParameters &params);
    ApciParameters apciParameters() const;
    // Applies to connections opened afterwards.
    void setQueueLimits(const QueueLimits &limits);
    QueueLimits queueLimits() const;

    bool start();
    void stop();
    bool isRunning() const;
    quint16 serverPort() const;
    quint16 tlsServerPort() const;
    int openConnections() const;
    // Why the last start() failed.
    QString errorString() const;

    // Decides whether a new TCP connection is kept. Default: accept. The
    // server logs refusals, summarised per host.
    std::function<bool(const QHostAddress &peer)> connectionRequestHandler;
    std::function<void(Connection *, ConnectionEvent)> connectionEventHandler;
    // C_IC_NA_1 with cause activation or deactivation. The handler answers
    // itself; false makes the layer answer negative with cause 44.
    std::function<bool(Connection *, const Asdu &, uint8_t qoi)> interrogationHandler;
    // C_CS_NA_1 with cause activation. The handler calls reply exactly once,
    // now or later (after the connection closed, the reply is dropped), unless
    // it refuses the ASDU itself (Connection::sendRefusal).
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
