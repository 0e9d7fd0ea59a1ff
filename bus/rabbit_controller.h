#pragma once

#include "bus/bus_message.h"
#include "bus/rabbit_worker.h"
#include "bus/redelivery_filter.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

// One connection to the AMQP broker with one consumed queue and one exchange
// to publish to. The connection itself runs in a thread of its own
// (RabbitWorker); this object lives in the owner's thread, passes every new
// payload on by data_received() and acknowledges it once the receivers have
// handled it, so that a crash while handling loses nothing.
class RabbitController : public QObject {
    Q_OBJECT
public:
    struct Health {
        bool connected = false;
        // Connections set up after the first one.
        int reconnects = 0;
        // The node connected to, or while down the node being tried,
        // without the password.
        QString address;
    };

    RabbitController(const QString &conn_path, const QString &vhost, const QString &queue_name,
                     const QString &exchange_name, const QString &routing_key,
                     const QStringList &additional_routing_keys, QObject *parent = nullptr);
    ~RabbitController() override;

    // Starts connecting; the connection is kept up (reconnecting with
    // back-off) until disconnect_from_host().
    void connect_to_rabbit();
    void set_routing_key(const QString &key);
    void disconnect_from_host();
    bool isQueueDeclared() const;
    // Deliveries handled on this connection whose acknowledgement the broker
    // has not confirmed yet: the ones it would deliver again after a loss.
    std::size_t unconfirmed_deliveries() const { return redeliveries_.unconfirmed(); }

    // PEM file of the CA for amqps:// URLs; empty (the default) means the
    // system's CA store. Takes effect at the next connect_to_rabbit().
    void set_ca_cert_file(const QString &path);
    // False accepts the broker's certificate without verification.
    // Takes effect at the next connect_to_rabbit().
    void set_tls_verify(bool verify);
    // x-queue-type of the consumed queue: empty (the broker's default),
    // "classic" or "quorum". Takes effect at the next connect_to_rabbit().
    void set_queue_type(const QString &type);
    // Converts each payload on the connection's thread; message_received()
    // then comes with data_received(). Takes effect at the next connect_to_rabbit().
    void set_decoder(bus_message::Decoder decoder);
    // Heartbeat interval asked of the broker; 60 s by default.
    void set_heartbeat(int seconds);
    Health health() const;
    // While paused no delivery is passed on: they wait unacknowledged, at
    // most the prefetch of them with us and the rest at the broker.
    void set_intake_paused(bool paused);

Q_SIGNALS:
    void data_received(const QByteArray &data);
    void message_received(const bus_message::Decoded &message);
    void connected();
    void disconnected();

public Q_SLOTS:
    void send(const QByteArray &data, const QString &routing_key);
    void send(const QByteArray &data);
    void amqp_connected();
    void amqp_disconnected();
    void amqp_declared();
    void messageReceived();

private:
    void amqp_bound();
    void publish(const QByteArray &data, const QString &routing_key);
    void handle(const RabbitWorker::Delivery &delivery);
    // Acknowledges every delivery handled so far.
    void acknowledge_handled();

    QString conn_path_;
    QString vhost_;
    QString routing_key_;
    QStringList additional_routing_keys_;
    QString queue_name_;
    QString exchange_name_;
    QString ca_cert_file_;
    bool tls_verify_ = true;
    QString queue_type_;
    int heartbeat_seconds_ = 60;
    int connections_ = 0;
    QString address_;
    std::unique_ptr<RabbitWorker> worker_;
    // Generation of the connection that is up, 0 while there is none.
    quint64 live_generation_ = 0;
    bool queue_declared_ = false;
    bool intake_paused_ = false;
    bus_message::Decoder decoder_ = nullptr;
    // The last delivery handled and not yet acknowledged, and how many are.
    quint64 handled_generation_ = 0;
    uint64_t handled_tag_ = 0;
    int unacknowledged_ = 0;
    QTimer ack_timer_;
    RedeliveryFilter redeliveries_;
};
