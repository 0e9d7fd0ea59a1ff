/*
 * Wraps one connection of the C AMQP client library. open() connects over TCP or TLS, logs in and
 * opens a consuming channel and a publishing channel; the declare, bind, consume, ack and publish
 * calls each send one method on one of those channels, and read() is polled to pull deliveries
 * frame by frame without blocking. Each ack is followed by a basic.qos whose qos-ok confirms it:
 * tags wait in awaiting_confirmation_, and each qos-ok moves the oldest into confirmed_tag_.
 * logged_in_ tells close() whether a connection.close is still owed; it is cleared when the broker
 * closes the connection.
 */
#include "amqp_session.h"

#include <QDebug>
#include <QFile>

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <limits>

namespace {

// Queues, consuming and acks use channel 1 and publishing uses channel 2. When the broker closes
// the publishing channel, handle_other_frame reopens it without touching consumption.
constexpr amqp_channel_t consume_channel = 1;
constexpr uint16_t prefetch_count = 256;
constexpr amqp_channel_t publish_channel = 2;
// AMQP short strings hold at most 255 bytes; the routing key must fit in one.
constexpr int short_string_max = 255;
// Kept by the broker across its restarts, on a durable queue.
constexpr uint8_t persistent = 2;
constexpr timeval connect_timeout{10, 0};
// Bounds every broker round trip, so that a hung broker cannot stall the
// connection's thread for longer than this.
constexpr timeval rpc_timeout{30, 0};

// No copy is made: the result points into data and is valid only while data lives unchanged.
amqp_bytes_t to_bytes(const QByteArray &data)
{
    return amqp_bytes_t{static_cast<size_t>(data.size()), const_cast<char *>(data.constData())};
}

// Copies, so the result stays valid after the library releases its frame buffers.
QByteArray from_bytes(amqp_bytes_t bytes)
{
    return QByteArray(static_cast<const char *>(bytes.bytes), static_cast<int>(bytes.len));
}

QString close_reason(uint16_t code, amqp_bytes_t text)
{
    return QStringLiteral("%1 %2").arg(code).arg(QString::fromUtf8(from_bytes(text)));
}

// A normal reply gives an empty string. For a server exception that closes the connection or the
// channel, the broker's code and text are shown; any other method shows its id in hex.
QString describe(const amqp_rpc_reply_t &reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return {};
    case AMQP_RESPONSE_NONE:
        return QStringLiteral("no reply from the broker");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return QString::fromLatin1(amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto *close = static_cast<const amqp_connection_close_t *>(reply.reply.decoded);
            return "connection closed by the broker: " + close_reason(close->reply_code, close->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto *close = static_cast<const amqp_channel_close_t *>(reply.reply.decoded);
            return "channel closed by the broker: " + close_reason(close->reply_code, close->reply_text);
        }
        return QStringLiteral("unexpected method 0x%1 from the broker").arg(reply.reply.id, 0, 16);
    }
    return QStringLiteral("unknown reply");
}

// error may be null. It always returns false, so callers can write return fail(...).
bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

AmqpSession::AmqpSession() : conn_(amqp_new_connection()) {}

AmqpSession::~AmqpSession()
{
    amqp_destroy_connection(conn_);
}

bool AmqpSession::open(const AmqpAddress &address, int heartbeat_seconds, QString *error)
{
    amqp_socket_t *socket = address.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
    if (!socket)
        return fail(error, QStringLiteral("cannot create a socket"));
    if (address.tls) {
        // Peer and host-name checks both follow verify_peer.
        amqp_ssl_socket_set_verify_peer(socket, address.verify_peer);
        amqp_ssl_socket_set_verify_hostname(socket, address.verify_peer);
    }
    if (address.tls && address.verify_peer) {
        // With verification on, an empty ca_cert_file loads OpenSSL's default CA paths into the
        // socket's context; otherwise the named file is loaded.
        if (address.ca_cert_file.isEmpty()) {
            auto *context = static_cast<SSL_CTX *>(amqp_ssl_socket_get_context(socket));
            if (SSL_CTX_set_default_verify_paths(context) != 1)
                return fail(error, QStringLiteral("cannot load the system CA store"));
        } else if (amqp_ssl_socket_set_cacert(socket, QFile::encodeName(address.ca_cert_file).constData())
                   != AMQP_STATUS_OK) {
            return fail(error, "cannot read the CA certificate file " + address.ca_cert_file);
        }
    }

    // The connect is bounded by 10 s; after it, every RPC round trip is bounded by rpc_timeout.
    const int status = amqp_socket_open_noblock(socket, address.host.constData(), address.port, &connect_timeout);
    if (status != AMQP_STATUS_OK)
        return fail(error, QString::fromLatin1(amqp_error_string2(status)));
    amqp_set_rpc_timeout(conn_, &rpc_timeout);

    // Login asks for channel_max 0, the default frame size and the given heartbeat, using PLAIN.
    // logged_in_ is set only on success, and it stays set if a channel open fails below, so
    // close() still closes the connection.
    const amqp_rpc_reply_t login = amqp_login(conn_, address.vhost.constData(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                              heartbeat_seconds, AMQP_SASL_METHOD_PLAIN,
                                              address.user.constData(), address.password.constData());
    if (login.reply_type != AMQP_RESPONSE_NORMAL)
        return fail(error, "login refused: " + describe(login));
    logged_in_ = true;

    amqp_channel_open(conn_, consume_channel);
    if (!check_reply("channel open", error))
        return false;
    amqp_channel_open(conn_, publish_channel);
    return check_reply("channel open", error);
}

void AmqpSession::close()
{
    // Clearing the flag first makes a second close() do nothing.
    if (!logged_in_)
        return;
    logged_in_ = false;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
}

bool AmqpSession::declare_exchange(const QByteArray &name, const QByteArray &type, QString *error)
{
    // The exchange is declared non-passive, durable, not auto-deleted and not internal, on the
    // publishing channel.
    amqp_exchange_declare(conn_, publish_channel, to_bytes(name), to_bytes(type), false, true, false, false,
                          amqp_empty_table);
    return check_reply("exchange declare", error);
}

bool AmqpSession::declare_queue(const QByteArray &name, const QByteArray &queue_type, QString *error)
{
    // The x-queue-type argument is sent only for a non-empty queue_type. type_entry lives on the
    // stack and is used only during the call. The queue itself is durable, not exclusive and not
    // auto-deleted.
    amqp_table_entry_t type_entry{amqp_cstring_bytes("x-queue-type"), {}};
    type_entry.value.kind = AMQP_FIELD_KIND_UTF8;
    type_entry.value.value.bytes = to_bytes(queue_type);
    const amqp_table_t arguments =
        queue_type.isEmpty() ? amqp_empty_table : amqp_table_t{1, &type_entry};
    amqp_queue_declare(conn_, consume_channel, to_bytes(name), false, true, false, false, arguments);
    return check_reply("queue declare", error);
}

bool AmqpSession::declare_temporary_queue(QByteArray *name, QString *error)
{
    // An empty name lets the broker name the queue: not durable, exclusive and auto-deleted. ok is
    // read only after check_reply succeeds.
    const amqp_queue_declare_ok_t *ok =
        amqp_queue_declare(conn_, consume_channel, amqp_empty_bytes, false, false, true, true, amqp_empty_table);
    if (!check_reply("queue declare", error))
        return false;
    *name = from_bytes(ok->queue);
    return true;
}

bool AmqpSession::bind_queue(const QByteArray &queue, const QByteArray &exchange, const QByteArray &key,
                             QString *error)
{
    amqp_queue_bind(conn_, consume_channel, to_bytes(queue), to_bytes(exchange), to_bytes(key), amqp_empty_table);
    return check_reply("queue bind", error);
}

bool AmqpSession::consume(const QByteArray &queue, QString *error)
{
    // Deliveries are acknowledged once handled; past this many unacknowledged
    // ones a backlog stays with the broker instead of in our memory.
    amqp_basic_qos(conn_, consume_channel, 0, prefetch_count, false);
    if (!check_reply("qos", error))
        return false;
    // An empty consumer tag lets the broker choose one; no_ack is false, so every delivery waits
    // for ack().
    amqp_basic_consume(conn_, consume_channel, to_bytes(queue), amqp_empty_bytes, false, false, false,
                       amqp_empty_table);
    return check_reply("consume", error);
}

bool AmqpSession::ack(uint64_t delivery_tag, QString *error)
{
    // multiple=true acknowledges every delivery up to delivery_tag. The qos is sent without
    // waiting for its answer; read() later returns confirmed for it, and the tags are matched
    // oldest first.
    int status = amqp_basic_ack(conn_, consume_channel, delivery_tag, true);
    if (status == AMQP_STATUS_OK) {
        // Unchanged settings: its answer only tells that the ack was taken.
        amqp_basic_qos_t qos{0, prefetch_count, false};
        status = amqp_send_method(conn_, consume_channel, AMQP_BASIC_QOS_METHOD, &qos);
    }
    if (status != AMQP_STATUS_OK)
        return fail(error, "ack: " + QString::fromLatin1(amqp_error_string2(status)));
    awaiting_confirmation_.push_back(delivery_tag);
    return true;
}

bool AmqpSession::fits_short_string(const QByteArray &text)
{
    return text.size() <= short_string_max;
}

AmqpSession::Publish AmqpSession::publish(const QByteArray &exchange, const QByteArray &routing_key,
                                          const QByteArray &body, QString *error)
{
    // A routing key that is too long is refused before anything is encoded.
    if (!fits_short_string(routing_key)) {
        fail(error, QStringLiteral("routing key of %1 bytes, at most %2").arg(routing_key.size()).arg(short_string_max));
        return Publish::refused;
    }
    amqp_basic_properties_t properties{};
    // Content type, encoding and delivery mode are marked present; mandatory and immediate are
    // false.
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.content_encoding = amqp_cstring_bytes("UTF-8");
    properties.delivery_mode = persistent;
    const int status = amqp_basic_publish(conn_, publish_channel, to_bytes(exchange), to_bytes(routing_key),
                                          false, false, &properties, to_bytes(body));
    if (status == AMQP_STATUS_OK)
        return Publish::sent;
    fail(error, "publish: " + QString::fromLatin1(amqp_error_string2(status)));
    // These fail while the frame is encoded, before anything is sent.
    const bool unsent = status == AMQP_STATUS_BAD_AMQP_DATA || status == AMQP_STATUS_INVALID_PARAMETER
        || status == AMQP_STATUS_TABLE_TOO_BIG;
    // refused means the frame never left this process; failed means the state of the connection is
    // not known.
    return unsent ? Publish::refused : Publish::failed;
}

// Reads the deliveries frame by frame: the library's message reader gives
// each message a memory pool of its own, a zeroed page allocated and freed
// per delivery, and copies the names again; here the body is copied once.
AmqpSession::Read AmqpSession::read(Delivery *delivery, QString *error)
{
    // Frees the library's frame memory from earlier reads. read() copies everything it keeps
    // (routing key, body) before it reads the next frame.
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t frame;
    // Not zero: with a zero timeout the library never notices missed heartbeats.
    const timeval no_wait{0, 1};
    // A 1 µs wait, so the call returns almost at once when no frame is buffered.
    const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &no_wait);
    if (status == AMQP_STATUS_TIMEOUT)
        return Read::idle;
    if (status != AMQP_STATUS_OK) {
        fail(error, QString::fromLatin1(amqp_error_string2(status)));
        return Read::failed;
    }
    // Anything other than basic.deliver on the consuming channel goes to handle_other_frame, and
    // its idle, confirmed or failed result is returned unchanged.
    if (frame.channel != consume_channel || frame.frame_type != AMQP_FRAME_METHOD
        || frame.payload.method.id != AMQP_BASIC_DELIVER_METHOD)
        return handle_other_frame(frame, error);
    const auto *deliver = static_cast<const amqp_basic_deliver_t *>(frame.payload.method.decoded);
    delivery->tag = deliver->delivery_tag;
    delivery->routing_key = from_bytes(deliver->routing_key);
    delivery->redelivered = deliver->redelivered;
    return read_content(delivery, error) ? Read::delivery : Read::failed;
}

// The next frame of the consuming channel, within the round-trip bound; frames
// of the other channels that come first are handled on the way.
bool AmqpSession::wait_consume_frame(amqp_frame_t *frame, QString *error)
{
    for (;;) {
        // Each wait is bounded by rpc_timeout, and a timeout counts as a failure here. Frames of
        // other channels, such as a close of the publishing channel, are handled and the loop goes
        // on.
        const int status = amqp_simple_wait_frame_noblock(conn_, frame, &rpc_timeout);
        if (status != AMQP_STATUS_OK)
            return fail(error, "delivery content: " + QString::fromLatin1(amqp_error_string2(status)));
        if (frame->channel == consume_channel)
            return true;
        if (handle_other_frame(*frame, error) == Read::failed)
            return false;
    }
}

// The content header and body frames that follow a basic.deliver.
bool AmqpSession::read_content(Delivery *delivery, QString *error)
{
    amqp_frame_t frame;
    if (!wait_consume_frame(&frame, error))
        return false;
    if (frame.frame_type != AMQP_FRAME_HEADER)
        return fail(error, QStringLiteral("delivery content: frame type %1 instead of the header")
                               .arg(frame.frame_type));
    const uint64_t size = frame.payload.properties.body_size;
    // QByteArray sizes are int, so larger bodies are rejected.
    if (size > uint64_t(std::numeric_limits<int>::max()))
        return fail(error, QStringLiteral("delivery of %1 bytes, too large to hold").arg(size));
    delivery->body.clear();
    delivery->body.reserve(int(size));
    // A body size of 0 skips the loop. Fragments must add up exactly: with a size of 300,
    // fragments of 200 and then 150 fail on the second fragment.
    while (uint64_t(delivery->body.size()) < size) {
        if (!wait_consume_frame(&frame, error))
            return false;
        if (frame.frame_type != AMQP_FRAME_BODY)
            return fail(error, QStringLiteral("delivery content: frame type %1 instead of the body")
                                   .arg(frame.frame_type));
        const amqp_bytes_t fragment = frame.payload.body_fragment;
        if (uint64_t(delivery->body.size()) + fragment.len > size)
            return fail(error, QStringLiteral("delivery content: body longer than its header's %1 bytes").arg(size));
        delivery->body.append(static_cast<const char *>(fragment.bytes), int(fragment.len));
    }
    return true;
}

AmqpSession::Read AmqpSession::handle_other_frame(const amqp_frame_t &frame, QString *error)
{
    // Frames that are not methods, such as heartbeats, are ignored.
    if (frame.frame_type != AMQP_FRAME_METHOD)
        return Read::idle;

    switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto *close = static_cast<const amqp_channel_close_t *>(frame.payload.method.decoded);
        const QString why = close_reason(close->reply_code, close->reply_text);
        amqp_channel_close_ok_t close_ok{};
        // Every channel.close gets its close-ok. Only the publishing channel is reopened; a closed
        // consuming channel is fatal.
        amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        if (frame.channel == publish_channel) {
            qWarning() << "RabbitController. publish refused by the broker:" << why;
            amqp_channel_open(conn_, publish_channel);
            return check_reply("channel open", error) ? Read::idle : Read::failed;
        }
        fail(error, "channel closed by the broker: " + why);
        return Read::failed;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto *close = static_cast<const amqp_connection_close_t *>(frame.payload.method.decoded);
        fail(error, "connection closed by the broker: " + close_reason(close->reply_code, close->reply_text));
        amqp_connection_close_ok_t close_ok{};
        // close-ok goes on channel 0. Clearing logged_in_ keeps close() from sending anything
        // more.
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
        logged_in_ = false;
        return Read::failed;
    }
    case AMQP_BASIC_QOS_OK_METHOD:
        // A qos-ok with no ack waiting, or on another channel, is ignored.
        if (frame.channel != consume_channel || awaiting_confirmation_.empty())
            return Read::idle;
        confirmed_tag_ = awaiting_confirmation_.front();
        awaiting_confirmation_.pop_front();
        return Read::confirmed;
    case AMQP_BASIC_CANCEL_METHOD:
        fail(error, QStringLiteral("consumer cancelled by the broker"));
        return Read::failed;
    case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t message;
        // The returned message is read off the wire and dropped, so the frame stream stays in
        // step.
        const amqp_rpc_reply_t reply = amqp_read_message(conn_, frame.channel, &message, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            fail(error, describe(reply));
            return Read::failed;
        }
        amqp_destroy_message(&message);
        return Read::idle;
    }
    default:
        return Read::idle;
    }
}

bool AmqpSession::has_buffered_input() const
{
    // True when the library already holds frames or bytes. A caller waiting on socket_fd() would
    // get no readiness for that data, so read() should be called again first.
    return amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
}

int AmqpSession::socket_fd() const
{
    return amqp_get_sockfd(conn_);
}

// Reads the reply to the last RPC. A connection.close from the broker also clears logged_in_, so
// close() will not send another.
bool AmqpSession::check_reply(const char *what, QString *error)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD)
        logged_in_ = false;
    return fail(error, QString::fromLatin1(what) + ": " + describe(reply));
}
