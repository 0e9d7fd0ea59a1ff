#pragma once

#include "asdu.h"
#include "server.h"

#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <deque>
#include <optional>

class QTcpSocket;

namespace iec60870 {

class ApciSession;

// Controlling station (client) end of one connection: for tools, tests and
// benchmarks. Sends STARTDT/STOPDT/TESTFR, sends ASDUs within the k window
// and acknowledges received I frames after w frames or t2.
class Master : public QObject {
    Q_OBJECT
public:
    explicit Master(const ApciParameters &params = ApciParameters(), QObject *parent = nullptr);
    ~Master() override;

    // With tls, the connection is encrypted and the station's certificate
    // verified against tls's CA certificates and the host name.
    void connectToServer(const QString &host, quint16 port,
                         const std::optional<QSslConfiguration> &tls = std::nullopt);
    void startDataTransfer();
    void stopDataTransfer();
    void sendTestFrame();
    // Queued until the window allows it; false when not connected.
    bool sendAsdu(const Asdu &asdu);
    void close();

    bool isConnected() const;
    bool isActive() const { return active_; }

Q_SIGNALS:
    void connected();
    void activated();
    void deactivated();
    void testFrameConfirmed();
    void asduReceived(const iec60870::Asdu &asdu);
    // A received ASDU that could not be decoded (the connection is closed).
    void malformedAsdu(const QString &error);
    void disconnected(const QString &reason);

private:
    void onConnected();
    void flush();

    ApciParameters params_;
    QTcpSocket *socket_ = nullptr;
    ApciSession *session_ = nullptr;
    std::deque<QByteArray> outgoing_;
    bool active_ = false;
};

} // namespace iec60870
