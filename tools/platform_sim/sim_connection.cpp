#include "sim_connection.h"

#include <cstdio>

std::unique_ptr<AmqpSession> open_sim_connection(const SimConnectionOptions &options, int heartbeat_seconds)
{
    std::optional<AmqpAddress> address = AmqpAddress::parse(options.url, options.vhost);
    if (!address) {
        std::fprintf(stderr, "platform_sim: invalid broker URL\n");
        return nullptr;
    }
    address->ca_cert_file = options.ca_cert_file;
    auto session = std::make_unique<AmqpSession>();
    QString error;
    if (!session->open(*address, heartbeat_seconds, &error)
        || !session->declare_exchange(options.exchange.toUtf8(), "topic", &error)) {
        std::fprintf(stderr, "platform_sim: %s: %s\n", qPrintable(address->redacted()), qPrintable(error));
        return nullptr;
    }
    return session;
}
