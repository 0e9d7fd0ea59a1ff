#pragma once

#include "amqp_address.h"
#include "bus_message.h"
#include "reconnect_backoff.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class AmqpSession;

// The thread that owns one AMQP connection: connects, declares and binds the
// queue, consumes, publishes and acknowledges, and reconnects with back-off
// when the connection is lost. The owner talks to it from its own thread
// without ever waiting for the network: requests go into a queue that wakes
// the thread, and the signals below reach the owner as queued calls.
//
// Every connection gets a new generation number. Publishes and acks carry
// the generation they were made for and are dropped when it is gone: a send
// made while disconnected never leaves later, and a delivery of a lost
// connection is delivered again by the broker rather than acknowledged.
class RabbitWorker : public QObject {
    Q_OBJECT
public:
    struct Settings {
        // Names the connection in log lines.
        QString name;
        // The broker's nodes: the first that answers is used, and after a
        // loss the next one is tried first.
        QList<AmqpAddress> addresses;
        QByteArray queue;
        // x-queue-type of the queue; empty for the broker's default.
        QByteArray queue_type;
        QByteArray exchange;
        QList<QByteArray> binding_keys;
        int heartbeat_seconds = 60;
        // Run on every payload on this thread; none leaves `decoded` empty.
        bus_message::Decoder decoder = nullptr;
    };
    struct Delivery {
        quint64 generation = 0;
        uint64_t tag = 0;
        QByteArray routing_key;
        QByteArray body;
        bus_message::Decoded decoded;
    };

    // Starts the thread, idle until request_connect().
    explicit RabbitWorker(const Settings &settings);
    // Stops the thread after it has sent the acks and publishes already
    // requested and closed the connection; cuts the connection short when
    // that takes longer than a moment (a broker that does not answer).
    ~RabbitWorker() override;

    void request_connect();
    // Replaces the first binding key from the next connection on.
    void set_first_binding_key(const QByteArray &key);
    // Closes the connection and stays disconnected until request_connect().
    void request_disconnect();
    void publish(quint64 generation, const QByteArray &routing_key, const QByteArray &body);
    // Acknowledges the delivery and every one before it.
    void ack(quint64 generation, uint64_t delivery_tag);
    // The oldest delivery not yet taken, if any. delivery_arrived() is
    // emitted again only after this has returned nothing or the last one.
    std::optional<Delivery> take_delivery();

Q_SIGNALS:
    // `address` is the node's, without the password.
    void attempting(const QString &address);
    void connected(quint64 generation, const QString &address);
    void declared();
    void bound();
    void consuming();
    void connection_lost();
    void delivery_arrived();
    // The broker has taken the acknowledgements of the connection's
    // deliveries up to `tag`.
    void acks_confirmed(quint64 generation, quint64 tag);

private:
    using Clock = std::chrono::steady_clock;
    struct Command {
        enum class Kind { connect, disconnect, publish, ack, first_binding_key };
        Command(Kind kind, quint64 generation = 0, uint64_t tag = 0, QByteArray routing_key = {},
                QByteArray body = {})
            : kind(kind), generation(generation), tag(tag), routing_key(std::move(routing_key)), body(std::move(body))
        {
        }
        Kind kind;
        quint64 generation;
        uint64_t tag;
        QByteArray routing_key;
        QByteArray body;
    };

    void post(Command command);
    void wake();
    void run();
    void execute(const Command &command);
    void finish(const std::deque<Command> &last_commands);
    void establish();
    void set_up_queue();
    void lose(const QString &why);
    // connection_lost(), once per outage, also when the first attempt fails.
    void report_down();
    void drop_session();
    void read_deliveries();
    // Signals the owner of the deliveries pushed since the last call, unless it knows already.
    void tell_owner(int &untold);
    // Sleeps until a request arrives, the socket is readable or the timeout ends.
    void wait(int socket_fd, std::chrono::milliseconds timeout);

    const Settings settings_;
    const int wake_fd_;

    std::mutex mutex_;  // guards the members up to thread_
    std::deque<Command> commands_;
    std::deque<Delivery> inbox_;
    bool delivery_signalled_ = false;  // the owner is told and has not emptied inbox_ yet
    bool stopping_ = false;
    int socket_fd_ = -1;  // so that the destructor can cut a blocking call short
    std::thread thread_;
    std::promise<void> finished_;

    // Used by the thread only.
    QList<QByteArray> binding_keys_;
    std::unique_ptr<AmqpSession> session_;
    quint64 generation_ = 0;
    bool want_connected_ = false;
    bool reported_down_ = false;
    int node_ = 0;       // the node connected to last
    int next_node_ = 0;  // the node tried first at the next attempt
    Clock::time_point next_attempt_;
    ReconnectBackoff backoff_;
};
