/*
 * Receives messages from the bus. listen_to declares a temporary queue, binds it to the keys and
 * starts consuming. print_messages then drains deliveries from the same session, printing and
 * acknowledging each one.
 */
#include "listener.h"

#include "bus/amqp_session.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <poll.h>

QByteArray listen_to(AmqpSession &session, const QByteArray &exchange, const QList<QByteArray> &keys)
{
    QByteArray queue;
    QString error;
    bool ok = session.declare_temporary_queue(&queue, &error);
    // Binding stops at the first failure, and error then holds the reason from the step that
    // failed.
    for (int i = 0; ok && i < keys.size(); ++i)
        ok = session.bind_queue(queue, exchange, keys[i], &error);
    ok = ok && session.consume(queue, &error);
    if (!ok) {
        std::fprintf(stderr, "platform_sim: %s\n", qPrintable(error));
        return {};
    }
    return queue;
}

int print_messages(AmqpSession &session, int seconds, int stop_after)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int printed = 0;
    // Both limits use 0 for none; with seconds 0 and stop_after 0, the loop ends only on a
    // failure.
    while ((seconds == 0 || Clock::now() < end) && (stop_after == 0 || printed < stop_after)) {
        // Waiting at most 200 ms before each read lets the deadline be rechecked even when nothing
        // arrives; input already buffered is read without waiting.
        if (!session.has_buffered_input()) {
            pollfd socket{session.socket_fd(), POLLIN, 0};
            ::poll(&socket, 1, 200);
        }
        AmqpSession::Delivery delivery;
        QString error;
        switch (session.read(&delivery, &error)) {
        case AmqpSession::Read::idle:
        case AmqpSession::Read::confirmed:
            break;
        case AmqpSession::Read::failed:
            std::fprintf(stderr, "platform_sim: %s\n", qPrintable(error));
            return -1;
        case AmqpSession::Read::delivery:
            std::printf("%s %s\n", delivery.routing_key.constData(), delivery.body.constData());
            std::fflush(stdout);
            ++printed;
            // Each message is acknowledged only after it has been printed.
            if (!session.ack(delivery.tag, &error)) {
                std::fprintf(stderr, "platform_sim: %s\n", qPrintable(error));
                return -1;
            }
            break;
        }
    }
    return printed;
}
