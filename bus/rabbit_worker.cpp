/*
 * Runs one AMQP connection on a thread of its own. Calls from the owner only queue a Command under
 * the mutex and write the eventfd, so they never wait for the network. run() takes the queued
 * commands, executes them, then either connects when an attempt is due or sleeps on the socket and
 * the eventfd before reading deliveries. Deliveries are decoded here, queued in inbox_ and
 * announced with one signal until take_delivery() empties the inbox. Each connection raises
 * generation_, and a publish or ack made for an older generation is dropped.
 */
#include "rabbit_worker.h"

#include "amqp_session.h"

#include <QDebug>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Well below the heartbeat, so that heartbeats go out in time while idle.
constexpr std::chrono::milliseconds idle_poll{1000};
// Deliveries read in one go before requests (acks, publishes) get their turn.
constexpr int deliveries_per_round = 64;
// How many deliveries are pushed before the owner is told, while more keep arriving in the same
// round.
constexpr int deliveries_per_wake = 8;
// How long the owner waits at destruction for a polite close.
constexpr std::chrono::seconds stop_grace{2};

} // namespace

RabbitWorker::RabbitWorker(const Settings &settings)
    : settings_(settings), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), binding_keys_(settings.binding_keys)
{
    // Started in the body, so every member, including those declared after thread_, is initialised
    // before run() reads it.
    thread_ = std::thread([this] { run(); });
}

RabbitWorker::~RabbitWorker()
{
    // finish() sets this promise once the thread has closed the connection.
    std::future<void> finished = finished_.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    // After stop_grace (2 s) the socket is shut down, so that a blocking call in the session fails
    // and the thread can reach finish(). This happens under the mutex because the thread writes
    // socket_fd_ under it.
    if (finished.wait_for(stop_grace) == std::future_status::timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket_fd_ >= 0)
            ::shutdown(socket_fd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(wake_fd_);
}

void RabbitWorker::request_connect()
{
    post(Command(Command::Kind::connect));
}

void RabbitWorker::set_first_binding_key(const QByteArray &key)
{
    post(Command(Command::Kind::first_binding_key, 0, 0, key));
}

void RabbitWorker::request_disconnect()
{
    post(Command(Command::Kind::disconnect));
}

// `generation` is the one reported by connected(); any other is dropped in execute().
void RabbitWorker::publish(quint64 generation, const QByteArray &routing_key, const QByteArray &body)
{
    post(Command(Command::Kind::publish, generation, 0, routing_key, body));
}

void RabbitWorker::ack(quint64 generation, uint64_t delivery_tag)
{
    post(Command(Command::Kind::ack, generation, delivery_tag));
}

std::optional<RabbitWorker::Delivery> RabbitWorker::take_delivery()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the flag on empty lets the next tell_owner() emit delivery_arrived() again. For
    // example, the owner takes three of three: the third take empties the inbox and clears the
    // flag.
    if (inbox_.empty()) {
        delivery_signalled_ = false;
        return std::nullopt;
    }
    Delivery delivery = std::move(inbox_.front());
    inbox_.pop_front();
    if (inbox_.empty())
        delivery_signalled_ = false;
    return delivery;
}

void RabbitWorker::post(Command command)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(command));
    }
    wake();
}

// Several writes before a read add up in the counter and wake poll() once.
void RabbitWorker::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void RabbitWorker::run()
{
    for (;;) {
        std::deque<Command> commands;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
            commands.swap(commands_);
        }
        // The commands taken in this round go to finish(), which keeps only acks and publishes.
        if (stopping)
            return finish(commands);
        for (const Command &command : commands)
            execute(command);

        if (!session_) {
            const auto now = Clock::now();
            // A connect command sets next_attempt_ to now, so the attempt happens in the same
            // round.
            if (want_connected_ && now >= next_attempt_)
                establish();
            else if (want_connected_)
                wait(-1, std::chrono::ceil<std::chrono::milliseconds>(next_attempt_ - now));
            else
                wait(-1, idle_poll);
            continue;
        }
        // Input the session has already buffered is invisible to poll() on the socket, so the
        // sleep is skipped.
        if (!session_->has_buffered_input())
            wait(session_->socket_fd(), idle_poll);
        read_deliveries();
    }
}

