#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A RabbitMQ node of the test's own (own node name, ports and data in a
// temporary directory), so that stopping it disturbs no one else. It listens
// on loopback for plain AMQP and for AMQP over TLS with a self-signed
// certificate for "localhost". Its data survives stop() and start().
// Nodes made with the same cookie can form a cluster (join()).
class PrivateBroker {
public:
    // `index` tells apart the nodes of one test; an empty cookie is a new
    // random one.
    explicit PrivateBroker(int index = 0, const QByteArray &cookie = {});
    ~PrivateBroker();
    PrivateBroker(const PrivateBroker &) = delete;
    PrivateBroker &operator=(const PrivateBroker &) = delete;

    // Starts the node and waits until both listeners answer.
    bool start();
    // Stops the node the way an administrator would, and waits for it.
    bool stop();
    // Makes this running node a member of the seed's cluster.
    bool join(const PrivateBroker &seed);

    QString node_name() const { return node_name_; }
    QByteArray cookie() const { return cookie_; }
    quint16 amqp_port() const { return amqp_port_; }
    quint16 tls_port() const { return tls_port_; }
    // The self-signed certificate, which is its own CA.
    QString certificate_file() const;

private:
    bool make_certificate();
    bool run_node();
    QByteArray tail_of_output() const;
    void write_config() const;
    QString path(const QString &name) const;
    QProcessEnvironment environment() const;
    bool control(const QStringList &arguments);

    QTemporaryDir dir_;
    QString node_name_;
    QByteArray cookie_;
    QProcess node_;
    quint16 amqp_port_ = 0;
    quint16 tls_port_ = 0;
    quint16 dist_port_ = 0;
    bool ready_ = false;
    bool started_once_ = false;
};
