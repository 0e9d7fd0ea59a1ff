/*
 * Accepts TCP connections as QSslSocket servers and holds each in pending_ until its TLS handshake
 * finishes and its certificate passes, then unparents it and emits secured. A connection starts
 * silent; its first byte, either already waiting at accept or announced later by readyRead, starts
 * the handshake if the per-host and overall limits allow. Every failure, whether the deadline
 * timer, a socket error, a limit or a rejected certificate, goes through drop. drop removes the
 * entry, logs the reason and deletes the socket. find, forget and count are the only ways the code
 * reads or changes pending_.
 */
#include "tls_listener.h"

#include <QDebug>
#include <QHash>
#include <QSslCipher>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <sys/socket.h>

namespace iec60870 {

namespace {

// Forward secrecy and authenticated encryption only: TLS 1.2 with ECDHE and
// AES-GCM, for EC and RSA station keys alike, and TLS 1.3 with AES-GCM.
const char *const Tls12Suites[] = {
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-AES256-GCM-SHA384",
};
// TLS 1.3 suites are passed to the backend as one colon-separated string, because setCiphers below
// takes only the TLS 1.2 list.
const char Tls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

} // namespace

void TlsListener::setOptions(const TlsOptions &options, int maxPending)
{
    options_ = options;
    // TLS 1.2 is the floor, whatever protocol the caller's configuration asked for.
    options_.configuration.setProtocol(QSsl::TlsV1_2OrLater);
    QList<QSslCipher> suites;
    for (const char *name : Tls12Suites)
        suites << QSslCipher(QString::fromLatin1(name));
    options_.configuration.setCiphers(suites);
    options_.configuration.setBackendConfigurationOption("Ciphersuites", QByteArray(Tls13Suites));
    // Asked for, checked here: a missing certificate may be allowed.
    options_.configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
    maxPending_ = maxPending;
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Refused before it is recorded in pending_, so drop's logging does not apply here.
    if (admits && !admits(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    const QString host = socket->peerAddress().toString();
    // Room is made before the newcomer is pushed, so the newcomer itself is never the connection
    // closed.
    makeRoomForSilent(host);
    pending_.push_back({socket, host, false});
    socket->setSslConfiguration(options_.configuration);
    // The timer is a child of the socket and uses it as context, so it dies with the socket and
    // never fires after it.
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
    // Only a silent connection reacts; once heard, the TLS layer consumes the data.
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        const Pending *pending = find(socket);
        if (pending && !pending->heard)
            startHandshake(socket);
    });
    timer->start(HandshakeMs);
    // Bytes may have arrived before readyRead was connected; the peek neither blocks nor consumes
    // them, so the handshake still reads them.
    char first;
    if (::recv(int(descriptor), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        startHandshake(socket);
}

void TlsListener::startHandshake(QSslSocket *socket)
{
    Pending *pending = find(socket);
    // The connection is still silent here, so it is not among those counted: with 4 handshakes of
    // its host under way it is dropped.
    if (count(true, pending->host) >= MaxHandshakesPerHost || count(true) >= maxPending_) {
        drop(socket, QStringLiteral("too many TLS handshakes at once"));
        return;
    }
    pending->heard = true;
    socket->startServerEncryption();
}

void TlsListener::makeRoomForSilent(const QString &host)
{
    QString crowded;
    if (count(false, host) >= MaxSilentPerHost) {
        crowded = host;
    } else if (count(false) >= MaxSilent) {
        // Picks the host with the most silent connections; on a tie the host that reached that
        // count first stays chosen. With A, B, A, B the choice is A.
        QHash<QString, int> silent;
        for (const Pending &pending : pending_) {
            if (!pending.heard && ++silent[pending.host] > silent.value(crowded))
                crowded = pending.host;
        }
    } else {
        return;
    }
    // pending_ is oldest first, so the first match is the oldest.
    const auto oldest = std::find_if(pending_.cbegin(), pending_.cend(), [&crowded](const Pending &pending) {
        return !pending.heard && pending.host == crowded;
    });
    if (oldest != pending_.cend())
        drop(oldest->socket, QStringLiteral("silent, closed to make room for a newer connection"));
}

TlsListener::Pending *TlsListener::find(const QSslSocket *socket)
{
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [socket](const Pending &pending) { return pending.socket == socket; });
    // The pointer is invalidated by any later push_back or erase on pending_.
    return it == pending_.end() ? nullptr : &*it;
}

void TlsListener::forget(const QSslSocket *socket)
{
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [socket](const Pending &pending) { return pending.socket == socket; }),
                   pending_.end());
}

int TlsListener::count(bool heard, const QString &host) const
{
    return int(std::count_if(pending_.cbegin(), pending_.cend(), [&](const Pending &pending) {
        return pending.heard == heard && (host.isEmpty() || pending.host == host);
    }));
}

QString TlsListener::certificateProblem(const QSslSocket *socket) const
{
    const QSslCertificate certificate = socket->peerCertificate();
    // A fingerprint list implies a certificate is needed even when clientCertificateRequired is
    // off.
    if (certificate.isNull())
        return options_.clientCertificateRequired || !options_.fingerprints.isEmpty()
            ? QStringLiteral("no client certificate")
            : QString();
    QStringList errors;
    // Under QueryPeer the handshake completes despite verification errors, so they are checked
    // here.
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
    forget(socket);
    // Cutting this listener's connections keeps later socket errors from reaching drop; the
    // receiver of secured takes the unparented socket.
    disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    Q_EMIT secured(socket);
}

void TlsListener::drop(QSslSocket *socket, const QString &reason)
{
    // Closing may report an error, which comes here again.
    if (!find(socket))
        return;
    forget(socket);
    refusals_.refused(socket->peerAddress().toString(), reason);
    // deleteLater, because drop may run inside one of the socket's own signals.
    socket->abort();
    socket->deleteLater();
}

} // namespace iec60870

