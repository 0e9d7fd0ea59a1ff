#pragma once

#include "apci_session.h"
#include "connection.h"

#include <deque>
#include <functional>

class QTcpSocket;

namespace iec60870 {

// Server side of one master's connection: STARTDT/STOPDT, and the two send
// queues feeding the k window (replies first, then spontaneous data).
class ServerConnection : public Connection {
    Q_OBJECT
public:
    // Replies are never dropped; a master that lets this many pile up (by
    // flooding requests while not acknowledging) is disconnected instead,
    // which bounds the memory one connection can take (about 25 MB).
    static constexpr size_t MaxQueuedReplies = 100000;

    ServerConnection(QTcpSocket *socket, const ApciParameters &params, int spontaneousQueueSize,
                     QObject *parent = nullptr);

    bool sendAsdu(const Asdu &asdu) override;
    bool sendActCon(const Asdu &asdu, bool negative) override;
    bool sendActTerm(const Asdu &asdu) override;
    QString peerAddress() const override;
    bool isActive() const override { return active_; }
    uint64_t droppedSpontaneous() const override { return dropped_; }

    // Queues encoded octets; used for mirroring ASDUs as they came.
    bool queue(QByteArray octets, bool spontaneous);
    bool isClosed() const { return session_->isClosed(); }
    void close(const QString &reason) { session_->close(reason); }
    int queuedReplies() const { return int(replies_.size()); }
    int queuedSpontaneous() const { return int(spontaneous_.size()); }

    // Set by the server before any data arrives.
    std::function<void(ServerConnection *, const Asdu &)> onAsdu;
    std::function<void(ServerConnection *, ConnectionEvent)> onEvent;

private:
    void onUFrame(Apdu::UFunction function);
    void onAsduOctets(const QByteArray &octets);
    void onAcknowledged();
    void flush();
    static bool isSpontaneousCause(Cot cot);

    ApciSession *session_;
    std::deque<QByteArray> replies_;
    std::deque<QByteArray> spontaneous_;
    size_t spontaneousLimit_;
    uint64_t dropped_ = 0;
    bool active_ = false;
    bool stopConPending_ = false;
    bool overflowed_ = false;
};

} // namespace iec60870
