#include "apci_session.h"

#include <QDebug>
#include <QTcpSocket>

namespace iec60870 {

namespace {

// Forward distance modulo 32768. From 32766 to 1: (1 - 32766 + 32768) % 32768 = 3.
uint16_t distance(uint16_t from, uint16_t to)
{
    return uint16_t((to - from + Apdu::SequenceModulo) % Apdu::SequenceModulo);
}

// Wraps 32767 to 0.
uint16_t nextSequence(uint16_t n)
{
    return uint16_t((n + 1) % Apdu::SequenceModulo);
}

// Only these three wait for a con, so only they start t1U in sendU.
bool isAct(Apdu::UFunction f)
{
    return f == Apdu::UFunction::StartDtAct || f == Apdu::UFunction::StopDtAct
        || f == Apdu::UFunction::TestFrAct;
}

} // namespace

ApciSession::ApciSession(QTcpSocket *socket, const ApciParameters &params, QObject *parent)
    : QObject(parent), socket_(socket), params_(params)
{
    // The socket becomes a child of the session and is deleted with it.
    socket_->setParent(this);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peer_ = QStringLiteral("%1:%2")
                .arg(socket_->peerAddress().toString())
                .arg(socket_->peerPort());
    clock_.start();

    // t1_ gets no interval here, because restartT1 starts it with the time left for the oldest
    // frame.
    for (QTimer *t : {&t1_, &t1U_, &t2_, &t3_})
        t->setSingleShot(true);
    t1U_.setInterval(params_.t1 * 1000);
    t2_.setInterval(params_.t2 * 1000);
    t3_.setInterval(params_.t3 * 1000);
    connect(&t1_, &QTimer::timeout, this, &ApciSession::onT1);
    connect(&t1U_, &QTimer::timeout, this, [this] { close(QStringLiteral("t1 expired: U frame not confirmed")); });
    connect(&t2_, &QTimer::timeout, this, &ApciSession::sendAcknowledgement);
    connect(&t3_, &QTimer::timeout, this, &ApciSession::onT3);

    connect(socket_, &QTcpSocket::readyRead, this, &ApciSession::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this,
            [this] { close(QStringLiteral("closed by peer")); });
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        close(socket_->errorString());
    });
    // lastReceived_ is 0 on a clock started just above, so the first idle period counts from
    // construction.
    t3_.start();
    // readyRead fires only for data arriving after the connect. Bytes already buffered are read
    // from the event loop, after the owner has had a chance to connect its slots.
    if (socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ApciSession::onReadyRead, Qt::QueuedConnection);
}

bool ApciSession::canSendI() const
{
    // False once closeLater has run, even if the window has room.
    return !closed_ && !closing_ && int(sentTimes_.size()) < params_.k;
}

void ApciSession::sendI(const QByteArray &asdu)
{
    if (closed_)
        return;
    write(Apdu::encodeI(sendSeq_, receiveSeq_, asdu));
    sendSeq_ = nextSequence(sendSeq_);
    // One entry per unacknowledged frame, oldest first, in clock_ milliseconds.
    sentTimes_.push_back(clock_.elapsed());
    // An I frame acknowledges everything received so far.
    unackedReceived_ = 0;
    t2_.stop();
    // A running t1 already covers an older frame, so it is left alone.
    if (!t1_.isActive())
        restartT1();
}

void ApciSession::sendU(Apdu::UFunction function)
{
    if (closed_)
        return;
    write(Apdu::encodeU(function));
    // A con frame expects no answer, so nothing is timed for it.
    if (isAct(function)) {
        uConfirmPending_ = true;
        t1U_.start();
    }
}

void ApciSession::closeLater(const QString &reason)
{
    if (closed_ || closing_)
        return;
    closing_ = true;
    QMetaObject::invokeMethod(this, [this, reason] { close(reason); }, Qt::QueuedConnection);
}

qint64 ApciSession::unsentBytes() const
{
    return socket_->bytesToWrite();
}

void ApciSession::close(const QString &reason)
{
    if (closed_)
        return;
    qInfo() << "IEC104 connection" << peer_ << "closed:" << reason;
    end();
}

void ApciSession::end()
{
    if (closed_)
        return;
    closed_ = true;
    for (QTimer *t : {&t1_, &t1U_, &t2_, &t3_})
        t->stop();
    // abort drops any data not yet sent. closed_ is already set, so handlers of closed() that call
    // back return at once.
    socket_->abort();
    Q_EMIT closed();
}

void ApciSession::onReadyRead()
{
    if (closed_ || closing_)
        return;
    reader_.append(socket_->readAll());
    handleFrames();
    // What the frames let out leaves now rather than on the next turn of the loop: a large
    // GI waits for this once per acknowledgement.
    if (!closed_ && socket_->bytesToWrite() > 0)
        socket_->flush();
}

void ApciSession::handleFrames()
{
    Apdu apdu;
    QString error;
    for (;;) {
        const ApduReader::Result result = reader_.next(apdu, &error);
        if (result == ApduReader::Result::NeedMore)
            return;
        if (result == ApduReader::Result::Error) {
            close(error);
            return;
        }
        lastReceived_ = clock_.elapsed();
        // Handling stops after a frame that closed the session or scheduled a close, and the rest
        // of the buffer stays unread.
        if (!handle(apdu) || closed_ || closing_)
            return;
    }
}

