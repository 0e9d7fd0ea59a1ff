// Intake of the messenger alone: a burst of readings waits at the broker
// while the intake is paused, then is taken as fast as it goes; prints the
// readings per second from resuming to the last reading handed on, and the
// process's CPU time per reading (steadier than the rate on a busy machine).
//
//   bench_bus_intake [readings]      (20000 by default; local broker)

#include "tests/bus/messenger_rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>

#include <sys/resource.h>

namespace {

constexpr int values_per_reading = 20;
constexpr int prefetch = 256;
constexpr int publish_chunk = 1000;

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QByteArray reading(int number)
{
    QByteArray data;
    for (int value = 0; value < values_per_reading; ++value) {
        data += (value ? ",\"01000" : "\"01000") + QByteArray::number(10 + value) + "0800FF\":"
            + QByteArray::number(number % 1000 + value * 0.25);
    }
    return "{\"modem_id\":" + QByteArray::number(1000 + number % 100)
        + ",\"timestamp\":\"2026-01-01T00:00:00Z\",\"tag\":\"mervox.data\",\"data\":{" + data + "}}";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int burst = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    if (!AmqpPeer::ensure_local_broker()) {
        std::fprintf(stderr, "no broker on localhost:5672\n");
        return 1;
    }
    MessengerRig rig;
    if (!rig.peer.declare_exchange(rig.exchange) || !rig.open())
        return 1;
    RabbitMessenger &messenger = *rig.messenger;
    messenger.set_intake_paused(true);
    int received = 0;
    QObject::connect(&messenger, &RabbitMessenger::send_mess_to_SCADA, [&received] { ++received; });

    for (int first = 0; first < burst; first += publish_chunk) {
        QList<QPair<QString, QByteArray>> chunk;
        for (int i = first; i < std::min(burst, first + publish_chunk); ++i)
            chunk.append({"x.0.ul_roll.x.x.x.x.data", reading(i)});
        if (!rig.peer.publish(rig.exchange, chunk))
            return 1;
    }
    const bool waiting = QTest::qWaitFor([&] {
        return rig.peer.queue_state(rig.scada_queue).value_or(AmqpPeer::QueueState()).ready == burst - prefetch;
    }, 120000);
    if (!waiting)
        return 1;

    QElapsedTimer timer;
    timer.start();
    const double cpu_start = cpu_seconds();
    messenger.set_intake_paused(false);
    while (received < burst)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpu = cpu_seconds() - cpu_start;
    std::printf("%d readings of %d values in %.3f s: %.0f readings/s, CPU %.1f us per reading\n", burst,
                values_per_reading, seconds, burst / seconds, cpu / burst * 1e6);
    return 0;
}
