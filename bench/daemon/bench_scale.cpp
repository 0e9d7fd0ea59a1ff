// Scale: start-up time, resident memory and GI on 65535 for growing meter
// counts. See bench/README.md.
//
//   bench_scale [runs] [meters ...]
//
// Defaults: 3 runs of 100, 1,000 and 10,000 meters of 20 values and a
// status word. Per run:
//   start-up: from the process start to the moment both the IEC 104 port
//     accepts connections and both bus queues have the daemon as consumer
//     (watched from a thread of its own every 2 ms);
//   RSS after start-up, idle;
//   every meter then gets one reading with a status word (through a master
//     bound to 65535), and a new master's GI on 65535 is timed from
//     C_IC_NA_1 to its termination;
//   RSS and peak RSS after that.

#include "bench_support.h"

#include <QCoreApplication>

#include <amqp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

using namespace bench;

namespace {

bool port_accepts()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(iec_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Watches from its own thread when the daemon listens and consumes.
class StartWatch {
public:
    StartWatch()
    {
        if (!bus_.connect())
            fail("broker: " + bus_.lastError());
        // The previous daemon's consumers may take a moment to go.
        run_until([this] {
            return bus_.consumers(bus_defaults::scada_queue) == 0
                   && bus_.consumers(bus_defaults::settings_queue) == 0;
        }, 10000);
    }
    // Call right before the process starts.
    void begin()
    {
        start_ = now_ns();
        thread_ = std::thread([this] {
            while (!stop_ && (listening_ms < 0 || bus_ms < 0)) {
                if (listening_ms < 0 && port_accepts())
                    listening_ms = ms_since(start_);
                if (bus_ms < 0 && bus_.consumers(bus_defaults::scada_queue) > 0
                    && bus_.consumers(bus_defaults::settings_queue) > 0)
                    bus_ms = ms_since(start_);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~StartWatch()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void wait()
    {
        run_until([this] { return listening_ms >= 0 && bus_ms >= 0; }, 60000);
    }

    std::atomic<double> listening_ms{-1};
    std::atomic<double> bus_ms{-1};

private:
    qint64 start_ = 0;
    BusClient bus_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    double startup_ms = 0;
    double listening_ms = 0;
    double bus_ms = 0;
    double rss_idle = 0;
    double rss_loaded = 0;
    double peak = 0;
    double gi_ms = 0;
    int gi_objects = 0;
    int fed = 0;
};

Run one_run(int meters)
{
    Run run;
    DaemonProcess daemon;
    if (!write_meters_xml(daemon.dir(), bench_config(meters)))
        fail("cannot write meters_for_scada.xml");
    {
        StartWatch watch;
        watch.begin();
        if (!daemon.start())
            fail("daemon did not start; its log ends: " + daemon.log().right(400));
        watch.wait();
        run.listening_ms = watch.listening_ms;
        run.bus_ms = watch.bus_ms;
        run.startup_ms = std::max(run.listening_ms, run.bus_ms);
    }
    run.rss_idle = memory_of(daemon.pid()).rss_mb;

    BenchMaster feeder;
    bind(feeder, broadcast_ca);
    {
        Publisher values(0, meters, meters, 0, status_word(5));
        feeder.count.expect(values);
        run_until([&] { return values.published == meters; }, 120000);
        drain({&feeder.count});
        if (values.failed)
            fail("publish failed");
    }
    run.fed = feeder.count.complete();

    BenchMaster scada;
    if (scada.connect() < 0)
        fail("master did not connect");
    run.gi_ms = scada.interrogate(broadcast_ca, &run.gi_objects, 60000);
    const Memory memory = memory_of(daemon.pid());
    run.rss_loaded = memory.rss_mb;
    run.peak = memory.peak_mb;
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    init_environment();
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::max(1, atoi(argv[i])));
    if (sizes.empty())
        sizes = {100, 1000, 10000};

    std::printf("%-7s %-4s %10s %10s %8s %9s %9s %9s %9s %11s %12s\n", "meters", "run",
                "start ms", "listen ms", "bus ms", "RSS idle", "RSS full", "peak RSS",
                "GI ms", "GI objects", "readings in");
    std::vector<std::vector<Run>> all(sizes.size());
    try {
        purge_queues();
        for (int r = 0; r < runs; ++r)
            for (size_t s = 0; s < sizes.size(); ++s) {
                const Run run = one_run(sizes[s]);
                std::printf("%-7d %-4d %10.0f %10.0f %8.0f %8.1fM %8.1fM %8.1fM %9.1f %11d %12d\n",
                            sizes[s], r + 1, run.startup_ms, run.listening_ms, run.bus_ms,
                            run.rss_idle, run.rss_loaded, run.peak, run.gi_ms, run.gi_objects,
                            run.fed);
                std::fflush(stdout);
                all[s].push_back(run);
            }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }
    std::printf("\nmedians of %d runs (goals for 10,000 meters: start-up < 1000 ms, RSS < 40 MB, "
                "GI < 200 ms)\n",
                runs);
    std::printf("| meters | start-up ms | RSS idle MB | RSS with values MB | peak RSS MB | "
                "GI on 65535 ms | GI objects |\n|---|---|---|---|---|---|---|\n");
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::vector<double> start, idle, loaded, peak, gi, objects;
        for (const Run &run : all[s]) {
            start.push_back(run.startup_ms);
            idle.push_back(run.rss_idle);
            loaded.push_back(run.rss_loaded);
            peak.push_back(run.peak);
            gi.push_back(run.gi_ms);
            objects.push_back(run.gi_objects);
        }
        std::printf("| %d | %.0f | %.1f | %.1f | %.1f | %.1f | %.0f |\n", sizes[s], median(start),
                    median(idle), median(loaded), median(peak), median(gi), median(objects));
    }
    return 0;
}
