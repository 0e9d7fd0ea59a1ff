#include "tls_listener.h"

#include <QDebug>
#include <QSslSocket>
#include <QTimer>

namespace iec60870 {

namespace {
const char *DoneProperty = "iec60870_tls_done";
}

void TlsListener::setOptions(const TlsOptions &options, int handshakeMs, int maxPending)
{
    options_ = options;
    options_.configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Asked for, checked here: a missing certificate may be allowed.
    options_.configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
    handshakeMs_ = handshakeMs;
    maxPending_ = maxPending;
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (admits && !admits(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (pending_ >= maxPending_) {
        drop(socket, QStringLiteral("too many TLS handshakes at once"));
        return;
    }
    ++pending_;
    socket->setSslConfiguration(options_.configuration);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket,
            [this, socket] { drop(socket, QStringLiteral("TLS handshake not finished in time")); });
    connect(socket, &QSslSocket::encrypted, this, [this, socket, timer] {
        timer->stop();
        onEncrypted(socket);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { drop(socket, socket->errorString()); });
    connect(socket, &QSslSocket::destroyed, this, [this] { --pending_; });
    timer->start(handshakeMs_);
    socket->startServerEncryption();
}

QString TlsListener::certificateProblem(const QSslSocket *socket) const
{
    const QSslCertificate certificate = socket->peerCertificate();
    if (certificate.isNull())
        return options_.clientCertificateRequired || !options_.fingerprints.isEmpty()
            ? QStringLiteral("no client certificate")
            : QString();
    QStringList errors;
    for (const QSslError &e : socket->sslHandshakeErrors())
        errors << e.errorString();
    if (!errors.isEmpty())
        return QStringLiteral("certificate \"%1\": %2")
            .arg(certificate.subjectDisplayName(), errors.join(QStringLiteral("; ")));
    const QString digest =
        QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
    if (!options_.fingerprints.isEmpty() && !options_.fingerprints.contains(digest))
        return QStringLiteral("certificate \"%1\" with SHA-256 %2 is not in tls_fingerprints")
            .arg(certificate.subjectDisplayName(), digest);
    return QString();
}

void TlsListener::onEncrypted(QSslSocket *socket)
{
    const QString problem = certificateProblem(socket);
    if (!problem.isEmpty()) {
        drop(socket, problem);
        return;
    }
    socket->setProperty(DoneProperty, true);
    --pending_;
    disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    Q_EMIT secured(socket);
}

void TlsListener::drop(QSslSocket *socket, const QString &reason)
{
    if (socket->property(DoneProperty).toBool())
        return;
    socket->setProperty(DoneProperty, true);
    qWarning() << "IEC104 TLS connection from" << socket->peerAddress().toString() << "closed:"
               << reason;
    socket->abort();
    socket->deleteLater();
}

} // namespace iec60870
