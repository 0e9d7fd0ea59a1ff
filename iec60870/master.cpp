/*
 * Client end of an IEC 104 link. connectToServer opens a plain or TLS socket; once it is connected
 * (or encrypted), onConnected hands it to an ApciSession and forwards decoded ASDUs and U-frame
 * confirmations as signals. Outgoing ASDUs are encoded at once and held in outgoing_. flush sends
 * them only while a STARTDT confirmation has made the link active and the session's window allows,
 * and it runs again on every acknowledgement. When the session closes, the queue and the active
 * flag are cleared.
 */
#include "master.h"

#include "apci_session.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace iec60870 {

Master::Master(const ApciParameters &params, QObject *parent) : QObject(parent), params_(params) {}

Master::~Master() = default;

void Master::connectToServer(const QString &host, quint16 port,
                             const std::optional<QSslConfiguration> &tls)
{
    // Ends any earlier socket or session before the new one starts.
    close();
    if (tls) {
        auto *ssl = new QSslSocket(this);
        ssl->setSslConfiguration(*tls);
        connect(ssl, &QSslSocket::encrypted, this, &Master::onConnected);
        socket_ = ssl;
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QTcpSocket::connected, this, &Master::onConnected);
    }
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // Reports only errors before the link is up; once a session exists, the end comes through
        // its closed signal.
        if (!session_ && socket_) {
            const QString reason = socket_->errorString();
            socket_->deleteLater();
            socket_ = nullptr;
            Q_EMIT disconnected(reason);
        }
    });
    // For TLS, onConnected waits for the encrypted signal rather than plain connected.
    if (auto *ssl = qobject_cast<QSslSocket *>(socket_))
        ssl->connectToHostEncrypted(host, port);
    else
        socket_->connectToHost(host, port);
}

void Master::onConnected()
{
    QTcpSocket *socket = socket_;
    // Drops the connected or encrypted connection and the error handler made above, so they no
    // longer fire alongside the session's own handling.
    socket->disconnect(this);
    // socket_ stays null from here on, so close() does not abort the socket the session is using.
    socket_ = nullptr;
    session_ = new ApciSession(socket, params_, this);
    connect(session_, &ApciSession::asduReceived, this, [this](const QByteArray &octets) {
        QString error;
        const std::optional<Asdu> asdu = Asdu::decode(octets, &error);
        if (!asdu) {
            Q_EMIT malformedAsdu(error);
            // A malformed ASDU ends the connection after malformedAsdu has been emitted.
            session_->close(QStringLiteral("malformed ASDU: ") + error);
            return;
        }
        Q_EMIT asduReceived(*asdu);
    });
    connect(session_, &ApciSession::uFrameReceived, this, [this](Apdu::UFunction f) {
        switch (f) {
        case Apdu::UFunction::StartDtCon:
            active_ = true;
            Q_EMIT activated();
            // Sends whatever was queued before activation.
            flush();
            break;
        case Apdu::UFunction::StopDtCon:
            active_ = false;
            Q_EMIT deactivated();
            break;
        case Apdu::UFunction::TestFrCon:
            Q_EMIT testFrameConfirmed();
            break;
        default:
            break;
        }
    });
    // Each acknowledgement may open the k window, so queued ASDUs are tried again.
    connect(session_, &ApciSession::acknowledged, this, &Master::flush);
    connect(session_, &ApciSession::closed, this, [this] {
        active_ = false;
        outgoing_.clear();
        // Deleted later because this lambda runs inside the session's own signal.
        session_->deleteLater();
        session_ = nullptr;
        Q_EMIT disconnected(QStringLiteral("connection closed"));
    });
    Q_EMIT connected();
}

void Master::startDataTransfer()
{
    if (session_)
        session_->sendU(Apdu::UFunction::StartDtAct);
}

void Master::stopDataTransfer()
{
    if (session_)
        session_->sendU(Apdu::UFunction::StopDtAct);
}

void Master::sendTestFrame()
{
    if (session_)
        session_->sendU(Apdu::UFunction::TestFrAct);
}

bool Master::sendAsdu(const Asdu &asdu)
{
    // An ASDU is accepted while connected but inactive; it waits in the queue until STARTDT is
    // confirmed.
    if (!session_ || asdu.isEmpty())
        return false;
    outgoing_.push_back(asdu.encode());
    flush();
    return true;
}

void Master::flush()
{
    // Stops at the first window refusal, and the remaining frames keep their order.
    while (session_ && active_ && session_->canSendI() && !outgoing_.empty()) {
        session_->sendI(outgoing_.front());
        outgoing_.pop_front();
    }
}

void Master::close()
{
    if (session_)
        session_->end();
    if (socket_) {
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
}

bool Master::isConnected() const
{
    // session_ stays set until its closed signal is handled, so the session's own state is checked
    // as well.
    return session_ && !session_->isClosed();
}

} // namespace iec60870
