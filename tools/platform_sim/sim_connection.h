#pragma once

#include "bus/amqp_session.h"

#include <QString>

#include <memory>

// Where the simulator connects; the defaults are the daemon's.
struct SimConnectionOptions {
    QString url = QStringLiteral("amqp://guest:guest@localhost/");
    QString vhost = QStringLiteral("/api");
    QString exchange = QStringLiteral("tavik.api");
    QString ca_cert_file;
};

// Opens a session and declares the exchange (topic, durable) when it is
// missing; null, with the reason on standard error, when that fails.
std::unique_ptr<AmqpSession> open_sim_connection(const SimConnectionOptions &options, int heartbeat_seconds);
