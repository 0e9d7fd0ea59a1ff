#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A RabbitMQ node of the test's own (own node name, ports and data in a
// temporary directory), so that stopping it disturbs no one else. It listens
// on loopback for plain AMQP and for AMQP over TLS with a self-signed
// certificate for "localhost". Its data survives stop() and start().
class PrivateBroker {
public:
    PrivateBroker();
    ~PrivateBroker();
    PrivateBroker(const PrivateBroker &) = delete;
    PrivateBroker &operator=(const PrivateBroker &) = delete;

    // Starts the node and waits until both listeners answer.
    bool start();
    // Stops the node the way an administrator would, and waits for it.
    bool stop();

    quint16 amqp_port() const { return amqp_port_; }
    quint16 tls_port() const { return tls_port_; }
    // The self-signed certificate, which is its own CA.
    QString certificate_file() const;

private:
    bool make_certificate();
    void write_config() const;
    QString path(const QString &name) const;

    QTemporaryDir dir_;
    QProcess node_;
    quint16 amqp_port_ = 0;
    quint16 tls_port_ = 0;
    quint16 dist_port_ = 0;
    bool ready_ = false;
};
