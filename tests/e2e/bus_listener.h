#pragma once

#include <QByteArray>
#include <QString>

#include "bus_client.h"

#include <amqp.h>

// Catches what the daemon publishes under one routing key: a private queue
// bound to the exchange before the test acts, read with basic.get.
class BusListener {
public:
    BusListener() = default;
    BusListener(const BusListener &) = delete;
    BusListener &operator=(const BusListener &) = delete;

    bool listen(const QString &exchange, const QString &routing_key,
                const QString &url = "amqp://guest:guest@localhost/",
                const QString &vhost = "/api");
    // The next message body; empty when none came within the time-out.
    QByteArray take(int timeout_ms = 15000);
    // Messages waiting now, without waiting for more.
    int pending();
    QString lastError() const { return error_; }

private:
    bool ok(const char *what);

    BusClient client_;
    QByteArray queue_;
    QString error_;
};
