#include "rabbit_controller.h"

#include "amqp_address.h"
#include "amqp_session.h"
#include "duplicate_filter.h"
#include "rabbit_worker.h"
#include "trace_log.h"

#include <QDebug>

#include <algorithm>

namespace {

// Handled deliveries are acknowledged together, at the latest after this
// many (well below the prefetch, so the broker keeps sending) or this long
// after the last one, when no delivery waits.
constexpr int ack_batch = 64;
constexpr int ack_delay_ms = 5;
constexpr int deliveries_per_turn = 16;

} // namespace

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
    ack_timer_.setSingleShot(true);
    ack_timer_.setInterval(ack_delay_ms);
    connect(&ack_timer_, &QTimer::timeout, this, &RabbitController::acknowledge_handled);
}

RabbitController::~RabbitController()
{
    // What was handled is acknowledged before the connection closes, or
    // the broker would deliver it again.
    if (worker_)
        acknowledge_handled();
}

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
    settings.decoder = decoder_;
    const QList<QByteArray> names = QList<QByteArray>{settings.queue, settings.exchange} + settings.binding_keys;
    if (!std::all_of(names.cbegin(), names.cend(), AmqpSession::fits_short_string)) {
        // The broker would refuse the declaration at every attempt.
        qWarning() << "RabbitController. queue name, exchange name or routing key over 255 bytes, not connecting."
                   << "queue name:" << queue_name_.left(255);
        return;
    }
    worker_ = std::make_unique<RabbitWorker>(settings);

    const RabbitWorker *worker = worker_.get();
    connect(worker, &RabbitWorker::attempting, this, [this](const QString &address) { address_ = address; },
            Qt::QueuedConnection);
    connect(worker, &RabbitWorker::connected, this, [this](quint64 generation, const QString &address) {
        live_generation_ = generation;
        ++connections_;
        address_ = address;
        amqp_connected();
    }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::connection_lost, this, [this] {
        live_generation_ = 0;
        queue_declared_ = false;
        unacknowledged_ = 0;
        amqp_disconnected();
    }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::declared, this, &RabbitController::amqp_declared, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::bound, this, &RabbitController::amqp_bound, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::consuming, this, [this] { queue_declared_ = true; }, Qt::QueuedConnection);
    connect(worker, &RabbitWorker::delivery_arrived, this, &RabbitController::messageReceived,
            Qt::QueuedConnection);
    connect(worker, &RabbitWorker::acks_confirmed, this,
            [this](quint64 generation, quint64 tag) { redeliveries_.confirmed(generation, tag); },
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
    if (!worker_)
        return;
    acknowledge_handled();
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
    if (paused)
        acknowledge_handled();
    else
        QMetaObject::invokeMethod(this, &RabbitController::messageReceived, Qt::QueuedConnection);
}

void RabbitController::set_decoder(bus_message::Decoder decoder)
{
    decoder_ = decoder;
}

void RabbitController::send(const QByteArray &data, const QString &routing_key)
{
    qCDebug(bus_trace) << "RabbitController::send()";
    if (!live_generation_) {
        qWarning() << "No connection!";
        return;
    }
    if (routing_key.isEmpty()) {
        qWarning() << "Empty routing key!!!! Not send!";
        return;
    }
    publish(data, routing_key);
}

void RabbitController::send(const QByteArray &data)
{
    if (!live_generation_) {
        qWarning() << "No connection!";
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
    // A few deliveries per turn of the event loop: the IEC 104 sockets are
    // served in between, so masters' acknowledgements keep the spontaneous
    // queues moving while a backlog is read, and the frames of the turn
    // leave in one write per socket.
    for (int i = 0; i < deliveries_per_turn; ++i) {
        if (!worker_ || intake_paused_)
            return;
        std::optional<RabbitWorker::Delivery> delivery = worker_->take_delivery();
        if (!delivery) {
            if (unacknowledged_ && !ack_timer_.isActive())
                ack_timer_.start();
            return;
        }
        handle(*delivery);
    }
    QMetaObject::invokeMethod(this, &RabbitController::messageReceived, Qt::QueuedConnection);
}

void RabbitController::handle(const RabbitWorker::Delivery &delivery)
{
    if (delivery.generation != handled_generation_)
        acknowledge_handled();
    if (!redeliveries_.pass(delivery.body, delivery.generation, delivery.tag)) {
        qCDebug(bus_trace) << "RabbitController. delivered again after a lost connection, handled before. queue name:"
                           << queue_name_;
    } else if (DuplicateFilter::pass(delivery.routing_key, delivery.body)) {
        Q_EMIT data_received(delivery.body);
        if (decoder_)
            Q_EMIT message_received(delivery.decoded);
    }
    // Acknowledged only once handled: a crash while the receivers handled it
    // leaves the message with the broker, which delivers it again.
    handled_generation_ = delivery.generation;
    handled_tag_ = delivery.tag;
    if (++unacknowledged_ >= ack_batch)
        acknowledge_handled();
}

void RabbitController::acknowledge_handled()
{
    ack_timer_.stop();
    if (!unacknowledged_)
        return;
    unacknowledged_ = 0;
    // Deliveries are handled in order, so this one's tag stands for all
    // before it too.
    worker_->ack(handled_generation_, handled_tag_);
}

void RabbitController::publish(const QByteArray &data, const QString &routing_key)
{
    // The payload is text: it ends at the first zero byte.
    const int end = data.indexOf('\0');
    const QString text = QString::fromUtf8(end < 0 ? data : data.left(end));
    worker_->publish(live_generation_, routing_key.toUtf8(), text.toUtf8());
}
