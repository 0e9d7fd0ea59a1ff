#include "publisher.h"

#include "bus/amqp_session.h"

#include <chrono>
#include <cstdio>
#include <thread>

bool publish_rounds(AmqpSession &session, const QByteArray &exchange, int rounds, double rate,
                    const std::function<QList<OutgoingMessage>(int)> &make_round)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long sent = 0;
    for (int round = 0; round < rounds; ++round) {
        // The round is made when its first message is due: a message carries its time of sending.
        if (rate > 0)
            std::this_thread::sleep_until(start + std::chrono::duration<double>(sent / rate));
        for (const OutgoingMessage &message : make_round(round)) {
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration<double>(sent / rate));
            QString error;
            if (session.publish(exchange, message.routing_key.toUtf8(), message.body, &error)
                != AmqpSession::Publish::sent) {
                std::fprintf(stderr, "platform_sim: %s\n", qPrintable(error));
                return false;
            }
            ++sent;
            if (rounds == 1)
                std::printf("sent %s %s\n", qPrintable(message.routing_key), message.body.constData());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("published %ld messages in %.3f s\n", sent, seconds);
    return true;
}
