// Intake: the daemon beside a plain rabbitmq-c consumer, on the same broker
// and the same burst. See bench/README.md.
//
//   bench_intake [runs] [readings]
//
// Each run publishes one burst (default 20,000 readings of 20 values) that
// the broker routes both to the daemon's queue and to a queue of the plain
// consumer (per-message acknowledgement, prefetch 256). The daemon is
// stopped (SIGSTOP) while the burst is published. Then each consumer takes
// its copy alone, the plain one first in odd runs, the daemon first in even
// ones: the daemon resumes and runs until both of its masters (one bound to
// the meter's CA, one to 65535) have every value of every reading. There
// are 40 runs by default: on a shared machine single runs scatter by ten
// points and more, medians of 40 by one or two. Each part also reports the
// CPU time per reading of the processes taking part: on a small machine
// they share the cores.

#include "bench_support.h"

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

using namespace bench;

namespace {

// CPU time in microseconds per reading (user and system, all threads).
struct CpuShare {
    double broker = 0;
    double bench = 0; // this process: the plain consumer, or both masters
    double daemon = 0;
};

// CPU time of the processes of one part of the run, from its start to its
// end; a pid of 0 (no such process) counts nothing.
class CpuMeter {
public:
    CpuMeter(qint64 broker, qint64 daemon)
        : broker_(broker), daemon_(daemon), at_(now())
    {
    }
    CpuShare per_reading(int readings) const
    {
        const CpuShare end = now();
        return {(end.broker - at_.broker) / readings, (end.bench - at_.bench) / readings,
                (end.daemon - at_.daemon) / readings};
    }

private:
    CpuShare now() const
    {
        return {broker_ ? cpu_us_of(broker_) : 0, cpu_us_of(getpid()), daemon_ ? cpu_us_of(daemon_) : 0};
    }

