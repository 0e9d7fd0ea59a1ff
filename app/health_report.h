#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

class IEC104_Controller;
class RabbitMessenger;

// How the daemon is doing, from the gateway, the bus connections and the clock: uptime,
// version, both bus connections, each master, each meter and the reading counts. The reply to a
// "status" request on the settings connection, and the periodic status log line.
class HealthReport {
public:
    // Uptime counts from here.
    HealthReport(const IEC104_Controller &gateway, const RabbitMessenger &messenger);

    QJsonObject to_json() const;
    // The same counters in one line.
    QString log_line() const;
    // The reply envelope of a settings request: its cmd_id, msg_type "response" and data.
    static QByteArray reply(const QJsonObject &request, const QJsonObject &data);

private:
    const IEC104_Controller &gateway_;
    const RabbitMessenger &messenger_;
    QDateTime started_;
    QElapsedTimer uptime_;
};
