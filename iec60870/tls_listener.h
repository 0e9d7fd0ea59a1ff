#pragma once

#include "refusal_log.h"

#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>
#include <functional>
#include <vector>

class QSslSocket;

namespace iec60870 {

// What the TLS listener accepts.
struct TlsOptions {
    // The station's certificate and key, and the CA certificates that issue
    // masters' certificates (and nothing else: no system CAs).
    QSslConfiguration configuration;
    quint16 port = 19998;
    bool clientCertificateRequired = true;
    // SHA-256 of the only master certificates allowed, lower-case hex;
    // empty: any certificate the CA issued.
    QStringList fingerprints;
};

// Listens for TLS connections and hands a socket over only once the
// handshake is done and the master's certificate is accepted: chain to the
// configured CA, validity period, fingerprint list. Anything else is
// closed and logged with the reason, summed up per host.
//
// Connections on their way in are held apart from established ones, so they
// never take a master's place, and are bounded so that connections opened
// and left silent cannot keep masters out. Each has HandshakeMs to finish.
// Until its first byte a connection is silent and cheap: a host may hold
// MaxSilentPerHost of them, all hosts MaxSilent, and a newcomer past either
// bound closes the oldest silent one of that host, or of the host holding
// the most. A handshake starts with the first byte if its host has fewer
// than MaxHandshakesPerHost under way and all hosts fewer than maxPending.
class TlsListener : public QTcpServer {
    Q_OBJECT
public:
    static constexpr int HandshakeMs = 5000;
    static constexpr int MaxSilentPerHost = 64;
    static constexpr int MaxSilent = 256;
    static constexpr int MaxHandshakesPerHost = 4;

    explicit TlsListener(QObject *parent = nullptr) : QTcpServer(parent) {}
    // maxPending: handshakes under way at once.
    void setOptions(const TlsOptions &options, int maxPending);
    // Asked before the handshake; false closes the socket (the caller logs).
    std::function<bool(const QHostAddress &peer)> admits;

Q_SIGNALS:
    void secured(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void startHandshake(QSslSocket *socket);
    void onEncrypted(QSslSocket *socket);
    QString certificateProblem(const QSslSocket *socket) const;
    // Closes a silent connection if one more of `host` would pass a bound.
    void makeRoomForSilent(const QString &host);
    struct Pending {
        QSslSocket *socket;
        QString host;
        bool heard; // its first byte came: the handshake is under way
    };
    Pending *find(const QSslSocket *socket);
    void forget(const QSslSocket *socket);
    // Connections on their way in, of `host` (all when empty), silent or in handshake.
    int count(bool heard, const QString &host = QString()) const;
    void drop(QSslSocket *socket, const QString &reason);

    TlsOptions options_;
    int maxPending_ = 20;
    std::vector<Pending> pending_; // oldest first
    RefusalLog refusals_{60000, nullptr, RefusalLog::TlsConnections};
};

} // namespace iec60870