bool ApciSession::handle(const Apdu &apdu)
{
    switch (apdu.kind) {
    case Apdu::Kind::I:
        // Both the N(S) check and the N(R) check come before V(R) advances and before the owner
        // sees the ASDU. A rejected frame is never delivered.
        if (apdu.sendSequence != receiveSeq_) {
            close(QStringLiteral("sequence error: N(S) %1, expected %2")
                      .arg(apdu.sendSequence)
                      .arg(receiveSeq_));
            return false;
        }
        if (!takeAcknowledgement(apdu.receiveSequence))
            return false;
        receiveSeq_ = nextSequence(receiveSeq_);
        countReceivedI();
        Q_EMIT asduReceived(apdu.asdu);
        return true;
    case Apdu::Kind::S:
        return takeAcknowledgement(apdu.receiveSequence);
    case Apdu::Kind::U:
        switch (apdu.function) {
        case Apdu::UFunction::TestFrAct:
            // Answered here, without the owner; uFrameReceived still reports the act.
            write(Apdu::encodeU(Apdu::UFunction::TestFrCon));
            break;
        case Apdu::UFunction::TestFrCon:
        case Apdu::UFunction::StartDtCon:
        case Apdu::UFunction::StopDtCon:
            // A single flag: any con clears it, whichever act it answers.
            if (uConfirmPending_) {
                uConfirmPending_ = false;
                t1U_.stop();
            }
            break;
        default:
            break;
        }
        Q_EMIT uFrameReceived(apdu.function);
        return true;
    }
    return true;
}

bool ApciSession::takeAcknowledgement(uint16_t nr)
{
    // Example: ackedSeq_ 10 with three frames outstanding (V(S) 13). N(R) 12 acknowledges 2 and
    // leaves 1. N(R) 14 would be 4 > 3 and closes the session. N(R) 10 changes nothing.
    const uint16_t acked = distance(ackedSeq_, nr);
    if (acked > sentTimes_.size()) {
        close(QStringLiteral("sequence error: N(R) %1 acknowledges frames not sent (V(S) %2)")
                  .arg(nr)
                  .arg(sendSeq_));
        return false;
    }
    if (acked == 0)
        return true;
    sentTimes_.erase(sentTimes_.begin(), sentTimes_.begin() + acked);
    ackedSeq_ = nr;
    // The running t1 is due no later than the new oldest frame's; onT1
    // moves it on. Starting a timer costs a scan of all the process's timers.
    if (sentTimes_.empty())
        t1_.stop();
    Q_EMIT acknowledged();
    // A slot on acknowledged() may close the session, and the caller must then stop.
    return !closed_;
}

void ApciSession::countReceivedI()
{
    ++unackedReceived_;
    // With w = 8, the eighth unacknowledged frame sends an S frame at once. Earlier frames start
    // t2 only once, so the acknowledgement goes at most t2 after the first one.
    if (unackedReceived_ >= params_.w)
        sendAcknowledgement();
    else if (!t2_.isActive())
        t2_.start();
}

void ApciSession::sendAcknowledgement()
{
    t2_.stop();
    if (closed_ || unackedReceived_ == 0)
        return;
    unackedReceived_ = 0;
    write(Apdu::encodeS(receiveSeq_));
}

void ApciSession::restartT1()
{
    if (sentTimes_.empty()) {
        t1_.stop();
        return;
    }
    const qint64 waited = clock_.elapsed() - sentTimes_.front();
    // Time left for the oldest frame: with t1 = 15 s and the frame sent 4000 ms ago, t1 fires in
    // 11000 ms. An overdue frame gives 0.
    t1_.start(int(qMax<qint64>(0, params_.t1 * 1000LL - waited)));
}

void ApciSession::onT1()
{
    if (closed_ || sentTimes_.empty())
        return;
    // t1 is not moved when older frames are acknowledged, so it can fire before the new oldest
    // frame is due. In that case it is only re-armed.
    if (clock_.elapsed() - sentTimes_.front() >= params_.t1 * 1000LL)
        close(QStringLiteral("t1 expired: I frames not acknowledged"));
    else
        restartT1();
}

// t3 runs from the last frame received, checked when it fires rather than
// restarted per frame.
void ApciSession::onT3()
{
    if (closed_)
        return;
    const qint64 idle = clock_.elapsed() - lastReceived_;
    // A frame arrived since arming. With t3 = 20 s and the last frame 5 s ago, t3 re-arms for
    // 15000 ms.
    if (idle < params_.t3 * 1000LL) {
        t3_.start(int(params_.t3 * 1000LL - idle));
        return;
    }
    // A pending act already has t1U timing it, so no second TESTFR goes out.
    if (!uConfirmPending_)
        sendU(Apdu::UFunction::TestFrAct);
    // Restarts the idle count, so the next test comes a full t3 later if nothing arrives.
    lastReceived_ = clock_.elapsed();
    t3_.start(params_.t3 * 1000);
}

void ApciSession::write(const QByteArray &frame)
{
    // Frames are dropped once a close is scheduled.
    if (closing_)
        return;
    socket_->write(frame);
    const qint64 unsent = socket_->bytesToWrite();
    // Checked after each write, so one frame can carry the backlog past the bound before the close
    // is scheduled.
    if (unsentBound_ > 0 && unsent > unsentBound_)
        closeLater(QStringLiteral("peer does not read: %1 bytes unsent").arg(unsent));
}

} // namespace iec60870
