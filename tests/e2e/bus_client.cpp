#include "bus_client.h"

#include <amqp_tcp_socket.h>

#include <utility>
#include <vector>

BusClient::~BusClient()
{
    if (!conn_)
        return;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
}

bool BusClient::check(amqp_rpc_reply_t reply, const char *what)
{
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    error_ = QStringLiteral("%1 failed (reply type %2)").arg(what).arg(int(reply.reply_type));
    return false;
}

bool BusClient::openChannel()
{
    ++channel_;
    amqp_channel_open(conn_, channel_);
    return check(amqp_get_rpc_reply(conn_), "channel.open");
}

bool BusClient::connect(const QString &url, const QString &vhost)
{
    QByteArray url_bytes = url.toUtf8();
    amqp_connection_info info;
    amqp_default_connection_info(&info);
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
    if (!check(amqp_login(conn_, vhost_bytes.constData(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                          info.user, info.password),
               "login"))
        return false;
    return openChannel();
}

bool BusClient::publish(const QString &exchange, const QString &routing_key,
                        const QByteArray &body)
{
    const QByteArray ex = exchange.toUtf8();
    const QByteArray key = routing_key.toUtf8();
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    amqp_bytes_t payload{size_t(body.size()), const_cast<char *>(body.constData())};
    const int status = amqp_basic_publish(conn_, channel_, amqp_cstring_bytes(ex.constData()),
                                          amqp_cstring_bytes(key.constData()), 0, 0, &props,
                                          payload);
    if (status != AMQP_STATUS_OK) {
        error_ = QString::fromUtf8(amqp_error_string2(status));
        return false;
    }
    return true;
}

const amqp_queue_declare_ok_t *BusClient::declarePassive(const QByteArray &name, bool &channel_ok)
{
    channel_ok = true;
    const amqp_queue_declare_ok_t *ok = amqp_queue_declare(
        conn_, channel_, amqp_cstring_bytes(name.constData()), 1, 1, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL)
        return ok;
    // No such queue; the broker closed the channel.
    amqp_channel_close_ok_t close_ok{};
    amqp_send_method(conn_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    channel_ok = openChannel();
    return nullptr;
}

bool BusClient::purge(const QString &queue)
{
    const QByteArray name = queue.toUtf8();
    bool channel_ok = false;
    if (!declarePassive(name, channel_ok))
        return channel_ok; // nothing to purge
    amqp_queue_purge(conn_, channel_, amqp_cstring_bytes(name.constData()));
    return check(amqp_get_rpc_reply(conn_), "queue.purge");
}

int BusClient::consumers(const QString &queue)
{
    bool channel_ok = false;
    const amqp_queue_declare_ok_t *ok = declarePassive(queue.toUtf8(), channel_ok);
    return ok ? int(ok->consumer_count) : 0;
}

QByteArray bus_defaults::settings_ini()
{
    QByteArray ini;
    for (const auto &[group, queue] : {std::pair{"rabbit_data_to_scada", scada_queue},
                                       std::pair{"rabbit_events_to_scada_and_app_send_settings",
                                                 settings_queue}}) {
        ini += QByteArray("[") + group + "]\nconn_path=amqp://guest:guest@localhost/\nvhost=/api\n"
               + "queue_name=" + queue + "\n";
    }
    return ini;
}
