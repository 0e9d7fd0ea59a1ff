#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

// Drives amqp_peer.py (pika): an AMQP client we did not write, publishing
// to and inspecting the broker the way the platform's services do.
class AmqpPeer {
public:
    struct Message {
        QString routing_key;
        QByteArray body;
        QString content_type;
        QString content_encoding;
    };
    struct QueueState {
        int ready = -1;
        int consumers = -1;
    };

    explicit AmqpPeer(int port = 5672, const QString &vhost = "/api");

    bool declare_exchange(const QString &name, bool durable = false);
    bool delete_exchange(const QString &name);
    // Publishes (routing key, body) pairs in order over one connection.
    bool publish(const QString &exchange, const QList<QPair<QString, QByteArray>> &messages,
                 bool persistent = false);
    bool publish(const QString &exchange, const QString &routing_key, const QByteArray &body);
    // Publishes persistent messages in the background, one every
    // `interval_ms`, each confirmed by the broker before the next.
    void start_publishing(QProcess &process, const QString &exchange,
                          const QList<QPair<QString, QByteArray>> &messages, int interval_ms);
    // A queue of the peer's own, bound to the key, to see what we publish;
    // a durable one outlives a broker restart.
    bool capture(const QString &queue, const QString &exchange, const QString &key, bool durable = false);
    // Takes (and acknowledges) every ready message of the queue.
    std::optional<QList<Message>> take(const QString &queue);
    // Takes messages until at least `count` came or the time is up.
    QList<Message> take_at_least(const QString &queue, int count, int timeout_ms = 20000);
    std::optional<QueueState> queue_state(const QString &queue);
    bool delete_queue(const QString &queue);

    // A name no other test run uses.
    static QString unique_name(const QString &stem);
    // Starts the local broker (scripts/broker.sh) when nothing answers.
    static bool ensure_local_broker();

private:
    bool run(const QStringList &arguments, QByteArray *output = nullptr);

    int port_;
    QString vhost_;
};
