#pragma once

#include "apci_session.h"
#include "connection.h"

#include <QTimer>
#include <deque>
#include <functional>
#include <optional>

class QTcpSocket;

namespace iec60870 {

// Server side of one master's connection: STARTDT/STOPDT, and what feeds the
// k window: replies first, then queued spontaneous ASDUs (both held within
// one byte bound; past it the master is closed), then the feed.
class ServerConnection : public Connection {
    Q_OBJECT
public:
    ServerConnection(QTcpSocket *socket, const ApciParameters &params, const QueueLimits &limits,
                     QObject *parent = nullptr);

    bool sendAsdu(const Asdu &asdu) override;
    bool sendActCon(const Asdu &asdu, bool negative) override;
    bool sendActTerm(const Asdu &asdu) override;
    void sendMadeReplies(std::function<bool()> make) override;
    void setReplyTag(uint32_t tag) override { replyTag_ = tag; }
    bool withdrawReplies(uint32_t tag) override;
    void setFeed(std::function<QByteArray()> next) override { feed_ = std::move(next); }
    void feedReady() override { flush(); }
    QString peerAddress() const override;
    bool isActive() const override { return active_; }
    int queuedAsdus() const override { return int(replies_.size() + spontaneous_.size()); }
    uint64_t sentAsdus() const override { return sent_; }
    uint64_t acknowledgedAsdus() const override { return sent_ - uint64_t(session_->unacknowledged()); }
    QDateTime openedAt() const override { return openedAt_; }

    // Queues encoded octets; used for mirroring ASDUs as they came.
    bool queue(QByteArray octets, bool spontaneous);
    bool isClosed() const { return session_->isClosed(); }
    void close(const QString &reason) { session_->close(reason); }
    void closeLater(const QString &reason) override { session_->closeLater(reason); }
    int queuedSpontaneous() const { return int(spontaneous_.size()); }
    qint64 queuedBytes() const { return queuedBytes_; }
    // Everything the station still owes this master: queued ASDUs and
    // frames written to the socket that the system has not taken yet.
    qint64 owedBytes() const { return queuedBytes_ + session_->unsentBytes(); }

    // Set by the server before any data arrives.
    std::function<void(ServerConnection *, const Asdu &)> onAsdu;
    std::function<void(ServerConnection *, ConnectionEvent)> onEvent;

private:
    void onUFrame(Apdu::UFunction function);
    void onAsduOctets(const QByteArray &octets);
    void onAcknowledged();
    void flush();
    void makeReplies(size_t at);
    std::optional<size_t> makerDue() const;
    void postMakeAhead();
    void afterQueueChange();
    void releaseDrainedQueues();
    static bool isSpontaneousCause(Cot cot);
    static qint64 entrySize(const QByteArray &octets) { return octets.size() + QueuedEntryOverhead; }

    ApciSession *session_;
    QTimer startTimer_; // t1 from opening: a connection that never starts is closed
    QueueLimits limits_;
    // A reply is its octets, or, with make set, replies still to be made.
    struct Reply {
        QByteArray octets;
        std::function<bool()> make;
        uint32_t tag = 0;
    };
    std::deque<Reply> replies_;
    uint32_t replyTag_ = 0;
    // Where replies go while a maker runs.
    std::deque<QByteArray> *made_ = nullptr;
    // Replies made ahead of the window: what the next acknowledgement lets out.
    size_t makeAhead_;
    bool makeAheadPosted_ = false;
    std::deque<QByteArray> spontaneous_;
    std::function<QByteArray()> feed_;
    qint64 queuedBytes_ = 0;
    qint64 peakBytes_ = 0;
    uint64_t sent_ = 0;
    QDateTime openedAt_ = QDateTime::currentDateTimeUtc();
    bool active_ = false;
    bool stopConPending_ = false;
};

} // namespace iec60870
