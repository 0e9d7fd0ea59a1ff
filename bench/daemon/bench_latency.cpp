// Latency under load: readings offered at a steady rate, from publish to the
// moment a master has every value of the reading. See bench/README.md.
//
//   bench_latency [runs] [seconds] [rate] [busy_cores]
//
// Defaults: 5 runs of 10 s at 1,000 readings/s of 20 values, one meter, two
// masters (one bound to the meter's CA, one to 65535), while a busy loop
// keeps one core loaded (busy_cores 0 for an idle machine).

#include "bench_support.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>

using namespace bench;

namespace {

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    int lost = 0;
};

Figures figures_of(const ReadingCount &count)
{
    Figures f;
    f.p50 = percentile(count.latencies_ms(), 0.5);
    f.p99 = percentile(count.latencies_ms(), 0.99);
    f.max = percentile(count.latencies_ms(), 1.0);
    f.lost = count.expected() - count.complete();
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    init_environment();
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
    const int rate = argc > 3 ? std::max(1, atoi(argv[3])) : 1000;
    const int busy_cores = argc > 4 ? std::max(0, atoi(argv[4])) : 1;

    std::vector<double> p50_ca, p99_ca, p50_bc, p99_bc, lost;
    try {
        TwoMasters rig(bench_config(1), ca_of(0));
        BusyLoad load(busy_cores);
        int first = 1000;
        offer({&rig.by_ca, &rig.broadcast}, first, rate, 1, rate); // warm-up, one second
        first += rate;
        std::printf("%d readings/s of %d values for %d s, %d busy core(s); latency from "
                    "publish to the last value of the reading, ms\n",
                    rate, values_per_reading, seconds, busy_cores);
        std::printf("%-4s %9s %9s %9s %7s %9s %9s %9s %7s\n", "run", "CA p50", "CA p99",
                    "CA max", "lost", "65535 p50", "65535 p99", "65535 max", "lost");
        for (int r = 0; r < runs; ++r) {
            const int count = rate * seconds;
            offer({&rig.by_ca, &rig.broadcast}, first, count, 1, rate);
            first += count;
            const Figures ca = figures_of(rig.by_ca.count);
            const Figures bc = figures_of(rig.broadcast.count);
            std::printf("%-4d %9.2f %9.2f %9.1f %7d %9.2f %9.2f %9.1f %7d\n", r + 1, ca.p50,
                        ca.p99, ca.max, ca.lost, bc.p50, bc.p99, bc.max, bc.lost);
            std::fflush(stdout);
            p50_ca.push_back(ca.p50);
            p99_ca.push_back(ca.p99);
            p50_bc.push_back(bc.p50);
            p99_bc.push_back(bc.p99);
            lost.push_back(ca.lost + bc.lost);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_latency: %s\n", e.what());
        return 1;
    }
    std::printf("median of %d runs: CA-bound p50 %.2f ms, p99 %.2f ms; 65535 p50 %.2f ms, "
                "p99 %.2f ms (goal p99 < 5 ms); lost %.0f\n",
                runs, median(p50_ca), median(p99_ca), median(p50_bc), median(p99_bc),
                median(lost));
    return 0;
}
