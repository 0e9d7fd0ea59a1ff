/*
 * Turns an AMQP URL into an AmqpAddress with the library's parser, and formats an address for logs
 * without its password.
 */
#include "amqp_address.h"

#include <amqp.h>

std::optional<AmqpAddress> AmqpAddress::parse(const QString &url, const QString &vhost)
{
    // amqp_parse_url() cuts the buffer into the fields it returns.
    QByteArray buffer = url.toUtf8();
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    // An empty URL is not parsed and keeps amqp_default_connection_info's values; a URL that fails
    // to parse gives nullopt.
    if (!url.isEmpty() && amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK)
        return std::nullopt;

    AmqpAddress address;
    // The fields are copied into QByteArrays while buffer, which the parsed fields point into, is
    // still alive.
    address.tls = info.ssl;
    address.host = info.host;
    address.port = info.port;
    address.user = info.user;
    address.password = info.password;
    address.vhost = vhost.toUtf8();
    return address;
}

QString AmqpAddress::redacted() const
{
    return QStringLiteral("%1://%2@%3:%4 vhost %5")
        .arg(tls ? "amqps" : "amqp", QString::fromUtf8(user), QString::fromUtf8(host))
        .arg(port)
        .arg(QString::fromUtf8(vhost));
}