void RabbitWorker::finish(const std::deque<Command> &last_commands)
{
    // Messages already handled are acknowledged, and requested publishes
    // leave, before the connection ends.
    for (const Command &command : last_commands) {
        if (command.kind == Command::Kind::ack || command.kind == Command::Kind::publish)
            execute(command);
    }
    // A polite close that can block; the destructor's shutdown cuts it short.
    if (session_)
        session_->close();
    drop_session();
    finished_.set_value();
}

void RabbitWorker::execute(const Command &command)
{
    // Example: a publish made under generation 3 after a reconnect to generation 4 is not current
    // and is dropped with a warning.
    const bool current = session_ && command.generation == generation_;
    switch (command.kind) {
    case Command::Kind::connect:
        want_connected_ = true;
        next_attempt_ = Clock::now();
        break;
    case Command::Kind::first_binding_key:
        // Used by the next set_up_queue(); the bindings of the present connection stay.
        binding_keys_.first() = command.routing_key;
        break;
    case Command::Kind::disconnect:
        want_connected_ = false;
        if (session_) {
            session_->close();
            drop_session();
            report_down();
        }
        break;
    case Command::Kind::publish: {
        if (!current) {
            qWarning() << "No connection!";
            break;
        }
        QString error;
        switch (session_->publish(settings_.exchange, command.routing_key, command.body, &error)) {
        case AmqpSession::Publish::sent:
            break;
        case AmqpSession::Publish::refused:
            // Only this message is lost, never the connection: what is
            // being consumed goes on and is acknowledged.
            qWarning() << "RabbitController. message not published, dropped:" << error;
            break;
        case AmqpSession::Publish::failed:
            // A failed publish loses the whole connection and schedules a reconnect with back-off.
            lose(error);
            break;
        }
        break;
    }
    case Command::Kind::ack: {
        // An ack for a lost connection cannot be given: the broker delivers
        // that message again.
        QString error;
        // An ack that is not current is skipped silently.
        if (current && !session_->ack(command.tag, &error))
            lose(error);
        break;
    }
    }
}

void RabbitWorker::establish()
{
    // Each node is tried once, starting at next_node_. With 3 nodes and next_node_ 2 the order is
    // 2, 0, 1.
    const int nodes = settings_.addresses.size();
    for (int tried = 0; tried < nodes; ++tried) {
        const int node = (next_node_ + tried) % nodes;
        const AmqpAddress &address = settings_.addresses[node];
        Q_EMIT attempting(address.redacted());
        auto session = std::make_unique<AmqpSession>();
        QString error;
        if (session->open(address, settings_.heartbeat_seconds, &error)) {
            if (address.tls && !address.verify_peer)
                qWarning() << "RabbitController." << settings_.name << "certificate of" << address.redacted()
                           << "accepted without verification (tls_verify=false)";
            node_ = node;
            // Advancing past the node in use makes a reconnect after a loss try a different node
            // first.
            next_node_ = (node + 1) % nodes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                socket_fd_ = session->socket_fd();
                session_ = std::move(session);
            }
            // Raised only after session_ is set, so every delivery read from now on carries the
            // new number.
            ++generation_;
            reported_down_ = false;
            Q_EMIT connected(generation_, address.redacted());
            // This can lose the connection at once, in which case connection_lost() follows
            // connected().
            set_up_queue();
            return;
        }
        if (tried + 1 < nodes) {
            qWarning() << "RabbitController." << settings_.name << "cannot connect to" << address.redacted()
                     << "error:" << error << "trying the next node";
            continue;
        }
        // Back-off is taken only once every node has failed, not per node.
        const auto wait = backoff_.next();
        qWarning() << "RabbitController." << settings_.name << "cannot connect to" << address.redacted()
                 << "error:" << error << "next attempt in ms:" << wait.count();
        next_attempt_ = Clock::now() + wait;
    }
    // Reached only when every node failed.
    report_down();
}

