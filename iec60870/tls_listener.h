#pragma once

#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>
#include <functional>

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
// closed and logged with the reason.
class TlsListener : public QTcpServer {
    Q_OBJECT
public:
    explicit TlsListener(QObject *parent = nullptr) : QTcpServer(parent) {}
    // handshakeMs: time a handshake may take; maxPending: handshakes at once.
    void setOptions(const TlsOptions &options, int handshakeMs, int maxPending);
    // Asked before the handshake; false closes the socket (the caller logs).
    std::function<bool(const QHostAddress &peer)> admits;

Q_SIGNALS:
    void secured(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onEncrypted(QSslSocket *socket);
    QString certificateProblem(const QSslSocket *socket) const;
    void drop(QSslSocket *socket, const QString &reason);

    TlsOptions options_;
    int handshakeMs_ = 15000;
    int maxPending_ = 20;
    int pending_ = 0;
};

} // namespace iec60870
