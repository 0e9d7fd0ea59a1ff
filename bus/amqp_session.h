#pragma once

#include "amqp_address.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>

struct amqp_connection_state_t_;
struct amqp_frame_t_;

// One logged-in AMQP connection on rabbitmq-c, used from one thread only.
// Channel 1 consumes, channel 2 publishes, so that a refused publish (the
// broker closes the channel) does not stop the consumer. Every call returns
// false (or Read::failed) with a reason once the connection is unusable; the
// owner then drops the session.
class AmqpSession {
public:
    struct Delivery {
        uint64_t tag = 0;
        QByteArray routing_key;
        QByteArray body;
        bool redelivered = false;
    };
    // confirmed: the broker has taken the acknowledgements up to confirmed_tag().
    enum class Read { delivery, confirmed, idle, failed };
    // refused: this message cannot be sent as it is; the connection is unharmed.
    enum class Publish { sent, refused, failed };

    // Names, routing keys and header texts are AMQP short strings.
    static bool fits_short_string(const QByteArray &text);

    AmqpSession();
    ~AmqpSession();
    AmqpSession(const AmqpSession &) = delete;
    AmqpSession &operator=(const AmqpSession &) = delete;

    // Connects, logs in with the given heartbeat and opens both channels.
    bool open(const AmqpAddress &address, int heartbeat_seconds, QString *error);
    // Closes channels and connection with the broker's consent.
    void close();

    bool declare_exchange(const QByteArray &name, const QByteArray &type, QString *error);
    // A durable queue; of the given x-queue-type ("quorum", say) unless empty.
    bool declare_queue(const QByteArray &name, const QByteArray &queue_type, QString *error);
    // A queue named by the broker, gone with the connection; its name in *name.
    bool declare_temporary_queue(QByteArray *name, QString *error);
    bool bind_queue(const QByteArray &queue, const QByteArray &exchange, const QByteArray &key,
                    QString *error);
    // Consumes with explicit acknowledgements.
    bool consume(const QByteArray &queue, QString *error);
    // Acknowledges the delivery and every one before it (AMQP's multiple),
    // and asks the broker to confirm that it took the acknowledgement.
    bool ack(uint64_t delivery_tag, QString *error);
    uint64_t confirmed_tag() const { return confirmed_tag_; }
    // Sends the body as persistent text/plain UTF-8, neither mandatory nor
    // immediate.
    Publish publish(const QByteArray &exchange, const QByteArray &routing_key, const QByteArray &body,
                    QString *error);

    // Takes the next delivery without waiting; sends and checks heartbeats.
    // A publish refused by the broker is logged and its channel reopened.
    Read read(Delivery *delivery, QString *error);
    // True while input is buffered that a poll() on the socket would not show.
    bool has_buffered_input() const;
    int socket_fd() const;

private:
    bool check_reply(const char *what, QString *error);
    Read handle_other_frame(const amqp_frame_t_ &frame, QString *error);
    bool wait_consume_frame(amqp_frame_t_ *frame, QString *error);
    bool read_content(Delivery *delivery, QString *error);

    amqp_connection_state_t_ *conn_ = nullptr;
    bool logged_in_ = false;
    // Acknowledged tags, each awaiting the broker's answer to the basic.qos
    // sent behind it: the broker answers a channel's methods in order.
    std::deque<uint64_t> awaiting_confirmation_;
    uint64_t confirmed_tag_ = 0;
};