// Declares the queue, binds every key, then consumes; any failure loses the connection. The
// back-off is reset only after consuming starts, so a broker that accepts the connection but
// refuses the queue still sees waits of 500, 1000, 2000 ms and so on, up to 10000 ms.
void RabbitWorker::set_up_queue()
{
    QString error;
    if (!session_->declare_queue(settings_.queue, settings_.queue_type, &error))
        return lose(error);
    Q_EMIT declared();
    for (const QByteArray &key : binding_keys_) {
        if (!session_->bind_queue(settings_.queue, settings_.exchange, key, &error))
            return lose(error);
        Q_EMIT bound();
    }
    if (!session_->consume(settings_.queue, &error))
        return lose(error);
    Q_EMIT consuming();
    backoff_.reset();
}

void RabbitWorker::lose(const QString &why)
{
    drop_session();
    const auto wait = backoff_.next();
    next_attempt_ = Clock::now() + wait;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While stopping there is no log line and no signal; the thread is ending.
        if (stopping_)
            return;
    }
    qWarning() << "RabbitController." << settings_.name << "connection to" << settings_.addresses[node_].redacted()
             << "lost:" << why
             << "next attempt in ms:" << wait.count();
    report_down();
}

void RabbitWorker::report_down()
{
    if (reported_down_)
        return;
    reported_down_ = true;
    Q_EMIT connection_lost();
}

// Under the mutex because the destructor reads socket_fd_ and take_delivery() reads inbox_.
void RabbitWorker::drop_session()
{
    std::lock_guard<std::mutex> lock(mutex_);
    socket_fd_ = -1;
    session_.reset();
    // Deliveries not yet handled cannot be acknowledged any more; the broker
    // delivers them again after the reconnect.
    inbox_.clear();
}

void RabbitWorker::read_deliveries()
{
    int untold = 0;
    // At most 64 reads per round, so that queued acks and publishes wait for no more than that.
    for (int i = 0; i < deliveries_per_round; ++i) {
        AmqpSession::Delivery delivery;
        QString error;
        switch (session_->read(&delivery, &error)) {
        case AmqpSession::Read::idle:
            tell_owner(untold);
            return;
        case AmqpSession::Read::failed:
            return lose(error);
        case AmqpSession::Read::confirmed:
            // Carries the generation, so the owner can tell confirmations of an old connection
            // apart.
            Q_EMIT acks_confirmed(generation_, session_->confirmed_tag());
            break;
        case AmqpSession::Read::delivery: {
            // The decoder runs here, off the owner's thread.
            bus_message::Decoded decoded = settings_.decoder ? settings_.decoder(delivery.body) : bus_message::Decoded();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inbox_.push_back({generation_, delivery.tag, delivery.routing_key, delivery.body, std::move(decoded)});
            }
            // In a backlog the owner is told of a few at a time: a wake-up of
            // its thread per delivery costs more than the delivery.
            if (++untold >= deliveries_per_wake)
                tell_owner(untold);
            break;
        }
        }
    }
    // Reached after 64 reads; run() then takes commands before reading again.
    tell_owner(untold);
}

// Resets the count even when no signal is sent, because one is already pending.
void RabbitWorker::tell_owner(int &untold)
{
    if (untold == 0)
        return;
    untold = 0;
    bool tell;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tell = !delivery_signalled_;
        delivery_signalled_ = true;
    }
    if (tell)
        Q_EMIT delivery_arrived();
}

void RabbitWorker::wait(int socket_fd, std::chrono::milliseconds timeout)
{
    // The socket is watched only when there is one (fd >= 0). The result of poll() is ignored:
    // callers look at the state again themselves.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {socket_fd, POLLIN, 0}};
    ::poll(fds, socket_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        // Draining the counter lets the next poll() sleep again.
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
}