    qint64 broker_, daemon_;
    CpuShare at_;
};

struct Run {
    double plain_per_s = 0;
    double daemon_per_s = 0;
    int lost_ca = 0;
    int lost_broadcast = 0;
    CpuShare plain_cpu;
    CpuShare daemon_cpu;
    bool daemon_first = false;
};

// Readings per second of the plain consumer over its queue's `count`
// messages, from basic.consume to the last acknowledgement.
double plain_consumer(QueueReader &reader, int count)
{
    const qint64 start = now_ns();
    for (int i = 0; i < count; ++i)
        if (!reader.next(10000))
            fail(QStringLiteral("plain consumer got %1 of %2 messages").arg(i).arg(count));
    return count / (ms_since(start) / 1000.0);
}

// The broker serves whichever consumer comes second more slowly (a second
// plain consumer in the daemon's place gets about 90% of the first one's
// rate), so runs alternate which consumer goes first.
Run one_run(TwoMasters &rig, qint64 broker, int first, int readings, bool daemon_first)
{
    const pid_t daemon = pid_t(rig.daemon->pid());
    // Without a running daemon, kill() would stop the bench's own process group.
    if (daemon <= 0)
        fail("the daemon is not running");
    ReadingCount &by_ca = rig.by_ca.count;
    ReadingCount &broadcast = rig.broadcast.count;
    Run run;
    run.daemon_first = daemon_first;
    QueueReader plain;
    // Bound before the burst, so it gets every message; like the stopped
    // daemon it holds at most 256 of them before its clock starts.
    if (!plain.open(bus_defaults::scada_routing_key, 256, true))
        fail("plain consumer: " + plain.lastError());
    if (kill(daemon, SIGSTOP) != 0)
        fail("cannot stop the daemon");
    Publisher burst(first, readings, 1, 0);
    burst.join();
    if (burst.failed)
        fail("publish failed");
    by_ca.expect(burst);
    broadcast.expect(burst);

    const auto plain_part = [&] {
        const CpuMeter meter(broker, 0);
        run.plain_per_s = plain_consumer(plain, readings);
        run.plain_cpu = meter.per_reading(readings);
    };
    const auto daemon_part = [&] {
        const CpuMeter meter(broker, daemon);
        const qint64 start = now_ns();
        if (kill(daemon, SIGCONT) != 0)
            fail("cannot resume the daemon");
        drain({&by_ca, &broadcast});
        const qint64 end = std::max(by_ca.last_complete_ns(), broadcast.last_complete_ns());
        run.daemon_per_s = end > start ? readings / ((end - start) / 1e9) : 0;
        run.lost_ca = readings - by_ca.complete();
        run.lost_broadcast = readings - broadcast.complete();
        run.daemon_cpu = meter.per_reading(readings);
    };
    if (daemon_first) {
        daemon_part();
        plain_part();
    } else {
        plain_part();
        daemon_part();
    }
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    init_environment();
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
    const int readings = argc > 2 ? std::max(1, atoi(argv[2])) : 20000;

    std::vector<Run> all;
    try {
        TwoMasters rig(bench_config(1), ca_of(0));
        const qint64 broker = local_broker_pid();
        std::printf("broker measured: PID %lld, the process listening on port 5672 (%s)\n",
                    static_cast<long long>(broker),
                    broker ? qPrintable(process_name(broker)) : "none found: its CPU is not counted");
        std::printf("CPU in µs per reading; plain phase: broker, plain consumer; "
                    "daemon phase: broker, daemon, both masters\n");
        std::printf("%-4s %-6s %8s %9s %6s %8s %11s | %7s %8s | %7s %7s %7s\n", "run", "first", "plain/s",
                    "daemon/s", "ratio", "lost CA", "lost 65535", "broker", "consumer", "broker", "daemon",
                    "masters");
        int first = 1000;
        for (int r = 0; r < runs; ++r, first += readings) {
            const Run run = one_run(rig, broker, first, readings, r % 2 == 1);
            std::printf("%-4d %-6s %8.0f %9.0f %5.0f%% %8d %11d | %7.1f %8.1f | %7.1f %7.1f %7.1f\n", r + 1,
                        run.daemon_first ? "daemon" : "plain", run.plain_per_s, run.daemon_per_s,
                        100 * run.daemon_per_s / run.plain_per_s,
                        run.lost_ca, run.lost_broadcast, run.plain_cpu.broker, run.plain_cpu.bench,
                        run.daemon_cpu.broker, run.daemon_cpu.daemon, run.daemon_cpu.bench);
            std::fflush(stdout);
            all.push_back(run);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_intake: %s\n", e.what());
        return 1;
    }
    const auto median_of = [&all](double (*figure)(const Run &)) {
        std::vector<double> values;
        for (const Run &run : all)
            values.push_back(figure(run));
        return median(values);
    };
    const auto ratio_when = [&all](bool daemon_first) {
        std::vector<double> values;
        for (const Run &run : all)
            if (run.daemon_first == daemon_first)
                values.push_back(run.daemon_per_s / run.plain_per_s);
        return median(values);
    };
    const double plain_first = ratio_when(false);
    const double daemon_first = ratio_when(true);
    // Going second costs either consumer about the same share: it cancels out
    // in the geometric mean of the two orders' medians.
    const double ratio = runs > 1 ? std::sqrt(plain_first * daemon_first) : plain_first;
    const QByteArray orders = runs > 1 ? QStringLiteral("plain first %1%, daemon first %2%")
                                             .arg(qRound(100 * plain_first))
                                             .arg(qRound(100 * daemon_first))
                                             .toUtf8()
                                       : QByteArray("plain first only");
    int lost = 0;
    for (const Run &run : all)
        lost += run.lost_ca + run.lost_broadcast;
    std::printf("median of %d runs of %d readings: plain %.0f/s, daemon %.0f/s, ratio %.0f%% (%s; goal >= "
                "95%% in each order), lost %d in all runs (goal 0), daemon CPU %.1f µs per reading; broker %.1f (plain "
                "phase) and %.1f (daemon phase), plain consumer %.1f, masters %.1f\n",
                runs, readings, median_of([](const Run &r) { return r.plain_per_s; }),
                median_of([](const Run &r) { return r.daemon_per_s; }), 100 * ratio, orders.constData(), lost,
                median_of([](const Run &r) { return r.daemon_cpu.daemon; }),
                median_of([](const Run &r) { return r.plain_cpu.broker; }),
                median_of([](const Run &r) { return r.daemon_cpu.broker; }),
                median_of([](const Run &r) { return r.plain_cpu.bench; }),
                median_of([](const Run &r) { return r.daemon_cpu.bench; }));
    return 0;
}
