#include "bus_listener.h"

#include <QtTest>

bool BusListener::ok(const char *what)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(client_.connection());
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    error_ = QStringLiteral("%1 failed (reply type %2)").arg(what).arg(int(reply.reply_type));
    return false;
}

bool BusListener::listen(const QString &exchange, const QString &routing_key, const QString &url,
                         const QString &vhost)
{
    if (!client_.connect(url, vhost)) {
        error_ = client_.lastError();
        return false;
    }
    amqp_connection_state_t conn = client_.connection();
    const amqp_channel_t channel = client_.channel();
    // Server-named, exclusive, deleted with the connection.
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(conn, channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!ok("queue.declare") || !declared)
        return false;
    queue_ = QByteArray(static_cast<const char *>(declared->queue.bytes), int(declared->queue.len));
    const QByteArray ex = exchange.toUtf8();
    const QByteArray key = routing_key.toUtf8();
    amqp_queue_bind(conn, channel, amqp_cstring_bytes(queue_.constData()),
                    amqp_cstring_bytes(ex.constData()), amqp_cstring_bytes(key.constData()),
                    amqp_empty_table);
    return ok("queue.bind");
}

QByteArray BusListener::take(int timeout_ms)
{
    amqp_connection_state_t conn = client_.connection();
    const amqp_channel_t channel = client_.channel();
    QByteArray body;
    const bool got = QTest::qWaitFor(
        [&] {
            const amqp_rpc_reply_t reply =
                amqp_basic_get(conn, channel, amqp_cstring_bytes(queue_.constData()), 1);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL
                || reply.reply.id != AMQP_BASIC_GET_OK_METHOD)
                return false;
            amqp_message_t message;
            if (amqp_read_message(conn, channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL)
                return false;
            body = QByteArray(static_cast<const char *>(message.body.bytes),
                              int(message.body.len));
            amqp_destroy_message(&message);
            return true;
        },
        timeout_ms);
    return got ? body : QByteArray();
}

int BusListener::pending()
{
    amqp_connection_state_t conn = client_.connection();
    const amqp_channel_t channel = client_.channel();
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(conn, channel, amqp_cstring_bytes(queue_.constData()), 1, 0, 1, 1,
                           amqp_empty_table);
    return ok("queue.declare passive") && declared ? int(declared->message_count) : -1;
}
