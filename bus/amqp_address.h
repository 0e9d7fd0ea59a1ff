#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where and as whom one AMQP connection logs in: the connection URL taken
// apart, with the virtual host of the settings in place of the URL's.
struct AmqpAddress {
    bool tls = false;
    QByteArray host;
    int port = 0;
    QByteArray user;
    QByteArray password;
    QByteArray vhost;
    // PEM file of the CA that signs the broker's certificate; empty means
    // the system's CA store.
    QString ca_cert_file;
    // False accepts any certificate and host name (a broker with a
    // self-signed certificate, or addressed by IP).
    bool verify_peer = true;

    // An empty URL gives the client library's defaults (guest on
    // localhost:5672). Empty when the URL cannot be parsed.
    static std::optional<AmqpAddress> parse(const QString &url, const QString &vhost);

    // The address for log lines: everything but the password.
    QString redacted() const;
};
