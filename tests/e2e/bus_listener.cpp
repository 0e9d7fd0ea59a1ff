#include "bus_listener.h"

#include <QtTest>

#include <amqp_tcp_socket.h>

namespace {
constexpr amqp_channel_t channel = 1;
}

BusListener::~BusListener()
{
    if (!conn_)
        return;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
}

bool BusListener::ok(const char *what)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    error_ = QStringLiteral("%1 failed (reply type %2)").arg(what).arg(int(reply.reply_type));
    return false;
}

bool BusListener::listen(const QString &exchange, const QString &routing_key, const QString &url,
                         const QString &vhost)
{
    QByteArray url_bytes = url.toUtf8();
    amqp_connection_info info;
    if (amqp_parse_url(url_bytes.data(), &info) != AMQP_STATUS_OK) {
        error_ = "bad URL";
        return false;
    }
    conn_ = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn_);
    if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
        error_ = "cannot reach the broker";
        return false;
    }
    const QByteArray vhost_bytes = vhost.toUtf8();
    const amqp_rpc_reply_t login = amqp_login(conn_, vhost_bytes.constData(), 0, 131072, 0,
                                              AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        error_ = "login failed";
        return false;
    }
    amqp_channel_open(conn_, channel);
    if (!ok("channel.open"))
        return false;
    // Server-named, exclusive, deleted with the connection.
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(conn_, channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!ok("queue.declare") || !declared)
        return false;
    queue_ = QByteArray(static_cast<const char *>(declared->queue.bytes), int(declared->queue.len));
    const QByteArray ex = exchange.toUtf8();
    const QByteArray key = routing_key.toUtf8();
    amqp_queue_bind(conn_, channel, amqp_cstring_bytes(queue_.constData()),
                    amqp_cstring_bytes(ex.constData()), amqp_cstring_bytes(key.constData()),
                    amqp_empty_table);
    return ok("queue.bind");
}

QByteArray BusListener::take(int timeout_ms)
{
    QByteArray body;
    const bool got = QTest::qWaitFor(
        [&] {
            const amqp_rpc_reply_t reply =
                amqp_basic_get(conn_, channel, amqp_cstring_bytes(queue_.constData()), 1);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL
                || reply.reply.id != AMQP_BASIC_GET_OK_METHOD)
                return false;
            amqp_message_t message;
            if (amqp_read_message(conn_, channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL)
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
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(conn_, channel, amqp_cstring_bytes(queue_.constData()), 1, 0, 1, 1,
                           amqp_empty_table);
    return ok("queue.declare passive") && declared ? int(declared->message_count) : -1;
}
