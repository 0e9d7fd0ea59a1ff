#pragma once

#include "apdu.h"
#include "apdu_reader.h"
#include "server.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>

class QTcpSocket;

namespace iec60870 {

// The APCI of one TCP connection, used by both ends: sequence numbers,
// the k window with t1, acknowledgements after w frames or t2, TESTFR on
// t3 idle time, and closing on any protocol error. What to do with ASDUs
// and with STARTDT/STOPDT is the owner's business.
class ApciSession : public QObject {
    Q_OBJECT
public:
    // Takes ownership of a connected socket.
    ApciSession(QTcpSocket *socket, const ApciParameters &params, QObject *parent = nullptr);

    // True while fewer than k I frames wait for their acknowledgement.
    bool canSendI() const;
    void sendI(const QByteArray &asdu);
    void sendU(Apdu::UFunction function);
    int unacknowledged() const { return int(sentTimes_.size()); }

    void close(const QString &reason);
    // Closes without a log line: a close this side chose, which its caller reports.
    void end();
    // Stops reading and writing at once and closes from the event loop, so
    // that a handler that is sending never sees its connection vanish.
    void closeLater(const QString &reason);
    bool isClosed() const { return closed_; }
    // Written to the socket and not yet taken by the system.
    qint64 unsentBytes() const;
    // A peer that lets more than this pile up unsent is closed; 0: no bound.
    void setUnsentBound(qint64 bytes) { unsentBound_ = bytes; }
    QString peerAddress() const { return peer_; }

Q_SIGNALS:
    void asduReceived(const QByteArray &asdu);
    void uFrameReceived(iec60870::Apdu::UFunction function);
    // Some sent I frames were acknowledged, so the window has room again.
    void acknowledged();
    void closed();

private:
    void onReadyRead();
    void handleFrames();
    bool handle(const Apdu &apdu);
    bool takeAcknowledgement(uint16_t nr);
    void countReceivedI();
    void sendAcknowledgement();
    void restartT1();
    void onT1();
    void onT3();
    void write(const QByteArray &frame);

    QTcpSocket *socket_;
    ApciParameters params_;
    ApduReader reader_;
    QString peer_;
    bool closed_ = false;
    bool closing_ = false;
    qint64 unsentBound_ = 0;

    uint16_t sendSeq_ = 0;    // V(S)
    uint16_t receiveSeq_ = 0; // V(R)
    uint16_t ackedSeq_ = 0;   // oldest unacknowledged N(S) we sent
    std::deque<qint64> sentTimes_;
    int unackedReceived_ = 0;
    bool uConfirmPending_ = false;
    qint64 lastReceived_ = 0; // clock_ time of the last frame received

    QElapsedTimer clock_;
    QTimer t1_;        // oldest unacknowledged I frame
    QTimer t1U_;       // an act U frame waiting for its con
    QTimer t2_;        // acknowledgement of received I frames
    QTimer t3_;        // idle time before TESTFR act
};

} // namespace iec60870
