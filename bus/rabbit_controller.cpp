#include "rabbit_controller.h"

#include "amqp_address.h"
#include "amqp_session.h"
#include "duplicate_filter.h"
#include "rabbit_worker.h"

#include <QDebug>

#include <algorithm>

RabbitController::RabbitController(const QString &conn_path, const QString &vhost, const QString &queue_name,
                                   const QString &exchange_name, const QString &routing_key,
                                   const QStringList &additional_routing_keys, QObject *parent)
    : QObject(parent),
      conn_path_(conn_path),
      vhost_(vhost),
      routing_key_(routing_key),
      additional_routing_keys_(additional_routing_keys),
      queue_name_(queue_name),
      exchange_name_(exchange_name)
{
}

RabbitController::~RabbitController() = default;

void RabbitController::connect_to_rabbit()
{
    qDebug() << "Connecting to rabbit...";
    if (worker_) {
        worker_->request_connect();
        return;
    }
    RabbitWorker::Settings settings;
    settings.name = objectName().isEmpty() ? queue_name_ : objectName();
    // Several URLs, separated by commas, are the nodes of one cluster.
    for (const QString &url : conn_path_.split(',')) {
        std::optional<AmqpAddress> address = AmqpAddress::parse(url.trimmed(), vhost_);
        if (!address) {
            // The URL may hold a password in a place we cannot tell, so it is not logged.
            qWarning() << "RabbitController. invalid connection URL, not connecting. queue name:" << queue_name_;
            return;
        }
        address->ca_cert_file = ca_cert_file_;
        address->verify_peer = tls_verify_;
        settings.addresses.append(*address);
    }
    if (!queue_type_.isEmpty() && queue_type_ != "classic" && queue_type_ != "quorum") {
        qWarning() << "RabbitController. queue_type must be classic or quorum, not connecting. queue name:"
                   << queue_name_;
        return;
    }
    settings.queue = queue_name_.toUtf8();
    settings.queue_type = queue_type_.toUtf8();
    settings.exchange = exchange_name_.toUtf8();
    settings.binding_keys.append(routing_key_.toUtf8());
    for (const QString &key : additional_routing_keys_)
        settings.binding_keys.append(key.toUtf8());
    settings.heartbeat_seconds = heartbeat_seconds_;
    const QList<QByteArray> names = QList<QByteArray>{settings.queue, settings.exchange} + settings.binding_keys;
    if (!std::all_of(names.cbegin(), names.cend(), AmqpSession::fits_short_string)) {
        // The broker would refuse the declaration at every attempt.
        qWarning() << "RabbitController. queue name, exchange name or routing key over 255 bytes, not connecting."
                   << "queue name:" << queue_name_.left(255);
        return;
    }
    worker_ = std::make_unique<RabbitWorker>(settings);

    const RabbitWorker *worker = worker_.get();
    connect(worker, &RabbitWorker::connected, this, [this](quint64 generation, const QString &address) {
        live_generation_ = generation;
        ++connections_;
        address_ = address;
        amqp_connected();
    }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::connection_lost, this, [this] {
        live_generation_ = 0;
        queue_declared_ = false;
        address_.clear();
        amqp_disconnected();
    }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::declared, this, &RabbitController::amqp_declared, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::bound, this, &RabbitController::amqp_bound, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::consuming, this, [this] { queue_declared_ = true; }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::delivery_arrived, this, &RabbitController::messageReceived,
            Qt::QueuedConnection);
    worker_->request_connect();
}

void RabbitController::set_routing_key(const QString &key)
{
    if (!AmqpSession::fits_short_string(key.toUtf8())) {
        qWarning() << "RabbitController. routing key over 255 bytes, not replaced. queue name:" << queue_name_;
        return;
    }
    routing_key_ = key;
    if (worker_)
        worker_->set_first_binding_key(key.toUtf8());
}

void RabbitController::disconnect_from_host()
{
    if (worker_)
        worker_->request_disconnect();
}

bool RabbitController::isQueueDeclared() const
{
    return queue_declared_;
}

void RabbitController::set_ca_cert_file(const QString &path)
{
    ca_cert_file_ = path;
}

void RabbitController::set_tls_verify(bool verify)
{
    tls_verify_ = verify;
}

void RabbitController::set_queue_type(const QString &type)
{
    queue_type_ = type;
}

void RabbitController::set_heartbeat(int seconds)
{
    heartbeat_seconds_ = seconds;
}

RabbitController::Health RabbitController::health() const
{
    return {live_generation_ != 0, std::max(connections_ - 1, 0), address_};
}

void RabbitController::set_intake_paused(bool paused)
{
    if (paused == intake_paused_)
        return;
    intake_paused_ = paused;
    if (!paused)
        QMetaObject::invokeMethod(this, &RabbitController::messageReceived, Qt::QueuedConnection);
}

void RabbitController::send(const QByteArray &data, const QString &routing_key)
{
    qDebug() << "RabbitController::send()";
    if (!live_generation_) {
        qDebug() << "No connection!";
        return;
    }
    if (routing_key.isEmpty()) {
        qDebug() << "Empty routing key!!!! Not send!";
        return;
    }
    publish(data, routing_key);
}

void RabbitController::send(const QByteArray &data)
{
    if (!live_generation_) {
        qDebug() << "No connection!";
        return;
    }
    if (routing_key_.isEmpty())
        return;
    publish(data, routing_key_);
}

void RabbitController::amqp_connected()
{
    Q_EMIT connected();
}

void RabbitController::amqp_disconnected()
{
    qDebug() << "RabbitController. client amqp disconnected. queue name:" << queue_name_;
    Q_EMIT disconnected();
}

void RabbitController::amqp_declared()
{
    queue_declared_ = false;
}

void RabbitController::amqp_bound()
{
    qDebug() << "RabbitController::amqp_declared(). queue" << queue_name_ << "declared, bound() emited";
}

void RabbitController::messageReceived()
{
    if (!worker_ || intake_paused_)
        return;
    std::optional<RabbitWorker::Delivery> delivery = worker_->take_delivery();
    if (!delivery)
        return;
    if (DuplicateFilter::pass(delivery->routing_key, delivery->body))
        Q_EMIT data_received(delivery->body);
    // Only now: a crash while the receivers handled it leaves the message
    // with the broker, which delivers it again.
    worker_->ack(delivery->generation, delivery->tag);
    // One per turn of the event loop: the IEC 104 sockets are served in
    // between, so masters' acknowledgements keep the spontaneous queues
    // moving while a backlog is read.
    QMetaObject::invokeMethod(this, &RabbitController::messageReceived, Qt::QueuedConnection);
}

void RabbitController::publish(const QByteArray &data, const QString &routing_key)
{
    // The payload is text: it ends at the first zero byte.
    const int end = data.indexOf('\0');
    const QString text = QString::fromUtf8(end < 0 ? data : data.left(end));
    worker_->publish(live_generation_, routing_key.toUtf8(), text.toUtf8());
}
