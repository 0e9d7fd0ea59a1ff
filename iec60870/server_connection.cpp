#include "server_connection.h"

#include <QDebug>
#include <QTcpSocket>

namespace iec60870 {

ServerConnection::ServerConnection(QTcpSocket *socket, const ApciParameters &params,
                                   int spontaneousQueueSize, QObject *parent)
    : Connection(parent),
      session_(new ApciSession(socket, params, this)),
      spontaneousLimit_(size_t(qMax(1, spontaneousQueueSize)))
{
    connect(session_, &ApciSession::asduReceived, this, &ServerConnection::onAsduOctets);
    connect(session_, &ApciSession::uFrameReceived, this, &ServerConnection::onUFrame);
    connect(session_, &ApciSession::acknowledged, this, &ServerConnection::onAcknowledged);
    connect(session_, &ApciSession::closed, this, [this] {
        active_ = false;
        replies_.clear();
        spontaneous_.clear();
        if (onEvent)
            onEvent(this, ConnectionEvent::Closed);
    });
}

bool ServerConnection::isSpontaneousCause(Cot cot)
{
    return cot == Cot::Spontaneous || cot == Cot::Periodic || cot == Cot::Background;
}

bool ServerConnection::sendAsdu(const Asdu &asdu)
{
    if (asdu.isEmpty())
        return false;
    return queue(asdu.encode(), isSpontaneousCause(asdu.cot()));
}

bool ServerConnection::queue(QByteArray octets, bool spontaneous)
{
    if (isClosed() || octets.size() > Asdu::MaxSize)
        return false;
    if (spontaneous) {
        if (spontaneous_.size() >= spontaneousLimit_) {
            spontaneous_.pop_front();
            ++dropped_;
            qDebug() << "IEC104 spontaneous queue full, oldest ASDU dropped for" << peerAddress()
                     << "dropped total:" << dropped_;
        }
        spontaneous_.push_back(std::move(octets));
    } else {
        if (replies_.size() >= MaxQueuedReplies) {
            // Closed from the event loop, not inside the handler that is sending.
            if (!overflowed_) {
                overflowed_ = true;
                const QString reason =
                    QStringLiteral("%1 answers wait for acknowledgement").arg(replies_.size());
                QMetaObject::invokeMethod(this, [this, reason] { close(reason); },
                                          Qt::QueuedConnection);
            }
            return false;
        }
        replies_.push_back(std::move(octets));
    }
    flush();
    return true;
}

bool ServerConnection::sendActCon(const Asdu &asdu, bool negative)
{
    Asdu reply = asdu;
    reply.setCot(Cot::ActivationCon);
    reply.setNegative(negative);
    return sendAsdu(reply);
}

bool ServerConnection::sendActTerm(const Asdu &asdu)
{
    Asdu reply = asdu;
    reply.setCot(Cot::ActivationTermination);
    return sendAsdu(reply);
}

QString ServerConnection::peerAddress() const
{
    return session_->peerAddress();
}

void ServerConnection::onUFrame(Apdu::UFunction function)
{
    switch (function) {
    case Apdu::UFunction::StartDtAct:
        session_->sendU(Apdu::UFunction::StartDtCon);
        stopConPending_ = false;
        if (!active_) {
            active_ = true;
            if (onEvent)
                onEvent(this, ConnectionEvent::Activated);
        }
        flush();
        break;
    case Apdu::UFunction::StopDtAct:
        if (active_) {
            active_ = false;
            if (onEvent)
                onEvent(this, ConnectionEvent::Deactivated);
        }
        // STOPDT con only once everything sent has been acknowledged.
        if (session_->unacknowledged() == 0)
            session_->sendU(Apdu::UFunction::StopDtCon);
        else
            stopConPending_ = true;
        break;
    default:
        break;
    }
}

void ServerConnection::onAsduOctets(const QByteArray &octets)
{
    QString error;
    const std::optional<Asdu> asdu = Asdu::decode(octets, &error);
    if (!asdu) {
        session_->close(QStringLiteral("malformed ASDU: ") + error);
        return;
    }
    if (onAsdu)
        onAsdu(this, *asdu);
}

void ServerConnection::onAcknowledged()
{
    if (stopConPending_ && session_->unacknowledged() == 0) {
        stopConPending_ = false;
        session_->sendU(Apdu::UFunction::StopDtCon);
    }
    flush();
}

void ServerConnection::flush()
{
    while (active_ && session_->canSendI()) {
        std::deque<QByteArray> &queue = replies_.empty() ? spontaneous_ : replies_;
        if (queue.empty())
            return;
        const QByteArray octets = std::move(queue.front());
        queue.pop_front();
        session_->sendI(octets);
    }
}

} // namespace iec60870
